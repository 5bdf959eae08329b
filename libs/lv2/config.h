#pragma once
// What a plug-in tells the LV2 layer about itself: one plug-in URI per
// channel layout (LV2 port lists are fixed), and the texts hosts show.

#include <cstdint>
#include <span>
#include <string_view>

namespace kelv::lv2 {

struct Variant {
    const char* uri;        // NUL-terminated: it becomes LV2_Descriptor::URI
    std::string_view name;  // doap:name, what a host lists
    std::uint32_t channels;
};

struct Config {
    std::string_view vendor;
    std::string_view description;
    std::string_view plugin_class;  // an lv2core class name, e.g. "ParaEQPlugin"
    std::string_view state_key;     // the URI the state blob is stored under
    std::span<const Variant> variants;
};

}  // namespace kelv::lv2
