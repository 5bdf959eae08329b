// A graph prepared again (as a host's reset does on the audio thread) reuses
// its memory and starts exactly like a freshly compiled one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "blocks/graph.h"
#include "core/param.h"
#include "nine_block_params.h"
#include "testing/alloc_counter.h"

namespace kelv::blocks {
namespace {

using nine::IDS;
using nine::TABLE;

// All nine blocks, with every kind of node and per-graph memory: parallel
// branches with latency compensation, a mix node, delay lines, lookahead.
constexpr std::string_view GRAPH = R"j({
  "modulators": [{"id": "lfo", "shape": "random", "rate": 3}],
  "chain": [
    {"block": "gain", "args": {"gain_db": "level", "pan": 0.1}},
    {"block": "filter", "args": {"type": "highpass", "freq": "cut", "slope": "24"}},
    {"block": "onepole", "args": {"type": "lowpass", "freq": "9000 + 3000 * lfo"}},
    {"parallel": [
      {"node": {"block": "shaper", "args": {"curve": "tube", "drive_db": "drive", "bias": 0.2}}, "gain_db": -6},
      {"node": {"block": "dynamics",
                "args": {"threshold_db": -30, "lookahead_ms": 2, "detector": "rms"},
                "meters": {"gain_reduction_db": "gr"}}},
      {"node": {"block": "delay", "args": {"time_ms": "sync(0.5)", "feedback": 0.4, "mode": "pingpong",
                                          "mod_depth_ms": 3, "max_ms": 1000}},
       "gain_db": -12}
    ]},
    {"block": "tremolo", "args": {"rate_hz": 5, "depth": "0.3 + 0.2 * lfo", "stereo_phase": 180}},
    {"block": "stereo", "args": {"mode": "encode"}},
    {"block": "velmora", "only": [0], "mix": 0.8, "args": {"fundamental_hz": "note(45)", "gain_db": 6}},
    {"block": "stereo", "args": {"mode": "decode"}}
  ]
})j";

// Runs the graph over `total` samples of a two-channel tone in uneven pieces
// and returns the output, channel after channel.
std::vector<float> run(Graph& graph, const core::ParamSet& params, std::size_t total, double hz) {
    // The left channel is a 0.7 sine and the right is −0.5 times it; both are processed in place.
    std::vector<std::vector<float>> audio(2, std::vector<float>(total));
    for (std::size_t t = 0; t < total; ++t) {
        const double x = 0.7 * std::sin(2.0 * 3.141592653589793 * hz * static_cast<double>(t) / 48000.0);
        audio[0][t] = static_cast<float>(x);
        audio[1][t] = static_cast<float>(-0.5 * x);
    }
    // The sizes repeat in a cycle, with odd lengths and a single sample, so block boundaries land
    // unevenly; one cycle covers 1228 samples.
    const std::size_t sizes[] = {512, 1, 31, 33, 64, 100, 7, 480};
    for (std::size_t at = 0, k = 0; at < total; ++k) {
        // Clamps the final piece to whatever is left of total.
        const std::size_t n = std::min(sizes[k % std::size(sizes)], total - at);
        std::span<float> spans[] = {std::span<float>(audio[0]).subspan(at, n),
                                    std::span<float>(audio[1]).subspan(at, n)};
        graph.process(params, spans, 133.0);
        at += n;
    }
    std::vector<float> out = audio[0];
    out.insert(out.end(), audio[1].begin(), audio[1].end());
    return out;
}

// Comparing bit patterns makes the test demand exact equality, telling −0 from +0, where float ==
// would not.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> b;
    for (float x : v) b.push_back(std::bit_cast<std::uint32_t>(x));
    return b;
}

TEST(Reprepare, ReusesMemoryAndStartsLikeAFreshGraph) {
    // Prepares again first with the same channel count, then with fewer.
    for (std::uint32_t channels : {2u, 1u}) {
        SCOPED_TRACE(channels);
        auto params = core::ParamSet::with_channels(TABLE, 2);
        auto compiled = Graph::from_str(GRAPH, IDS);
        ASSERT_TRUE(compiled.has_value()) << compiled.error();
        Graph graph = std::move(*compiled);
        graph.prepare(48000.0f, 2);
        // Leave state everywhere: filters, smoothers, delay lines, lookahead, modulator.
        params.at(1).set(400.0f);
        params.at(2).set(20.0f);
        run(graph, params, 9000, 700.0);
        params.at(1).set(80.0f);
        params.at(2).set(6.0f);

        // The second prepare must not allocate, even when the channel count drops.
        EXPECT_EQ(test::allocations_in([&] { graph.prepare(48000.0f, channels); }), 0);

        auto fresh_params = core::ParamSet::with_channels(TABLE, 2);
        auto fresh_compiled = Graph::from_str(GRAPH, IDS);
        ASSERT_TRUE(fresh_compiled.has_value());
        Graph fresh = std::move(*fresh_compiled);
        fresh.prepare(48000.0f, channels);
        EXPECT_EQ(graph.latency_samples(), fresh.latency_samples());
        // 96 samples is the dynamics block's 2 ms lookahead at 48 kHz.
        EXPECT_EQ(graph.latency_samples(), 96u);

        const std::vector<float> again = run(graph, params, 6000, 1000.0);
        const std::vector<float> expected = run(fresh, fresh_params, 6000, 1000.0);
        // Both graphs get identical input, so any state left from the first run would show up as a
        // bit difference.
        EXPECT_TRUE(bits(again) == bits(expected));
        // Index 3 is the gr meter, which the dynamics block writes; it must read the same as in
        // the fresh graph.
        EXPECT_EQ(params.at(3).get(), fresh_params.at(3).get());
    }
}

}  // namespace
}  // namespace kelv::blocks
