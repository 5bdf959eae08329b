#include "blocks/blocks/velmora.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string_view>
#include <utility>

namespace kelv::blocks::velmora {
namespace {

constexpr ArgInfo ARGS[] = {
    {.name = "fundamental_hz", .unit = "Hz", .choices = {},
     .help = "The pitch. Use note(n) for a MIDI note, or 50 or 60 to treat mains hum.",
     .min = 20.0f, .max = 2000.0f, .default_value = 110.0f},
    {.name = "harmonics", .unit = "", .choices = {},
     .help = "How many harmonics, counted from the first one affected.",
     .min = 1.0f, .max = 32.0f, .default_value = 8.0f},
    {.name = "first", .unit = "", .choices = {},
     .help = "The lowest harmonic number affected. 2 leaves the fundamental alone.",
     .min = 1.0f, .max = 32.0f, .default_value = 1.0f},
    {.name = "gain_db", .unit = "dB", .choices = {},
     .help = "Boost or cut for every band.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "tilt_db_oct", .unit = "dB", .choices = {},
     .help = "Extra gain per doubling of the harmonic number. Positive brightens the overtones.",
     .min = -12.0f, .max = 12.0f, .default_value = 0.0f},
    {.name = "odd_db", .unit = "dB", .choices = {},
     .help = "Extra gain on the odd harmonics: 1, 3, 5 and so on.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "even_db", .unit = "dB", .choices = {},
     .help = "Extra gain on the even harmonics: 2, 4, 6 and so on.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "bandwidth", .unit = "", .choices = {},
     .help = "Each band's width as a fraction of the fundamental. Small is narrow and surgical.",
     .min = 0.02f, .max = 1.0f, .default_value = 0.25f},
    {.name = "stretch", .unit = "", .choices = {},
     .help = "Inharmonicity. Band k sits at k times the fundamental times sqrt(1 + stretch * k * k).",
     .min = 0.0f, .max = 0.02f, .default_value = 0.0f},
    {.name = "trim_1_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 1.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_2_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 2.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_3_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 3.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_4_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 4.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_5_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 5.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_6_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 6.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_7_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 7.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_8_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 8.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
};

static_assert(std::size(ARGS) == ARG_COUNT);

// Value indices.
enum : std::size_t { FUNDAMENTAL, HARMONICS, FIRST, GAIN, TILT, ODD, EVEN, BANDWIDTH, STRETCH, TRIM_1 };
// Smoother indices.
enum : std::size_t { S_LOG_F0, S_GAIN, S_TILT, S_ODD, S_EVEN, S_LOG_BW, S_STRETCH, S_TRIM_1 };

constexpr std::size_t TRIMS = 8;

std::unique_ptr<Block> make() { return std::make_unique<Velmora>(); }

}  // namespace

const BlockInfo INFO{
    .name = "velmora",
    .help = "A parametric equalizer with its bands on the harmonics of one fundamental. Band k sits at k times "
            "the fundamental and has the gain base + tilt * log2(k) + (odd or even lift) + the trim for harmonic "
            "k, if there is one. Bandwidth is a fraction of the fundamental, so the bands cover the spectrum "
            "evenly and a narrow setting rings like a comb. Harmonics above 45% of the sample rate are left out.",
    .args = ARGS,
    .meters = {},
    .make = make,
};

namespace {

// Each harmonic's index (its number less one), then room to read past the last.
constexpr std::array<std::uint8_t, 2 * MAX_BANDS> HARMONIC_INDEX = [] {
    std::array<std::uint8_t, 2 * MAX_BANDS> h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
    return h;
}();

// Each harmonic's number as a float.
constexpr std::array<float, MAX_BANDS> HARMONIC = [] {
    std::array<float, MAX_BANDS> h{};
    for (std::size_t i = 0; i < MAX_BANDS; ++i) h[i] = static_cast<float>(i + 1);
    return h;
}();

// Every harmonic's frequency, Q and gain (not yet clamped), in harmonic order.
struct Bands {
    std::array<float, MAX_BANDS> f, q, g;
};

// The band layout of one set of settings.
struct Layout {
    float f0, gain, tilt, odd, even, bw, stretch;
    std::array<float, TRIMS> trim;
    long first, count;
    float limit;

    // In straight loops of fixed length that run as vectors.
    Bands bands(const std::array<float, MAX_BANDS>& log2_h) const {
        Bands b;
        // Q is the band's frequency over the bandwidth in Hz, f0 * bw.
        const float per_hz = 1.0f / (f0 * bw);
        // The tests hoisted out of the loops, so that each loop is plain
        // packed arithmetic.
        if (stretch == 0.0f) {
            // sqrt(1) is 1: the same frequency without the square root.
            for (std::size_t i = 0; i < MAX_BANDS; ++i) b.f[i] = f0 * HARMONIC[i];
        } else {
            for (std::size_t i = 0; i < MAX_BANDS; ++i) {
                const float hf = HARMONIC[i];
                b.f[i] = f0 * hf * std::sqrt(1.0f + stretch * hf * hf);
            }
        }
        std::array<float, MAX_BANDS> lift{}, extra{};
        for (std::size_t i = 0; i < MAX_BANDS; i += 2) {
            lift[i] = odd;
            lift[i + 1] = even;
        }
        std::copy(trim.begin(), trim.end(), extra.begin());
        for (std::size_t i = 0; i < MAX_BANDS; ++i) {
            b.g[i] = lift[i] + gain + tilt * log2_h[i] + extra[i];
            b.q[i] = std::clamp(b.f[i] * per_hz, 0.5f, 300.0f);
        }
        return b;
    }

    // The harmonics counted in, as indices [lo, last): from `first`, `count` of them.
    std::pair<std::size_t, std::size_t> counted() const {
        const auto lo = static_cast<std::size_t>(std::max(first, 1L) - 1);
        const auto last = static_cast<std::size_t>(std::clamp<long>(first + count - 1, 0, MAX_BANDS));
        return {lo, last};
    }
    // Counted in and below the limit. Frequency grows with the harmonic
    // number, so those in play are [lo, lo + how many pass this).
    bool in_play(const Bands& b, std::size_t i, std::size_t lo, std::size_t last) const {
        return i >= lo && i < last && b.f[i] < limit;
    }

    // A band whose gain rounds to nothing is left out.
    static std::uint32_t audible(float g) { return !(std::fabs(g) < 0.02f); }
    static float clamped(float g) { return std::clamp(g, -36.0f, 36.0f); }

    // Calls fn(index, freq, q, gain_db) for each band in increasing harmonic order.
    template <class Fn>
    void each(const std::array<float, MAX_BANDS>& log2_h, Fn&& fn) const {
        const Bands b = bands(log2_h);
        const auto [lo, last] = counted();
        for (std::size_t i = lo; i < last && in_play(b, i, lo, last); ++i) {
            if (audible(b.g[i])) fn(i, b.f[i], b.q[i], clamped(b.g[i]));
        }
    }
};

// std::round takes halves away from zero; the ranges keep both at least 1.
long whole(float v) { return std::lround(v); }

}  // namespace

Velmora::Velmora() {
    for (std::size_t i = 0; i < MAX_BANDS; ++i) log2_h_[i] = std::log2(static_cast<float>(i + 1));
    // Read past the last harmonic as harmless padding.
    x_.fill(0.1);
    q_wide_.fill(1.0);
    amplitude_.fill(1.0);
}

void Velmora::prepare(float sample_rate, std::size_t channels) {
    cascade_.prepare(channels);
    cascade_.assign_peaks({}, nullptr, nullptr, nullptr);
    coeffs_.fill(biquad::Coeffs{});
    // No gain has these bits (a NaN): every amplitude is computed afresh.
    amplitude_bits_.fill(0xFFFFFFFFu);
    active_.fill(false);
    count_ = 0;
    ticked_ = false;
    quiet_ = false;
    for (auto& s : smoothers_) s.reset();
    sample_rate_ = sample_rate;
    r_ = smoothing_coefficient(sample_rate, 0.008f);
}

void Velmora::control(std::span<const float> values) {
    // Sections fed garbage start again from rest, well within one period.
    cascade_.tidy();
    // After a tick that moved nothing, the same values move nothing again.
    const bool same = values.size() == quiet_values_.size() &&
                      std::memcmp(values.data(), quiet_values_.data(), sizeof quiet_values_) == 0;
    if (quiet_ && same) return;
    quiet_ = false;

    // log2 only when the raw value moves.
    for (std::size_t k = 0; k < 2; ++k) {
        const float v = values[k == 0 ? FUNDAMENTAL : BANDWIDTH];
        if (!ticked_ || std::bit_cast<std::uint32_t>(v) != std::bit_cast<std::uint32_t>(raw_[k])) {
            raw_[k] = v;
            raw_log_[k] = std::log2(v);
        }
    }
    Smoothed now;
    now.v[S_LOG_F0] = smoothers_[S_LOG_F0].step(raw_log_[0], r_);
    now.v[S_GAIN] = smoothers_[S_GAIN].step(values[GAIN], r_);
    now.v[S_TILT] = smoothers_[S_TILT].step(values[TILT], r_);
    now.v[S_ODD] = smoothers_[S_ODD].step(values[ODD], r_);
    now.v[S_EVEN] = smoothers_[S_EVEN].step(values[EVEN], r_);
    now.v[S_LOG_BW] = smoothers_[S_LOG_BW].step(raw_log_[1], r_);
    now.v[S_STRETCH] = smoothers_[S_STRETCH].step(values[STRETCH], r_);
    for (std::size_t i = 0; i < TRIMS; ++i) now.v[S_TRIM_1 + i] = smoothers_[S_TRIM_1 + i].step(values[TRIM_1 + i], r_);
    now.first = whole(values[FIRST]);
    now.count = whole(values[HARMONICS]);
    // Settled settings give the same bands tick after tick: nothing to redo.
    if (ticked_ && now == last_) {
        if (values.size() == quiet_values_.size()) {
            std::copy(values.begin(), values.end(), quiet_values_.begin());
            quiet_ = true;
        }
        return;
    }
    last_ = now;
    ticked_ = true;

    Layout layout{
        .f0 = std::exp2(now.v[S_LOG_F0]),
        .gain = now.v[S_GAIN],
        .tilt = now.v[S_TILT],
        .odd = now.v[S_ODD],
        .even = now.v[S_EVEN],
        .bw = std::exp2(now.v[S_LOG_BW]),
        .stretch = now.v[S_STRETCH],
        .trim = {},
        .first = now.first,
        .count = now.count,
        .limit = 0.45f * sample_rate_,
    };
    for (std::size_t i = 0; i < TRIMS; ++i) layout.trim[i] = now.v[S_TRIM_1 + i];

    // Straight loops over every harmonic, each of one element type so that
    // they run as packed code; then only what they found to do.
    const Bands b = layout.bands(log2_h_);
    const auto [lo, last] = layout.counted();
    const double w = std::numbers::pi / sample_rate_;
    for (std::size_t i = 0; i < MAX_BANDS; ++i) {
        x_[i] = w * static_cast<double>(b.f[i]);
        q_wide_[i] = b.q[i];
    }
    std::array<std::uint32_t, MAX_BANDS> play, on, gain_bits;
    const auto from = static_cast<std::uint32_t>(lo), to = static_cast<std::uint32_t>(last);
    for (std::uint32_t i = 0; i < MAX_BANDS; ++i) {
        gain_[i] = Layout::clamped(b.g[i]);
        play[i] = (i >= from) & (i < to) & (b.f[i] < layout.limit);
        on[i] = play[i] & Layout::audible(b.g[i]);
    }
    std::memcpy(gain_bits.data(), gain_.data(), sizeof gain_bits);
    freq_ = b.f;
    q_ = b.q;
    // Frequency grows with the harmonic number, so those in play are [lo, hi).
    std::uint32_t playing = 0, count = 0, gain_moved = 0;
    for (std::size_t i = 0; i < MAX_BANDS; ++i) {
        playing += play[i];
        count += on[i];
        gain_moved |= on[i] & (amplitude_bits_[i] != gain_bits[i]);
    }
    for (std::size_t i = 0; i < MAX_BANDS; ++i) active_[i] = on[i] != 0;
    const std::size_t hi = lo + playing;
    // Gains rarely move: their amplitudes are remembered.
    if (gain_moved != 0) {
        for (std::size_t i = lo; i < hi; ++i) {
            if (on[i] != 0 && amplitude_bits_[i] != gain_bits[i]) {
                amplitude_[i] = std::exp(static_cast<double>(gain_[i]) * (std::numbers::ln10 / 40.0));
                amplitude_bits_[i] = gain_bits[i];
            }
        }
    }
    count_ = count;
    if (count == playing) {
        // Every harmonic in play is active, as usual: the sections are
        // harmonics lo onwards, read in place.
        run_from_ = lo;
        packed_ = false;
        cascade_.assign_peaks({ids(), count}, x_.data() + lo, q_wide_.data() + lo, amplitude_.data() + lo);
    } else {
        // The active ones packed in order; slots past the last hold harmless values.
        std::array<double, MAX_BANDS> x, q, amp;
        x.fill(0.1);
        q.fill(1.0);
        amp.fill(1.0);
        std::size_t j = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            order_[j] = static_cast<std::uint8_t>(i);
            x[j] = x_[i];
            q[j] = q_wide_[i];
            amp[j] = amplitude_[i];
            j += active_[i] ? 1 : 0;
        }
        packed_ = true;
        cascade_.assign_peaks({ids(), count}, x.data(), q.data(), amp.data());
    }
    stale_ = true;
}

const std::uint8_t* Velmora::ids() const { return packed_ ? order_.data() : HARMONIC_INDEX.data() + run_from_; }

void Velmora::process(Frame& frame, std::size_t /*offset*/) { cascade_.process(frame); }

std::uint32_t Velmora::tail(std::span<const float> values, float sample_rate) const {
    if (values.size() < INFO.args.size() || !(sample_rate > 0.0f)) return 0;
    TailMemo<ARG_COUNT + 1>::Key key{};
    std::copy_n(values.begin(), ARG_COUNT, key.begin());
    key[ARG_COUNT] = sample_rate;
    if (const auto known = tail_memo_.find(key)) return *known;
    const std::uint32_t answer = compute_tail(values, sample_rate);
    tail_memo_.store(key, answer);
    return answer;
}

std::uint32_t Velmora::compute_tail(std::span<const float> values, float sample_rate) const {
    Layout layout{
        .f0 = values[FUNDAMENTAL],
        .gain = values[GAIN],
        .tilt = values[TILT],
        .odd = values[ODD],
        .even = values[EVEN],
        .bw = values[BANDWIDTH],
        .stretch = values[STRETCH],
        .trim = {},
        .first = whole(values[FIRST]),
        .count = whole(values[HARMONICS]),
        .limit = 0.45f * sample_rate,
    };
    for (std::size_t i = 0; i < TRIMS; ++i) layout.trim[i] = values[TRIM_1 + i];
    // A peak section's poles have radius r with -log r = atanh(sin(w0) / (2 Q A)):
    // the band with the smallest such rate rings longest.
    float slowest = 1.0f;
    std::size_t bands = 0;
    const float w_per_hz = 2.0f * std::numbers::pi_v<float> / sample_rate;
    layout.each(log2_h_, [&](std::size_t, float f, float q, float g) {
        const float rate = std::sin(w_per_hz * f) / (2.0f * q * std::exp(g * (std::numbers::ln10_v<float> / 40.0f)));
        slowest = std::min(slowest, rate);
        ++bands;
    });
    if (bands == 0 || slowest >= 1.0f) return 0;
    // The rings of n bands add up to at most n times one of them; the float
    // rounding of the rate (parts in 10^7) is covered by a part in 10^4.
    const double decay_db = biquad::TAIL_DB + 20.0 * std::log10(static_cast<double>(bands));
    return biquad::tail_from(decay_db * (std::numbers::ln10 / 20.0) / std::atanh(static_cast<double>(slowest)) * 1.0001);
}

const biquad::Coeffs* Velmora::band(std::size_t h) const {
    if (h < 1 || h > MAX_BANDS || !active_[h - 1]) return nullptr;
    if (stale_) {
        const std::uint8_t* const id = ids();
        for (std::size_t j = 0; j < count_; ++j) coeffs_[id[j]] = cascade_.section(j);
        stale_ = false;
    }
    return &coeffs_[h - 1];
}

const BandSetting* Velmora::setting(std::size_t h) const {
    if (h < 1 || h > MAX_BANDS || !active_[h - 1]) return nullptr;
    designed_[h - 1] = BandSetting{freq_[h - 1], q_[h - 1], gain_[h - 1]};
    return &designed_[h - 1];
}

}  // namespace kelv::blocks::velmora
