#pragma once
// The bundle's Turtle, written from the parameter table at build time so the
// LV2 ports can never disagree with the other formats.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/param.h"
#include "lv2/config.h"

namespace kelv::lv2 {

// manifest.ttl: each variant's URI, the shared object and the plug-in file.
std::string manifest_ttl(const Config& config, std::string_view binary, std::string_view plugin_file);

// The plug-in file: every variant with its ports. Fails, naming the
// parameter, when an id is no valid port symbol or clashes with another port.
std::expected<std::string, std::string> plugin_ttl(const Config& config, std::span<const core::ParamInfo> params);

// A Turtle decimal or double that reads back as the same float.
std::string number(float value);
// A Turtle string literal.
std::string quoted(std::string_view text);
// An LV2 port symbol: a C identifier.
bool is_symbol(std::string_view text);

}  // namespace kelv::lv2
