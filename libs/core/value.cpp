/*
 * Reads JSON text into a Json tree with a recursive-descent Parser that moves one byte position
 * through the input and turns the first failure into a message carrying that position. value()
 * dispatches on the next byte to the string, array, object, keyword or number readers, and arrays
 * and objects call back into value() one level deeper, so the depth limit covers every container.
 * Strings are unescaped into UTF-8 and checked whole; numbers are taken as a greedy run, checked
 * against a loose literal grammar, then rebuilt for read_number.
 */
#include "core/value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <system_error>

#include "core/number_read.h"
#include "core/utf8.h"

namespace kelv::core {

// Scans members in source order and returns the first match, so a later duplicate key is never
// found here.
const Json* Json::get(std::string_view key) const {
    const JsonObject* object = as_object();
    if (!object) return nullptr;
    for (const auto& [name, value] : *object)
        if (name == key) return &value;
    return nullptr;
}

namespace {

constexpr std::size_t MAX_DEPTH = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// number() takes these bytes greedily, so "1-2" is one run that fails is_literal rather than 1
// followed by trailing text.
bool is_number_char(char c) {
    return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Encodes one code point of at most U+10FFFF in 1 to 4 bytes; for U+00E9, 0xE9 >> 6 = 3 and 0xE9 &
// 0x3F = 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Converts a run already checked against the literal grammar. Leading '+',
// bare points and huge exponents are normalised for the reader, and its
// out-of-range answer becomes infinity or zero.
double convert_number(std::string_view run) {
    bool negative = false;
    std::size_t i = 0;
    // The sign is remembered and left out of the rebuilt text, so negation happens only at the
    // end, which also gives -0.0 for "-0".
    if (run[i] == '+' || run[i] == '-') negative = run[i++] == '-';
    const std::size_t int_begin = i;
    while (i < run.size() && is_digit(run[i])) ++i;
    const std::string_view int_digits = run.substr(int_begin, i - int_begin);
    std::string_view frac_digits;
    if (i < run.size() && run[i] == '.') {
        const std::size_t frac_begin = ++i;
        while (i < run.size() && is_digit(run[i])) ++i;
        frac_digits = run.substr(frac_begin, i - frac_begin);
    }
    std::string_view exponent;  // with its sign, if any
    // After is_literal, whatever follows the digits can only be the exponent; i + 1 skips the 'e'
    // or 'E'.
    if (i < run.size()) exponent = run.substr(i + 1);

    std::string text;
    text.reserve(run.size() + 2);
    // Missing parts are filled in: ".5" becomes "0.5", "5." becomes "5", and "+5E+3" becomes
    // "5e3".
    text += int_digits.empty() ? std::string_view("0") : int_digits;
    if (!frac_digits.empty()) { text += '.'; text += frac_digits; }
    if (!exponent.empty()) {
        text += 'e';
        text += exponent[0] == '+' ? exponent.substr(1) : exponent;
    }

    double value = 0.0;
    const auto [end, ec] = read_number(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range || end != text.data() + text.size() ||
        ec != std::errc{}) {
        // Decide between overflow and underflow from the decimal magnitude:
        // the power of ten of the first significant digit.
        std::int64_t exp10 = 0;
        bool exp_negative = false;
        std::size_t e = 0;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-'))
            exp_negative = exponent[e++] == '-';
        for (; e < exponent.size(); ++e) {
            // Accumulation stops past 10^9, so an exponent of any length cannot overflow exp10.
            exp10 = exp10 * 10 + (exponent[e] - '0');
            if (exp10 > 1'000'000'000) break;  // far beyond any float range
        }
        if (exp_negative) exp10 = -exp10;
        std::int64_t lead = 0;
        std::size_t k = 0;
        while (k < int_digits.size() && int_digits[k] == '0') ++k;
        // lead is the power of ten of the first significant digit: "123.4" gives 2, and "0.001"
        // gives -3 from its two leading fraction zeros.
        if (k < int_digits.size()) {
            lead = static_cast<std::int64_t>(int_digits.size() - k) - 1;
        } else {
            std::size_t z = 0;
            while (z < frac_digits.size() && frac_digits[z] == '0') ++z;
            // All digits are zero, so the value is zero whatever the exponent.
            if (z == frac_digits.size()) return negative ? -0.0 : 0.0;
            lead = -static_cast<std::int64_t>(z) - 1;
        }
        // For "1e400", 400 + 0 > 0 gives infinity; for "1e-400", -400 gives zero, signed later by
        // the final negation.
        const bool overflow = exp10 + lead > 0;
        value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

// An optional sign; digits with an optional point, at least one digit on
// either side; an optional exponent with an optional sign and digits.
bool is_literal(std::string_view run) {
    std::size_t i = 0;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < run.size() && is_digit(run[i])) { ++i; ++digits; }
    if (i < run.size() && run[i] == '.') {
        ++i;
        while (i < run.size() && is_digit(run[i])) { ++i; ++digits; }
    }
    // At least one digit is needed on either side of the point, so "." and "-" fail while ".5",
    // "5." and "007" pass.
    if (digits == 0) return false;
    if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
        ++i;
        if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < run.size() && is_digit(run[i])) { ++i; ++exp_digits; }
        if (exp_digits == 0) return false;
    }
    // The whole run must be used: "1e5e5" or "1.2.3" leaves bytes over and fails.
    return i == run.size();
}

// Each reader starts at pos_ and leaves it just past what it consumed; errors report pos_ as it
// stands at the failure.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Anything but white space after the first value is an error, so "1 2" fails.
    std::expected<Json, std::string> parse() {
        skip_space();
        auto result = value(0);
        if (!result) return result;
        skip_space();
        if (pos_ < text_.size())
            return std::unexpected("unexpected text after the value at byte " + std::to_string(pos_));
        return result;
    }

private:
    using Result = std::expected<Json, std::string>;

    // The byte offset is pos_ at the moment of the call.
    std::unexpected<std::string> err(std::string_view message) const {
        return std::unexpected(std::string(message) + " at byte " + std::to_string(pos_));
    }

    void skip_space() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }

    // Depth is checked before anything else, so recursion stops at depth 65.
    Result value(std::size_t depth) {
        if (depth > MAX_DEPTH) return err("nesting is too deep");
        if (pos_ >= text_.size()) return err("unexpected end of input");
        switch (text_[pos_]) {
            case '"': {
                auto s = string();
                if (!s) return std::unexpected(std::move(s.error()));
                return Json(std::move(*s));
            }
            case '[': return array(depth);
            case '{': return object(depth);
            case 'f': return eat("false", Json(false));
            case 'n': return eat("null", Json(nullptr));
            case 't': return eat("true", Json(true));
            // Any other byte, including a stray ']' or '}', gives an empty run and fails in
            // number() with "expected a value".
            default: return number();
        }
    }

    Result eat(std::string_view word, Json result) {
        // substr clamps at the end of the text, so a cut-off "tru" compares unequal and fails.
        if (text_.substr(pos_, word.size()) != word) return err("unexpected word");
        pos_ += word.size();
        return result;
    }

    Result number() {
        const std::size_t start = pos_;
        std::size_t end = pos_;
        while (end < text_.size() && is_number_char(text_[end])) ++end;
        const std::string_view run = text_.substr(start, end - start);
        if (!is_literal(run)) return err("expected a value");
        // pos_ moves only once the run is accepted, so a failure reports the start of the run.
        pos_ = end;
        return Json(convert_number(run));
    }

    Result array(std::size_t depth) {
        ++pos_;
        skip_space();
        JsonArray items;
        // Only an immediate ']' makes an empty array; in "[1,]" the comma leads to value() on ']',
        // which fails.
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return Json(std::move(items));
        }
        for (;;) {
            skip_space();
            auto item = value(depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
            skip_space();
            if (pos_ >= text_.size()) return err("expected a comma or ]");
            const char c = text_[pos_];
            if (c == ',') { ++pos_; continue; }
            if (c == ']') { ++pos_; return Json(std::move(items)); }
            return err("expected a comma or ]");
        }
    }

    Result object(std::size_t depth) {
        ++pos_;
        skip_space();
        JsonObject members;
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return Json(std::move(members));
        }
        for (;;) {
            skip_space();
            // Keys must be strings; duplicate keys are all kept in order.
            if (pos_ >= text_.size() || text_[pos_] != '"') return err("expected a string key");
            auto key = string();
            if (!key) return std::unexpected(std::move(key.error()));
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') return err("expected a colon");
            ++pos_;
            skip_space();
            auto member = value(depth + 1);
            if (!member) return member;
            members.emplace_back(std::move(*key), std::move(*member));
            skip_space();
            if (pos_ >= text_.size()) return err("expected a comma or }");
            const char c = text_[pos_];
            if (c == ',') { ++pos_; continue; }
            if (c == '}') { ++pos_; return Json(std::move(members)); }
            return err("expected a comma or }");
        }
    }

    // Called with pos_ on the opening quote; bytes and decoded escapes are gathered unchecked, and
    // the UTF-8 check runs once on the decoded text at the closing quote.
    std::expected<std::string, std::string> string() {
        ++pos_;
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                if (!valid_utf8(out)) return std::unexpected(std::string("the string is not valid UTF-8"));
                return out;
            }
            // Any byte other than a backslash is copied as it is, control characters included.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) return err("unterminated escape");
            const char letter = text_[pos_++];
            switch (letter) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto u = hex4();
                    if (!u) return std::unexpected(std::move(u.error()));
                    std::uint32_t cp = *u;
                    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        pos_ += 2;
                        auto v = hex4();
                        if (!v) return std::unexpected(std::move(v.error()));
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*v & 0x3FF);
                    }
                    // A surrogate left unpaired becomes U+FFFD, so no encoded surrogate reaches
                    // valid_utf8.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    append_utf8(out, cp);
                    break;
                }
                default: return err("unknown escape");
            }
        }
        return err("unterminated string");
    }

    std::expected<std::uint32_t, std::string> hex4() {
        // Four bytes must remain, and pos_ moves past them only when all four are hex digits.
        if (text_.size() - pos_ < 4) return err("short \\u escape");
        std::uint32_t unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text_[pos_ + k];
            std::uint32_t digit;
            if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else return err("bad \\u escape");
            unit = unit * 16 + digit;
        }
        pos_ += 4;
        return unit;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// bad_alloc from any depth of the parse becomes a message; other exceptions are not caught here.
std::expected<Json, std::string> parse(std::string_view text) {
    try {
        return Parser(text).parse();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    }
}

}  // namespace kelv::core
