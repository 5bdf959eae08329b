/*
 * Designs second-order filter coefficients from a prewarped K = tan(w0 / 2), measures them (ring
 * length from the poles, magnitude at a frequency), and drives the "filter" block. Filter::prepare
 * sizes one state set per channel and resets the glides, so it must come before control or
 * process. Once per control period, control glides frequency and Q in log2 and gain in dB, then
 * redesigns either one section or a cascade of Butterworth sections for a steep low-pass or
 * high-pass. process runs each channel's samples through the active sections in double precision.
 * tail adds up the ring lengths of the same designs, taken at the target argument values.
 */
#include "blocks/blocks/biquad.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <string_view>

namespace kelv::blocks::biquad {

namespace {

// K = tan(w0 / 2) of a frequency kept within [5, 0.49 * sample_rate].
double prewarp(double freq, double sample_rate) {
    double f = freq;
    // The negated test also catches NaN, which becomes 5 Hz; the upper clamp keeps tan finite: at
    // 48000 Hz the limit is 23520 Hz, where K is about 31.8.
    if (!(f > 5.0)) f = 5.0;
    if (f > 0.49 * sample_rate) f = 0.49 * sample_rate;
    return std::tan(std::numbers::pi * f / sample_rate);
}

}  // namespace

Coeffs peak(double freq, double q, double amplitude, double sample_rate) {
    return peak_from_k(prewarp(freq, sample_rate), q, amplitude);
}

Coeffs design(Type type, double freq, double q, double gain_db, double sample_rate) {
    // A is the square root of the linear gain; +12 dB gives A of about 1.995.
    const double A = std::pow(10.0, gain_db / 40.0);
    if (type == Type::peak) return peak(freq, q, A, sample_rate);
    const double sr = sample_rate;
    // Flooring q keeps K / q finite when the caller passes zero.
    q = std::max(q, MIN_Q);
    // Everything from K = tan(w0 / 2): 1 - cos(w0) = 2 K^2 / (1 + K^2) keeps
    // its precision where w0 is tiny, as cos(w0) itself would not.
    const double K = prewarp(freq, sr);
    const double K2 = K * K;
    // mid equals -2 cos(w0)(1 + K^2), the shared a1 before normalising; at K = 1 (a quarter of the
    // sample rate) it is 0.
    const double mid = 2.0 * (K2 - 1.0);

    // For q = 0.7071 and K = 1 this gives a0 of about 3.414 and a2 of about 0.586, before dividing
    // by a0.
    double a0 = 1.0 + K / q + K2, a1 = mid, a2 = 1.0 - K / q + K2;
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;
    switch (type) {
    case Type::lowpass:
        b0 = K2, b1 = 2.0 * K2, b2 = K2;
        break;
    case Type::highpass:
        b0 = 1.0, b1 = -2.0, b2 = 1.0;
        break;
    case Type::bandpass:
        b0 = K / q, b1 = 0.0, b2 = -K / q;
        break;
    case Type::notch:
        b0 = 1.0 + K2, b1 = mid, b2 = 1.0 + K2;
        break;
    case Type::allpass:
        // The mirrored denominator gives the all-pass its unit magnitude at every frequency.
        b0 = a2, b1 = mid, b2 = a0;
        break;
    case Type::lowshelf:
    case Type::highshelf: {
        // c is cos(w0), written through K.
        const double c = (1.0 - K2) / (1.0 + K2);
        const double alpha = K / ((1.0 + K2) * q);  // sin(w0) / 2Q
        const double r = 2.0 * std::sqrt(A) * alpha;
        // One set of formulas serves both shelves; sign swaps the low-shelf terms into the
        // high-shelf ones.
        const double sign = type == Type::lowshelf ? 1.0 : -1.0;
        a0 = (A + 1.0) + sign * (A - 1.0) * c + r;
        a1 = -sign * 2.0 * ((A - 1.0) + sign * (A + 1.0) * c);
        a2 = (A + 1.0) + sign * (A - 1.0) * c - r;
        b0 = A * ((A + 1.0) - sign * (A - 1.0) * c + r);
        b1 = sign * 2.0 * A * ((A - 1.0) - sign * (A + 1.0) * c);
        b2 = A * ((A + 1.0) - sign * (A - 1.0) * c - r);
        break;
    }
    default:
        // An unknown type returns default coefficients rather than reading unset values.
        return Coeffs{};
    }
    // Dividing by a0 leaves a0 implied as 1, so five numbers describe the section.
    return Coeffs{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

double ring_samples(const Coeffs& k, double decay_db) {
    // The largest pole radius of z^2 + a1 z + a2, as log(r) to keep the
    // precision of radii a hair under 1.
    const double disc = k.a1 * k.a1 - 4.0 * k.a2;
    double log_r = 0.0;
    if (disc < 0.0) {
        // Complex poles have radius sqrt(a2); log1p(a2 - 1) keeps the precision where a2 is close
        // to 1.
        log_r = 0.5 * std::log1p(k.a2 - 1.0);
    } else {
        const double root = std::sqrt(disc);
        // Real poles are (-a1 +/- sqrt(disc)) / 2; the larger magnitude decides the decay.
        log_r = std::log(std::max(std::fabs(-k.a1 + root), std::fabs(-k.a1 - root)) * 0.5);
    }
    // A pole on or outside the unit circle, or a NaN, never dies away, so the ring is infinite.
    if (!(log_r < 0.0)) return std::numeric_limits<double>::infinity();
    // Solves r^n = 10^(-decay_db / 20) for n; r = 0.999 at 60 dB gives about 6904 samples.
    return decay_db * (std::numbers::ln10 / 20.0) / -log_r;
}

double magnitude(const Coeffs& k, double freq, double sample_rate) {
    const double w = 2.0 * std::numbers::pi * freq / sample_rate;
    // z1 is z^-1 on the unit circle at the angular frequency w.
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> num = double{k.b0} + double{k.b1} * z1 + double{k.b2} * z2;
    const std::complex<double> den = 1.0 + double{k.a1} * z1 + double{k.a2} * z2;
    return std::abs(num / den);
}

double magnitude_db(const Coeffs& k, double freq, double sample_rate) {
    // A zero magnitude, such as a notch centre, gives minus infinity.
    return 20.0 * std::log10(magnitude(k, freq, sample_rate));
}

namespace {

constexpr std::string_view TYPE_CHOICES[] = {"lowpass", "highpass", "bandpass", "notch",
                                             "peak", "lowshelf", "highshelf", "allpass"};
constexpr std::string_view SLOPE_CHOICES[] = {"12", "24", "36", "48"};

constexpr ArgInfo ARGS[] = {
    {.name = "type", .unit = "", .choices = TYPE_CHOICES, .help = "Which response.",
     .min = 0.0f, .max = 7.0f, .default_value = 0.0f},
    {.name = "freq", .unit = "Hz", .choices = {}, .help = "Cutoff, centre or corner frequency.",
     .min = 10.0f, .max = 24000.0f, .default_value = 1000.0f},
    {.name = "q", .unit = "", .choices = {},
     .help = "Resonance or bandwidth. For a steep low-pass or high-pass the Butterworth values are used instead.",
     .min = 0.1f, .max = 40.0f, .default_value = 0.70710677f},
    {.name = "gain_db", .unit = "dB", .choices = {},
     .help = "Boost or cut for peak, lowshelf and highshelf. The other types ignore it.",
     .min = -36.0f, .max = 36.0f, .default_value = 0.0f},
    {.name = "slope", .unit = "", .choices = SLOPE_CHOICES,
     .help = "Decibels per octave for lowpass and highpass. The other types ignore it.",
     .min = 0.0f, .max = 3.0f, .default_value = 0.0f},
};

enum : std::size_t { TYPE, FREQ, Q, GAIN_DB, SLOPE };

std::unique_ptr<Block> make() { return std::make_unique<Filter>(); }

}  // namespace

const BlockInfo INFO{
    .name = "filter",
    .help = "A second-order filter: low-pass, high-pass, band-pass, notch, peaking bell, low shelf, high shelf or "
            "all-pass. A low-pass or high-pass can have a steeper slope, made of cascaded Butterworth sections. "
            "Frequency, Q and gain glide, so sweeping them does not click.",
    .args = ARGS,
    .meters = {},
    .make = make,
};

// Q of section k among n in a Butterworth cascade; for n = 2 the sections get Q of about 1.307 and
// 0.541.
float butterworth_q(std::size_t k, std::size_t n) {
    const float angle = static_cast<float>(2 * k + 1) * std::numbers::pi_v<float> / static_cast<float>(4 * n);
    return 1.0f / (2.0f * std::sin(angle));
}

void Filter::prepare(float sample_rate, std::size_t channels) {
    states_.assign(channels, Sections{});
    sections_.fill(Coeffs{});
    count_ = 1;
    log_freq_.reset();
    log_q_.reset();
    gain_db_.reset();
    sample_rate_ = sample_rate;
    // Glides settle with a time constant of about 5 ms at this sample rate.
    k_ = smoothing_coefficient(sample_rate, 0.0050000004f);
}

void Filter::control(std::span<const float> values) {
    // A section fed garbage (non-finite or absurd input) starts again from
    // rest, at a period boundary whatever the frame sizes.
    for (Sections& st : states_) {
        for (State& s : st) {
            if (!sane(s)) s = State{};
        }
    }
    // Gliding log2 values moves frequency and Q by ratios, so a sweep from 100 Hz to 1600 Hz
    // crosses each octave evenly; gain glides linearly in dB.
    const float f = std::exp2(log_freq_.step(std::log2(values[FREQ]), k_));
    const float q = std::exp2(log_q_.step(std::log2(values[Q]), k_));
    const float g = gain_db_.step(values[GAIN_DB], k_);
    const auto type = static_cast<Type>(std::min(static_cast<int>(values[TYPE]), 7));
    const int slope = static_cast<int>(values[SLOPE]);
    // Slope index s picks s + 1 sections at 12 dB per octave each; for example, 2 gives three
    // sections for 36 dB. The cascade uses Butterworth Q and ignores q and gain; slope 0 and the
    // other types use one section.
    if ((type == Type::lowpass || type == Type::highpass) && slope >= 1 && slope <= 3) {
        const auto n = static_cast<std::size_t>(slope) + 1;
        for (std::size_t k = 0; k < n; ++k) sections_[k] = design(type, f, butterworth_q(k, n), 0.0f, sample_rate_);
        count_ = n;
    } else {
        sections_[0] = design(type, f, q, g, sample_rate_);
        count_ = 1;
    }
}

void Filter::process(Frame& frame, std::size_t /*offset*/) {
    // Channels beyond those prepared pass through unchanged.
    const std::size_t channels = std::min(states_.size(), frame.channels());
    for (std::size_t c = 0; c < channels; ++c) {
        Sections& st = states_[c];
        for (float& sample : frame.channel(c)) {
            double x = sample;
            // The cascade runs in double precision and converts back to float once per sample.
            for (std::size_t i = 0; i < count_; ++i) x = tick(sections_[i], st[i], x);
            sample = to_output(x);
        }
        // Unused sections keep their memory until the next prepare.
        for (State& s : st) flush(s);
    }
}

std::uint32_t Filter::tail(std::span<const float> values, float sample_rate) const {
    // Too few values, or a sample rate that is zero, negative or NaN, gives no tail.
    if (values.size() <= SLOPE || !(sample_rate > 0.0f)) return 0;
    // Unlike control, this clamps both ends, since these values are not assured to be clamped.
    const auto type = static_cast<Type>(std::clamp(static_cast<int>(values[TYPE]), 0, 7));
    const int slope = static_cast<int>(values[SLOPE]);
    double samples = 0.0;
    if ((type == Type::lowpass || type == Type::highpass) && slope >= 1 && slope <= 3) {
        const auto n = static_cast<std::size_t>(slope) + 1;
        // A cascade rings about as long as its sections one after another.
        for (std::size_t k = 0; k < n; ++k) {
            // Frequency is the target value, not the glided one, so the tail matches where the
            // glide settles.
            samples += ring_samples(design(type, values[FREQ], butterworth_q(k, n), 0.0, sample_rate), TAIL_DB);
        }
    } else {
        samples = ring_samples(design(type, values[FREQ], values[Q], values[GAIN_DB], sample_rate), TAIL_DB);
    }
    return tail_from(samples);
}

}  // namespace kelv::blocks::biquad
