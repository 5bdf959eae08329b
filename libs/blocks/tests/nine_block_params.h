#pragma once
// The parameters that the all-blocks test graphs bind to: three controls and
// the dynamics block's gain-reduction meter.

#include <string_view>

#include "core/param.h"

namespace kelv::blocks::nine {

inline constexpr std::string_view IDS[] = {"level", "cut", "drive", "gr"};
inline const core::ParamInfo TABLE[] = {
    {.id = "level", .name = "Level", .description = "", .unit = "dB", .group = "", .choices = {}, .min = -24.0f,
     .max = 12.0f, .default_value = -3.0f},
    {.id = "cut", .name = "Cut", .description = "", .unit = "Hz", .group = "", .choices = {}, .min = 20.0f,
     .max = 2000.0f, .default_value = 80.0f},
    {.id = "drive", .name = "Drive", .description = "", .unit = "dB", .group = "", .choices = {}, .min = 0.0f,
     .max = 24.0f, .default_value = 6.0f},
    {.id = "gr", .name = "Reduction", .description = "", .unit = "dB", .group = "", .choices = {}, .min = 0.0f,
     .max = 80.0f, .default_value = 0.0f, .kind = core::Kind::Meter},
};

}  // namespace kelv::blocks::nine
