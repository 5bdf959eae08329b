#pragma once
// Numbers as the program writes and reads them: always with a '.' and never
// grouped, whatever locale the process runs in.

#include <optional>
#include <string>
#include <string_view>

namespace velmora_cli {

// `v` with `decimals` digits after the point ("1.50"); "nan"/"inf" as such.
std::string fixed(double v, int decimals);
// Like fixed, with a sign always and padded on the left to `width`.
std::string signed_fixed(double v, int decimals, std::size_t width = 0);
// Pads `s` on the left to `width`.
std::string pad_left(std::string s, std::size_t width);

// The number at the start of `text` (leading blanks and a '+' allowed) and
// how many characters it took; empty when there is none.
struct ParsedNumber {
    double value = 0.0;
    std::size_t length = 0;
};
std::optional<ParsedNumber> parse_number(std::string_view text);

}  // namespace velmora_cli
