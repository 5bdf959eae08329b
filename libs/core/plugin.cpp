/*
 * Turns a channel rule into the lowest and highest channel counts a host may offer, each clamped
 * to 1..64; Any keeps the full span.
 */
#include "core/plugin.h"

#include <algorithm>

namespace kelv::core {

namespace {
constexpr std::uint32_t MIN_CHANNELS = 1;
constexpr std::uint32_t MAX_CHANNELS = 64;

std::uint32_t limit(std::uint32_t n) { return std::clamp(n, MIN_CHANNELS, MAX_CHANNELS); }
}  // namespace

std::pair<std::uint32_t, std::uint32_t> channel_bounds(const ChannelRule& rule) {
    std::uint32_t lo = MIN_CHANNELS, hi = MAX_CHANNELS;
    if (const auto* fixed = std::get_if<Fixed>(&rule)) {
        lo = hi = limit(fixed->count);
    } else if (const auto* range = std::get_if<Range>(&rule)) {
        lo = limit(range->min);
        // Keeps hi at or above lo: Range{8, 4} gives {8, 8}.
        hi = std::max(limit(range->max), lo);
    }
    return {lo, hi};
}

}  // namespace kelv::core
