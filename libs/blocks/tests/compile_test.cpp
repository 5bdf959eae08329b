/*
 * Tests the graph compiler end to end through Graph::from_str, using a fixed list of four
 * parameter names. It covers printed number forms, every error message word for word, how
 * arguments become constants, expressions or choice indices, how names map to value-table slots,
 * which node options produce MixNode or Parallel gains, and how modulators are built and seeded.
 * Errors are compared as exact strings, so any change to wording, to the order of checks or to
 * number formatting fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks/graph.h"

namespace kelv::blocks {
namespace {

// Parameter names, in slot order: fundamental is 0, mix 1, gain 2 and level 3. Modulators take the
// slots after them.
constexpr std::string_view IDS[] = {"fundamental", "mix", "gain", "level"};

std::expected<Graph, std::string> compile(const std::string& text) { return Graph::from_str(text, IDS); }

// Returns "(compiled)" on success, so a text that wrongly compiles shows up in the failure message
// instead of calling error() on a value.
std::string error_of(const std::string& text) {
    auto graph = compile(text);
    return graph ? std::string("(compiled)") : graph.error();
}

// Unwraps a MixNode to its inner node and a Chain to its first node, recursively. std::get throws
// bad_variant_access for any other body, such as Parallel, and at(0) throws on an empty chain.
const BlockNode& block_at(const Node& node) {
    if (const auto* m = std::get_if<std::unique_ptr<MixNode>>(&node.body)) return block_at(*(*m)->inner);
    if (const auto* c = std::get_if<Chain>(&node.body)) return block_at(c->nodes.at(0));
    return std::get<BlockNode>(node.body);
}

// Numbers print without an exponent, in the fewest digits that read back as the same float. 1e-7
// prints as 0.0000001, 1e20 prints in full, and the smallest normal float prints all its leading
// zeros.
TEST(GraphCompiler, NumbersPrintInTheShortestFloatForm) {
    struct Case {
        float v;
        std::string_view text;
    };
    // 16777216 is 2^24, the last integer up to which every integer is exact in float. Negative
    // zero keeps its sign, and infinities and NaN print as inf, -inf and NaN.
    for (const Case& c : {Case{0.001f, "0.001"}, Case{200.0f, "200"}, Case{-96.0f, "-96"}, Case{20000.0f, "20000"},
                          Case{1.5f, "1.5"}, Case{0.1f, "0.1"}, Case{0.70710677f, "0.70710677"},
                          Case{1e-7f, "0.0000001"}, Case{1e20f, "100000000000000000000"},
                          Case{-0.0f, "-0"}, Case{123.456f, "123.456"}, Case{16777216.0f, "16777216"},
                          Case{1.1754944e-38f, "0.000000000000000000000000000000000000011754944"},
                          Case{std::numeric_limits<float>::infinity(), "inf"},
                          Case{-std::numeric_limits<float>::infinity(), "-inf"},
                          Case{std::numeric_limits<float>::quiet_NaN(), "NaN"}}) {
        EXPECT_EQ(format_number(c.v), c.text);
    }
}

TEST(GraphCompiler, EveryMessage) {
    // The text appended when a name is unknown; it lists the four parameters, then any modulators,
    // such as ", lfo".
    const std::string names = "The names available are: fundamental, mix, gain, level";
    struct Case {
        std::string text;
        std::string message;
    };
    // Location prefixes show where an error sits: graph for the root, graph.chain[i] or
    // graph.parallel[i] below it. A colon follows before block arguments, but not before node
    // options such as mix, bypass or gain_db.
    const Case cases[] = {
        // Modulator ids, in the order they are checked.
        {R"j({"modulators":[{"id":"mix"}],"chain":[]})j", "the modulator 'mix' has the same name as a parameter"},
        {R"j({"modulators":[{"id":"lfo"},{"id":"lfo"}],"chain":[]})j", "two modulators are called 'lfo'"},
        {R"j({"modulators":[{"id":"2x"}],"chain":[]})j",
         "'2x' is not a usable modulator name. Use letters, digits and underscores, starting with a letter"},
        {R"j({"modulators":[{"id":"_x"}],"chain":[]})j",
         "'_x' is not a usable modulator name. Use letters, digits and underscores, starting with a letter"},
        {R"j({"modulators":[{"id":""}],"chain":[]})j",
         "'' is not a usable modulator name. Use letters, digits and underscores, starting with a letter"},
        {R"j({"modulators":[{"id":"a-b"}],"chain":[]})j",
         "'a-b' is not a usable modulator name. Use letters, digits and underscores, starting with a letter"},
        // A bad name of a later modulator comes before a bad shape of an earlier one.
        {R"j({"modulators":[{"id":"lfo","shape":"Sine"},{"id":"mix"}],"chain":[]})j",
         "the modulator 'mix' has the same name as a parameter"},
        {R"j({"modulators":[{"id":"lfo","shape":"Sine"}],"chain":[]})j",
         "modulator 'lfo' has the shape 'Sine'. The shapes are sine, triangle, saw, square and random"},
        {R"j({"modulators":[{"id":"lfo","rate":500}],"chain":[]})j",
         "modulator 'lfo' rate is 500, outside the range 0.001 to 200 Hz"},
        {R"j({"modulators":[{"id":"lfo","rate":"lfo2"}],"chain":[]})j",
         "modulator 'lfo' rate: 'lfo2' is not a parameter, a modulator or a built-in name. " + names + ", lfo"},
        // Modulators are checked before the nodes.
        {R"j({"modulators":[{"id":"lfo","rate":0}],"block":"eq"})j",
         "modulator 'lfo' rate is 0, outside the range 0.001 to 200 Hz"},
        // Blocks, arguments and meters.
        {R"j({"chain":[{"block":"gain"},{"block":"eq"}]})j",
         "graph.chain[1]: there is no block called 'eq'. The blocks are: gain, filter, onepole, shaper, dynamics, "
         "delay, tremolo, stereo, velmora"},
        {R"j({"block":"gain","args":{"gain_db":1,"gian_db":1}})j",
         "graph: the block 'gain' has no argument 'gian_db'. Its arguments are: gain_db, pan, invert"},
        {R"j({"block":"dynamics","meters":{"gr":"level"}})j",
         "graph: the block 'dynamics' has no meter 'gr'. Its meters are: gain_reduction_db"},
        {R"j({"parallel":[{"node":{"block":"gain","meters":{"gain_reduction_db":"level"}}}]})j",
         "graph.parallel[0]: the block 'gain' has no meter 'gain_reduction_db'. It has no meters."},
        {R"j({"modulators":[{"id":"lfo"}],"block":"dynamics","meters":{"gain_reduction_db":"lfo"}})j",
         "graph: the meter 'gain_reduction_db' is bound to 'lfo', which is not a parameter"},
        // Ranges, with and without a unit, of every kind of value.
        {R"j({"block":"gain","mix":2})j", "graph mix is 2, outside the range 0 to 1"},
        {R"j({"block":"gain","bypass":-0.5})j", "graph bypass is -0.5, outside the range 0 to 1"},
        {R"j({"chain":[{"block":"filter","args":{"freq":5}}]})j",
         "graph.chain[0]: filter.freq is 5, outside the range 10 to 24000 Hz"},
        {R"j({"parallel":[{"node":{"chain":[]}},{"node":{"chain":[]},"gain_db":"-200"}]})j",
         "graph.parallel[1] gain_db is -200, outside the range -96 to 48 dB"},
        {R"j({"block":"gain","args":{"gain_db":1e300}})j", "graph: gain.gain_db is inf, outside the range -96 to 48 dB"},
        {R"j({"block":"gain","args":{"gain_db":"-exp(100)"}})j",
         "graph: gain.gain_db is -inf, outside the range -96 to 48 dB"},
        {R"j({"block":"gain","args":{"pan":"pow(-1, 0.5)"}})j", "graph: gain.pan is NaN, outside the range -1 to 1"},
        {R"j({"block":"filter","args":{"q":0.01}})j", "graph: filter.q is 0.01, outside the range 0.1 to 40"},
        // Fixed arguments.
        {R"j({"block":"delay","args":{"max_ms":"gain"}})j",
         "graph: delay.max_ms is fixed when the plugin is built, so it must be a number and cannot follow a "
         "parameter"},
        {R"j({"block":"dynamics","args":{"lookahead_ms":"sync(1)"}})j",
         "graph: dynamics.lookahead_ms is fixed when the plugin is built, so it must be a number and cannot follow "
         "a parameter"},
        // Texts that are neither choices nor expressions.
        {R"j({"block":"filter","args":{"type":"lowpas"}})j",
         "graph: filter.type: 'lowpas' is not one of lowpass, highpass, bandpass, notch, peak, lowshelf, highshelf, "
         "allpass and not a valid expression ('lowpas' is not a parameter, a modulator or a built-in name. " +
             names + ")"},
        {R"j({"block":"filter","args":{"slope":" 12 dB"}})j",
         "graph: filter.slope: ' 12 dB' is not one of 12, 24, 36, 48 and not a valid expression (unexpected 'd' "
         "after the end of the expression ' 12 dB'. " + names + ")"},
        {R"j({"chain":[{"block":"velmora","args":{"fundamental_hz":"fundamentl"}}]})j",
         "graph.chain[0]: velmora.fundamental_hz: 'fundamentl' is not a parameter, a modulator or a built-in name. " +
             names},
        {R"j({"block":"gain","mix":""})j", "graph mix: the expression is empty. " + names},
        {R"j({"parallel":[{"node":{"chain":[]},"gain_db":"min(1)"}]})j",
         "graph.parallel[0] gain_db: 'min' takes 2 value(s) but was given 1. " + names},
    };
    // Each text must fail with exactly its message.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// The expected list is built from the catalogue, so this check follows any change to it; the
// literal check below only runs while there are nine blocks.
TEST(GraphCompiler, UnknownBlockListsTheCatalogue) {
    std::string list;
    for (const BlockInfo* info : catalogue()) {
        if (!list.empty()) list += ", ";
        list += info->name;
    }
    const std::string message = error_of(R"j({"block":"eq"})j");
    EXPECT_EQ(message, "graph: there is no block called 'eq'. The blocks are: " + list);
    if (catalogue().size() == 9) {
        EXPECT_EQ(message, "graph: there is no block called 'eq'. The blocks are: gain, filter, onepole, shaper, "
                           "dynamics, delay, tremolo, stereo, velmora");
    }
    // Names are exact: no case folding, no trimming.
    EXPECT_EQ(error_of(R"j({"block":"Gain"})j").rfind("graph: there is no block called 'Gain'.", 0), 0u);
}

// value is raw JSON; index is the argument's position in the descriptor; an empty constant means
// the compiler keeps an expression.
TEST(GraphCompiler, ArgumentsBindFoldOrChoose) {
    struct Case {
        std::string block;
        std::string arg;
        std::string value;  // JSON
        std::size_t index;
        std::optional<float> constant;  // absent: an expression
    };
    // Choice text is trimmed, including U+2003 and newlines, and matched without case, so "
    // LowPass " gives 0 and "HIGHSHELF" gives 6. A plain number such as 1.5 is kept as given.
    // note(57) folds to 220 Hz. 1/0 folds to 0, so "1/0 + 10" gives 10. sync(1) and parameter
    // names stay expressions.
    const Case cases[] = {
        {"velmora", "fundamental_hz", R"j("fundamental")j", 0, std::nullopt},
        {"velmora", "fundamental_hz", R"j("note(57)")j", 0, 220.0f},
        {"filter", "type", R"j(" LowPass ")j", 0, 0.0f},
        {"filter", "type", R"j("\u2003HIGHSHELF\n")j", 0, 6.0f},
        {"filter", "type", "1.5", 0, 1.5f},
        {"filter", "type", R"j("1 + 1")j", 0, 2.0f},
        {"filter", "freq", R"j("1/0 + 10")j", 1, 10.0f},
        {"gain", "pan", R"j("1/0")j", 1, 0.0f},
        {"gain", "invert", "true", 2, 1.0f},
        {"delay", "max_ms", R"j("1000")j", 6, 1000.0f},
        {"delay", "time_ms", R"j("sync(1)")j", 0, std::nullopt},
        {"gain", "gain_db", R"j("gain * 2 - mix")j", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Builds {"block":B,"args":{A:V}} by concatenation; value is pasted in unquoted because it
        // is already JSON.
        const std::string text = R"j({"block":")j" + c.block + R"j(","args":{")j" + c.arg + R"j(":)j" + c.value + "}}";
        auto graph = compile(text);
        ASSERT_TRUE(graph) << text << ": " << graph.error();
        const BlockNode& node = block_at(graph->root());
        EXPECT_EQ(node.info->name, c.block);
        // There is one Arg per descriptor argument, in the same order, whether or not it was
        // named.
        ASSERT_EQ(node.args.size(), node.info->args.size());
        const Arg& arg = node.args[c.index];
        if (c.constant) {
            EXPECT_EQ(arg.expression, nullptr) << text;
            EXPECT_EQ(arg.value, *c.constant) << text;
        } else {
            ASSERT_NE(arg.expression, nullptr) << text;
            // An argument bound to an expression still holds the descriptor default as its value.
            EXPECT_EQ(arg.value, node.info->args[c.index].default_value) << text;
        }
        // Every other argument is its default.
        for (std::size_t i = 0; i < node.args.size(); ++i) {
            if (i == c.index) continue;
            EXPECT_EQ(node.args[i].expression, nullptr);
            EXPECT_EQ(node.args[i].value, node.info->args[i].default_value);
        }
    }
}

TEST(GraphCompiler, ParameterNamesReadTheirSlots) {
    auto graph = Graph::from_str(R"j({"modulators":[{"id":"lfo"},{"id":"rate"}],"block":"gain",)j"
                                 R"j("args":{"gain_db":"level + 10 * lfo","pan":"rate"}})j",
                                 IDS);
    ASSERT_TRUE(graph) << graph.error();
    // Six slots: four parameters followed by the two modulators, so lfo is slot 4 and rate is slot
    // 5.
    EXPECT_EQ(graph->values().size(), 6u);
    EXPECT_EQ(graph->param_count(), 4u);
    const BlockNode& node = block_at(graph->root());
    const std::vector<float> table = {0.0f, 0.0f, 0.0f, 2.0f, 0.5f, 9.0f};
    const expr::Env env{table, 44100.0f, 120.0f};
    // level reads table[3] = 2 and lfo reads table[4] = 0.5, so 2 + 10 * 0.5 = 7.
    EXPECT_EQ(expr::eval(*node.args[0].expression, env), 7.0f);
    // `rate` always means the sample rate, so the modulator of that name is unreachable.
    EXPECT_EQ(expr::eval(*node.args[1].expression, env), 44100.0f);
    // Repeated argument names: the first one counts.
    auto repeated = Graph::from_str(R"j({"block":"gain","args":{"gain_db":3,"gain_db":500}})j", IDS);
    ASSERT_TRUE(repeated) << repeated.error();
    // The later 500, out of range, is not reported either.
    EXPECT_EQ(block_at(repeated->root()).args[0].value, 3.0f);
}

TEST(GraphCompiler, NodeOptionsMakeMixNodes) {
    auto plain = compile(R"j({"block":"gain"})j");
    ASSERT_TRUE(plain);
    // A block with no node options is not wrapped.
    EXPECT_TRUE(std::holds_alternative<BlockNode>(plain->root().body));

    // "only" alone still makes a MixNode, with mix and bypass left null.
    auto only = compile(R"j({"block":"gain","only":[0]})j");
    ASSERT_TRUE(only);
    const auto& mix = *std::get<std::unique_ptr<MixNode>>(only->root().body);
    EXPECT_EQ(mix.mix, nullptr);
    EXPECT_EQ(mix.bypass, nullptr);
    ASSERT_TRUE(mix.only);
    EXPECT_EQ(*mix.only, std::vector<std::size_t>{0});

    auto bound = compile(R"j({"block":"gain","mix":"mix","bypass":0.25})j");
    ASSERT_TRUE(bound);
    const auto& m = *std::get<std::unique_ptr<MixNode>>(bound->root().body);
    ASSERT_NE(m.mix, nullptr);
    ASSERT_NE(m.bypass, nullptr);
    EXPECT_FALSE(m.only);
    const std::vector<float> table = {0.0f, 0.75f, 0.0f, 0.0f};
    // mix reads slot 1, which is 0.75 here.
    EXPECT_EQ(expr::eval(*m.mix, expr::Env{table}), 0.75f);
    // A constant bypass is still stored as an expression, one with no inputs.
    EXPECT_TRUE(expr::is_const(*m.bypass));
    EXPECT_EQ(expr::eval(*m.bypass, expr::Env{}), 0.25f);

    auto parallel = compile(R"j({"parallel":[{"node":{"chain":[]},"gain_db":-6},{"node":{"chain":[]}}]})j");
    ASSERT_TRUE(parallel);
    const auto& p = std::get<Parallel>(parallel->root().body);
    ASSERT_EQ(p.branches.size(), 2u);
    // A constant branch gain is kept as an expression that evaluates to -6; a branch without
    // gain_db gets null.
    ASSERT_NE(p.branches[0].gain, nullptr);
    EXPECT_EQ(expr::eval(*p.branches[0].gain, expr::Env{}), -6.0f);
    EXPECT_EQ(p.branches[1].gain, nullptr);
}

TEST(GraphCompiler, ModulatorsAreBuiltInOrder) {
    auto graph = compile(R"j({"modulators":[{"id":"a","shape":"random","rate":2},{"id":"b","shape":"square",)j"
                         R"j("rate":"gain + 1"}],"chain":[]})j");
    ASSERT_TRUE(graph) << graph.error();
    const auto mods = graph->modulators();
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[0].shape, Shape::Random);
    // A constant rate is folded into value; an expression rate keeps 1 as its value.
    EXPECT_EQ(mods[0].rate.expression, nullptr);
    EXPECT_EQ(mods[0].rate.value, 2.0f);
    EXPECT_EQ(mods[1].shape, Shape::Square);
    ASSERT_NE(mods[1].rate.expression, nullptr);
    EXPECT_EQ(mods[1].rate.value, 1.0f);
    // The seed for the modulator at 1-based position i is i times the constant, wrapped to 32
    // bits, with | 1 making it odd and so never zero, then passed through one xorshift32 step.
    EXPECT_EQ(mods[0].state, xorshift32(0x9E3779B9u | 1u));
    EXPECT_EQ(mods[1].state, xorshift32(static_cast<std::uint32_t>(2u * 0x9E3779B9u) | 1u));
    // A compiled graph starts with 1 channel, 48000 Hz, 120 bpm and phase 0, the values used until
    // it is prepared otherwise.
    EXPECT_EQ(graph->channels(), 1u);
    EXPECT_EQ(graph->rate(), 48000.0f);
    EXPECT_EQ(graph->bpm(), 120.0f);
    EXPECT_EQ(graph->phase(), 0u);
}

TEST(GraphCompiler, ParseErrorsPassThrough) {
    // Parser errors come through unchanged, with their byte position; valid JSON whose top level
    // is not an object is rejected separately.
    EXPECT_EQ(error_of(""), "the graph is not valid JSON: unexpected end of input at byte 0");
    EXPECT_EQ(error_of("[]"), "graph must be an object");
}

}  // namespace
}  // namespace kelv::blocks
