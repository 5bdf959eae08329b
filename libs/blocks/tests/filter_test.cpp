/*
 * Checks the biquad filter block through the test Runner. After one control period the block holds
 * a cascade of sections, and the tests compare them with biquad::design, butterworth_q and the
 * exact Butterworth magnitude. They also check that process runs that cascade, that gain affects
 * only peak and shelf types, that arguments glide, and that audio passes unchanged before the
 * first control call.
 */
#include "blocks/blocks/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "block_runner.h"

namespace kelv::blocks {
namespace {

using testing::Runner;
using biquad::Type;

// The static_cast assumes the runner's block is a biquad::Filter; each runner here is built from
// biquad::INFO.
biquad::Filter& filter(Runner& r) { return static_cast<biquad::Filter&>(r.block()); }

// Runs one control period so the sections hold the current arguments.
void tick(Runner& r) { r.run_mono(testing::constant(32, 0.0f)); }

// Sections in series multiply their magnitudes, so the cascade's response is the product of the
// per-section values; an empty span gives 1.
double cascade_magnitude(std::span<const biquad::Coeffs> sections, double freq, double sample_rate) {
    double m = 1.0;
    for (const auto& s : sections) m *= biquad::magnitude(s, freq, sample_rate);
    return m;
}

// Compares the five coefficients against an absolute tolerance; the default of 0 demands an exact
// match, used where both sides should come from the same design call.
bool same(const biquad::Coeffs& a, const biquad::Coeffs& b, float tolerance = 0.0f) {
    const double d[] = {a.b0 - b.b0, a.b1 - b.b1, a.b2 - b.b2, a.a1 - b.a1, a.a2 - b.a2};
    for (double x : d) {
        if (std::fabs(x) > tolerance) return false;
    }
    return true;
}

TEST(FilterBlock, ButterworthQValues) {
    // Row n-1 holds the n section Qs of an order-2n Butterworth, largest first; each is 1 / (2
    // sin((2k+1)π/(4n))), e.g. n = 2, k = 0 gives 1 / (2 sin(π/8)) = 1.3066.
    const std::vector<std::vector<float>> table = {
        {0.70710677f},
        {1.306563f, 0.541196f},
        {1.931852f, 0.707107f, 0.517638f},
        {2.562915f, 0.899976f, 0.601345f, 0.509796f},
    };
    for (std::size_t n = 1; n <= 4; ++n) {
        for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(biquad::butterworth_q(k, n), table[n - 1][k], 2e-6f) << n << k;
    }
    // The block uses them for steep slopes, whatever q says.
    Runner r(biquad::INFO, {{"slope", 3.0f}, {"q", 9.0f}}, 48000.0f, 1);
    tick(r);
    // Slope 3 gives slope + 1 = 4 sections, and the q of 9 must not reach them; with no freq or
    // type given, the test expects a 1000 Hz low-pass.
    ASSERT_EQ(filter(r).sections().size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        // The frequency passes through log2 and back, so it is 1000 up to rounding.
        EXPECT_TRUE(same(filter(r).sections()[k],
                         biquad::design(Type::lowpass, 1000.0f, biquad::butterworth_q(k, 4), 0.0f, 48000.0f), 1e-6f));
    }
}

// Each slope is a Butterworth response of order 2n: with the bilinear
// frequency warping, |H|^2 = 1 / (1 + W^(4n)), W = tan(pi f / fs) / tan(pi fc / fs).
TEST(FilterBlock, SlopesAreButterworth) {
    const double fs = 48000.0, fc = 1000.0;
    // Type 0 is checked as a low-pass and type 1 as a high-pass; for the high-pass the warped
    // ratio W is inverted, mirroring the response about the cutoff.
    for (float type : {0.0f, 1.0f}) {
        for (int slope = 0; slope <= 3; ++slope) {
            Runner r(biquad::INFO, {{"type", type}, {"freq", 1000.0f}, {"slope", static_cast<float>(slope)}},
                     48000.0f, 1);
            tick(r);
            const auto sections = filter(r).sections();
            ASSERT_EQ(sections.size(), static_cast<std::size_t>(slope + 1));
            // At the cutoff W = 1, so |H|^2 = 1/2 for every slope, which is -3.0103 dB.
            EXPECT_NEAR(testing::to_db(cascade_magnitude(sections, fc, fs)), -3.0103, 0.002) << type << slope;
            for (double f : {62.5, 250.0, 500.0, 700.0, 1400.0, 2000.0, 4000.0, 16000.0}) {
                // For slope 0 at 2000 Hz: W = tan(0.1309) / tan(0.06545) ≈ 2.0086, W^4 ≈ 16.28,
                // and |H| ≈ 1 / sqrt(17.28) ≈ 0.2406.
                double w = std::tan(std::numbers::pi * f / fs) / std::tan(std::numbers::pi * fc / fs);
                if (type == 1.0f) w = 1.0 / w;
                const double exact = 1.0 / std::sqrt(1.0 + std::pow(w, 4.0 * (slope + 1)));
                EXPECT_NEAR(cascade_magnitude(sections, f, fs), exact, 2e-5) << type << " " << slope << " " << f;
            }
        }
    }
}

TEST(FilterBlock, ProcessRunsTheCascade) {
    // A sine at the cutoff of a 48 dB low-pass comes out 3 dB down; an octave
    // above, 48 dB down (the warping adds a little more).
    for (double f : {1000.0, 2000.0}) {
        // Two channels, fed in calls of 13 frames, so the sections run across call boundaries that
        // do not line up with the 32-sample control period.
        Runner r(biquad::INFO, {{"freq", 1000.0f}, {"slope", 3.0f}}, 48000.0f, 2);
        const auto in = testing::sine(48000, f, 48000.0);
        const auto out = r.run({in, in}, 13);
        const double w = std::tan(std::numbers::pi * f / 48000.0) / std::tan(std::numbers::pi * 1000.0 / 48000.0);
        // At 2000 Hz, W ≈ 2.0086 and W^16 ≈ 7.02e4, so the expected level is about -48.46 dB.
        const double exact = testing::to_db(1.0 / std::sqrt(1.0 + std::pow(w, 16.0)));
        for (const auto& ch : out) EXPECT_NEAR(testing::to_db(testing::amplitude(ch, f, 48000.0, 24000)), exact, 0.01);
    }
}

TEST(FilterBlock, PeakAndShelfGains) {
    struct Case {
        float type;
        float gain_db;
        double probe;  // Hz
        double db;
    };
    const double nyquist = 24000.0;
    // By these cases, type 4 boosts only around the 1000 Hz default centre. Type 5 acts on the low
    // end and type 6 on the high end, each giving half its gain in dB at 1000 Hz. Each probe at 0
    // Hz or at Nyquist checks one side of a shelf.
    const Case cases[] = {
        {4, 12.0f, 1000.0, 12.0},   {4, -24.0f, 1000.0, -24.0}, {4, 12.0f, 0.0, 0.0},     {4, 12.0f, nyquist, 0.0},
        {5, 12.0f, 0.0, 12.0},      {5, 12.0f, 1000.0, 6.0},    {5, 12.0f, nyquist, 0.0},
        {5, -36.0f, 0.0, -36.0},    {6, 12.0f, nyquist, 12.0},  {6, 12.0f, 1000.0, 6.0},
        {6, -18.0f, 0.0, 0.0},      {6, -18.0f, nyquist, -18.0},
    };
    for (const Case& c : cases) {
        for (float slope : {0.0f, 3.0f}) {  // the slope does not apply to these types
            Runner r(biquad::INFO, {{"type", c.type}, {"gain_db", c.gain_db}, {"slope", slope}}, 48000.0f, 1);
            tick(r);
            // A single section is expected for these types at slope 0 and at slope 3 alike.
            ASSERT_EQ(filter(r).sections().size(), 1u);
            EXPECT_NEAR(biquad::magnitude_db(filter(r).sections()[0], c.probe, 48000.0), c.db, 0.02)
                << c.type << " " << c.gain_db << " " << c.probe;
        }
    }
}

TEST(FilterBlock, GainOnlyForPeakAndShelves) {
    // Types 0 to 3 and 7 must give identical sections whether gain_db is 0 or 24.
    for (float type : {0.0f, 1.0f, 2.0f, 3.0f, 7.0f}) {
        Runner flat(biquad::INFO, {{"type", type}, {"q", 2.0f}}, 48000.0f, 1);
        Runner boosted(biquad::INFO, {{"type", type}, {"q", 2.0f}, {"gain_db", 24.0f}}, 48000.0f, 1);
        tick(flat);
        tick(boosted);
        EXPECT_TRUE(same(filter(flat).sections()[0], filter(boosted).sections()[0])) << type;
    }
    // The all-pass is flat everywhere.
    Runner r(biquad::INFO, {{"type", 7.0f}, {"q", 3.0f}, {"freq", 3000.0f}}, 48000.0f, 1);
    tick(r);
    // Probes from 10 Hz upward in steps of ×1.3, about 30 points spread evenly on a log scale
    // below 24000 Hz.
    for (double f = 10.0; f < 24000.0; f *= 1.3) EXPECT_NEAR(biquad::magnitude(filter(r).sections()[0], f, 48000.0), 1.0, 1e-5) << f;
}

TEST(FilterBlock, FrequencyIsKeptBelowNyquist) {
    Runner r(biquad::INFO, {{"freq", 24000.0f}}, 44100.0f, 1);
    tick(r);
    // The requested 24000 Hz is above Nyquist at 44100 Hz; the test expects 21609 Hz, which is
    // 0.49 × 44100, with the default Q of 1/sqrt(2).
    EXPECT_TRUE(same(filter(r).sections()[0], biquad::design(Type::lowpass, 21609.0f, 0.70710677f, 0.0f, 44100.0f)));
}

// Frequency and Q glide in octaves, the gain in dB, with a 5 ms time constant.
TEST(FilterBlock, ArgumentsGlide) {
    // At 64000 Hz a 32-sample period lasts 0.5 ms, so each tick covers a tenth of the time
    // constant and the remaining distance shrinks by exp(-0.1).
    const float sr = 64000.0f;  // 5 ms is exactly 10 control periods
    Runner r(biquad::INFO, {{"type", 4.0f}, {"freq", 100.0f}, {"q", 0.5f}, {"gain_db", -12.0f}}, sr, 1);
    tick(r);
    r.set("freq", 10000.0f);
    r.set("q", 8.0f);
    r.set("gain_db", 12.0f);
    for (int m = 1; m <= 10; ++m) {
        tick(r);
        // After the first tick left ≈ 0.905, giving f = 10000 × 0.01^0.905 ≈ 155 Hz, q = 8 ×
        // (1/16)^0.905 ≈ 0.65 and g ≈ -9.7 dB.
        const double left = std::exp(-0.1 * m);  // fraction of the distance still to go
        const auto f = static_cast<float>(10000.0 * std::pow(0.01, left));
        const auto q = static_cast<float>(8.0 * std::pow(1.0 / 16.0, left));
        const auto g = static_cast<float>(12.0 - 24.0 * left);
        const biquad::Coeffs expected = biquad::design(Type::peak, f, q, g, sr);
        EXPECT_TRUE(same(filter(r).sections()[0], expected, 1e-4f)) << m;
    }
}

// Sections left out by a gentler slope keep their memory until prepare.
TEST(FilterBlock, UnusedSectionsKeepTheirMemory) {
    Runner r(biquad::INFO, {{"freq", 500.0f}, {"slope", 3.0f}}, 48000.0f, 1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // One reference state per section, carried across periods the way the block must carry its
    // own.
    std::array<biquad::State, 4> states{};
    Frame frame(1);
    frame.set_frames(32);
    for (float slope : {3.0f, 3.0f, 1.0f, 1.0f, 1.0f, 3.0f, 3.0f, 2.0f, 3.0f}) {
        r.set("slope", slope);
        // Calling control directly applies the new slope before sections() is read, so the
        // reference uses the same sections process will run.
        r.block().control(r.values());
        const auto sections = filter(r).sections();
        for (float& x : frame.channel(0)) x = noise(rng);
        std::array<float, 32> expected{};
        for (std::size_t k = 0; k < 32; ++k) {
            double x = frame.channel(0)[k];
            // Only the sections in use advance their states. States past the current count stay as
            // they were, so when the slope returns to 3 the fourth section resumes from its old
            // memory.
            for (std::size_t i = 0; i < sections.size(); ++i) x = biquad::tick(sections[i], states[i], x);
            expected[k] = static_cast<float>(x);
        }
        // All four reference states get biquad::flush after each period, keeping them in step with
        // the block for the bit-exact comparison below.
        for (auto& s : states) biquad::flush(s);
        r.block().process(frame, 0);
        for (std::size_t k = 0; k < 32; ++k) ASSERT_EQ(frame.channel(0)[k], expected[k]) << slope << " " << k;
    }
}

TEST(FilterBlock, PassesAudioUntilFirstControl) {
    // Prepared but never given a control call, the block is expected to leave the ramp exactly as
    // it was.
    auto block = biquad::INFO.make();
    block->prepare(48000.0f, 1);
    Frame frame(1);
    frame.set_frames(32);
    for (std::size_t k = 0; k < 32; ++k) frame.channel(0)[k] = static_cast<float>(k) * 0.01f;
    block->process(frame, 0);
    for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(frame.channel(0)[k], static_cast<float>(k) * 0.01f);
}

}  // namespace
}  // namespace kelv::blocks
