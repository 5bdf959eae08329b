#include "core/param_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kelv::core;

constexpr std::array<std::string_view, 3> MODES = {"Clean", "Warm", "Hot"};

ParamInfo info_of(Kind kind) {
    ParamInfo info;
    info.id = "p";
    info.name = "P";
    info.min = -24.0f;
    info.max = 24.0f;
    info.kind = kind;
    if (kind == Kind::Choice) {
        info.choices = MODES;
        info.min = 0.0f;
        info.max = 2.0f;
    }
    return info;
}

TEST(ParamText, ReadsTypedValues) {
    const ParamInfo number = info_of(Kind::Continuous);
    const ParamInfo meter = info_of(Kind::Meter);
    const ParamInfo choice = info_of(Kind::Choice);
    const ParamInfo toggle = info_of(Kind::Toggle);
    const std::string huge_mantissa = "1" + std::string(400, '0');
    const std::string tiny_fraction = "0." + std::string(400, '0') + "1";
    constexpr double NONE = std::numeric_limits<double>::quiet_NaN();  // no reading
    struct Case {
        const ParamInfo& info;
        std::string text;
        double value;
    } cases[] = {
        // Toggles: the six words, ASCII case ignored, white space trimmed.
        {toggle, "  ON ", 1.0},
        {toggle, "False", 0.0},
        {toggle, "\toff\n", 0.0},
        {toggle, "TRUE", 1.0},
        {toggle, "1", 1.0},
        {toggle, "0", 0.0},
        {toggle, "yes", NONE},
        {toggle, "0.5", NONE},
        {toggle, "1 dB", NONE},
        // Choices: whole names first, else the whole text as a number, as typed.
        {choice, "hot", 2.0},
        {choice, " HOT ", 2.0},
        {choice, "\xE2\x80\x83warm\t", 1.0},  // em space
        {choice, "1", 1.0},
        {choice, "7.5", 7.5},  // not limited, not rounded
        {choice, "-1", -1.0},
        {choice, "hotter", NONE},
        {choice, "Cool", NONE},
        {choice, "1 Hz", NONE},  // no unit stripping for choices
        // Numbers, with a unit directly after them or as a second word.
        {number, "440 Hz", 440.0},
        {number, "1e3Hz", 1000.0},
        {number, "-3.5dB", -3.5},
        {number, " -3.5dB ", -3.5},
        {number, "+2.5", 2.5},
        {number, ".5", 0.5},
        {number, "1.5 kHz and more", 1.5},
        {number, "50%", 50.0},
        {number, "12 %", 12.0},
        {number, "1e", 1.0},  // a trailing letter is a unit even when it is an "e"
        {number, "\xC2\xA0-6\xC2\xB5s", -6.0},  // no-break space, micro sign
        {number, "3\xCE\xBCs", 3.0},            // Greek mu
        {number, "5\xE2\x84\xA6", 5.0},         // ohm sign: a letter
        {number, "5\xD0\xBA\xD0\x93\xD1\x86", 5.0},  // Cyrillic
        {number, "10\xE7\xA7\x92", 10.0},            // CJK
        {number, "20\xE2\x84\x83", NONE},  // degree Celsius: a symbol, not a unit letter
        {number, "3\xE2\x84\x83", NONE},
        {number, "4\xF0\x9F\x98\x80", NONE},  // emoji
        {number, "50\xEF\xBC\x85", NONE},     // fullwidth percent: a symbol, not "%"
        {number, "5\xD9\xA5", NONE},          // Arabic-Indic digit: not a letter
        {number, "\xE2\x88\x92" "3", NONE},   // minus sign is not a sign
        {meter, "-6 dB", -6.0},
        {number, "", NONE},
        {number, "   ", NONE},
        {number, "dB", NONE},
        {number, "abc", NONE},
        {number, "%", NONE},
        {number, "inf", NONE},
        {number, "nan", NONE},
        {number, "0x10", NONE},
        {number, "3..2", NONE},
        {number, "1e+", NONE},
        {number, "--1", NONE},
        {number, "\xFF" "1", NONE},       // not UTF-8
        {number, "1\xE2\x84", NONE},      // cut-short character at the end
        {number, "\xC0\xB1", NONE},       // overlong
        // Edges of the double range: below it reads as zero of its sign,
        // beyond it there is no reading, whatever the written exponent's sign.
        {number, "1e99", 1e99},
        {number, "1e-50", 1e-50},
        {number, "1.7976931348623157e308", std::numeric_limits<double>::max()},
        {number, "1.8e308", NONE},
        {number, "1e400", NONE},
        {number, "1e999", NONE},
        {number, "-1e400", NONE},
        {number, huge_mantissa, NONE},
        {number, huge_mantissa + "e-10", NONE},
        {number, huge_mantissa + "e-390", 1e10},
        {number, "1e-400", 0.0},
        {number, "-1e-400", -0.0},
        {number, "-1e-400dB", -0.0},
        {number, tiny_fraction, 0.0},
        {number, tiny_fraction + "e5", 0.0},
        {number, "0.001e-400", 0.0},
        {number, "1e-99999999999999999999999", 0.0},
        {choice, "-1e-400", -0.0},
    };
    for (const Case& c : cases) {
        const std::optional<double> got = parse_value(c.info, c.text);
        if (std::isnan(c.value)) {
            EXPECT_FALSE(got.has_value()) << c.text << " read as " << *got;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.value) << c.text;
        EXPECT_EQ(std::signbit(*got), std::signbit(c.value)) << c.text;
    }
}

TEST(ParamText, Utf8Validity) {
    EXPECT_TRUE(valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));  // 1, 2, 3 and 4 bytes
    EXPECT_TRUE(valid_utf8(""));
    for (const char* bad : {"\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                            "\xF5\x80\x80\x80", "\x80", "\xE2\x82" "a"}) {
        EXPECT_FALSE(valid_utf8(bad)) << bad;
    }
}

}  // namespace

namespace {

ParamInfo with_unit(std::string_view unit, std::string_view name = "P", Kind kind = Kind::Continuous) {
    ParamInfo info;
    info.id = "p";
    info.name = name;
    info.unit = unit;
    info.min = -24.0f;
    info.max = 24.0f;
    info.kind = kind;
    return info;
}

// A parameter with a unit reads that unit, and a metric prefix on it scales
// the number; any other word after the number is refused.
TEST(ParamText, UnitWordsScaleOrAreRefused) {
    const ParamInfo hz = with_unit("Hz");
    const ParamInfo db = with_unit("dB");
    const ParamInfo ms = with_unit("ms");
    const ParamInfo percent = with_unit("%");
    const ParamInfo hz_meter = with_unit("Hz", "P", Kind::Meter);
    constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const ParamInfo& info;
        std::string_view text;
        double value;
    } cases[] = {
        {hz, "1.5 kHz", 1500.0},
        {hz, "1.5kHz", 1500.0},
        {hz, "50 kHz", 50000.0},
        {hz, "1.001 kHz", 1001.0},  // one rounding: 1.001 * 1000 would be 1000.9999999999999
        {hz, "2 MHz", 2e6},
        {hz, "500 mHz", 0.5},
        {hz, "3 \xC2\xB5Hz", 3e-6},  // micro sign
        {hz, "3 \xCE\xBCHz", 3e-6},  // Greek mu
        {hz, "3 uHz", 3e-6},
        {hz, "1.5 KHz", 1500.0},
        {hz, "1.5 khz", 1500.0},
        {hz, "1e-3kHz", 1.0},
        {hz, "-0 kHz", -0.0},
        {hz, "1e305 kHz", 1e308},
        {hz, "1e306 kHz", NONE},
        {hz, "1e-330 mHz", 0.0},
        {hz, "440 Hz", 440.0},
        {hz, "440 hz", 440.0},
        {hz, "440Hz", 440.0},
        {hz, "\xC2\xA0" "440\xE2\x80\x83Hz ", 440.0},
        {hz, "440", 440.0},
        {hz, "440 Hz (A4)", 440.0},  // only the unit word is read
        {hz, "440 (A4)", 440.0},
        {hz, "50 kOhm", NONE},
        {hz, "1.5 k", NONE},
        {hz, "1.5 k Hz", NONE},
        {hz, "1 kkHz", NONE},
        {hz, "5 hertz", NONE},
        {hz, "50 dB", NONE},
        {hz, "12 %", NONE},
        {hz_meter, "2 kHz", 2000.0},
        {db, "-3 dB", -3.0},
        {db, "-3 db", -3.0},
        {db, "-3.5dB", -3.5},
        {db, "-3 kdB", NONE},
        {db, "-3 dBFS", NONE},
        {db, "-6\xC2\xB5s", NONE},
        {ms, "1.5 s", 1500.0},
        {ms, "250 \xC2\xB5s", 0.25},
        {ms, "2 ms", 2.0},
        {ms, "2 MS", 2.0},
        {ms, "1 min", NONE},
        {percent, "50%", 50.0},
        {percent, "12 %", 12.0},
        {percent, "12 k%", NONE},
    };
    for (const Case& c : cases) {
        const std::optional<double> got = parse_value(c.info, c.text);
        if (std::isnan(c.value)) {
            EXPECT_FALSE(got.has_value()) << c.info.unit << ": " << c.text << " read as " << *got;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.info.unit << ": " << c.text;
        EXPECT_EQ(*got, c.value) << c.info.unit << ": " << c.text;
        EXPECT_EQ(std::signbit(*got), std::signbit(c.value)) << c.text;
    }
}

TEST(ParamText, RefusedUnitWordIsNamedWithTheUnitsTaken) {
    const ParamInfo fundamental = with_unit("Hz", "Fundamental");
    const ParamInfo gain = with_unit("dB", "Gain");
    EXPECT_EQ(unit_word_refusal(fundamental, "50 kOhm"),
              "'kOhm' is not a unit of Fundamental, which takes Hz with or without a metric prefix (as in kHz)");
    EXPECT_EQ(unit_word_refusal(fundamental, " 1.5k"),
              "'k' is not a unit of Fundamental, which takes Hz with or without a metric prefix (as in kHz)");
    EXPECT_EQ(unit_word_refusal(gain, "-3 kdB"), "'kdB' is not a unit of Gain, which takes dB");
    // Texts that read, or fail for another reason, have no such reason.
    for (std::string_view text : {"50 kHz", "440", "loud", "", "1e400 Hz", "x1 kOhm", "\xFF" "1 kOhm"})
        EXPECT_EQ(unit_word_refusal(fundamental, text), std::nullopt) << text;
    EXPECT_EQ(unit_word_refusal(with_unit(""), "5 kOhm"), std::nullopt);
    EXPECT_EQ(unit_word_refusal(with_unit("Hz", "P", Kind::Toggle), "5 kOhm"), std::nullopt);
}

}  // namespace
