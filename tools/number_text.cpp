/*
 * Formats doubles as fixed-point text and reads a number back from the start of a string; nan and
 * infinity are handled here, and the rest is passed to the core formatter and reader.
 */
#include "number_text.h"

#include <cmath>

#include "core/number_format.h"
#include "core/number_read.h"

namespace velmora_cli {

std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // With -0.001 and 2 decimals the core text is "-0.00", which holds only '-', '0' and '.', so
    // its sign is erased below.
    std::string s = kelv::core::format_fixed(v, decimals);
    // "-0.00" reads as a sign that is not there.
    if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

std::string pad_left(std::string s, std::size_t width) {
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

std::string signed_fixed(double v, int decimals, std::size_t width) {
    std::string s = fixed(v, decimals);
    // A negative keeps its own '-', "inf" becomes "+inf" and "nan" stays unsigned; 1.5 with 2
    // decimals and width 7 gives "  +1.50".
    if (s.front() != '-' && s != "nan") s.insert(0, 1, '+');
    return pad_left(std::move(s), width);
}

std::optional<ParsedNumber> parse_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    if (i < text.size() && text[i] == '+') ++i;
    // from_chars takes no '+' and does not let a sign follow one.
    if (i > start && i < text.size() && text[i] == '-') return std::nullopt;
    double value = 0.0;
    const auto r = kelv::core::read_number(text.data() + i, text.data() + text.size(), value);
    if (r.ec == std::errc::invalid_argument) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) value = 0.0;  // length is still right; callers range-check
    // The length counts from the start of `text`, so blanks and '+' are included: if read_number
    // stops after "1.5" in "  +1.5x", the length is 6.
    return ParsedNumber{value, static_cast<std::size_t>(r.ptr - text.data())};
}

}  // namespace velmora_cli
