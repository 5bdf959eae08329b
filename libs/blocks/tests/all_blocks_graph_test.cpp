// Every block of the catalogue in one compiled graph, run through the graph
// runtime as a host would drive it.
#include <gtest/gtest.h>

#include <cmath>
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

// A tone through all nine blocks: a parallel section, mid/side with the
// equalizer on the mid only, an LFO on two arguments and a meter.
constexpr std::string_view GRAPH = R"j({
  "modulators": [{"id": "lfo", "shape": "sine", "rate": 0.5}],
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
                                          "max_ms": 1000}},
       "gain_db": -12}
    ]},
    {"block": "tremolo", "args": {"rate_hz": 5, "depth": "0.3 + 0.2 * lfo", "stereo_phase": 180}},
    {"block": "stereo", "args": {"mode": "encode"}},
    {"block": "velmora", "only": [0], "mix": 0.8, "args": {"fundamental_hz": "note(45)", "gain_db": 6}},
    {"block": "stereo", "args": {"mode": "decode"}}
  ]
})j";

TEST(AllBlocksGraph, CompilesAndRunsWithoutAllocating) {
    auto params = core::ParamSet::with_channels(TABLE, 2);
    auto compiled = Graph::from_str(GRAPH, IDS);
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    Graph graph = std::move(*compiled);
    graph.prepare(48000.0f, 2);
    EXPECT_EQ(graph.latency_samples(), 96u);  // the dynamics' 2 ms lookahead
    EXPECT_GT(graph.tail_for(params), 0u);

    std::vector<std::vector<float>> audio(2, std::vector<float>(512));
    std::vector<std::span<float>> spans(audio.begin(), audio.end());
    std::size_t t = 0;
    auto fill = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++t) {
            const double x = 0.7 * std::sin(2.0 * 3.141592653589793 * 1000.0 * static_cast<double>(t) / 48000.0);
            audio[0][i] = static_cast<float>(x);
            audio[1][i] = static_cast<float>(0.5 * x);
        }
        for (auto& s : spans) s = s.first(0);
        spans[0] = std::span<float>(audio[0]).first(n);
        spans[1] = std::span<float>(audio[1]).first(n);
    };

    double energy = 0.0;
    const std::size_t sizes[] = {512, 1, 31, 33, 64, 100, 512, 7, 480};
    const long allocations = test::allocations_in([&] {
        for (int round = 0; round < 40; ++round) {
            for (std::size_t n : sizes) {
                if (round == 20) params.at(1).set(400.0f);  // the filter's cut-off follows the parameter
                fill(n);
                graph.process(params, spans, 120.0);
                for (std::size_t c = 0; c < 2; ++c) {
                    for (float y : spans[c]) {
                        ASSERT_TRUE(std::isfinite(y));
                        energy += static_cast<double>(y) * y;
                    }
                }
            }
        }
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(energy, 1.0);
    // The compressor works on a tone about 18 dB (RMS) above its threshold, and the meter says so.
    EXPECT_GT(params.at(3).get(), 8.0f);
    EXPECT_LT(params.at(3).get(), 18.0f);
}

}  // namespace
}  // namespace kelv::blocks
