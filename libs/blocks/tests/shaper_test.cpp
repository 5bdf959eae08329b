/*
 * Checks the shaper's curves, first by calling shaper::shape directly and then through a block in
 * a Runner with the same input. It also checks that a bias leaves no DC offset, and that changes
 * to drive and output gain ramp in linearly over one 32-sample period. Curve numbers are cast
 * straight to shaper::Curve.
 */
#include "blocks/blocks/shaper.h"

#include <gtest/gtest.h>

#include <cmath>

#include "block_runner.h"

namespace kelv::blocks {
namespace {

using testing::Runner;

TEST(ShaperBlock, Curves) {
    // One point on a curve: the curve number, the input w, and the expected output y.
    struct Case {
        float curve;
        float w;
        float y;
    };
    // The curve 0 entries equal tanh, e.g. tanh(0.5) = 0.46211716. Curve 1 clamps to ±1. Curve 3
    // at 3.0 gives -1 instead of +1.
    const Case cases[] = {
        {0, 0.5f, 0.46211716f}, {0, -3.0f, -0.99505475f},
        {1, 0.5f, 0.5f},        {1, 2.0f, 1.0f},          {1, -7.0f, -1.0f},
        {2, 0.5f, 0.6875f},     {2, 1.0f, 1.0f},          {2, -1.5f, -1.0f}, {2, -0.25f, -0.3671875f},
        {3, 0.5f, 0.70710677f}, {3, 1.0f, 1.0f},          {3, 3.0f, -1.0f},  // folded back
        {4, 1.0f, 0.63212056f}, {4, -1.0f, -0.57079616f},  {4, 30.0f, 1.0f},  {4, -30.0f, -0.8f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(shaper::shape(static_cast<shaper::Curve>(c.curve), c.w), c.y, 1e-6f) << c.curve << " " << c.w;
        // Through the block: drive 0 dB, no bias, the sample is the curve's input.
        Runner r(shaper::INFO, {{"curve", c.curve}}, 48000.0f, 1);
        // The input is held constant for 32 samples and only the last output is compared.
        const auto out = r.run_mono(testing::constant(32, c.w));
        EXPECT_NEAR(out[31], c.y, 1e-6f) << c.curve << " " << c.w;
    }
}

TEST(ShaperBlock, DefaultsAreTanh) {
    Runner r(shaper::INFO, {}, 48000.0f, 2);
    // An amplitude of 2.5 drives well into saturation, so a linear pass-through cannot match tanh.
    // Channel 1 is the one checked, so the second channel must be shaped as well.
    const auto in = testing::sine(64, 700.0, 48000.0, 2.5);
    const auto out = r.run({in, in});
    for (std::size_t k = 0; k < in.size(); ++k) ASSERT_FLOAT_EQ(out[1][k], std::tanh(in[k]));
}

TEST(ShaperBlock, BiasOffsetIsRemoved) {
    for (float curve : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f}) {
        for (float bias : {-1.0f, 0.5f, 1.0f}) {
            Runner r(shaper::INFO, {{"curve", curve}, {"bias", bias}, {"drive_db", 12.0f}}, 48000.0f, 1);
            // With 12 dB of drive and zero input, every output must be exactly zero, whichever
            // curve and bias are used.
            for (float y : r.run_mono(testing::constant(64, 0.0f))) ASSERT_EQ(y, 0.0f) << curve << " " << bias;
            // With input, the output is f(bias + x) - f(bias).
            r.set("drive_db", 0.0f);
            // prepare runs again after the drive change, so out[0] is expected to use 0 dB drive
            // at once, with no ramp from 12 dB.
            r.block().prepare(48000.0f, 1);
            const auto out = r.run_mono(testing::constant(32, 0.3f));
            const auto c = static_cast<shaper::Curve>(curve);
            // For curve 1 with bias 0.5 this is clip(0.8) - clip(0.5) = 0.3.
            EXPECT_NEAR(out[0], shaper::shape(c, bias + 0.3f) - shaper::shape(c, bias), 1e-6f);
        }
    }
}

TEST(ShaperBlock, DriveAndOutputGlideAcrossOnePeriod) {
    Runner r(shaper::INFO, {{"curve", 1.0f}}, 48000.0f, 1);  // hard clip: linear below 1
    r.run_mono(testing::constant(32, 0.01f));
    r.set("drive_db", 24.0f);
    r.set("output_db", -6.0206f);
    const auto out = r.run_mono(testing::constant(64, 0.01f), 5);
    // 0.11512925 is ln(10)/20, so this is 10^(24/20), about 15.85 as a linear gain.
    const float drive = std::exp(24.0f * 0.11512925f);
    for (std::size_t k = 0; k < 32; ++k) {
        const float q = static_cast<float>(k + 1) / 32.0f;
        // With q = (k + 1)/32, the output gain ramps from 1 to 0.5 (-6.0206 dB) and the drive from
        // 1 to 15.85. At 0.01 input, hard clip stays linear, so the output is the product of the
        // two ramps and the input.
        const float expected = (1.0f + (0.5f - 1.0f) * q) * 0.01f * (1.0f + (drive - 1.0f) * q);
        ASSERT_NEAR(out[k], expected, 1e-5f) << k;
    }
    EXPECT_NEAR(out[31], 0.5f * 0.01f * drive, 1e-6f);
    // After the first period both gains hold, so sample 63 equals sample 31.
    EXPECT_NEAR(out[63], out[31], 1e-7f);
}

}  // namespace
}  // namespace kelv::blocks
