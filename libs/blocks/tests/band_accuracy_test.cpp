// The band filters against an independent reference at every sample rate:
// each band designed exactly (long double, cookbook form) from the frequency,
// Q and gain the block reports, rounded to double and run in the textbook
// transposed direct form II. The block must match that reference's response
// at every band's centre and its output on noise and on a tone.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "block_runner.h"
#include "blocks/blocks/biquad.h"
#include "blocks/blocks/velmora.h"

namespace kelv::blocks {
namespace {

using testing::Runner;

// Coefficients with a0 already divided out. The fields have the same names as those that gain_of
// reads from the block's own coefficient sets, so the same template evaluates both.
struct Section {
    double b0, b1, b2, a1, a2;
};

// The cookbook section from cos and sin of w0, in long double.
Section exact(biquad::Type type, double freq, double q, double gain_db, double sr) {
    // The design is done in long double, so the only rounding comes from the final cast of each
    // coefficient.
    const long double w0 = 2.0L * std::numbers::pi_v<long double> * freq / sr;
    const long double c = std::cos(w0), s = std::sin(w0);
    // A is 10 to the gain_db/40. At +24 dB, A is about 3.98, and the peak's centre gain A squared
    // is about 15.85, which is 24 dB.
    const long double A = std::pow(10.0L, static_cast<long double>(gain_db) / 40.0L);
    const long double alpha = s / (2.0L * q);
    // The defaults hold the parts the three types share; each case overwrites only what differs.
    long double b0 = 1, b1 = -2 * c, b2 = 1, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
    switch (type) {
    // Low-pass and high-pass keep a0 = 1 + alpha and a2 = 1 - alpha, and ignore gain_db.
    case biquad::Type::lowpass: b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2; break;
    case biquad::Type::highpass: b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2; break;
    case biquad::Type::peak:
        b0 = 1 + alpha * A, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a2 = 1 - alpha / A;
        break;
    // A type without a reference records a test failure but still returns the default
    // coefficients.
    default: ADD_FAILURE() << "no reference for this type"; break;
    }
    return {static_cast<double>(b0 / a0), static_cast<double>(b1 / a0), static_cast<double>(b2 / a0),
            static_cast<double>(a1 / a0), static_cast<double>(a2 / a0)};
}

// Evaluates the magnitude of H at frequency w, using z^-1 = e^(-jw), in long double. K can be any
// type with fields b0, b1, b2, a1 and a2 that convert to long double.
template <class K>
long double gain_of(const K& k, double freq, double sr) {
    using C = std::complex<long double>;
    const long double w = 2.0L * std::numbers::pi_v<long double> * freq / sr;
    const C z1 = std::polar(1.0L, -w), z2 = z1 * z1;
    const C num = static_cast<long double>(k.b0) + static_cast<long double>(k.b1) * z1 + static_cast<long double>(k.b2) * z2;
    const C den = 1.0L + static_cast<long double>(k.a1) * z1 + static_cast<long double>(k.a2) * z2;
    // As a check: for a low-pass at w = 0, the numerator is 2(1 - c)/a0 and the denominator is
    // also (2 - 2c)/a0, so the gain is exactly 1.
    return std::abs(num / den);
}

// Runs the cascade one sample at a time, with each section's output feeding the next. Every
// section's state starts at zero, and the output is rounded to float only once, after the last
// section.
std::vector<float> reference(const std::vector<Section>& cascade, const std::vector<float>& in) {
    std::vector<double> s1(cascade.size()), s2(cascade.size());
    std::vector<float> out(in.size());
    for (std::size_t n = 0; n < in.size(); ++n) {
        double x = in[n];
        for (std::size_t i = 0; i < cascade.size(); ++i) {
            const Section& k = cascade[i];
            const double y = k.b0 * x + s1[i];
            // s1 must take the old s2 before s2 is overwritten on the next line. Swapping the two
            // lines would break the transposed form.
            s1[i] = s2[i] + (k.b1 * x - k.a1 * y);
            s2[i] = k.b2 * x - k.a2 * y;
            x = y;
        }
        out[n] = static_cast<float>(x);
    }
    return out;
}

// Error of `got` against `want`, relative to want's level, in dB; -inf when
// they agree to the last bit of the 32-bit output.
double error_db(const std::vector<float>& got, const std::vector<float>& want) {
    double e = 0.0, p = 0.0;
    for (std::size_t n = 0; n < got.size(); ++n) {
        const double d = static_cast<double>(got[n]) - want[n];
        e += d * d;
        p += static_cast<double>(want[n]) * want[n];
    }
    // The result is error energy over reference energy. A ratio of 1e-12 gives -120 dB, and
    // identical outputs give log10(0), which is -inf and passes any limit.
    return 10.0 * std::log10(e / p);
}

// The fixed seed gives the same samples on every run.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// The error limit relative to the output at a sample rate.
double limit_db(float sr) { return sr <= 192000.0f ? -120.0 : -100.0; }

// For each rate, fundamental, bandwidth and gain, builds a reference cascade from the band
// settings the block reports. It then checks the cascade's gain at every centre and the block's
// output on noise and on a tone.
TEST(BandAccuracy, EveryRateFundamentalBandwidthAndGain) {
    const float rates[] = {44100.0f, 48000.0f, 96000.0f, 192000.0f, 384000.0f, 768000.0f};
    const float fundamentals[] = {20.0f, 50.0f, 60.0f, 110.0f, 1000.0f};
    const float bandwidths[] = {0.02f, 0.25f, 1.0f};
    const float gains[] = {-24.0f, 24.0f};
    for (float sr : rates) {
        // A fifth of a second: long enough for the narrowest bands to ring up.
        const auto N = static_cast<std::size_t>(sr * 0.2f);
        // The same noise and tone serve every case at a given rate.
        const auto in_noise = noise(N, 5);
        const auto in_tone = testing::sine(N, 997.0, sr, 0.5);
        for (float f0 : fundamentals) {
            for (float bw : bandwidths) {
                for (float g : gains) {
                    SCOPED_TRACE(::testing::Message() << sr << " Hz, f0 " << f0 << ", bw " << bw << ", " << g << " dB");
                    Runner r(velmora::INFO,
                             {{"fundamental_hz", f0}, {"harmonics", 32.0f}, {"gain_db", g}, {"bandwidth", bw}}, sr, 1);
                    // control() applies the arguments, so setting() and band() below reflect them.
                    auto& block = static_cast<velmora::Velmora&>(r.block());
                    block.control(r.values());
                    std::vector<Section> cascade;
                    std::vector<const biquad::Coeffs*> running;
                    std::vector<double> centres;
                    for (std::size_t h = 1; h <= 32; ++h) {
                        // A harmonic for which the block reports no setting is left out of both
                        // cascades.
                        const velmora::BandSetting* s = block.setting(h);
                        if (s == nullptr) continue;
                        // The reference is designed from the frequency, Q and gain the block
                        // reports. This checks how the bands are realised, not how the arguments
                        // map to band settings.
                        cascade.push_back(exact(biquad::Type::peak, s->freq, s->q, s->gain_db, sr));
                        running.push_back(block.band(h));
                        centres.push_back(s->freq);
                    }
                    ASSERT_FALSE(cascade.empty());
                    // Gain of the whole cascade at each centre, as run and as designed.
                    for (double f : centres) {
                        long double run_gain = 1.0L, want_gain = 1.0L;
                        for (std::size_t i = 0; i < cascade.size(); ++i) {
                            run_gain *= gain_of(*running[i], f, sr);
                            want_gain *= gain_of(cascade[i], f, sr);
                        }
                        // Gains are multiplied over the whole cascade, so the overlap of
                        // neighbouring bands at each centre is included. The run and designed
                        // gains must agree within 0.1 dB.
                        ASSERT_NEAR(static_cast<double>(20.0L * std::log10(run_gain / want_gain)), 0.0, 0.1) << f << " Hz";
                    }
                    for (const auto* in : {&in_noise, &in_tone}) {
                        // A new runner for each input, so each run starts from a freshly prepared
                        // block, matching the reference's zero starting state.
                        Runner fresh(velmora::INFO,
                                     {{"fundamental_hz", f0}, {"harmonics", 32.0f}, {"gain_db", g}, {"bandwidth", bw}},
                                     sr, 1);
                        const auto got = fresh.run_mono(*in);
                        // The allowed error is -120 dB up to 192 kHz and -100 dB above.
                        EXPECT_LE(error_db(got, reference(cascade, *in)), limit_db(sr))
                            << (in == &in_noise ? "noise" : "tone");
                    }
                }
            }
        }
    }
}

// The filter block's types at their extreme corners at 768 kHz.
TEST(BandAccuracy, FilterCornersAt768k) {
    // At 768 kHz, a 20 Hz corner gives w0 of about 1.64e-4 rad, which places the poles very close
    // to the unit circle.
    constexpr float SR = 768000.0f;
    struct Case {
        const char* what;
        std::initializer_list<std::pair<std::string_view, float>> args;
        biquad::Type type;
        // The frequency at which the run and designed gains are compared.
        double probe;  // Hz
    };
    const Case cases[] = {
        {"low-pass 20 Hz", {{"type", 0.0f}, {"freq", 20.0f}}, biquad::Type::lowpass, 1.0},
        {"low-pass 20 Hz, 48 dB/oct", {{"type", 0.0f}, {"freq", 20.0f}, {"slope", 3.0f}}, biquad::Type::lowpass, 1.0},
        {"high-pass 20 Hz", {{"type", 1.0f}, {"freq", 20.0f}}, biquad::Type::highpass, 1.0},
        {"high-pass 20 Hz, 48 dB/oct", {{"type", 1.0f}, {"freq", 20.0f}, {"slope", 3.0f}}, biquad::Type::highpass, 10.0},
        {"peak 20 Hz, Q 10, +24 dB", {{"type", 4.0f}, {"freq", 20.0f}, {"q", 10.0f}, {"gain_db", 24.0f}}, biquad::Type::peak, 20.0},
        {"peak 20 Hz, Q 10, -24 dB", {{"type", 4.0f}, {"freq", 20.0f}, {"q", 10.0f}, {"gain_db", -24.0f}}, biquad::Type::peak, 20.0},
    };
    constexpr std::size_t N = 20000;
    const auto in = noise(N, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runner r(biquad::INFO, c.args, SR, 1);
        r.block().control(r.values());
        // The number of sections n depends on the slope argument.
        const auto sections = static_cast<biquad::Filter&>(r.block()).sections();
        const std::size_t n = sections.size();
        std::vector<Section> cascade;
        for (std::size_t k = 0; k < n; ++k) {
            // A single section uses the block's q value, while each section of a longer cascade
            // uses butterworth_q for its stage. gain_db is read for every type, but only the peak
            // uses it.
            const double q = n == 1 ? r.values()[r.index("q")] : biquad::butterworth_q(k, n);
            // Every case is designed at 20 Hz, matching the freq argument of each case.
            cascade.push_back(exact(c.type, 20.0, q, r.values()[r.index("gain_db")], SR));
        }
        long double run_gain = 1.0L, want_gain = 1.0L;
        for (std::size_t k = 0; k < n; ++k) {
            run_gain *= gain_of(sections[k], c.probe, SR);
            want_gain *= gain_of(cascade[k], c.probe, SR);
        }
        EXPECT_NEAR(static_cast<double>(20.0L * std::log10(run_gain / want_gain)), 0.0, 0.1);
        Runner fresh(biquad::INFO, c.args, SR, 1);
        // This -100 dB limit equals limit_db at this rate.
        EXPECT_LE(error_db(fresh.run_mono(in), reference(cascade, in)), -100.0);
    }
}

}  // namespace
}  // namespace kelv::blocks
