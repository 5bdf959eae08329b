#include "blocks/blocks/delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "block_runner.h"

namespace kelv::blocks {
namespace {

using testing::Runner;
using Args = std::initializer_list<std::pair<std::string_view, float>>;

// Dry-free wet output of a mono delay for the given input.
std::vector<float> wet(Args args, const std::vector<float>& in, float sample_rate = 48000.0f) {
    Runner r(delay::INFO, args, sample_rate, 1);
    return r.run_mono(in);
}

TEST(DelayBlock, IntegerDelayIsExact) {
    struct Case {
        float time_ms;
        float max_ms;
        float sample_rate;
        std::size_t samples;
    };
    const Case cases[] = {
        {1.0f, 2000.0f, 48000.0f, 48},
        {250.0f, 10.0f, 48000.0f, 480},   // cut to the line's length
        {0.1f, 2000.0f, 8000.0f, 2},      // 0.8 samples reads at 2
        {100.0f, 100.0f, 44100.0f, 4410},
    };
    for (const Case& c : cases) {
        const auto out = wet({{"time_ms", c.time_ms}, {"max_ms", c.max_ms}, {"feedback", 0.0f}},
                             testing::impulse(6000, 5), c.sample_rate);
        // Times in ms rarely land on a whole sample in float, hence the tolerance.
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_NEAR(out[i], i == 5 + c.samples ? 1.0f : 0.0f, 1e-3f) << c.time_ms << " " << i;
        }
    }
}

// A fractional delay spreads an impulse over four samples by the Catmull-Rom weights.
TEST(DelayBlock, CubicInterpolation) {
    const auto out = wet({{"time_ms", 0.1f}, {"feedback", 0.0f}}, testing::impulse(64, 0));  // 4.8 samples
    const float t = 0.1f * 0.001f * 48000.0f - 4.0f;
    const float expected[] = {
        t * (-0.5f + t * (1.0f - 0.5f * t)),
        1.0f + t * t * (-2.5f + 1.5f * t),
        t * (0.5f + t * (2.0f - 1.5f * t)),
        t * t * (-0.5f + 0.5f * t),
    };
    for (std::size_t i = 0; i < 64; ++i) {
        const float e = i >= 3 && i <= 6 ? expected[i - 3] : 0.0f;
        ASSERT_NEAR(out[i], e, 1e-6f) << i;
    }
    EXPECT_NEAR(out[3] + out[4] + out[5] + out[6], 1.0f, 1e-6f);
    // A ramp comes through exactly, shifted by the fractional delay.
    std::vector<float> ramp(256);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 0.01f;
    const auto shifted = wet({{"time_ms", 0.1f}, {"feedback", 0.0f}}, ramp);
    for (std::size_t i = 8; i < ramp.size(); ++i) ASSERT_NEAR(shifted[i], (static_cast<float>(i) - 4.8f) * 0.01f, 1e-5f);
}

TEST(DelayBlock, FeedbackThroughTheDamping) {
    // A constant settles at 1 / (1 - feedback): the damping passes DC unchanged.
    for (float fb : {0.0f, 0.35f, 0.5f, 0.97f}) {
        const auto out = wet({{"time_ms", 1.0f}, {"feedback", fb}, {"damp_hz", 200.0f}}, testing::constant(48000 * 4, 0.01f));
        EXPECT_NEAR(out.back(), 0.01f / (1.0f - fb), 2e-4f) << fb;
    }
    // Each repeat is darker: the second echo of an impulse is spread out and lower.
    const auto out = wet({{"time_ms", 10.0f}, {"feedback", 0.5f}, {"damp_hz", 2000.0f}}, testing::impulse(2048, 0));
    EXPECT_NEAR(out[480], 1.0f, 1e-3f);
    EXPECT_GT(out[960], 0.0f);
    EXPECT_LT(out[960], 0.5f * 0.25f);
}

TEST(DelayBlock, TailLengths) {
    struct Case {
        float time_ms;
        float feedback;
        float depth_ms;
        float max_ms;
        float sample_rate;
        std::uint32_t tail;
    };
    const Case cases[] = {
        {100, 0.0f, 0, 2000, 48000, 4800},          // one echo
        {100, 0.01f, 0, 2000, 48000, 4800},
        {100, 0.5f, 0, 2000, 48000, 48000},         // ceil(9.97) = 10 repeats
        {100, 0.97f, 0, 2000, 48000, 288000},       // 60 repeats at most
        {100, 0.5f, 2, 2000, 48000, 48960},         // the swing adds to each repeat
        {250, 0.0f, 0, 10, 48000, 480},             // cut to the line
        {100, 0.35f, 0, 2000, 44100, 30870},        // ceil(6.58) = 7 repeats
    };
    for (const Case& c : cases) {
        Runner r(delay::INFO, {{"max_ms", c.max_ms}}, c.sample_rate, 2);
        r.set("time_ms", c.time_ms);
        r.set("feedback", c.feedback);
        r.set("mod_depth_ms", c.depth_ms);
        EXPECT_EQ(r.block().tail(r.values(), c.sample_rate), c.tail) << c.time_ms << " " << c.feedback;
    }
}

// Sample k of a period reads at start + (end - start) * (k + 1) / 32.
TEST(DelayBlock, TimeGlidesOverOnePeriod) {
    const float sr = 8000.0f;
    Runner r(delay::INFO, {{"time_ms", 10.0f}, {"feedback", 0.0f}}, sr, 1);
    std::vector<float> ramp(2048);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 0.001f;
    r.run_mono(std::vector<float>(ramp.begin(), ramp.begin() + 320));
    r.set("time_ms", 20.0f);
    const auto out = r.run_mono(std::vector<float>(ramp.begin() + 320, ramp.begin() + 384), 7);
    for (std::size_t k = 0; k < 64; ++k) {
        const float d = k < 32 ? 80.0f + 80.0f * static_cast<float>(k + 1) / 32.0f : 160.0f;
        ASSERT_NEAR(out[k], (static_cast<float>(320 + k) - d) * 0.001f, 1e-5f) << k;
    }
}

// Each channel's LFO runs a quarter cycle ahead of the one before.
TEST(DelayBlock, ModulationPerChannel) {
    const float sr = 8000.0f;
    Runner r(delay::INFO, {{"time_ms", 10.0f}, {"feedback", 0.0f}, {"mod_depth_ms", 2.0f}, {"mod_rate_hz", 5.0f}},
             sr, 3);
    std::vector<float> ramp(4000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 0.001f;
    const auto out = r.run({ramp, ramp, ramp}, 11);
    for (std::size_t i = 200; i < ramp.size(); i += 7) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double u = 5.0 * static_cast<double>(i) / 8000.0 + 0.25 * static_cast<double>(c);
            const double d = 80.0 + 16.0 * std::sin(2.0 * std::numbers::pi * u);
            ASSERT_NEAR(out[c][i], (static_cast<double>(i) - d) * 0.001, 2e-4) << c << " " << i;
        }
    }
}

TEST(DelayBlock, PingPongAlternates) {
    Runner r(delay::INFO, {{"time_ms", 10.0f}, {"feedback", 0.5f}, {"mode", 1.0f}, {"damp_hz", 20000.0f}}, 48000.0f, 2);
    const auto out = r.run({testing::impulse(2048, 0), testing::constant(2048, 0.0f)});
    EXPECT_NEAR(out[0][480], 0.5f, 1e-3f);  // first echo on the left, the mono sum at half level
    for (std::size_t i = 0; i < 959; ++i) ASSERT_NEAR(out[1][i], 0.0f, 1e-3f) << i;
    for (std::size_t i = 482; i < 1439; ++i) ASSERT_NEAR(out[0][i], 0.0f, 1e-3f) << i;
    EXPECT_GT(testing::peak(std::vector<float>(out[1].begin() + 960, out[1].begin() + 1000), 0), 0.1);
    EXPECT_GT(testing::peak(std::vector<float>(out[0].begin() + 1440, out[0].begin() + 1480), 0), 0.05);
}

TEST(DelayBlock, PingPongNeedsExactlyTwoChannels) {
    for (std::size_t channels : {1u, 3u}) {
        Runner normal(delay::INFO, {{"time_ms", 3.0f}, {"mod_depth_ms", 1.0f}}, 48000.0f, channels);
        Runner pingpong(delay::INFO, {{"time_ms", 3.0f}, {"mod_depth_ms", 1.0f}, {"mode", 1.0f}}, 48000.0f, channels);
        std::vector<std::vector<float>> in;
        for (std::size_t c = 0; c < channels; ++c) in.push_back(testing::sine(2048, 300.0 * static_cast<double>(c + 1), 48000.0));
        EXPECT_EQ(normal.run(in), pingpong.run(in)) << channels;
    }
}

TEST(DelayBlock, PrepareClearsTheLines) {
    Runner r(delay::INFO, {{"time_ms", 1.0f}, {"feedback", 0.9f}}, 48000.0f, 1);
    r.run_mono(testing::constant(256, 1.0f));
    r.block().prepare(48000.0f, 1);
    for (float y : r.run_mono(testing::constant(256, 0.0f))) ASSERT_EQ(y, 0.0f);
}

}  // namespace
}  // namespace kelv::blocks
