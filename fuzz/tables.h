#pragma once
// Parameter tables the readers are fuzzed against: the product's own, and
// one with every kind, a per-channel parameter and a unit of each sort.

#include <array>
#include <span>
#include <string_view>

#include "core/param.h"

namespace kelv::fuzz {

inline constexpr std::array<std::string_view, 3> MODES = {"Clean", "Warm", "Hot"};

inline constexpr core::ParamInfo make(std::string_view id, std::string_view unit, float min, float max, float def,
                                      core::Kind kind, core::Curve curve = core::Curve::Linear,
                                      bool per_channel = false) {
    core::ParamInfo info;
    info.id = id;
    info.name = id;
    info.unit = unit;
    info.min = min;
    info.max = max;
    info.default_value = def;
    info.kind = kind;
    info.curve = curve;
    info.per_channel = per_channel;
    if (kind == core::Kind::Choice) info.choices = MODES;
    return info;
}

inline constexpr std::array<core::ParamInfo, 6> MIXED = {
    make("gain", "dB", -24.0f, 24.0f, 0.0f, core::Kind::Continuous),
    make("mode", "", 0.0f, 2.0f, 0.0f, core::Kind::Choice),
    make("invert", "", 0.0f, 1.0f, 0.0f, core::Kind::Toggle),
    make("level", "", 0.0f, 4.0f, 0.0f, core::Kind::Meter),
    make("trim", "%", 1.0f, 200.0f, 100.0f, core::Kind::Continuous, core::Curve::Log, true),
    make("freq", "Hz", 20.0f, 20000.0f, 1000.0f, core::Kind::Continuous, core::Curve::Log),
};

}  // namespace kelv::fuzz
