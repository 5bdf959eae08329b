#include "blocks/blocks/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace kelv::blocks::biquad {
namespace {

// Coefficients are rounded to float, so the match is to about 0.004 dB.
// The analogue prototype of each type at frequency ratio w = tan(pi f / sr) / tan(pi f0 / sr):
// the bilinear transform maps it exactly onto the digital response.
double prototype(Type type, double w, double q, double gain_db) {
    const std::complex<double> s{0.0, w};
    const double A = std::pow(10.0, gain_db / 40.0);
    const double sa = std::sqrt(A);
    const auto den = s * s + s / q + 1.0;
    std::complex<double> h;
    switch (type) {
    case Type::lowpass: h = 1.0 / den; break;
    case Type::highpass: h = s * s / den; break;
    case Type::bandpass: h = (s / q) / den; break;
    case Type::notch: h = (s * s + 1.0) / den; break;
    case Type::peak: h = (s * s + s * (A / q) + 1.0) / (s * s + s / (A * q) + 1.0); break;
    case Type::lowshelf: h = A * (s * s + (sa / q) * s + A) / (A * s * s + (sa / q) * s + 1.0); break;
    case Type::highshelf: h = A * (A * s * s + (sa / q) * s + 1.0) / (s * s + (sa / q) * s + A); break;
    case Type::allpass: h = (s * s - s / q + 1.0) / den; break;
    }
    return std::abs(h);
}

TEST(BiquadDesign, EveryTypeMatchesItsAnaloguePrototype) {
    constexpr float sr = 48000.0f;
    struct Case {
        Type type;
        float freq, q, gain_db;
    };
    const Case cases[] = {
        {Type::lowpass, 1000.0f, 0.70710677f, 0.0f},  {Type::lowpass, 3000.0f, 5.0f, 0.0f},
        {Type::highpass, 1000.0f, 0.70710677f, 0.0f}, {Type::highpass, 200.0f, 2.0f, 0.0f},
        {Type::bandpass, 1000.0f, 2.0f, 0.0f},        {Type::notch, 2500.0f, 1.5f, 0.0f},
        {Type::peak, 1000.0f, 1.0f, 9.0f},            {Type::peak, 440.0f, 8.0f, -15.0f},
        {Type::lowshelf, 300.0f, 0.70710677f, 6.0f},  {Type::lowshelf, 800.0f, 1.2f, -10.0f},
        {Type::highshelf, 4000.0f, 0.70710677f, -8.0f}, {Type::highshelf, 2000.0f, 0.9f, 12.0f},
        {Type::allpass, 1000.0f, 0.5f, 0.0f},
    };
    const double probes[] = {0.25, 0.5, 0.9, 1.0, 1.1, 2.0, 4.0};
    for (const Case& c : cases) {
        const Coeffs k = design(c.type, c.freq, c.q, c.gain_db, sr);
        const double t0 = std::tan(std::numbers::pi * c.freq / sr);
        for (double p : probes) {
            const double f = c.freq * p;
            const double want = prototype(c.type, std::tan(std::numbers::pi * f / sr) / t0, c.q, c.gain_db);
            const double got = magnitude(k, f, sr);
            EXPECT_NEAR(got, want, 5e-4 * std::max(0.01, want))
                << "type " << static_cast<int>(c.type) << " at " << c.freq << " Hz, probe " << f << " Hz";
        }
    }
}

TEST(BiquadDesign, LandmarkGains) {
    constexpr float sr = 44100.0f;
    // Centre gain of the peak is the full gain; a shelf reaches half of it at its corner.
    EXPECT_NEAR(magnitude_db(design(Type::peak, 1000.0f, 3.0f, 12.0f, sr), 1000.0, sr), 12.0, 1e-4);
    EXPECT_NEAR(magnitude_db(design(Type::lowshelf, 500.0f, 0.7f, 12.0f, sr), 500.0, sr), 6.0, 1e-4);
    EXPECT_NEAR(magnitude_db(design(Type::lowshelf, 500.0f, 0.7f, 12.0f, sr), 1.0, sr), 12.0, 1e-3);
    EXPECT_NEAR(magnitude_db(design(Type::highshelf, 500.0f, 0.7f, -12.0f, sr), 20000.0, sr), -12.0, 1e-2);
    // The gain input is ignored by the types without a gain.
    for (Type t : {Type::lowpass, Type::highpass, Type::bandpass, Type::notch, Type::allpass}) {
        const Coeffs a = design(t, 1234.0f, 2.0f, 0.0f, sr);
        const Coeffs b = design(t, 1234.0f, 2.0f, 18.0f, sr);
        EXPECT_EQ(a.b0, b.b0);
        EXPECT_EQ(a.a1, b.a1);
        EXPECT_EQ(a.a2, b.a2);
    }
}

TEST(BiquadDesign, FrequencyAndQAreKeptInRange) {
    // Above 0.49 * sr the design is the one at 0.49 * sr (24000 at 44.1 kHz is 21609 Hz).
    const Coeffs high = design(Type::lowpass, 24000.0f, 0.7f, 0.0f, 44100.0f);
    const Coeffs edge = design(Type::lowpass, 21609.0f, 0.7f, 0.0f, 44100.0f);
    EXPECT_EQ(high.b0, edge.b0);
    EXPECT_EQ(high.a1, edge.a1);
    const Coeffs low = design(Type::highpass, 1.0f, 0.7f, 0.0f, 48000.0f);
    const Coeffs five = design(Type::highpass, 5.0f, 0.7f, 0.0f, 48000.0f);
    EXPECT_EQ(low.b0, five.b0);
    EXPECT_EQ(low.a2, five.a2);
    // Q below 0.05 is treated as 0.05: still a finite, stable section.
    const Coeffs zero_q = design(Type::bandpass, 1000.0f, 0.0f, 0.0f, 48000.0f);
    const Coeffs floor_q = design(Type::bandpass, 1000.0f, 0.05f, 0.0f, 48000.0f);
    EXPECT_EQ(zero_q.b0, floor_q.b0);
    EXPECT_TRUE(std::isfinite(zero_q.a1));
}

TEST(BiquadDesign, TickRunsTransposedDirectFormTwo) {
    // A section driven by an impulse gives b0, then b1 - a1 * b0, ...
    const Coeffs k{0.5f, 0.25f, 0.125f, -0.5f, 0.25f};
    State s;
    const float y0 = tick(k, s, 1.0f);
    const float y1 = tick(k, s, 0.0f);
    const float y2 = tick(k, s, 0.0f);
    EXPECT_EQ(y0, 0.5f);
    EXPECT_EQ(y1, 0.25f + 0.5f * y0);
    EXPECT_EQ(y2, 0.125f + 0.5f * y1 - 0.25f * y0);
}

}  // namespace
}  // namespace kelv::blocks::biquad
