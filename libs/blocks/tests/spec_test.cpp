/*
 * Checks spec::from_str, which turns JSON text into a GraphSpec whose nodes hold a single block, a
 * chain or a parallel body, along with optional bypass, mix and only. Failures come back as one
 * message naming the path to the bad part, with checks made in a fixed order. Successes show what
 * is kept: args in order with repeats, strings left as text, missing parts left empty, and root
 * modulators given defaults. spec::only_keys and spec::node_from_json are also checked directly
 * with their own path labels.
 */
#include "blocks/spec.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

namespace kelv::blocks {
namespace {

// The key list that unknown-key messages print for any node, in exactly this order.
const std::string NODE_KEYS = "block, args, meters, chain, parallel, bypass, mix, only, modulators, id";

// Parses text and records a failure with its message, but still returns an empty GraphSpec so the
// calling test can go on.
GraphSpec read(const std::string& text) {
    auto spec = spec::from_str(text);
    EXPECT_TRUE(spec.has_value()) << text << ": " << (spec ? "" : spec.error());
    return spec ? std::move(*spec) : GraphSpec{};
}

// std::get throws if the body holds a different kind of node, which fails the calling test.
const NodeSpec::Single& single(const NodeSpec& node) { return std::get<NodeSpec::Single>(node.body); }
const NodeSpec::Chain& chain(const NodeSpec& node) { return std::get<NodeSpec::Chain>(node.body); }
const NodeSpec::Parallel& parallel(const NodeSpec& node) { return std::get<NodeSpec::Parallel>(node.body); }

TEST(Spec, Messages) {
    // Paths grow with each step down, as graph.chain[1].chain[0] or graph.parallel[1].node. Only
    // the first unknown key is reported ('x', not 'y'). A modulator id that is not a string counts
    // as missing.
    const struct {
        const char* text;
        std::string message;
    } cases[] = {
        {"", "the graph is not valid JSON: unexpected end of input at byte 0"},
        {"[]", "graph must be an object"},
        {"5", "graph must be an object"},
        {"{}", "graph must have exactly one of block, chain or parallel"},
        {R"({"block":"gain","chain":[]})", "graph must have exactly one of block, chain or parallel"},
        {R"({"block":"gain","chain":[],"parallel":[]})", "graph must have exactly one of block, chain or parallel"},
        {R"({"bypass":1,"mix":0})", "graph must have exactly one of block, chain or parallel"},
        {R"({"modulators":{},"block":"gain"})", "modulators must be a list"},
        {R"({"modulators":[5],"block":"gain"})", "modulators[0] must be an object"},
        {R"({"modulators":[{"id":"a"},{"id":"b","speed":1}],"block":"gain"})",
         "modulators[1] has an unknown key 'speed'. It can have: id, shape, rate"},
        {R"({"modulators":[{"shape":"saw"}],"block":"gain"})", "modulators[0] needs an id"},
        {R"({"modulators":[{"id":7}],"block":"gain"})", "modulators[0] needs an id"},
        {R"({"modulators":[{"id":"lfo","rate":null}],"block":"gain"})", "modulators[0] rate must be a number or a string"},
        {R"({"modulators":[{"id":"lfo","rate":[1]}],"block":"gain"})", "modulators[0] rate must be a number or a string"},
        // A modulator error comes first even though the root is wrong too.
        {R"({"modulators":[{}],"blok":1})", "modulators[0] needs an id"},
        {R"({"chain":[{"blok":"gain"}]})", "graph.chain[0] has an unknown key 'blok'. It can have: " + NODE_KEYS},
        {R"({"Block":"gain"})", "graph has an unknown key 'Block'. It can have: " + NODE_KEYS},
        {R"({"block":"gain","x":1,"y":2})", "graph has an unknown key 'x'. It can have: " + NODE_KEYS},
        {R"({"block":"gain","bypass":null})", "graph bypass must be a number or a string"},
        {R"({"block":"gain","mix":{}})", "graph mix must be a number or a string"},
        {R"({"block":"gain","only":0})", "graph only must be a list of channel numbers"},
        {R"({"block":"gain","only":[0,1.5]})", "graph only must hold whole channel numbers from 0"},
        {R"({"block":"gain","only":[-1]})", "graph only must hold whole channel numbers from 0"},
        {R"({"block":"gain","only":["0"]})", "graph only must hold whole channel numbers from 0"},
        {R"({"block":"gain","only":[true]})", "graph only must hold whole channel numbers from 0"},
        {R"({"block":5})", "graph block must be a name"},
        {R"({"block":"gain","args":[]})", "graph args must be an object"},
        {R"({"chain":[{"block":"gain","args":{"gain_db":null}}]})",
         "graph.chain[0] argument 'gain_db' must be a number or a string"},
        {R"({"block":"gain","meters":"out"})", "graph meters must be an object"},
        {R"({"block":"gain","meters":{"gr":1}})", "graph meter 'gr' must name a parameter"},
        {R"({"chain":{}})", "graph chain must be a list"},
        {R"({"chain":[{"block":"gain"},{"chain":[{"parallel":5}]}]})",
         "graph.chain[1].chain[0] parallel must be a list of branches"},
        {R"({"parallel":[]})", "graph parallel needs at least one branch"},
        {R"({"parallel":[{"gain_db":-6}]})", "graph.parallel[0] needs a node"},
        {R"({"parallel":[{"node":{"block":"gain"}},7]})", "graph.parallel[1] must be an object"},
        {R"({"parallel":[{"node":{"block":"gain"},"gain":1}]})",
         "graph.parallel[0] has an unknown key 'gain'. It can have: node, gain_db"},
        {R"({"parallel":[{"node":{"block":"gain"},"gain_db":false,"x":1}]})",
         "graph.parallel[0] has an unknown key 'x'. It can have: node, gain_db"},
        {R"({"parallel":[{"node":{"block":"gain"},"gain_db":null}]})",
         "graph.parallel[0] gain_db must be a number or a string"},
        {R"({"parallel":[{"node":{"chain":[5]}}]})", "graph.parallel[0].node.chain[0] must be an object"},
        {R"({"parallel":[{"node":{"block":"a"}},{"node":{"parallel":[{"node":{}}]}}]})",
         "graph.parallel[1].node.parallel[0].node must have exactly one of block, chain or parallel"},
        // Checks run in a fixed order: keys, bypass, mix, only, body.
        {R"({"bypass":null,"mix":null})", "graph bypass must be a number or a string"},
        {R"({"mix":null,"only":5})", "graph mix must be a number or a string"},
        {R"({"only":[0.5],"block":5})", "graph only must hold whole channel numbers from 0"},
        {R"({"block":5,"q":1})", "graph has an unknown key 'q'. It can have: " + NODE_KEYS},
        // A branch's gain is read before its node.
        {R"({"parallel":[{"node":{},"gain_db":null}]})", "graph.parallel[0] gain_db must be a number or a string"},
    };
    for (const auto& c : cases) {
        auto spec = spec::from_str(c.text);
        ASSERT_FALSE(spec.has_value()) << c.text;
        EXPECT_EQ(spec.error(), c.message) << c.text;
    }
}

// Invalid JSON reports the prefix followed by core::parse's own message; parsing the same text
// here gives the exact text to compare against.
TEST(Spec, JsonErrorsCarryTheReadersMessage) {
    for (const char* text : {"{", "{\"block\":}", "nul", "{} x"}) {
        auto json = core::parse(text);
        ASSERT_FALSE(json.has_value()) << text;
        auto spec = spec::from_str(text);
        ASSERT_FALSE(spec.has_value());
        EXPECT_EQ(spec.error(), "the graph is not valid JSON: " + json.error());
    }
}

// Booleans in args become 1.0 and 0.0, strings stay text, and a repeated gain_db is kept in place.
// In only, -0 reads as 0, and 4294967296 survives because the list holds 64-bit values.
TEST(Spec, ReadsBlockNodes) {
    const auto g = read(R"({"block":"gain","id":"x","modulators":[],
        "args":{"gain_db":-6,"on":true,"off":false,"ratio":"mix * 2","gain_db":3},
        "meters":{"out":"level","gr":"reduction"},
        "bypass":true,"mix":"0.5","only":[1,0,1,-0,4294967296]})");
    const auto& b = single(g.root);
    EXPECT_EQ(b.block, "gain");
    ASSERT_EQ(b.args.size(), 5u);
    EXPECT_EQ(b.args[0], (std::pair<std::string, ArgValue>{"gain_db", ArgValue(-6.0)}));
    EXPECT_EQ(b.args[1], (std::pair<std::string, ArgValue>{"on", ArgValue(1.0)}));
    EXPECT_EQ(b.args[2], (std::pair<std::string, ArgValue>{"off", ArgValue(0.0)}));
    EXPECT_EQ(b.args[3], (std::pair<std::string, ArgValue>{"ratio", ArgValue(std::string("mix * 2"))}));
    EXPECT_EQ(b.args[4], (std::pair<std::string, ArgValue>{"gain_db", ArgValue(3.0)}));  // repeats kept
    ASSERT_EQ(b.meters.size(), 2u);
    EXPECT_EQ(b.meters[0], (std::pair<std::string, std::string>{"out", "level"}));
    EXPECT_EQ(b.meters[1], (std::pair<std::string, std::string>{"gr", "reduction"}));
    ASSERT_TRUE(g.root.bypass.has_value());
    // bypass: true is stored as the number 1.0.
    EXPECT_EQ(*g.root.bypass, ArgValue(1.0));
    ASSERT_TRUE(g.root.mix.has_value());
    ASSERT_NE(g.root.mix->as_text(), nullptr);  // a string stays a text, even when it looks like a number
    EXPECT_EQ(*g.root.mix->as_text(), "0.5");
    ASSERT_TRUE(g.root.only.has_value());
    EXPECT_EQ(*g.root.only, (std::vector<std::uint64_t>{1, 0, 1, 0, 4294967296u}));
    EXPECT_TRUE(g.modulators.empty());
}

// Missing parts stay absent. An empty only list is present but empty, and 1e300 in only clamps to
// the largest 64-bit value.
TEST(Spec, OptionalPartsStayAbsent) {
    const auto g = read(R"({"block":"gain"})");
    EXPECT_TRUE(single(g.root).args.empty());
    EXPECT_TRUE(single(g.root).meters.empty());
    EXPECT_FALSE(g.root.bypass || g.root.mix || g.root.only);

    const auto empty_only = read(R"({"block":"gain","only":[]})");
    ASSERT_TRUE(empty_only.root.only.has_value());
    EXPECT_TRUE(empty_only.root.only->empty());

    const auto huge = read(R"({"block":"gain","only":[1e300]})");
    EXPECT_EQ(huge.root.only->at(0), std::numeric_limits<std::uint64_t>::max());
}

// The first node's malformed modulators pass without error, and branch keys may come in any order.
// The third node's args: 5 and meters: 5 cause no error because its body is a chain.
TEST(Spec, ReadsChainsAndBranches) {
    const auto g = read(R"({"chain":[
        {"block":"a","modulators":[{"bad":1}]},
        {"parallel":[{"node":{"block":"b"},"gain_db":"-6"},{"gain_db":2,"node":{"chain":[]}}],"mix":0.25},
        {"chain":[{"block":"c"}],"args":5,"meters":5}]})");
    const auto& nodes = chain(g.root).nodes;
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(single(nodes[0]).block, "a");  // inner modulators are ignored
    const auto& branches = parallel(nodes[1]).branches;
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_EQ(single(branches[0].node).block, "b");
    // A branch gain given as the string "-6" stays text and is not read as a number.
    EXPECT_EQ(branches[0].gain_db, ArgValue(std::string("-6")));
    EXPECT_TRUE(chain(branches[1].node).nodes.empty());
    EXPECT_EQ(branches[1].gain_db, ArgValue(2.0));
    EXPECT_EQ(nodes[1].mix, ArgValue(0.25));
    // With a chain body, args and meters are not read.
    EXPECT_EQ(single(chain(nodes[2]).nodes[0]).block, "c");

    // An empty chain is valid, unlike an empty parallel, which fails with the
    // needs-at-least-one-branch message.
    EXPECT_TRUE(chain(read(R"({"chain":[]})").root).nodes.empty());
}

// A modulator with no rate, or with rate true, gets 1.0. An empty id is accepted.
TEST(Spec, ReadsModulators) {
    const auto g = read(R"({"modulators":[{"id":"lfo","shape":3},{"id":"b","shape":"Saw","rate":"tempo / 60"},
        {"rate":true,"id":"c"},{"id":""}],"block":"gain"})");
    ASSERT_EQ(g.modulators.size(), 4u);
    EXPECT_EQ(g.modulators[0].id, "lfo");
    EXPECT_EQ(g.modulators[0].shape, "sine");  // a shape that is not a string falls back
    EXPECT_EQ(g.modulators[0].rate, ArgValue(1.0));
    EXPECT_EQ(g.modulators[1].shape, "Saw");  // names are checked by the compiler, not here
    EXPECT_EQ(g.modulators[1].rate, ArgValue(std::string("tempo / 60")));
    EXPECT_EQ(g.modulators[2].rate, ArgValue(1.0));
    EXPECT_EQ(g.modulators[3].id, "");
}

// The first value of a repeated key is the one read and checked. A bad first mix fails even though
// a valid one follows, and a bad second mix is never looked at.
TEST(Spec, RepeatedKeysCountOnceAndTheFirstValueIsRead) {
    EXPECT_EQ(single(read(R"({"block":"gain","block":"delay"})").root).block, "gain");
    EXPECT_EQ(read(R"({"block":"gain","mix":1,"mix":null})").root.mix, ArgValue(1.0));
    auto bad_first = spec::from_str(R"({"block":"gain","mix":null,"mix":1})");
    ASSERT_FALSE(bad_first.has_value());
    EXPECT_EQ(bad_first.error(), "graph mix must be a number or a string");
}

TEST(Spec, OnlyKeysListsTheAllowedNamesInOrder) {
    constexpr std::array<std::string_view, 2> allowed{"b", "a"};
    auto obj = core::parse(R"({"a":1,"b":2,"c":3,"d":4})");
    ASSERT_TRUE(obj.has_value());
    // The error names the first unknown key, c, and lists the allowed names in the order passed, b
    // then a, not sorted.
    auto bad = spec::only_keys(*obj, allowed, "here");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "here has an unknown key 'c'. It can have: b, a");
    auto ok = core::parse(R"({"a":1,"a":2})");
    // A repeated allowed key is not an error here.
    EXPECT_TRUE(spec::only_keys(*ok, allowed, "here").has_value());
    EXPECT_EQ(spec::only_keys(core::Json(1.0), allowed, "x").error(), "x must be an object");
    // node_from_json uses the path it is given as the start of its message.
    EXPECT_EQ(spec::node_from_json(core::Json(nullptr), "graph.chain[3]").error(), "graph.chain[3] must be an object");
}

}  // namespace
}  // namespace kelv::blocks
