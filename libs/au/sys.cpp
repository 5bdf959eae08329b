/*
 * Converts between CF strings and std::string so that text crossing the boundary is always
 * well-formed UTF-8. utf8_sequence measures one well-formed sequence at a position, and
 * sanitize_utf8 copies such sequences while putting U+FFFD in place of each byte that starts none.
 * string_from_cf reads a CF string through a fixed 1024-byte buffer and cleans the result.
 * cf_string cleans the text first, so CFStringCreateWithBytes, which refuses malformed UTF-8,
 * accepts even truncated text.
 */
#include "au/sys.h"

#include <array>

namespace kelv::au::sys {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    // Reads bytes as unsigned so that the range tests below work on values 0x80..0xFF.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, lowest = 0x80, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, lowest = 0x800, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, lowest = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence running past the end counts as invalid, so a text cut right after C3 yields
    // U+FFFD instead of reading past it.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0u) != 0x80u) return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    // For C3 A9 the code is (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so 2 is returned. E0 80 80
    // decodes to 0, below 0x800, and is rejected as overlong. ED A0 80 decodes to 0xD800 and is
    // rejected as a surrogate.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i);
        if (length == 0) {
            // Each bad byte is replaced on its own and scanning resumes at the next byte. So E2 82
            // followed by 'x' becomes two U+FFFD and then 'x'.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> string_from_cf(CFTypeRef object) {
    if (object == nullptr || CFGetTypeID(object) != CFStringGetTypeID()) return std::nullopt;
    // A text of 1024 bytes or more leaves no room for the terminator, so CFStringGetCString fails
    // and the result is nothing.
    std::array<char, 1024> buffer{};
    if (!CFStringGetCString(static_cast<CFStringRef>(object), buffer.data(),
                            static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) {
        return std::nullopt;
    }
    // Forces a terminator inside the buffer, so the string_view below can never run past its end.
    buffer.back() = '\0';
    return sanitize_utf8(std::string_view(buffer.data()));
}

CFStringRef cf_string(std::string_view text) {
    // A custom display text may be cut mid-character; never hand out null for it.
    const std::string clean = sanitize_utf8(text);
    // The result is a new reference owned by the caller, usually handed to CfRef or released with
    // sys::release.
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(clean.data()),
                                   static_cast<CFIndex>(clean.size()), kCFStringEncodingUTF8, false);
}

}  // namespace kelv::au::sys
