#pragma once
// UTF-8 aware truncation of text into the fixed buffers the host hands over.

#include <cstddef>
#include <string_view>

namespace kelv::clap {

// The longest prefix of at most `max_bytes` bytes that does not split a
// UTF-8 character.
std::size_t utf8_prefix(std::string_view text, std::size_t max_bytes);

// Copies at most capacity - 1 bytes (whole characters) and a NUL; a capacity
// of 0 writes nothing.
void copy_text(std::string_view text, char* out, std::size_t capacity);

}  // namespace kelv::clap
