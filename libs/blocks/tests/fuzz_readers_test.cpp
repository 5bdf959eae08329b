// Random and mutated texts through both readers: each must give a result or
// one of its known messages, never crash or hang.

#include "blocks/expr.h"
#include "blocks/spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kelv::blocks {
namespace {

// rfind from position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Accepts the parser's fixed messages, those starting with a known prefix, and those that open
// with a quoted token and either end with one of two fixed tails or contain "' takes ".
bool known_expr_message(const std::string& m) {
    static constexpr std::string_view EXACT[] = {"the expression is empty",
                                                 "the expression ends where a number or a name should be",
                                                 "a '(' is never closed"};
    for (const auto e : EXACT) {
        if (m == e) return true;
    }
    static constexpr std::string_view PREFIXES[] = {"expected a number or a name but found '", "there is no function named '",
                                                    "the call to '", "unexpected '"};
    for (const auto p : PREFIXES) {
        if (starts_with(m, p)) return true;
    }
    return (m.front() == '\'' && (m.ends_with("' is not a number") ||
                                  m.ends_with("' is not a parameter, a modulator or a built-in name") ||
                                  m.find("' takes ") != std::string::npos));
}

// A failed read must give a JSON error or a message beginning with graph or modulators.
bool known_spec_message(const std::string& m) {
    return starts_with(m, "the graph is not valid JSON: ") || starts_with(m, "graph") || starts_with(m, "modulators");
}

class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : rng_(seed) {}

    // Uniform over 0 to n - 1, so n must be at least 1.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    // The length is drawn from 0 to max_len inclusive, so empty texts occur.
    std::string random_text(std::string_view alphabet, std::size_t max_len) {
        std::string s(below(max_len + 1), ' ');
        for (char& c : s) c = alphabet[below(alphabet.size())];
        return s;
    }

    std::string mutate(std::string s, std::string_view alphabet, const std::vector<std::string>& donors) {
        // One to six edits, each at a position from 0 to size inclusive, so an insertion can
        // append.
        const std::size_t edits = 1 + below(6);
        for (std::size_t e = 0; e < edits; ++e) {
            const std::size_t at = s.empty() ? 0 : below(s.size() + 1);
            // Because at may equal size, the erase and replace cases check at < size before
            // touching the string.
            switch (below(6)) {
                case 0: s.insert(at, 1, alphabet[below(alphabet.size())]); break;
                case 1: if (at < s.size()) s.erase(at, 1 + below(4)); break;
                case 2: if (at < s.size()) s[at] = alphabet[below(alphabet.size())]; break;
                // Writes any byte value, including NUL and bytes that are not valid UTF-8.
                case 3: if (at < s.size()) s[at] = static_cast<char>(below(256)); break;
                case 4: {  // splice a piece of another sample
                    const std::string& d = donors[below(donors.size())];
                    if (d.empty()) break;
                    const std::size_t from = below(d.size());
                    // Copies from 1 character up to the rest of the donor, starting at a random
                    // position.
                    s.insert(at, d.substr(from, 1 + below(d.size() - from)));
                    break;
                }
                default: {  // repeat a piece, to build deep nesting
                    if (at >= s.size()) break;
                    const std::string piece = s.substr(at, 1 + below(std::min<std::size_t>(8, s.size() - at)));
                    std::string rep;
                    // Repeats a 1 to 8 character piece up to 199 times. The loop stops once rep
                    // reaches 3000 characters, so it can overshoot by less than one piece.
                    for (std::size_t k = below(200); k > 0 && rep.size() < 3000; --k) rep += piece;
                    s.insert(at, rep);
                    break;
                }
            }
        }
        return s;
    }

private:
    std::mt19937 rng_;
};

TEST(FuzzReaders, Expressions) {
    const std::vector<std::string> seeds = {
        "2 + 3 * 4", "-2^2", "2^-1^3", "if(a < 0.5, note(60), sync(b))", "clamp(a, 0, 1) * db2lin(-6)",
        "min(max(a, b), 1e3) / (rate - 48000)", "((a))<=(b)", "round(-2.5) + floor(.5) - 5.", "lin2db(mix(a, b, 0.5))",
        "semitones(12) >= pi", "\xC2\xA0 bpm \xE3\x80\x80", "sqrt(ln(log2(exp(tanh(sin(cos(abs(pow(a, 2)))))))))",
    };
    const std::string alphabet = "0123456789.eE+-*/^<>=(),_ abcpimnxrt\t#\xC2\xA0";
    // Only a, b and x resolve; x maps to index 99, beyond the two values in table.
    const auto resolve = [](std::string_view n) -> std::optional<std::size_t> {
        if (n == "a") return 0;
        if (n == "b") return 1;
        if (n == "x") return 99;
        return std::nullopt;
    };
    const float table[] = {0.3f, 7.0f};
    Mutator m(0x5eed);
    std::size_t parsed = 0;
    for (int i = 0; i < 6000; ++i) {
        // Every third text is random; the rest are mutated seeds, with all seeds available as
        // donors.
        const std::string text = i % 3 == 0 ? m.random_text(alphabet, 40)
                                            : m.mutate(seeds[m.below(seeds.size())], alphabet, seeds);
        auto tree = expr::Expr::parse(text, resolve);
        if (tree) {
            ++parsed;
            ASSERT_NE(*tree, nullptr);
            const float v1 = expr::eval(**tree, expr::Env{table, 44100.0f, 90.0f});
            const float v2 = expr::eval(**tree, expr::Env{table, 44100.0f, 90.0f});
            // Two evaluations must agree; v != v holds only for NaN, so two NaNs count as
            // agreeing.
            EXPECT_TRUE(v1 == v2 || (v1 != v1 && v2 != v2)) << text;
            if (expr::is_const(**tree)) {  // a constant ignores the environment
                const float other = expr::eval(**tree, expr::Env{{}, 8000.0f, 300.0f});
                EXPECT_TRUE(v1 == other || (v1 != v1 && other != other)) << text;
            }
        } else {
            EXPECT_TRUE(known_expr_message(tree.error())) << text << " -> " << tree.error();
        }
    }
    // The corpus reaches both outcomes in quantity.
    EXPECT_GT(parsed, 150u);
    // Together with the lower bound, this requires both some parseable texts and a good share of
    // rejected ones.
    EXPECT_LT(parsed, 5500u);
}

TEST(FuzzReaders, GraphDescriptions) {
    const std::vector<std::string> seeds = {
        R"({"bypass":"bypass","mix":"mix","chain":[{"block":"velmora","args":{"fundamental_hz":"fundamental"}}]})",
        R"({"modulators":[{"id":"lfo","shape":"saw","rate":2}],"parallel":[{"node":{"block":"gain"},"gain_db":-6},
            {"node":{"chain":[{"block":"delay","only":[0,1],"meters":{"out":"level"}}]}}]})",
        R"j({"block":"filter","args":{"type":"LowPass","cutoff_hz":"note(60)","q":true},"id":5})j",
        R"({"chain":[]})",
    };
    const std::string alphabet = "{}[]\":,0123456789.-eE truefalsnl\\blockchainparallelmixbypassonlyargsmeters";
    Mutator m(0xC0FFEE);
    std::size_t accepted = 0;
    for (int i = 0; i < 6000; ++i) {
        const std::string text = i % 4 == 0 ? m.random_text(alphabet, 60)
                                            : m.mutate(seeds[m.below(seeds.size())], alphabet, seeds);
        // Successes are only counted; each failure must carry a known message.
        auto spec = spec::from_str(text);
        if (spec) {
            ++accepted;
        } else {
            EXPECT_TRUE(known_spec_message(spec.error())) << text << " -> " << spec.error();
        }
    }
    EXPECT_GT(accepted, 100u) << accepted;
}

}  // namespace
}  // namespace kelv::blocks
