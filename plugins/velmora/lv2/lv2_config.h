#pragma once
// Velmora's LV2 identity, shared by the shared object and the Turtle
// generator. LV2 port lists are fixed, so each channel layout is its own URI.

#include "lv2/config.h"

namespace velmora::lv2 {

inline constexpr kelv::lv2::Variant VARIANTS[] = {
    {"urn:corvane:velmora:mono", "Velmora Mono", 1},
    {"urn:corvane:velmora:stereo", "Velmora Stereo", 2},
};

inline constexpr kelv::lv2::Config CONFIG{
    .vendor = "Corvane",
    .description = "A parametric equalizer with its bands on the harmonics of one fundamental. Boost, cut or tilt "
                   "the overtones of a tone, favour the odd or even harmonics, or notch the harmonics of mains hum.",
    .plugin_class = "ParaEQPlugin",
    .state_key = "urn:corvane:velmora:state",
    .variants = VARIANTS,
};

// The bundle's file names.
inline constexpr const char* PLUGIN_TTL = "velmora.ttl";

}  // namespace velmora::lv2
