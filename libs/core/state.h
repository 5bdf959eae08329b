#pragma once
// The persisted state: "KELV", version 1, then each parameter's slot values.

#include <cstdint>
#include <span>
#include <vector>

#include "core/param.h"

namespace kelv::core::state {

std::vector<std::uint8_t> save(const ParamSet& params);
// Applies the whole blob or nothing; false when it was refused.
bool load(const ParamSet& params, std::span<const std::uint8_t> bytes);

}  // namespace kelv::core::state
