#pragma once
// UTF-8 checks shared by the JSON reader and the reading of typed values.

#include <string_view>

namespace kelv::core {

// Well-formed UTF-8: shortest forms only, no encoded surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace kelv::core
