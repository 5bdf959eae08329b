/*
 * Drives the gain block through the test Runner and checks its samples. It covers the level set by
 * gain_db with optional inversion, and a constant-power pan that applies only with two channels.
 * It also covers a linear glide that lands at the end of one 32-sample period however the calls
 * are split, and a prepare that restarts without a glide.
 */
#include "blocks/blocks/gain.h"

#include <gtest/gtest.h>

#include <cmath>

#include "block_runner.h"

namespace kelv::blocks {
namespace {

using testing::Runner;
using testing::constant;

TEST(GainBlock, LevelAndPolarity) {
    struct Case {
        float gain_db;
        float invert;
        float factor;
    };
    // Each factor is ±10^(dB/20): -96 dB gives 1.585e-5, 48 dB gives 251.19, and -6.0206 dB gives
    // 0.5.
    const Case cases[] = {
        {0.0f, 0.0f, 1.0f},
        {0.0f, 1.0f, -1.0f},
        {-96.0f, 0.0f, 1.5848932e-5f},  // small, not silence
        {48.0f, 1.0f, -251.18864f},
        {-6.0206f, 0.0f, 0.5f},
    };
    for (const Case& c : cases) {
        Runner r(gain::INFO, {{"gain_db", c.gain_db}, {"invert", c.invert}}, 48000.0f, 1);
        const auto out = r.run_mono(constant(64, 0.75f));
        // The tolerance scales with the factor, so the -96 dB case is still checked relatively.
        for (float y : out) ASSERT_NEAR(y, 0.75f * c.factor, std::fabs(c.factor) * 1e-5f) << c.gain_db;
    }
    // Inversion at 0 dB is exact.
    Runner r(gain::INFO, {{"invert", 1.0f}}, 48000.0f, 1);
    const auto in = testing::sine(64, 1000.0, 48000.0, 0.3);
    const auto out = r.run_mono(in);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], -in[i]);
}

TEST(GainBlock, ConstantPowerPanOnTwoChannels) {
    struct Case {
        float pan;
        float left;
        float right;
    };
    // Each pair is sqrt(2)·cos θ and sqrt(2)·sin θ with θ = (pan + 1)·π/4. Pan -0.5 gives θ = π/8,
    // so 1.4142 × 0.9239 = 1.3066 and 1.4142 × 0.3827 = 0.5412.
    const Case cases[] = {
        {-1.0f, 1.4142135f, 0.0f},
        {-0.5f, 1.3065630f, 0.5411961f},
        {0.0f, 1.0f, 1.0f},
        {0.5f, 0.5411961f, 1.3065630f},
        {1.0f, 0.0f, 1.4142135f},
    };
    for (const Case& c : cases) {
        for (float invert : {0.0f, 1.0f}) {
            Runner r(gain::INFO, {{"pan", c.pan}, {"gain_db", -6.0206f}, {"invert", invert}}, 48000.0f, 2);
            const auto out = r.run({constant(32, 1.0f), constant(32, 1.0f)});
            const float g = invert >= 0.5f ? -0.5f : 0.5f;
            EXPECT_NEAR(out[0][31], g * c.left, 1e-5f) << c.pan;
            EXPECT_NEAR(out[1][31], g * c.right, 1e-5f) << c.pan;
            // Left squared plus right squared stays 2g² at every pan.
            EXPECT_NEAR(out[0][31] * out[0][31] + out[1][31] * out[1][31], 2.0f * g * g, 1e-5f) << c.pan;
        }
    }
}

TEST(GainBlock, PanIgnoredUnlessTwoChannels) {
    for (std::size_t channels : {1u, 3u}) {
        // +6.0206 dB doubles the signal and invert negates it, so 0.25 becomes -0.5 on every
        // channel despite pan -1.
        Runner r(gain::INFO, {{"pan", -1.0f}, {"gain_db", 6.0206f}, {"invert", 1.0f}}, 48000.0f, channels);
        const auto out = r.run(std::vector<std::vector<float>>(channels, constant(32, 0.25f)));
        for (const auto& ch : out) {
            for (float y : ch) ASSERT_NEAR(y, -0.5f, 1e-5f) << channels;
        }
    }
}

// A step glides linearly in amplitude and lands at the last sample of the
// period, however the period is cut into frames.
TEST(GainBlock, StepGlidesAcrossOnePeriod) {
    for (std::size_t split : {32u, 10u, 1u}) {
        for (std::size_t channels : {1u, 2u}) {
            Runner r(gain::INFO, {}, 48000.0f, channels);
            std::vector<std::vector<float>> in(channels, constant(32, 1.0f));
            // The first period settles at the default 0 dB before the step.
            r.run(in, split);
            r.set("gain_db", -12.0f);
            const auto out = r.run(std::vector<std::vector<float>>(channels, constant(64, 1.0f)), split);
            // The -12 dB target, about 0.2512 in amplitude.
            const float end = std::exp(-12.0f * 0.11512925f);
            for (const auto& ch : out) {
                for (std::size_t k = 0; k < 32; ++k) {
                    const float q = static_cast<float>(k + 1) / 32.0f;
                    // Sample k of the period reaches fraction (k + 1)/32 of the step, so k = 31
                    // lands on end.
                    ASSERT_NEAR(ch[k], 1.0f + (end - 1.0f) * q, 1e-6f) << split << " " << k;
                }
                // Two channels at the centre carry sqrt(2) cos(pi/4), 1 up to rounding.
                EXPECT_NEAR(ch[31], end, 1e-7f);
                for (std::size_t k = 32; k < 64; ++k) ASSERT_EQ(ch[k], ch[63]);
                EXPECT_NEAR(ch[63], end, 1e-7f);
            }
        }
    }
}

TEST(GainBlock, PrepareRestartsWithoutGlide) {
    Runner r(gain::INFO, {{"gain_db", -20.0f}}, 48000.0f, 1);
    r.run_mono(constant(32, 1.0f));
    // Prepare is expected to drop the -20 dB state, so the new 0 dB applies from the first sample
    // with no ramp.
    r.block().prepare(48000.0f, 1);
    r.set("gain_db", 0.0f);
    const auto out = r.run_mono(constant(32, 1.0f));
    for (float y : out) ASSERT_EQ(y, 1.0f);
}

}  // namespace
}  // namespace kelv::blocks
