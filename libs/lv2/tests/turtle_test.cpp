/*
 * Checks the Turtle text made from the test config. Numbers must read back as the same float and
 * never as integers, strings must be escaped, and symbols must be checked. Ports must follow the
 * table, and an unusable or clashing parameter id must fail with that id named first.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "host.h"
#include "lv2/turtle.h"

namespace kelv::lv2::test {
namespace {

// The checks look for fragments of the generated text rather than whole documents.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Bounds must read back as the very floats of the table.
TEST(Lv2Turtle, NumbersReadBackExactly) {
    // 16777217.0f is already 16777216 as a float, whose plain digits carry no point, so the ".e"
    // check matters for it.
    const float values[] = {110.0f, 0.02f, 2000.0f, -24.0f, 0.0f, 1e-5f, 0.1f, 3.4028235e38f, -0.0f, 16777217.0f};
    for (float v : values) {
        const std::string text = number(v);
        EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text << " would read as an integer";
        // strtod parses as double; the cast back to float must equal v exactly.
        EXPECT_EQ(static_cast<float>(std::strtod(text.c_str(), nullptr)), v) << text;
    }
}

TEST(Lv2Turtle, StringsAndSymbols) {
    EXPECT_EQ(quoted("a \"b\" \\ c\nd\x01"), "\"a \\\"b\\\" \\\\ c\\nd\\u0001\"");
    EXPECT_EQ(quoted("Größe"), "\"Größe\"");
    for (const char* good : {"gain", "_x", "band2", "A_b"}) EXPECT_TRUE(is_symbol(good)) << good;
    for (const char* bad : {"", "2nd", "gain db", "gain-db", "ü"}) EXPECT_FALSE(is_symbol(bad)) << bad;
}

TEST(Lv2Turtle, PortsFollowTheTable) {
    const auto ttl = plugin_ttl(CONFIG, TABLE);
    ASSERT_TRUE(ttl) << ttl.error();
    // A choice lists its names, a meter is an output, an unknown unit is described in place.
    EXPECT_TRUE(contains(*ttl, "lv2:portProperty lv2:integer , lv2:enumeration")) << *ttl;
    EXPECT_TRUE(contains(*ttl, "[ rdfs:label \"hard\" ; rdf:value 1 ]")) << *ttl;
    // Index 9 is stereo: audio 0 to 3, latency 4, enabled 5, params 6 to 9, so peak, the fourth,
    // lands on 9.
    EXPECT_TRUE(contains(*ttl, "a lv2:OutputPort , lv2:ControlPort ;\n        lv2:index 9 ;\n        lv2:symbol \"peak\""))
        << *ttl;
    EXPECT_TRUE(contains(*ttl, "units:symbol \"x\"")) << *ttl;
    EXPECT_TRUE(contains(*ttl, "lv2:designation lv2:enabled")) << *ttl;
    EXPECT_TRUE(contains(*ttl, "<urn:kelv:test:scale:mono>")) << *ttl;
    EXPECT_TRUE(contains(*ttl, "doap:name \"Scale Stereo\"")) << *ttl;
}

TEST(Lv2Turtle, WithoutBypassThereIsNoEnablePort) {
    // Only level and mode are kept, so there is no bypass toggle and no enabled designation.
    const auto ttl = plugin_ttl(CONFIG, std::span(TABLE).first(2));
    ASSERT_TRUE(ttl) << ttl.error();
    EXPECT_FALSE(contains(*ttl, "lv2:enabled")) << *ttl;
}

// A parameter id that cannot be a port symbol stops the build, naming it.
TEST(Lv2Turtle, RefusesBadOrTakenSymbols) {
    // A leading digit, a stereo audio symbol, the latency and enabled symbols, and a duplicate of
    // an existing id.
    for (const char* id : {"2nd", "in_r", "latency", "enabled", "level"}) {
        std::array<core::ParamInfo, TABLE.size() + 1> table{};
        std::copy(TABLE.begin(), TABLE.end(), table.begin());
        table.back() = TABLE[LEVEL];
        table.back().id = id;
        const auto ttl = plugin_ttl(CONFIG, table);
        ASSERT_FALSE(ttl) << id;
        // rfind at position 0 checks that the message begins with the id and a colon.
        EXPECT_EQ(ttl.error().rfind(std::string(id) + ":", 0), 0u) << ttl.error();
    }
}

}  // namespace
}  // namespace kelv::lv2::test
