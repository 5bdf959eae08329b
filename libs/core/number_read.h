#pragma once
// Reading decimal numbers the way std::from_chars does, on every standard
// library and in every locale. Apple's libc++ before version 20 has no
// floating-point from_chars, so this reads with fast_float.

#include <charconv>

namespace kelv::core {

// As std::from_chars with chars_format::general: no leading '+', no white
// space; "inf" and "nan" read. A finite text whose value is beyond the type's
// range, or non-zero but below its smallest step, gives
// std::errc::result_out_of_range and leaves `value` as it was.
std::from_chars_result read_number(const char* first, const char* last, double& value);
std::from_chars_result read_number(const char* first, const char* last, float& value);

}  // namespace kelv::core
