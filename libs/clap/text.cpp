/*
 * Cuts text at a byte limit without splitting a UTF-8 character, and copies that cut into a
 * NUL-terminated fixed buffer.
 */
#include "clap/text.h"

namespace kelv::clap {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    // text[n] is the first byte dropped, and a continuation byte there pulls the cut back.
    std::size_t n = max_bytes;
    while (n > 0 && is_continuation(static_cast<unsigned char>(text[n]))) --n;
    return n;
}

void copy_text(std::string_view text, char* out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) return;
    const std::size_t n = utf8_prefix(text, capacity - 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = text[i];
    out[n] = '\0';
}

}  // namespace kelv::clap
