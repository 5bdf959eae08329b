#pragma once
// Text rules at the CLAP parameter boundary: UTF-8 aware truncation into
// fixed host buffers and the reading of typed-in parameter values.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/param.h"

namespace kelv::clap {

// The longest prefix of at most `max_bytes` bytes that does not split a
// UTF-8 character.
std::size_t utf8_prefix(std::string_view text, std::size_t max_bytes);

// Copies at most capacity - 1 bytes (whole characters) and a NUL; a capacity
// of 0 writes nothing.
void copy_text(std::string_view text, char* out, std::size_t capacity);

bool valid_utf8(std::string_view text);

// Without Unicode white space at both ends.
std::string_view trim_space(std::string_view text);

// A plain decimal number: sign, digits, fraction, exponent. No infinities,
// no NaN, nothing left over; a value beyond the double range is refused.
std::optional<double> parse_decimal(std::string_view text);

// Reads a value typed for the parameter: choice names, On/Off words, or a
// number with an optional unit after it. The value is not limited or rounded.
std::optional<double> text_to_value(const core::ParamInfo& info, std::string_view text);

}  // namespace kelv::clap
