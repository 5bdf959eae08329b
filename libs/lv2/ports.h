#pragma once
// The fixed port list of one plug-in URI, shared by the Turtle generator and
// the instance so that indices can never disagree:
//   audio inputs, audio outputs, latency, enabled (when there is a bypass
//   parameter), then one control port per parameter in table order, so a
//   parameter added at the end of the table moves no earlier port.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/param.h"

namespace kelv::lv2 {

// The parameter the host's own bypass (lv2:enabled) maps onto: the toggle
// with id "bypass", as in the other formats.
std::optional<std::size_t> bypass_index(std::span<const core::ParamInfo> params);

class PortMap {
public:
    PortMap(std::uint32_t channels, std::size_t params, bool has_enabled);

    std::uint32_t channels() const { return channels_; }
    std::uint32_t audio_in(std::uint32_t channel) const { return channel; }
    std::uint32_t audio_out(std::uint32_t channel) const { return channels_ + channel; }
    std::uint32_t latency() const { return 2 * channels_; }
    bool has_enabled() const { return has_enabled_; }
    std::uint32_t enabled() const { return 2 * channels_ + 1; }
    std::uint32_t param(std::size_t index) const { return first_param_ + static_cast<std::uint32_t>(index); }
    std::uint32_t count() const { return first_param_ + params_; }

    // "in"/"out" for one channel, "in_l"/"in_r"... for two, "in_1"... beyond.
    std::string audio_symbol(std::uint32_t channel, bool input) const;
    std::string audio_name(std::uint32_t channel, bool input) const;

private:
    std::uint32_t channels_;
    std::uint32_t params_;
    bool has_enabled_;
    std::uint32_t first_param_;
};

inline constexpr std::string_view LATENCY_SYMBOL = "latency";
inline constexpr std::string_view ENABLED_SYMBOL = "enabled";

}  // namespace kelv::lv2
