/*
 * Checks that a byte string is well-formed UTF-8, one encoded character at a time: the lead byte
 * fixes how many continuation bytes follow and the allowed range of the first of them.
 */
#include "core/utf8.h"

#include <cstddef>

namespace kelv::core {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b < 0x80) { ++i; continue; }
        if (b >= 0xC2 && b <= 0xDF) extra = 1;
        else if (b == 0xE0) { extra = 2; lo = 0xA0; }
        else if (b == 0xED) { extra = 2; hi = 0x9F; }  // no encoded surrogates
        else if (b >= 0xE1 && b <= 0xEF) extra = 2;
        else if (b == 0xF0) { extra = 3; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) extra = 3;
        else if (b == 0xF4) { extra = 3; hi = 0x8F; }
        else return false;
        // Rejects a character cut off by the end of the string: a lone trailing 0xC3 gives 1 - 0
        // <= 1.
        if (s.size() - i <= extra) return false;
        const auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < 0x80 || c > 0xBF) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace kelv::core
