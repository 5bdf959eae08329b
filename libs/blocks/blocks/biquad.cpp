#include "blocks/blocks/biquad.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string_view>

namespace kelv::blocks::biquad {

Coeffs design(Type type, float freq, float q, float gain_db, float sample_rate) {
    const double sr = sample_rate;
    double f = freq;
    if (f <= 5.0) f = 5.0;
    if (f > 0.49 * sr) f = 0.49 * sr;
    const double w0 = 2.0 * std::numbers::pi * f / sr;
    const double c = std::cos(w0);
    const double s = std::sin(w0);
    const double A = std::pow(10.0, static_cast<double>(gain_db) / 40.0);
    const double alpha = s / (2.0 * std::max(static_cast<double>(q), 0.05));

    double a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;
    switch (type) {
    case Type::lowpass:
        b0 = (1.0 - c) / 2.0, b1 = 1.0 - c, b2 = (1.0 - c) / 2.0;
        break;
    case Type::highpass:
        b0 = (1.0 + c) / 2.0, b1 = -(1.0 + c), b2 = (1.0 + c) / 2.0;
        break;
    case Type::bandpass:
        b0 = alpha, b1 = 0.0, b2 = -alpha;
        break;
    case Type::notch:
        b0 = 1.0, b1 = -2.0 * c, b2 = 1.0;
        break;
    case Type::peak:
        a0 = 1.0 + alpha / A, a1 = -2.0 * c, a2 = 1.0 - alpha / A;
        b0 = 1.0 + alpha * A, b1 = -2.0 * c, b2 = 1.0 - alpha * A;
        break;
    case Type::lowshelf: {
        const double r = 2.0 * std::sqrt(A) * alpha;
        a0 = (A + 1.0) + (A - 1.0) * c + r;
        a1 = -2.0 * ((A - 1.0) + (A + 1.0) * c);
        a2 = (A + 1.0) + (A - 1.0) * c - r;
        b0 = A * ((A + 1.0) - (A - 1.0) * c + r);
        b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * c);
        b2 = A * ((A + 1.0) - (A - 1.0) * c - r);
        break;
    }
    case Type::highshelf: {
        const double r = 2.0 * std::sqrt(A) * alpha;
        a0 = (A + 1.0) - (A - 1.0) * c + r;
        a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c);
        a2 = (A + 1.0) - (A - 1.0) * c - r;
        b0 = A * ((A + 1.0) + (A - 1.0) * c + r);
        b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c);
        b2 = A * ((A + 1.0) + (A - 1.0) * c - r);
        break;
    }
    case Type::allpass:
        b0 = 1.0 - alpha, b1 = -2.0 * c, b2 = 1.0 + alpha;
        break;
    default:
        return Coeffs{};
    }
    return Coeffs{
        static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
        static_cast<float>(a1 / a0), static_cast<float>(a2 / a0),
    };
}

double magnitude(const Coeffs& k, double freq, double sample_rate) {
    const double w = 2.0 * std::numbers::pi * freq / sample_rate;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> num = double{k.b0} + double{k.b1} * z1 + double{k.b2} * z2;
    const std::complex<double> den = 1.0 + double{k.a1} * z1 + double{k.a2} * z2;
    return std::abs(num / den);
}

double magnitude_db(const Coeffs& k, double freq, double sample_rate) {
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
    k_ = smoothing_coefficient(sample_rate, 0.0050000004f);
}

void Filter::control(std::span<const float> values) {
    const float f = std::exp2(log_freq_.step(std::log2(values[FREQ]), k_));
    const float q = std::exp2(log_q_.step(std::log2(values[Q]), k_));
    const float g = gain_db_.step(values[GAIN_DB], k_);
    const auto type = static_cast<Type>(std::min(static_cast<int>(values[TYPE]), 7));
    const int slope = static_cast<int>(values[SLOPE]);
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
    const std::size_t channels = std::min(states_.size(), frame.channels());
    for (std::size_t c = 0; c < channels; ++c) {
        Sections& st = states_[c];
        for (float& sample : frame.channel(c)) {
            float x = sample;
            for (std::size_t i = 0; i < count_; ++i) x = tick(sections_[i], st[i], x);
            sample = x;
        }
        // Unused sections keep their memory until the next prepare.
        for (State& s : st) flush(s);
    }
}

}  // namespace kelv::blocks::biquad
