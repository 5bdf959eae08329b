#pragma once
// A plug-in that does nothing: the CLAP layer copies the input to the output
// and process leaves it there. Built as passthrough.clap so that the CLAP
// validator's timings can be read beside those of a plug-in whose own work is
// nil. Its ports follow velmora's: one input, one output, any channel count.
// It has one continuous parameter that nothing reads, because hosts and the
// validator expect at least one, and a validator that sets random values must
// see them change (a toggle keeps its value half the time).

#include <cstdint>
#include <span>

#include "core/param.h"
#include "core/plugin.h"

namespace kelv::clap::fixtures {

class Passthrough final : public core::Plugin {
public:
    core::Layout layout() const override { return {INPUTS, OUTPUTS}; }
    core::ParamSet params() const override { return params_; }
    void prepare(const core::PrepareSettings& /*settings*/) override {}
    void process(std::span<const std::span<float>> /*buffers*/, const core::ProcessContext& /*context*/) override {}
    std::uint32_t latency_samples() const override { return 0; }
    std::uint32_t tail_samples() const override { return 0; }

private:
    static constexpr core::Bus INPUTS[] = {{"Main", core::Range{1, 64}}};
    static constexpr core::Bus OUTPUTS[] = {{"Main", core::Any{}}};
    static constexpr core::ParamInfo TABLE[] = {{
        .id = "unused",
        .name = "Unused",
        .description = "Read by nothing: the output is the input at every value.",
        .unit = "",
        .group = "",
        .choices = {},
        .format = nullptr,
        .min = 0.0f,
        .max = 1.0f,
        .default_value = 0.0f,
        .kind = core::Kind::Continuous,
        .curve = core::Curve::Linear,
        .per_channel = false,
    }};
    core::ParamSet params_ = core::ParamSet::with_channels(TABLE, 64);
};

}  // namespace kelv::clap::fixtures
