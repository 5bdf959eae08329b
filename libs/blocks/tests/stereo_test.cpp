/*
 * Checks the stereo block's modes by number: 0 scales mid and side by width and by their dB gains,
 * 1 encodes left/right to mid/side, 2 decodes back, 3 sends the mid to both channels, and 4 swaps
 * the channels. Each helper call makes a fresh Runner sized to its input. A width change is
 * expected to ramp over one 32-sample period, and one or three channels pass through unchanged in
 * every mode.
 */
#include "blocks/blocks/stereo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "block_runner.h"

namespace kelv::blocks {
namespace {

using testing::Runner;
using Channels = std::vector<std::vector<float>>;

// Two sines at different frequencies and levels (0.8 at 440 Hz, 0.3 at 1250 Hz), so mid and side
// are both nonzero and a swap is visible.
Channels pair() { return {testing::sine(64, 440.0, 48000.0, 0.8), testing::sine(64, 1250.0, 48000.0, 0.3)}; }

// Extra arguments go to the constructor, while the mode is applied with set before the run.
Channels run(float mode, const Channels& in, std::initializer_list<std::pair<std::string_view, float>> more = {}) {
    Runner r(stereo::INFO, more, 48000.0f, in.size());
    r.set("mode", mode);
    return r.run(in);
}

TEST(StereoBlock, EncodeDecodeRoundTrip) {
    const Channels in = pair();
    // Encoding gives mid = (L + R)/2 on channel 0 and side = (L - R)/2 on channel 1.
    const Channels ms = run(1.0f, in);
    for (std::size_t k = 0; k < 64; ++k) {
        EXPECT_FLOAT_EQ(ms[0][k], (in[0][k] + in[1][k]) * 0.5f);
        EXPECT_FLOAT_EQ(ms[1][k], (in[0][k] - in[1][k]) * 0.5f);
    }
    // Decoding gives L = M + S and R = M - S, which restores the input to within 1e-6.
    const Channels back = run(2.0f, ms);
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t k = 0; k < 64; ++k) ASSERT_NEAR(back[c][k], in[c][k], 1e-6f);
    }
}

TEST(StereoBlock, MonoAndSwap) {
    const Channels in = pair();
    const Channels mono = run(3.0f, in);
    EXPECT_EQ(mono[0], mono[1]);
    EXPECT_FLOAT_EQ(mono[0][5], (in[0][5] + in[1][5]) * 0.5f);
    const Channels once = run(4.0f, in);
    EXPECT_EQ(once[0], in[1]);
    EXPECT_EQ(once[1], in[0]);
    // Swapping twice must give back exactly the input.
    EXPECT_EQ(run(4.0f, once), in);
}

TEST(StereoBlock, WidthScalesTheSide) {
    struct Case {
        float width;
        float mid_db;
        float side_db;
        float mid;   // expected mid factor
        float side;  // expected side factor
    };
    // In the last case, 6.0206 dB doubles the mid. The side gets 2 from its dB gain times 1.5 from
    // width, which is 3.
    const Case cases[] = {
        {1.0f, 0.0f, 0.0f, 1.0f, 1.0f},      // unchanged
        {0.0f, 0.0f, 0.0f, 1.0f, 0.0f},      // mono
        {2.0f, 0.0f, 0.0f, 1.0f, 2.0f},      // twice as wide
        {1.0f, 0.0f, -6.0206f, 1.0f, 0.5f},  // side halved
        {1.5f, 6.0206f, 6.0206f, 2.0f, 3.0f},
    };
    const Channels in = pair();
    for (const Case& c : cases) {
        const Channels out = run(0.0f, in, {{"width", c.width}, {"mid_db", c.mid_db}, {"side_db", c.side_db}});
        for (std::size_t k = 0; k < 64; ++k) {
            const float m = (in[0][k] + in[1][k]) * 0.5f * c.mid;
            const float s = (in[0][k] - in[1][k]) * 0.5f * c.side;
            ASSERT_NEAR(out[0][k], m + s, 1e-5f) << c.width;
            ASSERT_NEAR(out[1][k], m - s, 1e-5f) << c.width;
        }
    }
}

// With L = 1 and R = 0, mid and side are both 0.5. As width ramps from 1 to 0, the side factor is
// 1 - (k + 1)/32, so sample 31 is pure mid with both channels at 0.5.
TEST(StereoBlock, WidthGlidesAcrossOnePeriod) {
    Runner r(stereo::INFO, {}, 48000.0f, 2);
    r.run({testing::constant(32, 1.0f), testing::constant(32, 0.0f)});
    r.set("width", 0.0f);
    const Channels out = r.run({testing::constant(32, 1.0f), testing::constant(32, 0.0f)}, 7);
    for (std::size_t k = 0; k < 32; ++k) {
        const float side = 1.0f - static_cast<float>(k + 1) / 32.0f;
        ASSERT_NEAR(out[0][k], 0.5f + 0.5f * side, 1e-6f);
        ASSERT_NEAR(out[1][k], 0.5f - 0.5f * side, 1e-6f);
    }
}

// With one or three channels, every mode must leave the input unchanged, even with width 2 and 6
// dB of mid gain.
TEST(StereoBlock, OtherChannelCountsPassThrough) {
    for (std::size_t channels : {1u, 3u}) {
        Channels in;
        for (std::size_t c = 0; c < channels; ++c) in.push_back(testing::sine(64, 300.0 * static_cast<double>(c + 1), 48000.0));
        for (float mode : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f}) {
            EXPECT_EQ(run(mode, in, {{"width", 2.0f}, {"mid_db", 6.0f}}), in) << channels << " " << mode;
        }
    }
}

}  // namespace
}  // namespace kelv::blocks
