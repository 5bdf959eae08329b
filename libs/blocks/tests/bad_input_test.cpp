// Non-finite or absurd input never makes the output NaN or infinite, and one
// control period of clean input later the blocks are back to normal: they
// give what a freshly prepared block gives from that period on.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "block_runner.h"
#include "blocks/blocks/biquad.h"
#include "blocks/blocks/velmora.h"
#include "blocks/graph.h"
#include "core/param.h"

namespace kelv::blocks {
namespace {

using testing::Runner;

constexpr float BAD[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

struct Case {
    const char* what;
    const BlockInfo& info;
    std::initializer_list<std::pair<std::string_view, float>> args;
};

TEST(BadInput, BlocksRecoverWithinOneControlPeriod) {
    const Case setups[] = {
        {"velmora, narrow boosts", velmora::INFO,
         {{"fundamental_hz", 50.0f}, {"harmonics", 32.0f}, {"gain_db", 12.0f}, {"bandwidth", 0.02f}}},
        {"velmora, one band", velmora::INFO, {{"harmonics", 1.0f}, {"gain_db", -6.0f}}},
        {"filter, peak", biquad::INFO, {{"type", 4.0f}, {"freq", 200.0f}, {"q", 8.0f}, {"gain_db", 9.0f}}},
        {"filter, 48 dB/oct low-pass", biquad::INFO, {{"type", 0.0f}, {"freq", 300.0f}, {"slope", 3.0f}}},
    };
    constexpr std::size_t BAD_AT = 3 * PERIOD + 11;
    constexpr std::size_t CLEAN_FROM = 4 * PERIOD;  // the next period
    constexpr std::size_t N = 40 * PERIOD;
    for (const Case& s : setups) {
        for (float bad : BAD) {
            SCOPED_TRACE(::testing::Message() << s.what << ", input " << bad);
            auto in = noise(N, 1);
            in[BAD_AT] = bad;
            Runner r(s.info, s.args, 48000.0f, 2);
            const auto out = r.run({in, noise(N, 2)});
            for (const auto& ch : out) {
                for (std::size_t n = 0; n < N; ++n) ASSERT_TRUE(std::isfinite(ch[n])) << "sample " << n;
            }
            // The other channel never saw the bad sample.
            Runner untouched(s.info, s.args, 48000.0f, 2);
            EXPECT_EQ(untouched.run({noise(N, 1), noise(N, 2)})[1], out[1]);

            Runner fresh(s.info, s.args, 48000.0f, 1);
            const std::vector<float> clean(in.begin() + CLEAN_FROM, in.end());
            const auto want = fresh.run_mono(clean);
            EXPECT_EQ(std::vector<float>(out[0].begin() + CLEAN_FROM, out[0].end()), want);
        }
    }
}

// The product's own mix path carries the dry signal past the blocks: a bad
// sample must not reach the output through it either.
TEST(BadInput, GraphOutputIsFiniteThroughItsMixPath) {
    constexpr std::string_view IDS[] = {"mix"};
    const core::ParamInfo table[] = {{.id = "mix", .name = "Mix", .description = "", .unit = "", .group = "",
                                      .choices = {}, .min = 0.0f, .max = 1.0f, .default_value = 0.5f}};
    auto graph = Graph::from_str(
        R"({"mix":"mix","chain":[{"block":"velmora","args":{"harmonics":4,"gain_db":-12}}]})", IDS);
    ASSERT_TRUE(graph.has_value()) << graph.error();
    auto params = core::ParamSet::with_channels(table, 1);
    graph->prepare(48000.0f, 1);
    for (float bad : BAD) {
        auto in = noise(8 * PERIOD, 3);
        in[2 * PERIOD + 5] = bad;
        std::vector<std::span<float>> spans{std::span<float>(in)};
        graph->process(params, spans, std::nullopt);
        for (std::size_t n = 0; n < in.size(); ++n) ASSERT_TRUE(std::isfinite(in[n])) << bad << ", sample " << n;
    }
}

}  // namespace
}  // namespace kelv::blocks
