#include "hum.h"

#include <algorithm>
#include <cmath>
#include <fftw3.h>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "audio_file.h"
#include "number_text.h"

namespace velmora_cli {

namespace {

constexpr std::size_t MAX_SEGMENT = std::size_t{1} << 21;
// Segments spread over a long file; more adds time, not accuracy.
constexpr int MAX_SEGMENTS = 6;
constexpr double MIN_SECONDS = 1.0;
// The noise floor at a frequency: the median power within this many hertz.
constexpr double FLOOR_HALF_HZ = 4.0;
constexpr double ABOVE_NOISE_DB = 10.0;
constexpr double SNR_CAP_DB = HUM_SNR_CAP_DB;
constexpr int MAX_HARMONIC = 32;
constexpr int COARSE_HARMONICS = 16;
constexpr std::size_t PARTS_PER_SEGMENT = 4;
// Hum is there all along: its strongest lines, this far above the noise, in
// this share of the parts for "high" (and half of it for "medium").
constexpr std::size_t PRESENCE_LINES = 8;
constexpr double PRESENT_DB = 6.0;
constexpr double PRESENT_SHARE = 0.9;
// Hum always has one of its first harmonics; a chord's common root need not.
constexpr int LOWEST_HARMONIC = 3;
constexpr double COARSE_STEP_HZ = 0.02;
// Harmonics are looked for below this fraction of the sample rate.
constexpr double TOP_FRACTION = 0.45;

// FFTW's planner is not thread-safe; renders in parallel may each look for hum.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};

// Power spectrum averaged over Hann-windowed segments, zero-padded twice over.
class PowerSpectrum {
public:
    PowerSpectrum(std::size_t segment, double sample_rate) : segment_(segment) {
        size_ = 1;
        while (size_ < 2 * segment) size_ <<= 1;
        bin_hz_ = sample_rate / static_cast<double>(size_);
        in_.reset(static_cast<double*>(fftw_malloc(sizeof(double) * size_)));
        out_.reset(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (size_ / 2 + 1))));
        {
            std::lock_guard lock(planner_mutex());
            plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(size_), in_.get(), out_.get(), FFTW_ESTIMATE);
        }
        window_.resize(segment);
        for (std::size_t i = 0; i < segment; ++i)
            window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(segment));
        power_.assign(size_ / 2 + 1, 0.0);
    }
    ~PowerSpectrum() {
        std::lock_guard lock(planner_mutex());
        fftw_destroy_plan(plan_);
    }
    PowerSpectrum(const PowerSpectrum&) = delete;
    PowerSpectrum& operator=(const PowerSpectrum&) = delete;

    // Adds a segment; returns its own power spectrum up to bin `keep`.
    std::vector<double> add(std::span<const double> x, std::size_t keep = 0) {
        const std::size_t n = std::min(x.size(), segment_);
        for (std::size_t i = 0; i < n; ++i) in_[i] = x[i] * window_[i];
        std::fill(in_.get() + n, in_.get() + size_, 0.0);
        fftw_execute(plan_);
        std::vector<double> own(std::min(keep, power_.size()));
        for (std::size_t k = 0; k < power_.size(); ++k) {
            const double p = out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
            power_[k] += p;
            if (k < own.size()) own[k] = p;
        }
        ++count_;
        return own;
    }
    const std::vector<double>& power() const { return power_; }
    double bin_hz() const { return bin_hz_; }

private:
    std::size_t segment_, size_ = 1;
    double bin_hz_ = 0.0;
    std::unique_ptr<double[], FftwFree> in_;
    std::unique_ptr<fftw_complex[], FftwFree> out_;
    fftw_plan plan_ = nullptr;
    std::vector<double> window_, power_;
    int count_ = 0;
};

// The same audio in quarters, each spectrum kept apart (up to the highest
// frequency looked at), to see whether the hum is there all along.
class Parts {
public:
    Parts(std::size_t segment, double sample_rate, double top_hz)
        : spectrum_(std::max<std::size_t>(segment / PARTS_PER_SEGMENT, 1), sample_rate),
          length_(std::max<std::size_t>(segment / PARTS_PER_SEGMENT, 1)),
          keep_(static_cast<std::size_t>(top_hz / spectrum_.bin_hz()) + 2) {}
    void add(std::span<const double> x) {
        for (std::size_t at = 0; at + length_ <= x.size(); at += length_)
            parts_.push_back(spectrum_.add(x.subspan(at, length_), keep_));
    }
    const std::vector<std::vector<double>>& parts() const { return parts_; }
    double bin_hz() const { return spectrum_.bin_hz(); }

private:
    PowerSpectrum spectrum_;
    std::size_t length_, keep_;
    std::vector<std::vector<double>> parts_;
};

struct Line {
    int harmonic = 0;
    double freq = 0.0;
    double snr_db = 0.0;
};

class Analysis {
public:
    Analysis(const std::vector<double>& power, double bin_hz, double top_hz)
        : power_(power), bin_hz_(bin_hz), top_hz_(top_hz) {
        // The floor on a 1 Hz grid: the median is not moved by the peaks it surrounds.
        const int points = static_cast<int>(top_hz) + 2;
        std::vector<double> window;
        for (int j = 0; j < points; ++j) {
            const std::size_t a = bin(j - FLOOR_HALF_HZ), b = bin(j + FLOOR_HALF_HZ);
            window.assign(power_.begin() + static_cast<std::ptrdiff_t>(a), power_.begin() + static_cast<std::ptrdiff_t>(b) + 1);
            auto mid = window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2);
            std::nth_element(window.begin(), mid, window.end());
            floor_.push_back(std::max(*mid, 1e-300));
        }
    }

    double top_hz() const { return top_hz_; }
    double bin_hz() const { return bin_hz_; }

    double floor_at(double f) const {
        const double pos = std::clamp(f, 0.0, static_cast<double>(floor_.size() - 1));
        const auto i = std::min(static_cast<std::size_t>(pos), floor_.size() - 2);
        const double t = pos - static_cast<double>(i);
        return floor_[i] * (1.0 - t) + floor_[i + 1] * t;
    }

    // The strongest bin within `tol` hertz of `f`, above the floor in dB.
    double level_db(double f, double tol) const {
        const std::size_t a = bin(f - tol), b = bin(f + tol);
        const double peak = *std::max_element(power_.begin() + static_cast<std::ptrdiff_t>(a),
                                              power_.begin() + static_cast<std::ptrdiff_t>(b) + 1);
        return std::min(10.0 * std::log10(std::max(peak, 1e-300) / floor_at(f)), SNR_CAP_DB);
    }

    // The peak within `tol` of `f`, placed between bins by a parabola through
    // the logarithms of the three around it; none when the strongest bin is
    // at the window's edge (a slope, not a peak) or within the noise.
    std::optional<Line> peak_near(int harmonic, double f, double tol) const {
        const std::size_t a = bin(f - tol), b = bin(f + tol);
        std::size_t best = a;
        for (std::size_t i = a; i <= b; ++i)
            if (power_[i] > power_[best]) best = i;
        if (best == a || best == b || best == 0 || best + 1 >= power_.size()) return std::nullopt;
        const double snr = 10.0 * std::log10(std::max(power_[best], 1e-300) / floor_at(f));
        if (snr < ABOVE_NOISE_DB) return std::nullopt;
        const double l = std::log(std::max(power_[best - 1], 1e-300)), c = std::log(power_[best]),
                     r = std::log(std::max(power_[best + 1], 1e-300));
        const double den = l - 2.0 * c + r;
        const double delta = den < 0.0 ? std::clamp(0.5 * (l - r) / den, -0.5, 0.5) : 0.0;
        return Line{harmonic, (static_cast<double>(best) + delta) * bin_hz_, std::min(snr, SNR_CAP_DB)};
    }

private:
    std::size_t bin(double f) const {
        const double b = std::round(std::max(f, 0.0) / bin_hz_);
        return std::min(static_cast<std::size_t>(b), power_.size() - 1);
    }
    const std::vector<double>& power_;
    double bin_hz_, top_hz_;
    std::vector<double> floor_;
};

// The harmonic lines near k * f0 (within k * spread + a few bins), with
// those that disagree with the others left out, and the fundamental they give.
struct Fit {
    double f0 = 0.0, uncertainty = 0.0;
    std::vector<Line> lines;
};

Fit fit(const Analysis& a, double f0, double spread) {
    std::vector<Line> lines;
    for (int k = 1; k <= MAX_HARMONIC && k * f0 < a.top_hz(); ++k)
        if (auto line = a.peak_near(k, k * f0, k * spread + 3.0 * a.bin_hz())) lines.push_back(*line);
    Fit result;
    for (int round = 0; round < 3 && !lines.empty(); ++round) {
        // An error at harmonic k is k times smaller in the fundamental; a
        // stronger line is placed more exactly.
        double sw = 0.0, swf = 0.0;
        for (const auto& l : lines) {
            const double w = l.harmonic * l.harmonic * std::pow(10.0, l.snr_db / 10.0);
            sw += w;
            swf += w * l.freq / l.harmonic;
        }
        result.f0 = swf / sw;
        std::vector<Line> kept;
        for (const auto& l : lines)
            if (std::fabs(l.freq - l.harmonic * result.f0) <= a.bin_hz()) kept.push_back(l);
        if (kept.size() == lines.size() || kept.empty()) break;
        lines = std::move(kept);
    }
    double sw = 0.0, swr = 0.0;
    for (const auto& l : lines) {
        const double w = l.harmonic * l.harmonic * std::pow(10.0, l.snr_db / 10.0);
        const double r = l.freq / l.harmonic - result.f0;
        sw += w;
        swr += w * r * r;
    }
    // With one line (or lines in perfect agreement) the spread says nothing;
    // a tenth of a bin at the highest harmonic is what interpolation promises.
    const int top = lines.empty() ? 1 : lines.back().harmonic;
    const double floor = 0.1 * a.bin_hz() / top;
    result.uncertainty = lines.size() > 1 ? std::max(std::sqrt(swr / sw / static_cast<double>(lines.size() - 1)), floor)
                                          : 10.0 * floor;
    result.lines = std::move(lines);
    return result;
}

struct Band {
    double low, high;
};

std::vector<Band> bands_of(const HumSearch& search) {
    if (search.low_hz > 0.0 || search.high_hz > 0.0) return {{search.low_hz, search.high_hz}};
    return {{47.0, 53.0}, {57.0, 63.0}};
}

// The highest frequency looked at.
double top_of(const HumSearch& search, double sample_rate) {
    return std::min(TOP_FRACTION * sample_rate, MAX_HARMONIC * bands_of(search).back().high + 2.0 * FLOOR_HALF_HZ);
}

// The share of parts in which at least half of the strongest lines stand
// out of that part's own noise.
double presence(const Parts& parts, std::vector<Line> lines) {
    if (parts.parts().empty() || lines.empty()) return 1.0;
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.snr_db > b.snr_db; });
    lines.resize(std::min(lines.size(), PRESENCE_LINES));
    const double bin = parts.bin_hz();
    const double threshold = std::pow(10.0, PRESENT_DB / 10.0);
    int present = 0;
    std::vector<double> window;
    for (const auto& power : parts.parts()) {
        const auto at = [&](double f) { return std::min(static_cast<std::size_t>(std::max(f, 0.0) / bin + 0.5), power.size() - 1); };
        std::size_t standing = 0;
        for (const auto& l : lines) {
            const std::size_t c = at(l.freq);
            double peak = 0.0;
            for (std::size_t i = c > 2 ? c - 2 : 0; i <= std::min(c + 2, power.size() - 1); ++i) peak = std::max(peak, power[i]);
            window.assign(power.begin() + static_cast<std::ptrdiff_t>(at(l.freq - FLOOR_HALF_HZ)),
                          power.begin() + static_cast<std::ptrdiff_t>(at(l.freq + FLOOR_HALF_HZ)) + 1);
            auto mid = window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2);
            std::nth_element(window.begin(), mid, window.end());
            if (peak >= threshold * std::max(*mid, 1e-300)) ++standing;
        }
        if (2 * standing >= lines.size()) ++present;
    }
    return static_cast<double>(present) / static_cast<double>(parts.parts().size());
}

std::expected<HumEstimate, std::string> estimate(const PowerSpectrum& spectrum, const Parts& parts, double sample_rate,
                                                 const HumSearch& search) {
    const std::vector<Band> bands = bands_of(search);
    std::string where = "near 50 or 60 Hz";
    if (search.low_hz > 0.0 || search.high_hz > 0.0)
        where = "from " + fixed(search.low_hz, 2) + " to " + fixed(search.high_hz, 2) + " Hz";
    const double top = top_of(search, sample_rate);
    const Analysis a(spectrum.power(), spectrum.bin_hz(), top);
    // Coarse: the fundamental whose harmonics stand highest above the noise.
    double best_score = 0.0, best_f0 = 0.0;
    for (const auto& band : bands) {
        const int steps = static_cast<int>((band.high - band.low) / COARSE_STEP_HZ);
        for (int s = 0; s <= steps; ++s) {
            const double f0 = band.low + s * COARSE_STEP_HZ;
            double score = 0.0;
            for (int k = 1; k <= COARSE_HARMONICS && k * f0 < top; ++k)
                score += std::max(0.0, a.level_db(k * f0, k * COARSE_STEP_HZ / 2.0 + 1.5 * a.bin_hz()));
            if (score > best_score) best_score = score, best_f0 = f0;
        }
    }
    const std::string none = "no hum found (no harmonic series " + where + " stands out of the noise)";
    if (best_score <= 0.0) return std::unexpected(none);
    // Fine: each harmonic's own peak, then again around the refined series.
    Fit f = fit(a, best_f0, COARSE_STEP_HZ);
    if (f.lines.empty()) return std::unexpected(none);
    f = fit(a, f.f0, std::max(3.0 * f.uncertainty, 0.001));
    const bool inside = std::any_of(bands.begin(), bands.end(), [&](const Band& b) {
        return f.f0 >= b.low - COARSE_STEP_HZ && f.f0 <= b.high + COARSE_STEP_HZ;
    });
    if (f.lines.empty() || !inside) return std::unexpected(none);
    if (f.lines.front().harmonic > LOWEST_HARMONIC)
        return std::unexpected("no hum found (the series at " + fixed(f.f0, 2) + " Hz lacks its first " +
                               std::to_string(LOWEST_HARMONIC) + " harmonics: music, not hum)");

    HumEstimate hum;
    hum.fundamental_hz = f.f0;
    hum.uncertainty_hz = f.uncertainty;
    hum.harmonics = static_cast<int>(f.lines.size());
    for (const auto& l : f.lines) hum.strongest_db = std::max(hum.strongest_db, l.snr_db);
    hum.presence = presence(parts, f.lines);
    hum.confidence = hum.harmonics >= 4 && hum.uncertainty_hz <= 0.005 && hum.presence >= PRESENT_SHARE ? "high"
                     : hum.harmonics >= 2 && hum.uncertainty_hz <= 0.02 && hum.presence >= PRESENT_SHARE / 2.0
                         ? "medium"
                         : "low";
    return hum;
}

std::size_t segment_length(std::int64_t frames) {
    return frames < 0 ? MAX_SEGMENT : std::min(MAX_SEGMENT, static_cast<std::size_t>(frames));
}

}  // namespace

std::expected<HumEstimate, std::string> detect_hum(std::span<const float> mono, double sample_rate,
                                                   const HumSearch& search) {
    if (static_cast<double>(mono.size()) < MIN_SECONDS * sample_rate)
        return std::unexpected("too short to find hum in (at least " + fixed(MIN_SECONDS, 0) + " s is needed)");
    const std::size_t segment = segment_length(static_cast<std::int64_t>(mono.size()));
    PowerSpectrum spectrum(segment, sample_rate);
    Parts parts(segment, sample_rate, top_of(search, sample_rate));
    const std::size_t count = std::min<std::size_t>(MAX_SEGMENTS, mono.size() / segment);
    const std::size_t gap = count > 1 ? (mono.size() - segment) / (count - 1) : 0;
    std::vector<double> x(segment);
    for (std::size_t s = 0; s < count; ++s) {
        if (search.stop && *search.stop) return std::unexpected("interrupted");
        for (std::size_t i = 0; i < segment; ++i) x[i] = mono[s * gap + i];
        spectrum.add(x);
        parts.add(x);
    }
    return estimate(spectrum, parts, sample_rate, search);
}

std::expected<HumEstimate, std::string> detect_hum(const std::string& path, const HumSearch& search) {
    auto reader = AudioReader::open(path);
    if (!reader) return std::unexpected(reader.error());
    const double rate = reader->format().sample_rate;
    const auto channels = static_cast<std::size_t>(reader->format().channels);
    const std::int64_t frames = reader->frames();
    if (frames >= 0 && static_cast<double>(frames) < MIN_SECONDS * rate)
        return std::unexpected("'" + path + "' is too short to find hum in (at least " + fixed(MIN_SECONDS, 0) +
                               " s is needed)");
    const std::size_t segment = segment_length(frames);
    // Segments spread evenly over a long file, read one after another.
    std::vector<std::int64_t> starts;
    if (frames >= 0) {
        const auto seg = static_cast<std::int64_t>(segment);
        const std::int64_t count = std::min<std::int64_t>(MAX_SEGMENTS, frames / seg);
        for (std::int64_t s = 0; s < count; ++s) starts.push_back(count > 1 ? s * ((frames - seg) / (count - 1)) : 0);
    }
    PowerSpectrum spectrum(segment, rate);
    Parts parts(segment, rate, top_of(search, rate));
    std::vector<std::vector<float>> buffers(channels, std::vector<float>(1 << 14));
    std::vector<std::span<float>> views(channels);
    std::vector<double> x(segment);
    std::int64_t position = 0;
    int added = 0;
    for (std::size_t s = 0; frames < 0 ? added < MAX_SEGMENTS : s < starts.size(); ++s) {
        const std::int64_t start = frames < 0 ? position : starts[s];
        // Skipping forward by reading keeps this working on streams.
        std::size_t filled = 0;
        bool ended = false;
        while (!ended && (position < start || filled < segment)) {
            if (search.stop && *search.stop) return std::unexpected("interrupted");
            const std::size_t want = position < start ? static_cast<std::size_t>(std::min<std::int64_t>(start - position, 1 << 14))
                                                      : std::min<std::size_t>(segment - filled, 1 << 14);
            for (std::size_t c = 0; c < channels; ++c) views[c] = buffers[c];
            auto n = reader->read(views, want);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                ended = true;
                break;
            }
            if (position >= start) {
                for (std::size_t i = 0; i < *n; ++i) {
                    double sum = 0.0;
                    for (std::size_t c = 0; c < channels; ++c) sum += buffers[c][i];
                    x[filled + i] = sum / static_cast<double>(channels);
                }
                filled += *n;
            }
            position += static_cast<std::int64_t>(*n);
        }
        // A stream's last piece counts when it is at least half a segment (or all there is).
        if (filled > 0 && (filled * 2 >= segment || added == 0)) {
            if (static_cast<double>(filled) < MIN_SECONDS * rate && added == 0)
                return std::unexpected("'" + path + "' is too short to find hum in (at least " + fixed(MIN_SECONDS, 0) +
                                       " s is needed)");
            std::fill(x.begin() + static_cast<std::ptrdiff_t>(filled), x.end(), 0.0);
            spectrum.add(std::span<const double>(x).first(filled));
            parts.add(std::span<const double>(x).first(filled));
            ++added;
        }
        if (ended) break;
    }
    if (added == 0) return std::unexpected("'" + path + "' holds no audio to find hum in");
    auto hum = estimate(spectrum, parts, rate, search);
    if (!hum) return std::unexpected("'" + path + "': " + hum.error());
    return hum;
}

std::string hum_text(const HumEstimate& hum) { return fixed(hum.fundamental_hz, 2) + " Hz"; }

}  // namespace velmora_cli
