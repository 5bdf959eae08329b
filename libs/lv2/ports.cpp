/*
 * Works out the bypass parameter and the port numbering for one channel count, and labels the
 * audio ports. The constructor fixes where the control ports begin; the symbol and name helpers
 * choose their form from the channel count.
 */
#include "lv2/ports.h"

namespace kelv::lv2 {

// Returns the first toggle whose id is "bypass"; a parameter with that id but another kind is
// passed over.
std::optional<std::size_t> bypass_index(std::span<const core::ParamInfo> params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].kind == core::Kind::Toggle && params[i].id == "bypass") return i;
    }
    return std::nullopt;
}

// Control ports follow both audio sets, latency and the optional enabled port: two channels with
// enabled give 2*2+1+1 = 6.
PortMap::PortMap(std::uint32_t channels, std::size_t params, bool has_enabled)
    : channels_(channels),
      params_(static_cast<std::uint32_t>(params)),
      has_enabled_(has_enabled),
      first_param_(2 * channels + 1 + (has_enabled ? 1 : 0)) {}

std::string PortMap::audio_symbol(std::uint32_t channel, bool input) const {
    std::string symbol = input ? "in" : "out";
    if (channels_ == 1) return symbol;
    if (channels_ == 2) return symbol + (channel == 0 ? "_l" : "_r");
    return symbol + "_" + std::to_string(channel + 1);
}

std::string PortMap::audio_name(std::uint32_t channel, bool input) const {
    std::string name = input ? "In" : "Out";
    if (channels_ == 1) return name;
    if (channels_ == 2) return name + (channel == 0 ? " Left" : " Right");
    return name + " " + std::to_string(channel + 1);
}

}  // namespace kelv::lv2
