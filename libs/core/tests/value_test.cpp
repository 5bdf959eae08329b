/*
 * Tests the JSON parser. parse returns either a Json value or an error string. For syntax errors
 * that string ends in " at byte N", with N an offset into the text, while invalid UTF-8 gets a
 * message with no offset. The cases pin exact messages and offsets, the nesting limit, the value
 * tree and lookup through get, string escapes and surrogate handling, and a lenient number grammar
 * with correctly rounded results. A fuzz test checks that no input throws. error_of folds success
 * into the marker "<parsed>", so one string comparison covers both outcomes.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using kelv::core::Json;
using kelv::core::parse;

std::string error_of(std::string_view text) {
    auto result = parse(text);
    return result ? std::string("<parsed>") : result.error();
}

// Wraps inner in levels brackets on each side: nested_arrays(2, "1") gives [[1]].
std::string nested_arrays(std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// End-of-input errors point at the text's length after skipped whitespace, and trailing text is
// reported at its first byte. The \v and \f cases show those bytes are not skipped as whitespace.
// "nullx" shows a word is matched as far as its letters go, with the rest reported as trailing
// text. "1-2" is instead a malformed number at byte 0 rather than trailing text at byte 1.
TEST(JsonParse, ErrorsCarryMessageAndOffset) {
    struct Case { std::string text; std::string message; };
    const std::vector<Case> cases = {
        {"", "unexpected end of input at byte 0"},
        {"   ", "unexpected end of input at byte 3"},
        {"[", "unexpected end of input at byte 1"},
        {"{\"a\": ", "unexpected end of input at byte 6"},
        {"[1] x", "unexpected text after the value at byte 4"},
        {"nullx", "unexpected text after the value at byte 4"},
        {"truex", "unexpected text after the value at byte 4"},
        {"1 \v", "unexpected text after the value at byte 2"},
        {"tru", "unexpected word at byte 0"},
        {"[fals]", "unexpected word at byte 1"},
        {"nul", "unexpected word at byte 0"},
        {"[1,]", "expected a value at byte 3"},
        {"]", "expected a value at byte 0"},
        {"x", "expected a value at byte 0"},
        {"\f1", "expected a value at byte 0"},
        {"-", "expected a value at byte 0"},
        {"1e", "expected a value at byte 0"},
        {".", "expected a value at byte 0"},
        {"[--1]", "expected a value at byte 1"},
        {"[ 1.2.3]", "expected a value at byte 2"},
        {"1-2", "expected a value at byte 0"},
        {"+-1", "expected a value at byte 0"},
        {"1e+", "expected a value at byte 0"},
        {"[1 2]", "expected a comma or ] at byte 3"},
        {"[1", "expected a comma or ] at byte 2"},
        {"{\"a\":1,}", "expected a string key at byte 7"},
        {"{", "expected a string key at byte 1"},
        {"{1:2}", "expected a string key at byte 1"},
        {"{\"a\" 1}", "expected a colon at byte 5"},
        {"{\"a\"", "expected a colon at byte 4"},
        {"{\"a\":1", "expected a comma or } at byte 6"},
        {"{\"a\":1 ]", "expected a comma or } at byte 7"},
        {"\"abc", "unterminated string at byte 4"},
        {"\"\\", "unterminated escape at byte 2"},
        {"\"\\x\"", "unknown escape at byte 3"},
        {"\"\\u12\"", "short \\u escape at byte 3"},
        {"\"\\u12G4\"", "bad \\u escape at byte 3"},
        {"\"\\u+123\"", "bad \\u escape at byte 3"},
        {"\"\\ud83d\\u12\"", "short \\u escape at byte 9"},
        {"\"\\ud83d\\uzzzz\"", "bad \\u escape at byte 9"},
        {"\"\xff\"", "the string is not valid UTF-8"},
        {"\"\xc0\xaf\"", "the string is not valid UTF-8"},          // overlong
        {"\"\xed\xa0\x80\"", "the string is not valid UTF-8"},      // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "the string is not valid UTF-8"},  // above U+10FFFF
        {"\"\xe2\x82\"", "the string is not valid UTF-8"},          // cut short
        {"{\"\xff\":1}", "the string is not valid UTF-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << "input: " << c.text;
}

// The limit counts the innermost value as a level. 65 empty arrays pass, but a 66th bracket fails
// at byte 65, and so does the 1 inside 65 arrays. For objects each level is the five bytes {"a":,
// so 65 levels put the 1 at byte 5 * 65 = 325.
TEST(JsonParse, NestingLimitAppliesToArraysAndObjects) {
    EXPECT_TRUE(parse(nested_arrays(65, "")).has_value());
    EXPECT_EQ(error_of(nested_arrays(66, "")), "nesting is too deep at byte 65");
    EXPECT_TRUE(parse(nested_arrays(64, "1")).has_value());
    EXPECT_EQ(error_of(nested_arrays(65, "1")), "nesting is too deep at byte 65");

    auto nested_objects = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
        return text + "1" + std::string(levels, '}');
    };
    EXPECT_TRUE(parse(nested_objects(64)).has_value());
    EXPECT_EQ(error_of(nested_objects(65)), "nesting is too deep at byte 325");

    // Far deeper input stops at the limit instead of exhausting the stack.
    EXPECT_EQ(error_of(std::string(1'000'000, '[')), "nesting is too deep at byte 65");
}

// Whitespace including \r\n\t is accepted around the value, and objects keep their keys in input
// order. get matches keys exactly and returns nullptr for a missing key or when called on a
// non-object. The variant index puts arrays at 4 and objects at 5.
TEST(JsonParse, ValuesAndStructure) {
    auto doc = parse(" {\"n\": -1.5e2, \"s\": \"x\", \"b\": [true, false, null], \"o\": {}, \"a\": []}\r\n\t");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    const auto& obj = *doc->as_object();
    ASSERT_EQ(obj.size(), 5u);
    EXPECT_EQ(obj[0].first, "n");
    EXPECT_EQ(*doc->get("n")->as_number(), -150.0);
    EXPECT_EQ(*doc->get("s")->as_string(), "x");
    const auto& b = *doc->get("b")->as_array();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_TRUE(*b[0].as_bool());
    EXPECT_FALSE(*b[1].as_bool());
    EXPECT_TRUE(b[2].is_null());
    EXPECT_TRUE(doc->get("o")->as_object()->empty());
    EXPECT_TRUE(doc->get("a")->as_array()->empty());
    EXPECT_EQ(doc->get("missing"), nullptr);
    EXPECT_EQ(doc->get("N"), nullptr);
    EXPECT_EQ(doc->get("b")->get("x"), nullptr);  // not an object

    EXPECT_EQ(*parse("42")->as_number(), 42.0);
    EXPECT_EQ(*parse("\"x\"")->as_string(), "x");
    EXPECT_TRUE(parse("null")->is_null());
    EXPECT_EQ(parse("[]")->v.index(), 4u);
    EXPECT_EQ(parse("{}")->v.index(), 5u);
}

// All three pairs stay in the object in order, so the later "a" sits at index 2, while get stops
// at the first match and returns 1.
TEST(JsonParse, DuplicateKeysKeptAndGetReturnsFirst) {
    auto doc = parse("{\"a\":1,\"b\":0,\"a\":2}");
    ASSERT_TRUE(doc.has_value());
    const auto& obj = *doc->as_object();
    ASSERT_EQ(obj.size(), 3u);
    EXPECT_EQ(obj[2].first, "a");
    EXPECT_EQ(*obj[2].second.as_number(), 2.0);
    EXPECT_EQ(*doc->get("a")->as_number(), 1.0);
}

TEST(JsonParse, StringDecoding) {
    struct Case { std::string body; std::string decoded; };
    const std::vector<Case> cases = {
        {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
        {"\\u0041\\u00e9\\u20AC", "A\xc3\xa9\xe2\x82\xac"},
        {"\\u0000", std::string(1, '\0')},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
        {"\\uD83D\\uDE00", "\xf0\x9f\x98\x80"},
        {"\\ud83d", "\xef\xbf\xbd"},
        {"\\ude00", "\xef\xbf\xbd"},
        {"\\ud83dx", "\xef\xbf\xbdx"},
        {"\\ud83d\\n", "\xef\xbf\xbd\n"},
        {"\\ud83d\\u0041", "\xf0\x9f\x91\x81"},  // only the low ten bits of the second unit count
        {"a\tb\nc", "a\tb\nc"},                    // raw control bytes pass through
        {"h\xc3\xa9llo \xf0\x9d\x84\x9e", "h\xc3\xa9llo \xf0\x9d\x84\x9e"},
    };
    for (const auto& c : cases) {
        // Each body is wrapped in quotes so it parses as a top-level string.
        auto doc = parse("\"" + c.body + "\"");
        ASSERT_TRUE(doc.has_value()) << c.body << ": " << doc.error();
        EXPECT_EQ(*doc->as_string(), c.decoded) << c.body;
    }
    auto keyed = parse("{\"\\u0041\":1}");
    ASSERT_TRUE(keyed.has_value());
    EXPECT_NE(keyed->get("A"), nullptr);
}

// The grammar is looser than JSON: a leading plus, leading zeros, a dot with no digits on one side
// and a signed exponent all parse. Results are correctly rounded: 2^53 + 1 lies halfway between
// 2^53 and 2^53 + 2 and goes to the even 2^53. Overflow gives infinity even with a huge exponent,
// and underflow gives zero.
TEST(JsonParse, Numbers) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { std::string text; double value; };
    const std::vector<Case> cases = {
        {"+5", 5.0}, {"007", 7.0}, {".5", 0.5}, {"5.", 5.0}, {"1E+2", 100.0}, {"-.25", -0.25},
        {"+.5e1", 5.0}, {"2e-0", 2.0}, {"0.1", 0.1}, {"1.7976931348623157e308", 1.7976931348623157e308},
        {"9007199254740993", 9007199254740992.0},  // tie goes to even
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"0.000000000000000000000000000000000000000000000000001", 1e-51},
        {"100000000000000000000000000000000000000000000000000000000000", 1e59},
        {"1e400", inf}, {"-1e400", -inf}, {"1.8e308", inf}, {"1e99999999999999999999999", inf},
        {"0.0000001e-99999999999", 0.0}, {"1e-400", 0.0}, {"0e99999", 0.0}, {"000.000e-5", 0.0},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error();
        EXPECT_EQ(*doc->as_number(), c.value) << c.text;
    }
    // Zero keeps its sign: -0 and the underflowing -1e-400 are negative zeros that still compare
    // equal to 0.0.
    EXPECT_TRUE(std::signbit(*parse("-0")->as_number()));
    EXPECT_TRUE(std::signbit(*parse("-1e-400")->as_number()));
    EXPECT_EQ(*parse("-1e-400")->as_number(), 0.0);
    // A minus right after a comma starts a new number, unlike in 1-2, where it falls inside one.
    EXPECT_EQ(*parse("[1,-2]")->as_array()->at(1).as_number(), -2.0);
}

// Random and mutated inputs never throw, and every refusal is one of the
// known messages with an offset inside the text.
TEST(JsonParse, ArbitraryBytesNeverThrow) {
    // The seeds hold nested objects and arrays, every literal word, surrogate pairs and other
    // escapes, and raw multi-byte UTF-8, so small edits reach many parser branches.
    const std::vector<std::string> seeds = {
        "{\"graph\": {\"chain\": [{\"block\": \"gain\", \"args\": {\"db\": \"-6 + p\"}}]}, \"x\": [1, 2.5e3, -0]}",
        "[\"\\ud83d\\ude00\", \"\\n\\u00e9\", true, false, null, {\"a\": {\"b\": [[[]]]}}]",
        "  \"h\xc3\xa9llo\"  ",
    };
    // Prefixes allowed before " at byte ". The UTF-8 message is handled separately because it
    // carries no offset.
    const std::vector<std::string_view> known = {
        "unexpected end of input", "nesting is too deep", "unexpected word", "expected a value",
        "expected a comma or ]", "expected a comma or }", "expected a string key", "expected a colon",
        "unterminated string", "unterminated escape", "unknown escape", "short \\u escape",
        "bad \\u escape", "unexpected text after the value"};
    // JSON punctuation, escape letters, digits and number characters, letters of the literal
    // words, plus \xff, a byte never valid in UTF-8, and \xc3, a two-byte lead.
    const std::string alphabet = "[]{}\":,\\/ubfnrtae0123456789+-.E \t\nxlsD8\xff\xc3";
    // A fixed seed makes every round reproducible, so a failing text comes back on each run.
    std::mt19937 rng(20240611u);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // One round in four is random text of up to 39 bytes. Of those, the rounds divisible by 8
        // draw from all 256 byte values and the rest from the alphabet.
        if (round % 4 == 0) {
            const std::size_t length = pick(40);
            for (std::size_t i = 0; i < length; ++i)
                text += round % 8 == 0 ? static_cast<char>(pick(256)) : alphabet[pick(alphabet.size())];
        } else {
            // The other rounds apply one to four edits to a seed: replace, insert or delete one
            // byte, or cut the text there. The loop stops early if a cut empties it.
            text = seeds[pick(seeds.size())];
            const std::size_t edits = 1 + pick(4);
            for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = pick(text.size());
                switch (pick(4)) {
                    case 0: text[at] = alphabet[pick(alphabet.size())]; break;
                    case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
                    case 2: text.erase(at, 1); break;
                    default: text.resize(at); break;
                }
            }
        }
        // Declared outside the assertion so the result stays in scope after it.
        std::expected<Json, std::string> result;
        ASSERT_NO_THROW(result = parse(text)) << text;
        if (result) continue;
        const std::string& message = result.error();
        if (message == "the string is not valid UTF-8") continue;
        // The last " at byte " splits the message; nine is that marker's length. What follows must
        // be a decimal offset no larger than the text, since end-of-input errors point just past
        // the last byte.
        const std::size_t at = message.rfind(" at byte ");
        ASSERT_NE(at, std::string::npos) << message;
        EXPECT_NE(std::find(known.begin(), known.end(), std::string_view(message).substr(0, at)), known.end())
            << message;
        const std::string offset = message.substr(at + 9);
        ASSERT_FALSE(offset.empty());
        ASSERT_EQ(offset.find_first_not_of("0123456789"), std::string::npos) << message;
        EXPECT_LE(std::stoul(offset), text.size()) << text;
    }
}

}  // namespace
