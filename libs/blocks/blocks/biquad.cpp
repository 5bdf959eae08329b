#include "blocks/blocks/biquad.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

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

}  // namespace kelv::blocks::biquad
