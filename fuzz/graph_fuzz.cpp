// Graph descriptions: any text gives a graph or one message; a graph that
// compiles runs, and its output stays finite for a finite input.

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/graph.h"
#include "blocks/spec.h"
#include "blocks/tests/nine_block_params.h"
#include "core/param.h"
#include "fuzz/check.h"
#include "velmora/velmora.h"

namespace {

using kelv::core::ParamInfo;

// The all-blocks test parameters, then the product's: a graph may name either.
struct Names {
    // The test table's entries come first, then the product's, so a graph may name a parameter
    // from either.
    std::vector<ParamInfo> table;
    // Each entry's id, in table order. These are the names Graph::from_spec may resolve.
    std::vector<std::string_view> ids;
    Names() {
        for (const ParamInfo& info : kelv::blocks::nine::TABLE) table.push_back(info);
        for (const ParamInfo& info : velmora::Velmora::PARAMS) table.push_back(info);
        for (const ParamInfo& info : table) ids.push_back(info.id);
    }
};

// Drives the graph at 48 kHz in stereo through blocks of 64, 1, 200 and 33 frames, so block edges
// fall at uneven points. The input is a sine whose phase carries across blocks, with the second
// channel at half the first's amplitude.
void run(kelv::blocks::Graph& graph, const kelv::core::ParamSet& params) {
    constexpr std::uint32_t CHANNELS = 2;
    graph.prepare(48000.0f, CHANNELS);
    // 256 samples per channel covers the largest block, 200.
    std::vector<std::vector<float>> audio(CHANNELS, std::vector<float>(256));
    std::vector<std::span<float>> spans(CHANNELS);
    std::size_t t = 0;
    for (std::size_t frames : {64u, 1u, 200u, 33u}) {
        for (std::uint32_t c = 0; c < CHANNELS; ++c) {
            for (std::size_t i = 0; i < frames; ++i) {
                audio[c][i] = 0.5f * std::sin(0.0654f * static_cast<float>(t + i)) / static_cast<float>(c + 1);
            }
            // Each span covers only the block's frames, so the graph sees each block size exactly.
            spans[c] = std::span<float>(audio[c]).first(frames);
        }
        t += frames;
        graph.process(params, spans, 120.0);
        for (const auto& channel : spans) {
            for (float y : channel) KELV_REQUIRE(std::isfinite(y));
        }
    }
    (void)graph.latency_samples();
    (void)graph.tail_for(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process and shared by every input.
    static const Names names;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto spec = kelv::blocks::spec::from_str(text);
    if (!spec) {
        KELV_REQUIRE(!spec.error().empty());
        return 0;
    }
    // Parsing and building are separate stages. Each must give a non-empty message when it
    // refuses.
    auto graph = kelv::blocks::Graph::from_spec(*spec, names.ids);
    if (!graph) {
        KELV_REQUIRE(!graph.error().empty());
        return 0;
    }
    // Two channels, matching CHANNELS in run.
    const auto params = kelv::core::ParamSet::with_channels(names.table, 2);
    run(*graph, params);
    return 0;
}
