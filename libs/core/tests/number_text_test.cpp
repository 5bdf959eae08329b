/*
 * Compares the core number text routines with the standard library. format_fixed and
 * format_general are checked against snprintf in the C locale, shortest_decimal against
 * std::to_chars, and read_number against a table of from_chars rules and, under libstdc++, against
 * from_chars itself on random text. The references are computed at run time, so doubles_to_try can
 * cover thousands of values without a written table. The last test switches to a decimal-comma
 * locale and checks that display, parse_value, the formatters and the JSON reader still write and
 * read a point.
 */
#include "core/number_format.h"
#include "core/number_read.h"
#include "core/param.h"
#include "core/param_text.h"
#include "core/value.h"
#include "core/tests/decimal_comma_locale.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kelv::core;

// The C library's answer; the tests run in the "C" locale unless they switch.
std::string printf_text(const char* format, int precision, double value) {
    // The longest text asked for is a fixed form of a value near DBL_MAX with at most one decimal,
    // about 311 characters, well within the buffer.
    char buffer[1200];
    std::snprintf(buffer, sizeof buffer, format, precision, value);
    return buffer;
}

// Doubles of every size: each binade's edges, ties at the rounding digit,
// subnormals, and random bit patterns.
std::vector<double> doubles_to_try() {
    std::vector<double> values = {0.0,     -0.0,    0.125,   0.375,   2.5,     -2.5,    0.005,   1.005,
                                  0.045,   99.995,  999.5,   9.5,     0.5,     1.5,     -0.001,  110.0,
                                  1e300,   -1e-300, 5e-324,  1e-5,    1e-4,    123456.5, 1234567.0,
                                  999999.5, 0.000099999995, static_cast<double>(99.995f),
                                  static_cast<double>(0.02f), static_cast<double>(3.4028235e38f),
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min()};
    // Powers of two from the smallest subnormal 2^-1074 up to 2^1019, every seventh exponent, 300
    // values in all.
    for (int e = -1074; e <= 1023; e += 7) values.push_back(std::ldexp(1.0, e));
    // A fixed seed gives the same sequence on every run, so a failing value can be reproduced.
    std::mt19937_64 random(12345);
    for (int i = 0; i < 4000; ++i) {
        // Random 64-bit patterns reach every exponent; the NaN and infinity patterns are dropped.
        double d = std::bit_cast<double>(random());
        if (std::isfinite(d)) values.push_back(d);
        // Values of ordinary size with few digits, where ties are common.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) / 8.0);
        // Widened float patterns may be NaN or infinity; the isfinite check in the test skips
        // those.
        values.push_back(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(random()))));
    }
    return values;
}

TEST(NumberFormat, FixedAndGeneralWriteWhatPrintfWritesInTheCLocale) {
    const std::vector<double> values = doubles_to_try();
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        for (int decimals : {0, 1, 2, 3, 6}) {
            if (std::fabs(v) > 1e60 && decimals > 1) continue;  // same path, shorter runs
            ASSERT_EQ(format_fixed(v, decimals), printf_text("%.*f", decimals, v)) << decimals << " " << v;
        }
        for (int precision : {1, 2, 6, 9, 17}) {
            ASSERT_EQ(format_general(v, precision), printf_text("%.*g", precision, v)) << precision << " " << v;
        }
    }
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN's sign is compared too, so the formatters must write whatever sign snprintf shows for
    // it.
    for (double v : {inf, -inf, nan, -nan}) {
        EXPECT_EQ(format_fixed(v, 2), printf_text("%.*f", 2, v));
        EXPECT_EQ(format_general(v, 6), printf_text("%.*g", 6, v));
    }
}

// Rebuilds to_chars' scientific text from the parts: one digit, a point and the rest only when
// there are more digits, then an exponent of at least two digits. Digits "1" with exponent -1 give
// "1e-01".
std::string shortest_text(float value) {
    const ShortestDecimal d = shortest_decimal(value);
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "e%c%02d", d.exponent < 0 ? '-' : '+', std::abs(d.exponent));
    return out + exponent;
}

TEST(NumberFormat, ShortestDigitsAreWhatToCharsGives) {
    std::vector<float> values = {0.0f, -0.0f, 1.0f, 0.1f, 0.02f, 110.0f, 1e-45f, 3.4028235e38f, 1.17549435e-38f,
                                 16777216.0f, 16777217.0f, 9.999999e-5f, 0.3f, 2.5f, 1e10f, 8.589973e9f,
                                 std::numeric_limits<float>::denorm_min()};
    for (int e = -149; e <= 127; ++e) {
        const float p = std::ldexp(1.0f, e);
        // Each power of two and its neighbours on both sides, where the spacing between floats
        // changes.
        values.insert(values.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, 1e38f)});
    }
    std::mt19937 random(777);
    for (int i = 0; i < 50000; ++i) {
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        if (std::isfinite(f)) values.push_back(f);
    }
    for (float f : values) {
        std::array<char, 64> buffer{};
        const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), f, std::chars_format::scientific).ptr;
        ASSERT_EQ(shortest_text(f), std::string(buffer.data(), end)) << std::bit_cast<std::uint32_t>(f);
    }
}

TEST(NumberRead, ReadsAsFromCharsDoes) {
    // Text, whole text read, value; out of range leaves the value untouched.
    struct Case {
        std::string_view text;
        std::size_t length;
        std::errc ec;
        double value;
    };
    // The output starts as -777 and must still hold it after a refusal, which proves nothing was
    // written.
    constexpr double KEPT = -777.0;
    // The two 2.47...e-324 texts differ only in their last digit and fall on either side of the
    // point where a value rounds up to 5e-324. Below it, the result is out of range rather than
    // zero.
    const Case cases[] = {
        {"1.5", 3, {}, 1.5},
        {"1.", 2, {}, 1.0},
        {".5", 2, {}, 0.5},
        {"1e3", 3, {}, 1000.0},
        {"1e", 1, {}, 1.0},
        {"1.2.3", 3, {}, 1.2},
        {"-0", 2, {}, -0.0},
        {"0e999999", 8, {}, 0.0},
        {"4e-320", 6, {}, 4e-320},
        {"2.4703282292062328e-324", 23, {}, 5e-324},
        {"2.4703282292062327e-324", 23, std::errc::result_out_of_range, KEPT},
        {"1e400", 5, std::errc::result_out_of_range, KEPT},
        {"-1e400", 6, std::errc::result_out_of_range, KEPT},
        {"1e-400", 6, std::errc::result_out_of_range, KEPT},
        {"1,5", 1, {}, 1.0},
        {"+1", 0, std::errc::invalid_argument, KEPT},
        {" 1", 0, std::errc::invalid_argument, KEPT},
        {"", 0, std::errc::invalid_argument, KEPT},
        {"inf", 3, {}, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        double value = KEPT;
        const auto [ptr, ec] = read_number(c.text.data(), c.text.data() + c.text.size(), value);
        EXPECT_EQ(ec, c.ec) << c.text;
        // The length column is checked only when something was read.
        if (ec != std::errc::invalid_argument) {
            EXPECT_EQ(static_cast<std::size_t>(ptr - c.text.data()), c.length) << c.text;
        }
        EXPECT_EQ(value, c.value) << c.text;
        // EXPECT_EQ counts -0.0 equal to 0.0, so the sign bit is compared separately, for example
        // for "-0".
        EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.text;
    }
    // Floats: the same rules at the float range's edges.
    const std::pair<std::string_view, std::errc> floats[] = {
        {"3.4028235e38", {}},          {"3.4028236e38", std::errc::result_out_of_range},
        {"1.4e-45", {}},               {"7e-46", std::errc::result_out_of_range},
        {"1e39", std::errc::result_out_of_range}, {"0.000", {}},
    };
    // These texts all read as doubles; the float overload must refuse the ones past the float
    // range's edges.
    for (const auto& [text, expected] : floats) {
        float value = 5.0f;
        EXPECT_EQ(read_number(text.data(), text.data() + text.size(), value).ec, expected) << text;
        // After a refusal, the preset 5.0f must be left as it was.
        if (expected != std::errc{}) {
            EXPECT_EQ(value, 5.0f) << text;
        }
    }
}

#if defined(__GLIBCXX__)
// Where the standard library has floating-point from_chars, the two agree on
// random decimal texts of every length and exponent.
TEST(NumberRead, AgreesWithTheStandardLibrary) {
    std::mt19937 random(99);
    for (int i = 0; i < 100000; ++i) {
        std::string text;
        if (random() % 4 == 0) text += '-';
        // Texts have an optional minus and 1 to 25 digits. The point is inserted at least one
        // digit after the minus, possibly at the end, as in "12.". Exponents run from -380 to 379.
        const int digits = 1 + static_cast<int>(random() % 25);
        for (int k = 0; k < digits; ++k) text += static_cast<char>('0' + random() % 10);
        if (random() % 2) text.insert(text.size() - random() % (text.size() - (text[0] == '-')), ".");
        if (random() % 2) text += "e" + std::to_string(static_cast<int>(random() % 760) - 380);
        double mine = 1.0, theirs = 1.0;
        float mine_f = 1.0f, theirs_f = 1.0f;
        const char* first = text.data();
        const char* last = first + text.size();
        const auto a = read_number(first, last, mine);
        const auto b = std::from_chars(first, last, theirs);
        ASSERT_EQ(a.ec, b.ec) << text;
        ASSERT_EQ(a.ptr, b.ptr) << text;
        // Bit patterns are compared rather than values, so a difference in the sign of zero also
        // fails.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(mine), std::bit_cast<std::uint64_t>(theirs)) << text;
        const auto c = read_number(first, last, mine_f);
        const auto d = std::from_chars(first, last, theirs_f);
        ASSERT_EQ(c.ec, d.ec) << text;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(mine_f), std::bit_cast<std::uint32_t>(theirs_f)) << text;
    }
}
#endif

// A host that switched to a decimal-comma locale still gets the text every
// other host gets, and reads it back.
TEST(NumberText, SameTextUnderADecimalCommaLocale) {
    // Skips when localedef is missing; fails when the locale cannot be built or switched to.
    KELV_USE_DECIMAL_COMMA_LOCALE(locale);
    ParamInfo frequency;
    frequency.id = "f";
    frequency.unit = "Hz";
    frequency.min = 20.0f;
    frequency.max = 2000.0f;
    EXPECT_EQ(frequency.display(110.0f), "110.00 Hz");
    // -0.125 is exact in binary, so the second decimal is a tie; the expected "-0.12" is what %.2f
    // gives by rounding to even.
    EXPECT_EQ(frequency.display(-0.125f), "-0.12 Hz");
    EXPECT_EQ(parse_value(frequency, frequency.display(1234.5f)), 1234.5);
    EXPECT_EQ(parse_value(frequency, "1.5e2"), 150.0);
    EXPECT_EQ(format_fixed(2.5, 1), "2.5");
    // With one argument, format_general gives six significant digits, as %g does by default.
    EXPECT_EQ(format_general(1234567.0), "1.23457e+06");
    // %g stays in fixed form down to an exponent of -4, so 1e-4 is not written as 1e-04.
    EXPECT_EQ(format_general(0.0001), "0.0001");
    EXPECT_EQ(shortest_text(0.1f), "1e-01");
    const auto json = parse(R"({"gain": -3.25, "q": 1e-2})");
    ASSERT_TRUE(json.has_value()) << json.error();
    EXPECT_EQ(*json->get("gain")->as_number(), -3.25);
    EXPECT_EQ(*json->get("q")->as_number(), 0.01);
}

}  // namespace
