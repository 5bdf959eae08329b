/*
 * Drives the one-pole block through the test Runner and checks four behaviours. Measured levels at
 * and beyond the corner must match both the closed-form response of the discrete filter and a
 * table of expected values. The high-pass must bleed a DC offset away. The corner must glide in
 * octaves toward a new setting. Processing must leave channels that were never prepared untouched.
 */
#include "blocks/blocks/onepole.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "block_runner.h"

namespace kelv::blocks {
namespace {

using testing::Runner;

// Type 0 is checked against the low-pass formula and type 1 against its complement, as the type <
// 0.5 test below shows.
TEST(OnePoleBlock, ResponseAtTheCorner) {
    struct Case {
        float type;
        float freq;
        double probe;  // Hz
        double db;     // exact response of the discrete filter there
    };
    const Case cases[] = {
        {0, 100.0f, 100.0, -3.0102},   {0, 1000.0f, 1000.0, -3.0041},
        {0, 1000.0f, 4000.0, -12.2051},  {1, 1000.0f, 1000.0, -3.5850},
        {1, 100.0f, 1000.0, -0.1001},
    };
    for (const Case& c : cases) {
        Runner r(onepole::INFO, {{"type", c.type}, {"freq", c.freq}}, 48000.0f, 1);
        const auto out = r.run_mono(testing::sine(48000, c.probe, 48000.0));
        // The pole coefficient, for example 1000 Hz at 48 kHz: exp(-0.1309) = 0.8773, so g ≈
        // 0.1227.
        const double g = 1.0 - std::exp(-2.0 * std::numbers::pi * c.freq / 48000.0);
        const double w = 2.0 * std::numbers::pi * c.probe / 48000.0;
        // Low-pass g / (1 - (1 - g) z^-1); the high-pass is its complement.
        const double re = 1.0 - (1.0 - g) * std::cos(w), im = (1.0 - g) * std::sin(w);
        // Multiplying g / (re + j·im) by the conjugate gives g·(re − j·im) / (re² + im²).
        const double lp_re = g * re / (re * re + im * im), lp_im = -g * im / (re * re + im * im);
        const double exact = c.type < 0.5 ? std::hypot(lp_re, lp_im) : std::hypot(1.0 - lp_re, lp_im);
        const double measured = testing::to_db(testing::amplitude(out, c.probe, 48000.0, 24000));
        EXPECT_NEAR(measured, testing::to_db(exact), 0.01) << c.type << " " << c.freq << " " << c.probe;
        // The table value pins the response independently of the formula, so a shared error in
        // both cannot pass.
        EXPECT_NEAR(measured, c.db, 0.01) << c.type << " " << c.freq << " " << c.probe;
    }
}

TEST(OnePoleBlock, HighPassRemovesAnOffset) {
    Runner r(onepole::INFO, {{"type", 1.0f}, {"freq", 5.0f}}, 48000.0f, 2);
    const auto out = r.run({testing::constant(96000, 0.5f), testing::constant(96000, -0.25f)});
    // With zero initial state, the first high-pass output is x − g·x = 0.5·(1 − g) =
    // 0.5·exp(−2π·5/48000).
    EXPECT_NEAR(out[0][0], 0.5f * std::exp(-2.0f * std::numbers::pi_v<float> * 5.0f / 48000.0f), 1e-6f);
    // After two seconds the offset must be below a thousandth of its size on each channel.
    EXPECT_LT(std::fabs(out[0].back()), 0.5f * 1e-3f);
    EXPECT_LT(std::fabs(out[1].back()), 0.25f * 1e-3f);
    // The decay must never rise again, so no overshoot or ringing is allowed.
    for (std::size_t i = 1; i < out[0].size(); ++i) ASSERT_LE(out[0][i], out[0][i - 1]);
}

// The corner glides in octaves with a 5 ms time constant.
TEST(OnePoleBlock, FrequencyGlidesInOctaves) {
    // Each 32-sample run is one control period of 0.5 ms, a tenth of the time constant.
    const float sr = 64000.0f;  // 5 ms is exactly 10 control periods
    Runner r(onepole::INFO, {{"freq", 100.0f}}, sr, 1);
    // Coefficient 100 Hz is expected right after this first run, with no glide from any earlier
    // value.
    r.run_mono(testing::constant(32, 0.0f));
    auto& block = static_cast<onepole::OnePole&>(r.block());
    // Inverts g = 1 − exp(−2πf/sr) to recover the current corner in Hz.
    auto freq = [&] { return -std::log(1.0 - block.coefficient()) * sr / (2.0 * std::numbers::pi); };
    EXPECT_NEAR(freq(), 100.0, 1e-2);
    r.set("freq", 10000.0f);
    for (int m = 1; m <= 20; ++m) {
        r.run_mono(testing::constant(32, 0.0f));
        const double covered = 1.0 - std::exp(-0.1 * m);
        // Progress is measured in octaves: 100 Hz to 10 kHz spans log2(100) ≈ 6.64 octaves, and
        // after m periods the fraction covered is 1 − e^(−0.1m).
        EXPECT_NEAR(std::log2(freq() / 100.0) / std::log2(100.0), covered, 1e-4) << m;
    }
    // Twenty periods make 10 ms, two time constants, so 1 − e^(−2) ≈ 0.865 of the octaves are
    // covered.
    EXPECT_NEAR(std::log2(freq() / 100.0) / std::log2(100.0), 1.0 - std::exp(-2.0), 1e-4);
}

// The block is prepared for one channel but is then given a two-channel frame.
TEST(OnePoleBlock, OnlyPreparedChannelsAreTouched) {
    Runner r(onepole::INFO, {{"freq", 50.0f}}, 48000.0f, 1);
    r.run_mono(testing::constant(32, 1.0f));
    Frame frame(2);
    frame.set_frames(32);
    for (std::size_t c = 0; c < 2; ++c) {
        for (float& x : frame.channel(c)) x = 1.0f;
    }
    r.block().control(r.values());
    r.block().process(frame, 0);
    // Channel 0 carries low-pass state from the first run, so a step of 1.0 comes out below 1.
    EXPECT_LT(frame.channel(0)[0], 1.0f);
    for (float x : frame.channel(1)) EXPECT_EQ(x, 1.0f);
}

}  // namespace
}  // namespace kelv::blocks
