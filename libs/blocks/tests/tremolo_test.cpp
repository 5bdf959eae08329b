#include "blocks/blocks/tremolo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "block_runner.h"

namespace kelv::blocks {
namespace {

using testing::Runner;
using Channels = std::vector<std::vector<float>>;

// The gain of every sample: the block applied to a constant 1.
Channels gains(std::initializer_list<std::pair<std::string_view, float>> args, std::size_t channels,
               std::size_t n, float sample_rate = 48000.0f, std::size_t split = 32) {
    Runner r(tremolo::INFO, args, sample_rate, channels);
    return r.run(Channels(channels, testing::constant(n, 1.0f)), split);
}

TEST(TremoloBlock, DepthSetsTheSwing) {
    // 100 Hz at 6400 Hz: 64 samples per cycle.
    for (float shape : {0.0f, 1.0f}) {
        for (float depth : {0.0f, 0.5f, 1.0f}) {
            const auto g = gains({{"rate_hz", 100.0f}, {"depth", depth}, {"shape", shape}}, 1, 640, 6400.0f)[0];
            EXPECT_NEAR(*std::max_element(g.begin(), g.end()), 1.0f, 1e-6f);
            EXPECT_NEAR(*std::min_element(g.begin(), g.end()), 1.0f - depth, 1e-6f) << shape;
        }
    }
}

TEST(TremoloBlock, WaveShapes) {
    // 100 Hz at 6400 Hz: a quarter cycle is 16 samples.
    const auto sine = gains({{"rate_hz", 100.0f}, {"depth", 0.8f}}, 1, 64, 6400.0f)[0];
    const auto tri = gains({{"rate_hz", 100.0f}, {"depth", 0.8f}, {"shape", 1.0f}}, 1, 64, 6400.0f)[0];
    struct Case {
        std::size_t k;
        float sine;
        float triangle;
    };
    const Case cases[] = {
        {0, 0.6f, 0.2f},   // sine in the middle, triangle at the bottom
        {16, 1.0f, 0.6f},  // a quarter cycle
        {32, 0.6f, 1.0f},  // half a cycle: triangle at the top
        {48, 0.2f, 0.6f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(sine[c.k], c.sine, 1e-5f) << c.k;
        EXPECT_NEAR(tri[c.k], c.triangle, 1e-5f) << c.k;
    }
    for (std::size_t k = 0; k < 64; ++k) {
        const double p = static_cast<double>(k) / 64.0;
        ASSERT_NEAR(sine[k], 1.0 - 0.4 * (std::sin(-2.0 * std::numbers::pi * p) + 1.0), 1e-5) << k;
    }
}

TEST(TremoloBlock, StereoPhaseOffsetsChannels) {
    const auto g = gains({{"rate_hz", 3.0f}, {"depth", 1.0f}, {"stereo_phase", 180.0f}}, 3, 48000);
    for (std::size_t k = 0; k < g[0].size(); k += 97) {
        ASSERT_NEAR(g[0][k] + g[1][k], 1.0f, 1e-5f) << k;  // auto-pan: one is up when the other is down
        ASSERT_NEAR(g[2][k], g[0][k], 1e-5f) << k;          // a full cycle further: in phase with the first
    }
    const auto quarter = gains({{"rate_hz", 3.0f}, {"stereo_phase", 90.0f}}, 2, 48000);
    EXPECT_NEAR(quarter[1][0], 1.0f, 1e-6f);  // a quarter cycle ahead: the sine's top
    EXPECT_NEAR(quarter[0][0], 0.75f, 1e-6f);
}

TEST(TremoloBlock, PhaseRunsOnAcrossFramesAndPeriods) {
    const auto whole = gains({{"rate_hz", 37.0f}, {"depth", 0.9f}}, 1, 4800, 48000.0f, 32)[0];
    const auto split = gains({{"rate_hz", 37.0f}, {"depth", 0.9f}}, 1, 4800, 48000.0f, 3)[0];
    for (std::size_t k = 0; k < whole.size(); ++k) {
        const double p = std::fmod(37.0 * static_cast<double>(k) / 48000.0, 1.0);
        ASSERT_NEAR(whole[k], 1.0 - 0.45 * (std::sin(-2.0 * std::numbers::pi * p) + 1.0), 1e-4) << k;
        ASSERT_NEAR(split[k], whole[k], 1e-6f) << k;
    }
}

TEST(TremoloBlock, DepthGlidesAndRateChangesAtTheNextPeriod) {
    Runner r(tremolo::INFO, {{"rate_hz", 100.0f}, {"depth", 0.0f}, {"shape", 1.0f}}, 6400.0f, 1);
    r.run_mono(testing::constant(32, 1.0f));
    r.set("depth", 1.0f);
    r.set("rate_hz", 200.0f);
    const auto g = r.run_mono(testing::constant(32, 1.0f));
    for (std::size_t k = 0; k < 32; ++k) {
        // The phase is half a cycle in and now moves 200/6400 cycles per sample.
        const double p = std::fmod(0.5 + 200.0 * static_cast<double>(k) / 6400.0, 1.0);
        const double d = static_cast<double>(k + 1) / 32.0;
        ASSERT_NEAR(g[k], 1.0 - 0.5 * d * 4.0 * std::fabs(p - 0.5), 1e-5) << k;
    }
}

}  // namespace
}  // namespace kelv::blocks
