#pragma once
// The Velmora plug-in: eleven parameters and one harmonic-band equalizer
// block with a node-level mix and bypass.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/param.h"
#include "core/plugin.h"
#include "velmora/dsp.h"

namespace velmora {

class Velmora : public kelv::core::Plugin {
public:
    // The parameter table; a parameter's position is its index everywhere.
    static const std::span<const kelv::core::ParamInfo> PARAMS;
    // The graph text compiled against the parameter ids in table order.
    static const std::string_view GRAPH;
    static const kelv::core::Layout LAYOUT;
    static constexpr std::uint32_t MAX_CHANNELS = 64;

    // Throws std::runtime_error if the built-in graph does not compile.
    Velmora();

    kelv::core::Layout layout() const override { return LAYOUT; }
    kelv::core::ParamSet params() const override { return params_; }
    void prepare(const kelv::core::PrepareSettings& settings) override;
    void process(std::span<const std::span<float>> buffers, const kelv::core::ProcessContext& context) override;
    std::uint32_t latency_samples() const override;
    std::uint32_t tail_samples() const override;

    // The compiled graph, for inspection.
    const kelv::blocks::Graph& graph() const { return state_.graph; }

private:
    kelv::core::ParamSet params_;
    dsp::State state_;
};

}  // namespace velmora
