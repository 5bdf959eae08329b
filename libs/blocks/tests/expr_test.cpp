/*
 * Tests for an expression language that turns text into a tree of node variants and evaluates it.
 * A resolver maps each identifier to a slot index. `Expr::parse` uses it to build the tree or
 * returns an error string. `eval` reads slots from the span in an `Env`, along with the sample
 * rate and tempo that `rate`, `bpm` and `sync` use. The tests check tree shape, the value of each
 * function and operator at its edge cases, the exact error messages, arity checks, constness, no
 * heap allocation during evaluation, and parsing of very deep nesting.
 */
#include "blocks/expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/alloc_counter.h"

namespace kelv::blocks::expr {
namespace {

// NaN serves both as a table entry and as the failure result of `value_of`; INF is the expected
// result when a literal overflows float.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Slots: a = 0, gain = 1, foo = 2, rate = 3 (shadowed by the built-in), nan = 4.
std::optional<std::size_t> names(std::string_view name) {
    static constexpr std::string_view NAMES[] = {"a", "gain", "foo", "rate", "nan"};
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
        if (NAMES[i] == name) return i;
    }
    return std::nullopt;
}

// Indexed by the slots above, so "a" reads 0.25 and "gain * foo" reads 2 * 7 = 14; slot 3 is never
// read because `rate` resolves to the built-in, and slot 4 makes `nan` a NaN operand.
const std::vector<float> TABLE{0.25f, 2.0f, 7.0f, 99.0f, NaN};

// Binds the test resolver so every test parses against the same five names.
std::expected<NodePtr, std::string> parse(std::string_view text) { return Expr::parse(text, names); }

// On a parse failure this records a test failure and returns NaN, so a table-driven loop reports
// the bad case and keeps going; the `Env` fixes the rate at 44100 and the tempo at 120 unless a
// bpm is passed.
float value_of(std::string_view text, float bpm = 120.0f) {
    auto tree = parse(text);
    EXPECT_TRUE(tree.has_value()) << text << ": " << (tree ? "" : tree.error());
    if (!tree) return NaN;
    return eval(**tree, Env{TABLE, 44100.0f, bpm});
}

// Prefix form of a tree, to check its shape.
std::string show(const Node& node) {
    struct Visit {
        std::string operator()(const Const& c) const {
            // `std::to_string` prints six decimals: "2.000000" loses its trailing zeros to "2."
            // and then the dot to "2", while pi keeps "3.141593".
            std::string s = std::to_string(c.value);
            s.erase(s.find_last_not_of('0') + 1);
            if (s.back() == '.') s.pop_back();
            return s;
        }
        // Slot indices print as `$n`, so "foo" shows as "$2".
        std::string operator()(const Value& v) const { return "$" + std::to_string(v.index); }
        std::string operator()(const Rate&) const { return "rate"; }
        std::string operator()(const Bpm&) const { return "bpm"; }
        std::string operator()(const Neg& n) const { return "(neg " + show(*n.child) + ")"; }
        std::string operator()(const Binary& b) const {
            // Indexed by the op's integer value, so this order has to follow the order of the
            // operator enumeration.
            static constexpr const char* OPS[] = {"+", "-", "*", "/", "^", "<", ">", "<=", ">="};
            return std::string("(") + OPS[static_cast<int>(b.op)] + " " + show(*b.left) + " " + show(*b.right) + ")";
        }
        std::string operator()(const Call& c) const {
            std::string s = "(" + std::string(func_info(c.func).name);
            for (const auto& a : c.args) s += " " + show(*a);
            return s + ")";
        }
    };
    return std::visit(Visit{}, node.v);
}

// Minus and divide group to the left and `^` groups to the right. A leading minus wraps a whole
// power ("-2^2" is neg of 2^2), but it may also start an exponent. Unary plus leaves no node, and
// comparisons bind loosest.
TEST(Expr, TreeShapesFollowPrecedenceAndAssociativity) {
    const struct {
        const char* text;
        const char* tree;
    } cases[] = {
        {"2 + 3 * 4", "(+ 2 (* 3 4))"},
        {"(2 + 3) * 4", "(* (+ 2 3) 4)"},
        {"10 - 4 - 3", "(- (- 10 4) 3)"},
        {"8 / 4 / 2", "(/ (/ 8 4) 2)"},
        {"2 ^ 3 ^ 2", "(^ 2 (^ 3 2))"},
        {"-2^2", "(neg (^ 2 2))"},
        {"2^-1", "(^ 2 (neg 1))"},
        {"2^-3^2", "(^ 2 (neg (^ 3 2)))"},
        {"+-+2", "(neg 2)"},
        {"--2", "(neg (neg 2))"},
        {"- -a", "(neg (neg $0))"},
        {"a * -gain", "(* $0 (neg $1))"},
        {"1 + 2 < 3 * 4", "(< (+ 1 2) (* 3 4))"},
        {"a<=gain", "(<= $0 $1)"},
        {"a >= 1", "(>= $0 1)"},
        {"a > 1", "(> $0 1)"},
        {"(((a)))", "$0"},
        {"(1 < 2) < 3", "(< (< 1 2) 3)"},
        {"rate / 2 + bpm", "(+ (/ rate 2) bpm)"},
        {"min(a, gain + 1)", "(min $0 (+ $1 1))"},
        {"if(a < 1, note(60), sync(1))", "(if (< $0 1) (note 60) (sync 1))"},
        {"clamp ( a , 0 , 1 )", "(clamp $0 0 1)"},
        {"foo", "$2"},
    };
    for (const auto& c : cases) {
        auto tree = parse(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text << ": " << tree.error();
        EXPECT_EQ(show(**tree), c.tree) << c.text;
    }
}

// Expected values are compared with `==`, so any value that involves a library function is
// computed here with the same float call the evaluator is meant to match.
TEST(Expr, Values) {
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"2 + 3 * 4", 14.0f},
        {"(2 + 3) * 4", 20.0f},
        {"10 - 4 - 3", 3.0f},
        {"2 ^ 3 ^ 2", 512.0f},
        {"-2^2", -4.0f},
        {"2^-1", 0.5f},
        {"+-+2", -2.0f},
        {"1 < 2", 1.0f},
        {"2 < 1", 0.0f},
        {"2 <= 2", 1.0f},
        {"2 >= 3", 0.0f},
        {"3 > 2", 1.0f},
        {"nan < 1", 0.0f},
        {"nan >= nan", 0.0f},
        {"1 / 0", 0.0f},
        {"0 / 0", 0.0f},
        {"1 / -0", 0.0f},
        {"a / (a - a)", 0.0f},
        {"1e3", 1000.0f},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"2.5E-2", 0.025f},
        {"1e+2", 100.0f},
        {"0.1", 0.1f},
        {"16777217", 16777216.0f},
        {"1e39", INF},
        {"1e-50", 0.0f},
        {"1e99999999999999999999", INF},
        {"0.0000000000000000000000000000000000000000000000000000001", 0.0f},
        {"pi", 3.1415927f},
        {"a", 0.25f},
        {"gain * foo", 14.0f},
        {"rate", 44100.0f},
        {"bpm", 120.0f},
        {"min(3, 4)", 3.0f},
        {"min(nan, 3)", 3.0f},
        {"min(3, nan)", 3.0f},
        {"max(nan, 3)", 3.0f},
        {"max(-3, nan)", -3.0f},
        {"clamp(5, 0, 1)", 1.0f},
        {"clamp(0.5, 0, 1)", 0.5f},
        {"clamp(5, 1, 0)", 1.0f},
        {"clamp(-5, 1, 0)", 1.0f},
        {"clamp(nan, 0, 1)", 0.0f},
        {"abs(-3)", 3.0f},
        {"pow(2, 10)", 1024.0f},
        {"pow(-8, 1/3)", std::pow(-8.0f, 1.0f / 3.0f)},
        {"exp(1)", std::exp(1.0f)},
        {"ln(0)", std::log(1e-30f)},
        {"ln(-5)", std::log(1e-30f)},
        {"ln(nan)", std::log(1e-30f)},
        {"log2(8)", 3.0f},
        {"log2(0)", std::log2(1e-30f)},
        {"sqrt(-4)", 0.0f},
        {"sqrt(nan)", 0.0f},
        {"sqrt(16)", 4.0f},
        {"sin(pi / 2)", std::sin(3.1415927f / 2.0f)},
        {"cos(0)", 1.0f},
        {"tanh(100)", 1.0f},
        {"floor(-1.5)", -2.0f},
        {"round(2.5)", 3.0f},
        {"round(-2.5)", -3.0f},
        {"round(0.5)", 1.0f},
        {"round(-0.5)", -1.0f},
        {"round(1.4999)", 1.0f},
        {"db2lin(0)", 1.0f},
        {"db2lin(-6)", std::exp(-6.0f * 0.11512925f)},
        {"lin2db(0)", 20.0f * std::log10(1e-9f)},
        {"lin2db(-1)", 20.0f * std::log10(1e-9f)},
        {"lin2db(10)", 20.0f},
        {"semitones(12)", 2.0f},
        {"note(69)", 440.0f},
        {"note(60)", 440.0f * std::exp2(-9.0f / 12.0f)},
        {"mix(10, 20, 0.25)", 12.5f},
        {"if(0.5, 1, 2)", 1.0f},
        {"if(0.49, 1, 2)", 2.0f},
        {"if(nan, 1, 2)", 2.0f},
        {"(1 < 2) * (3 < 4)", 1.0f},
        {"\xC2\xA0" "1\xE3\x80\x80+\t2\xE2\x80\xA8", 3.0f},  // U+00A0, U+3000, U+2028
        {"\xC2\x85" "2\xE2\x80\x8A*\v\f\r\n3\xE1\x9A\x80", 6.0f},  // U+0085, U+200A, U+1680
    };
    // NaN never equals itself, so a NaN expectation is checked with `isnan` rather than
    // `EXPECT_EQ`.
    for (const auto& c : cases) {
        const float got = value_of(c.text);
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(got)) << c.text;
        } else {
            EXPECT_EQ(got, c.value) << c.text;
        }
    }
    // These are numeric anchors for the floored cases above: ln of 1e-30 is about -69.08, 20 *
    // log10(1e-9) is -180, and note 60 is 440 * 2^(-9/12), about 261.63.
    EXPECT_NEAR(value_of("note(60)"), 261.6256f, 1e-3f);
    EXPECT_NEAR(value_of("lin2db(0)"), -180.0f, 1e-3f);
    EXPECT_NEAR(value_of("ln(0)"), -69.0776f, 1e-3f);
    // NaN survives `min` only when both operands are NaN, and it always survives plain arithmetic.
    EXPECT_TRUE(std::isnan(value_of("min(nan, nan)")));
    EXPECT_TRUE(std::isnan(value_of("nan + 1")));
}

// `sync(n)` gives n beats in ms at the current tempo, with the tempo held to at least 1. At 120
// bpm, 60000 / 120 = 500; any tempo of 0.5, 0, -10 or NaN counts as 1 and gives 60000. At 240 bpm,
// `sync(0.5)` gives 0.5 * 250 = 125.
TEST(Expr, SyncDividesByAtLeastOneBeatPerMinute) {
    const struct {
        float bpm;
        float ms;
    } cases[] = {{120.0f, 500.0f}, {60.0f, 1000.0f}, {1.0f, 60000.0f}, {0.5f, 60000.0f},
                 {0.0f, 60000.0f}, {-10.0f, 60000.0f}, {NaN, 60000.0f}};
    for (const auto& c : cases) EXPECT_EQ(value_of("sync(1)", c.bpm), c.ms) << c.bpm;
    EXPECT_EQ(value_of("sync(0.5)", 240.0f), 125.0f);
}

TEST(Expr, SlotsOutsideTheTableReadZero) {
    // Every name resolves to slot 1000, past both the five-entry TABLE and the empty span below.
    // Both evaluations read 0 there, so "far + 1" gives 1.
    auto tree = Expr::parse("far + 1", [](std::string_view) { return std::optional<std::size_t>(1000); });
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(eval(**tree, Env{TABLE, 48000.0f, 120.0f}), 1.0f);
    EXPECT_EQ(eval(**tree, Env{{}, 48000.0f, 120.0f}), 1.0f);
}

TEST(Expr, IfEvaluatesOnlyTheChosenBranch) {
    // The unchosen branch reads a slot far beyond the memory behind the table:
    // evaluating it would be an out-of-bounds read (caught by the sanitizer build).
    std::vector<float> small{1.0f, 0.0f};
    const std::size_t far = std::size_t{1} << 28;
    auto resolve = [&](std::string_view n) -> std::optional<std::size_t> {
        if (n == "on") return 0;
        if (n == "off") return 1;
        if (n == "far") return far;
        return std::nullopt;
    };
    // The span reports far + 1 elements while only two exist, so slot `far` counts as in range for
    // the bounds check. Only leaving the unchosen branch unevaluated keeps that read from
    // happening.
    const Env lying{std::span<const float>(small.data(), far + 1), 48000.0f, 120.0f};
    auto pick_first = Expr::parse("if(on, 5, far)", resolve);
    auto pick_second = Expr::parse("if(off, far, 6)", resolve);
    ASSERT_TRUE(pick_first && pick_second);
    EXPECT_EQ(eval(**pick_first, lying), 5.0f);
    EXPECT_EQ(eval(**pick_second, lying), 6.0f);
}

// Built-in names win even over a resolver that accepts everything. `rate` and `bpm` become their
// own leaf nodes, while `pi` is folded into a constant.
TEST(Expr, BuiltInNamesShadowTheResolver) {
    auto tree = parse("rate");
    ASSERT_TRUE(tree.has_value());
    EXPECT_TRUE(std::holds_alternative<Rate>((*tree)->v));
    auto pi = Expr::parse("pi", [](std::string_view) { return std::optional<std::size_t>(0); });
    ASSERT_TRUE(pi.has_value());
    EXPECT_EQ(show(**pi), "3.141593");
    auto bpm = Expr::parse("bpm", [](std::string_view) { return std::optional<std::size_t>(0); });
    ASSERT_TRUE(bpm.has_value());
    EXPECT_TRUE(std::holds_alternative<Bpm>((*bpm)->v));
    // Names are case-sensitive: "PI" goes to the resolver.
    EXPECT_EQ(parse("PI").error(), "'PI' is not a parameter, a modulator or a built-in name");
}

// Each failing input maps to one fixed message. "1 < 2 < 3" parses up to "1 < 2" and then trips
// over the leftover `<`. The same chain inside parentheses is reported as an unclosed '(' because
// a ')' was expected there. "1e" stops before the `e`, while "1.2.3" is read as one token and
// rejected whole. Invalid UTF-8 is quoted as U+FFFD, and U+200B does not count as whitespace.
TEST(Expr, Messages) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "the expression is empty"},
        {"   ", "the expression is empty"},
        {"\t\xE3\x80\x80\n", "the expression is empty"},
        {"2 +", "the expression ends where a number or a name should be"},
        {"-", "the expression ends where a number or a name should be"},
        {"min(1,", "the expression ends where a number or a name should be"},
        {"2 ^", "the expression ends where a number or a name should be"},
        {"#", "expected a number or a name but found '#'"},
        {"2 < = 2", "expected a number or a name but found '='"},
        {"()", "expected a number or a name but found ')'"},
        {"1 + \xE2\x82\xAC", "expected a number or a name but found '\xE2\x82\xAC'"},  // U+20AC
        {"\xE2\x80\x8B" "1", "expected a number or a name but found '\xE2\x80\x8B'"},  // U+200B is no space
        {"\xFF", "expected a number or a name but found '\xEF\xBF\xBD'"},  // bad UTF-8 reads as U+FFFD
        {"1.2.3", "'1.2.3' is not a number"},
        {".", "'.' is not a number"},
        {".e5", "'.e5' is not a number"},
        {"..5", "'..5' is not a number"},
        {"(1 + 2", "a '(' is never closed"},
        {"(1 2)", "a '(' is never closed"},
        {"(1 < 2 < 3)", "a '(' is never closed"},
        {"x", "'x' is not a parameter, a modulator or a built-in name"},
        {"_x1", "'_x1' is not a parameter, a modulator or a built-in name"},
        {"foo(1)", "there is no function named 'foo'"},
        {"Min(1, 2)", "there is no function named 'Min'"},
        {"foo(#", "there is no function named 'foo'"},
        {"min(1 2)", "the call to 'min' needs a ',' or a ')'"},
        {"min(1, 2", "the call to 'min' needs a ',' or a ')'"},
        {"abs(1;", "the call to 'abs' needs a ',' or a ')'"},
        {"min(1)", "'min' takes 2 value(s) but was given 1"},
        {"sin()", "'sin' takes 1 value(s) but was given 0"},
        {"if(1, 2, 3, 4)", "'if' takes 3 value(s) but was given 4"},
        {"1 < 2 < 3", "unexpected '<' after the end of the expression '1 < 2 < 3'"},
        {"a = 1", "unexpected '=' after the end of the expression 'a = 1'"},
        {"1e", "unexpected 'e' after the end of the expression '1e'"},
        {"1e+", "unexpected 'e' after the end of the expression '1e+'"},
        {"2 # 3", "unexpected '#' after the end of the expression '2 # 3'"},
        {"(1))", "unexpected ')' after the end of the expression '(1))'"},
        {" 2 3 ", "unexpected '3' after the end of the expression ' 2 3 '"},
        {"2\xC3\xA9", "unexpected '\xC3\xA9' after the end of the expression '2\xC3\xA9'"},
        {"1 == 1", "unexpected '=' after the end of the expression '1 == 1'"},
        {"1 != 1", "unexpected '!' after the end of the expression '1 != 1'"},
    };
    for (const auto& c : cases) {
        auto tree = parse(c.text);
        ASSERT_FALSE(tree.has_value()) << c.text;
        EXPECT_EQ(tree.error(), c.message) << c.text;
    }
}

// The table has to list the functions in enumeration order, because `find_func(name)` must equal
// `Func(i)`. The size assertion fails whenever a function is added without a row here.
TEST(Expr, EveryFunctionChecksItsArity) {
    const struct {
        const char* name;
        std::size_t arity;
    } table[] = {{"min", 2},    {"max", 2},    {"clamp", 3},  {"abs", 1},       {"pow", 2},    {"exp", 1},
                 {"ln", 1},     {"log2", 1},   {"sqrt", 1},   {"sin", 1},       {"cos", 1},    {"tanh", 1},
                 {"floor", 1},  {"round", 1},  {"db2lin", 1}, {"lin2db", 1},    {"semitones", 1}, {"note", 1},
                 {"mix", 3},    {"if", 3},     {"sync", 1}};
    ASSERT_EQ(std::size(table), FUNC_COUNT);
    for (std::size_t i = 0; i < FUNC_COUNT; ++i) {
        const auto& f = table[i];
        ASSERT_EQ(find_func(f.name), static_cast<Func>(i)) << f.name;
        EXPECT_EQ(func_info(static_cast<Func>(i)).arity, f.arity) << f.name;
        // Builds a call with n arguments of 1. For `abs` the loop tries "abs(1)", then "abs()" and
        // "abs(1, 1)", and both of the last two must fail with the arity message.
        auto call = [&](std::size_t n) {
            std::string text = std::string(f.name) + "(";
            for (std::size_t k = 0; k < n; ++k) text += k ? ", 1" : "1";
            return parse(text + ")");
        };
        EXPECT_TRUE(call(f.arity).has_value()) << f.name;
        for (std::size_t n : {f.arity - 1, f.arity + 1}) {
            auto bad = call(n);
            ASSERT_FALSE(bad.has_value()) << f.name << " " << n;
            EXPECT_EQ(bad.error(), "'" + std::string(f.name) + "' takes " + std::to_string(f.arity) +
                                       " value(s) but was given " + std::to_string(n));
        }
    }
    // Lookup is case-sensitive and rejects the empty name.
    EXPECT_FALSE(find_func("MIN").has_value());
    EXPECT_FALSE(find_func("").has_value());
}

// The tree covers every function, every operator and every leaf kind. `allocations_in` counts heap
// allocations made inside the lambda, so any evaluation path that allocates shows up as a nonzero
// count.
TEST(Expr, EvaluationDoesNotAllocate) {
    // Every function, operator and leaf kind in one tree.
    auto tree = parse(
        "min(a, 1) + max(a, 1) + clamp(a, 0, 1) + abs(-a) + pow(a, 2) + exp(a) + ln(a) + log2(a)"
        " + sqrt(a) + sin(a) + cos(a) + tanh(a) + floor(a) + round(a) + db2lin(a) + lin2db(a)"
        " + semitones(a) + note(a) + mix(a, gain, 0.5) + if(a < 1, foo, gain) + sync(a)"
        " - a * gain / foo ^ 2 + (a > 1) + (a <= 1) + (a >= 1) + rate + bpm + pi");
    ASSERT_TRUE(tree.has_value()) << tree.error();
    float v = 0.0f;
    const long count = test::allocations_in([&] { v = eval(**tree, Env{TABLE, 44100.0f, 120.0f}); });
    EXPECT_EQ(count, 0);
    // With a = 0.25 every term, ln and log2 included, is finite, so a non-finite sum would point
    // to a wrong evaluation.
    EXPECT_TRUE(std::isfinite(v));
}

// An expression is constant only when no leaf reads a slot, the rate or the tempo. `sync` counts
// as variable because it reads bpm, and `if` is variable when either branch is, even if its
// condition is constant.
TEST(Expr, IsConst) {
    const struct {
        const char* text;
        bool constant;
    } cases[] = {
        {"db2lin(-6) * 2", true}, {"pi / 2", true},     {"-(1 + 2) ^ 3", true},  {"if(1, 2, 3) < 4", true},
        {"sync(1)", false},       {"rate / 2", false},  {"bpm", false},          {"a", false},
        {"1 + -gain", false},     {"min(1, foo)", false}, {"if(1, 2, a)", false}, {"clamp(a, 0, 1)", false},
    };
    for (const auto& c : cases) {
        auto tree = parse(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(is_const(**tree), c.constant) << c.text;
    }
    // `constant` builds a `Const` leaf directly, without parsing.
    EXPECT_TRUE(is_const(*constant(2.0f)));
}

TEST(Expr, DeepNestingParsesWithoutCrashing) {
    // 3000 levels of nesting, which is deep enough that recursion with large frames could exhaust
    // the stack.
    const std::size_t depth = 3000;
    const std::string open(depth, '('), close(depth, ')');
    EXPECT_EQ(value_of(open + "a" + close), 0.25f);
    EXPECT_EQ(parse(open + "1").error(), "a '(' is never closed");
    EXPECT_EQ(parse(open).error(), "the expression ends where a number or a name should be");
    // Each unary minus adds a negation, so 3000 of them cancel out to 3 and 3001 give -3.
    EXPECT_EQ(value_of(std::string(depth, '-') + "3"), 3.0f);
    EXPECT_EQ(value_of(std::string(depth + 1, '-') + "3"), -3.0f);

    std::string calls, nested_negs, powers = "1", sums = "1";
    for (std::size_t i = 0; i < 1000; ++i) calls += "abs(";
    calls += "-2" + std::string(1000, ')');
    EXPECT_EQ(value_of(calls), 2.0f);
    for (std::size_t i = 0; i < 1500; ++i) nested_negs += "-(";
    EXPECT_EQ(value_of(nested_negs + "1" + std::string(1500, ')')), 1.0f);
    // 1500 `^1` terms form a right-leaning chain 1500 deep, whereas 1500 `+1` terms group to the
    // left and sum to 1501.
    for (std::size_t i = 0; i < 1500; ++i) powers += "^1";
    EXPECT_EQ(value_of(powers), 1.0f);
    for (std::size_t i = 0; i < 1500; ++i) sums += "+1";
    EXPECT_EQ(value_of(sums), 1501.0f);
    // Two deep parenthesized operands joined by one power: 1 ^ 2 is 1.
    EXPECT_EQ(value_of(std::string(depth, '(') + "1" + std::string(depth, ')') + "^" + std::string(depth, '(') +
                       "2" + std::string(depth, ')')),
              1.0f);
}

}  // namespace
}  // namespace kelv::blocks::expr
