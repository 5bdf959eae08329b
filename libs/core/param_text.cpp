#include "core/param_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <system_error>
#include <utility>

#include "core/number_read.h"
#include "core/utf8.h"

namespace kelv::core {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the character at `pos` of valid UTF-8; advances pos. A sequence
// cut short by the end of the text stops there rather than reading past it.
char32_t decode(std::string_view text, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - pos);
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += len;
    return cp;
}

// Start of the character that ends at `end` (exclusive, above 0).
std::size_t char_start_before(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    return start;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Letters of the scripts a unit name is written in (Latin, Greek, Cyrillic,
// Armenian, Hebrew, Arabic, CJK, Hangul), the Roman numerals and the letters
// among the letter-like symbols (ohm, kelvin; not degree Celsius, which is a
// symbol and stays part of the number's text).
bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    static constexpr std::array<std::pair<char32_t, char32_t>, 46> RANGES{{
        {0xAA, 0xAA},     {0xB5, 0xB5},     {0xBA, 0xBA},     {0xC0, 0xD6},     {0xD8, 0xF6},
        {0xF8, 0x2C1},    {0x2C6, 0x2D1},   {0x2E0, 0x2E4},   {0x370, 0x374},   {0x376, 0x37D},
        {0x386, 0x386},   {0x388, 0x3F5},   {0x3F7, 0x481},   {0x48A, 0x52F},   {0x531, 0x556},
        {0x561, 0x587},   {0x5D0, 0x5EA},   {0x620, 0x64A},   {0x1E00, 0x1FBC}, {0x1FC2, 0x1FCC},
        {0x1FD0, 0x1FDC}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FFC}, {0x2071, 0x2071}, {0x207F, 0x207F},
        {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113}, {0x2115, 0x2115},
        {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128}, {0x212A, 0x212D},
        {0x212F, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E}, {0x2160, 0x2188},
        {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0xFF21, 0xFF3A},
        {0xFF41, 0xFF5A},
    }};
    return std::ranges::any_of(RANGES, [c](const auto& r) { return c >= r.first && c <= r.second; });
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        if (!is_space(decode(text, pos))) break;
        begin = pos;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = char_start_before(text, end);
        std::size_t pos = start;
        if (!is_space(decode(text, pos))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The decimal number times 10^shift, rounded once.
std::optional<double> read_decimal(std::string_view text, int shift) {
    std::size_t i = 0;
    bool plus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) plus = text[i++] == '+';
    // Decimal exponent of the leading non-zero digit as written, before the
    // exponent part: tells an overflow from an underflow.
    long long magnitude = 0;
    bool nonzero = false;
    std::size_t digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i, ++digits) {
        if (nonzero) {
            ++magnitude;
        } else if (text[i] != '0') {
            nonzero = true;
        }
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && is_digit(text[i]); ++i, ++digits) {
            if (!nonzero) {
                --magnitude;
                nonzero = text[i] != '0';
            }
        }
    }
    if (digits == 0) return std::nullopt;
    const std::size_t mantissa_end = i;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        std::size_t exp_digits = 0;
        for (; i < text.size() && is_digit(text[i]); ++i, ++exp_digits) {
            exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        }
        if (exp_digits == 0) return std::nullopt;
        if (negative) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;
    std::string_view number = plus ? text.substr(1) : text;
    std::string shifted;
    if (shift != 0) {
        // The shift goes into the exponent, so "1.5" and 3 read as 1.5e3 does.
        exponent += shift;
        shifted = number.substr(0, mantissa_end - (plus ? 1 : 0));
        shifted += 'e';
        shifted += std::to_string(exponent);
        number = shifted;
    }
    double value = 0.0;
    const auto [ptr, ec] = read_number(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow has no finite reading.
        if (magnitude + exponent < 0) return number.front() == '-' ? -0.0 : 0.0;
        return std::nullopt;
    }
    if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
    return value;
}

// Metric prefixes, longest first so "da" is tried before "d".
struct Prefix {
    std::string_view text;
    int exponent;
};
constexpr std::array<Prefix, 28> PREFIXES{{
    {"da", 1},   {"q", -30}, {"r", -27}, {"y", -24}, {"z", -21}, {"a", -18},       {"f", -15},
    {"p", -12},  {"n", -9},  {"\xC2\xB5", -6} /* micro sign */, {"\xCE\xBC", -6} /* Greek mu */,
    {"u", -6},   {"m", -3},  {"c", -2},  {"d", -1},  {"h", 2},   {"k", 3},         {"K", 3},
    {"M", 6},    {"G", 9},   {"T", 12},  {"P", 15},  {"E", 18},  {"Z", 21},        {"Y", 24},
    {"R", 27},   {"Q", 30},  {"", 0},
}};

// Units a metric prefix may stand before. Decibels, percent, degrees and
// counts take none.
constexpr std::array<std::string_view, 14> PREFIXABLE{
    "Hz", "s", "m", "g", "V", "A", "W", "F", "H", "J", "N", "Pa",
    "\xCE\xA9" /* Greek omega */, "\xE2\x84\xA6" /* ohm sign */};

struct Scaled {
    std::string_view base;  // the unit without its prefix; empty when it takes none
    int exponent = 0;
};

// The unit split into a prefix and a unit that takes prefixes, if it is one.
Scaled split_unit(std::string_view unit, bool ignore_case) {
    for (const Prefix& p : PREFIXES) {
        if (unit.substr(0, p.text.size()) != p.text) continue;
        const std::string_view rest = unit.substr(p.text.size());
        for (std::string_view base : PREFIXABLE) {
            if (ignore_case ? equal_ascii_nocase(rest, base) : rest == base) return {base, p.exponent};
        }
    }
    return {};
}

// The power of ten a unit word written after a number scales it by, for a
// parameter in `unit`: 0 for the unit itself (ASCII case ignored), the
// difference of the prefixes for the same unit with another metric prefix;
// nothing for any other word.
std::optional<int> unit_word_scale(std::string_view unit, std::string_view word) {
    if (equal_ascii_nocase(word, unit)) return 0;
    const Scaled own = split_unit(unit, false);
    if (own.base.empty()) return std::nullopt;
    const Scaled typed = split_unit(word, true);
    if (typed.base != own.base) return std::nullopt;
    return typed.exponent - own.exponent;
}

bool is_unit_char(char32_t c) { return is_alphabetic(c) || c == U'%'; }

// A typed number and the unit word after it: the letters and "%" that end the
// first word, or else a second word made only of them. Anything after that
// is not read.
struct Typed {
    std::string_view number;
    std::string_view unit;
};

Typed split_typed(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t pos = end;
        if (is_space(decode(text, pos))) break;
        end = pos;
    }
    const std::string_view word = text.substr(0, end);
    std::size_t number_end = word.size();
    while (number_end > 0) {
        const std::size_t start = char_start_before(word, number_end);
        std::size_t pos = start;
        if (!is_unit_char(decode(word, pos))) break;
        number_end = start;
    }
    Typed typed{word.substr(0, number_end), word.substr(number_end)};
    if (!typed.unit.empty()) return typed;
    std::size_t begin = end;
    while (begin < text.size()) {
        std::size_t pos = begin;
        if (!is_space(decode(text, pos))) break;
        begin = pos;
    }
    std::size_t next_end = begin;
    while (next_end < text.size()) {
        std::size_t pos = next_end;
        if (!is_unit_char(decode(text, pos))) break;
        next_end = pos;
    }
    const bool whole_word = next_end == text.size() || [&] {
        std::size_t pos = next_end;
        return is_space(decode(text, pos));
    }();
    if (next_end > begin && whole_word) typed.unit = text.substr(begin, next_end - begin);
    return typed;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) { return read_decimal(text, 0); }

std::optional<double> parse_value(const ParamInfo& info, std::string_view raw) {
    if (!valid_utf8(raw)) return std::nullopt;
    const std::string_view text = trim_space(raw);
    switch (info.kind) {
        case Kind::Choice: {
            for (std::size_t i = 0; i < info.choices.size(); ++i) {
                if (equal_ascii_nocase(text, info.choices[i])) return static_cast<double>(i);
            }
            return parse_decimal(text);
        }
        case Kind::Toggle: {
            for (std::string_view word : {"0", "off", "false"}) {
                if (equal_ascii_nocase(text, word)) return 0.0;
            }
            for (std::string_view word : {"1", "on", "true"}) {
                if (equal_ascii_nocase(text, word)) return 1.0;
            }
            return std::nullopt;
        }
        case Kind::Continuous:
        case Kind::Meter:
            break;
    }
    const Typed typed = split_typed(text);
    // Without a unit of its own, the parameter reads any unit word as
    // decoration.
    if (info.unit.empty() || typed.unit.empty()) return parse_decimal(typed.number);
    const std::optional<int> scale = unit_word_scale(info.unit, typed.unit);
    if (!scale) return std::nullopt;
    return read_decimal(typed.number, *scale);
}

std::optional<std::string> unit_word_refusal(const ParamInfo& info, std::string_view raw) {
    if (info.unit.empty() || (info.kind != Kind::Continuous && info.kind != Kind::Meter)) return std::nullopt;
    if (!valid_utf8(raw)) return std::nullopt;
    const Typed typed = split_typed(trim_space(raw));
    if (typed.unit.empty() || !parse_decimal(typed.number) || unit_word_scale(info.unit, typed.unit))
        return std::nullopt;
    const std::string_view name = info.name.empty() ? info.id : info.name;
    std::string message = "'" + std::string(typed.unit) + "' is not a unit of " + std::string(name) + ", which takes " +
                          std::string(info.unit);
    if (const Scaled own = split_unit(info.unit, false); !own.base.empty())
        message += " with or without a metric prefix (as in k" + std::string(own.base) + ")";
    return message;
}

}  // namespace kelv::core
