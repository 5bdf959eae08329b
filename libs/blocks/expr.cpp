/*
 * Turns expression text into a tree of Node variants and evaluates that tree. Expr::parse decodes
 * the UTF-8 text to scalar values, then Parser::comparison reads one comparison using an explicit
 * stack of frames. Numbers are read by number(), and names by name(), which maps parameter and
 * modulator names to slots through the Resolver. eval walks the tree against an Env of slot
 * values, rate and tempo. is_const tells whether a tree reads none of these, and FUNCS supplies
 * names and arities to both the parser and eval's calls.
 */
#include "blocks/expr.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/number_read.h"

namespace kelv::blocks::expr {

namespace {

// func_info indexes this table by Func's value, and find_func turns a position back into a Func.
// So entry i must be the function whose Func value is i. arity is the exact argument count the
// parser demands.
constexpr std::array<FuncInfo, FUNC_COUNT> FUNCS{{
    {"min", 2},      {"max", 2},    {"clamp", 3},     {"abs", 1},    {"pow", 2},    {"exp", 1},
    {"ln", 1},       {"log2", 1},   {"sqrt", 1},      {"sin", 1},    {"cos", 1},    {"tanh", 1},
    {"floor", 1},    {"round", 1},  {"db2lin", 1},    {"lin2db", 1}, {"semitones", 1}, {"note", 1},
    {"mix", 3},      {"if", 3},     {"sync", 1},
}};

constexpr float PI = 3.14159265358979f;
constexpr float DB_TO_LN = 0.11512925f;

// Unicode White_Space.
bool is_space(char32_t c) {
    // This is the same set as is_white_space in compile.cpp.
    switch (c) {
        case 0x20: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Digits and letters are ASCII only. A non-ASCII character where an operand should start gives
// "expected a number or a name".
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// UTF-8 to scalar values; a malformed sequence reads as one U+FFFD per byte.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, c = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, c = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, c = b0 & 0x07, min = 0x10000;
        }
        // A sequence that would run past the end of the text fails here.
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            ok = (b & 0xC0) == 0x80;
            c = (c << 6) | (b & 0x3F);
        }
        // This rejects overlong forms (values below min), values above U+10FFFF and surrogates.
        // For example, C0 80 decodes to 0, which is below 0x80, so it fails.
        ok = ok && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (ok) {
            out.push_back(c);
            i += len;
        } else {
            // On failure only the lead byte is consumed. So C0 80 becomes two U+FFFD: the 0x80
            // then fails on its own as a lead byte of length 0.
            out.push_back(0xFFFD);
            ++i;
        }
    }
    return out;
}

// Encodes one scalar value as 1 to 4 bytes. c must be at most 0x10FFFF, and decode's output always
// is.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string quoted(char32_t c) {
    std::string s = "'";
    append_utf8(s, c);
    s += "'";
    return s;
}

// When the correctly rounded conversion leaves the float range, tells whether
// the decimal was large (infinity) or small (zero). `token` is a valid decimal.
bool overflows(std::string_view token) {
    long long magnitude = 0;  // decimal exponent of the first nonzero digit
    bool seen_point = false;
    bool seen_digit = false;
    std::size_t i = 0;
    // Before the exponent, a leading zero after the point lowers the magnitude by one, and so does
    // the first nonzero digit when it comes after the point. Each later digit before the point
    // raises it by one. "123.4" gives 2, and "0.001" gives -3.
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        const char ch = token[i];
        if (ch == '.') {
            seen_point = true;
        } else if (!seen_digit && ch == '0') {
            if (seen_point) --magnitude;
        } else if (!seen_digit) {
            seen_digit = true;
            if (seen_point) --magnitude;
        } else if (!seen_point) {
            ++magnitude;
        }
    }
    long long exponent = 0;
    bool negative = false;
    if (i < token.size()) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
        for (; i < token.size(); ++i) {
            // The exponent stops growing once it reaches a billion, so a very long exponent cannot
            // overflow long long. Its sign still decides the result.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
        }
    }
    // The conversion has already left the float range, so a total of zero or more means the value
    // was too large. "123.4e38" gives 2 + 38 = 40, which means infinity. "0.001e-50" gives -53,
    // which means zero.
    return magnitude + (negative ? -exponent : exponent) >= 0;
}

NodePtr binary(BinOp op, NodePtr left, NodePtr right) {
    return std::make_unique<Node>(Node{Binary{op, std::move(left), std::move(right)}});
}

NodePtr negate(NodePtr node, std::size_t times) {
    // Each sign becomes its own Neg layer. With times 2 the result is Neg(Neg(node)), not node.
    for (; times > 0; --times) node = std::make_unique<Node>(Node{Neg{std::move(node)}});
    return node;
}

// The grammar's levels (comparison, additive, multiplicative, unary with its
// power and primary) as a pushdown machine: each pending level is a frame on
// a heap stack instead of a native call, so nesting depth is bounded by
// memory, not by the thread's stack.
class Parser {
public:
    // resolver_ is a reference, so the Resolver must outlive the Parser. Expr::parse satisfies
    // this by keeping both within one call.
    Parser(std::u32string chars, const Resolver& resolver) : chars_(std::move(chars)), resolver_(resolver) {}

    bool at_end() const { return pos_ >= chars_.size(); }
    // Returning 0 at the end matches none of the characters the parser tests for, so every
    // operator check simply fails there.
    char32_t peek() const { return at_end() ? 0 : chars_[pos_]; }
    void skip_space() {
        while (!at_end() && is_space(chars_[pos_])) ++pos_;
    }

    // One comparison from the current position, or the first error.
    std::expected<NodePtr, std::string> comparison();

private:
    // Each Kind is one grammar level. Paren reads a full comparison and then requires ')'. Call
    // reads comparisons separated by commas.
    enum class Kind : std::uint8_t { Cmp, Add, Mul, Unary, Paren, Call };

    // A frame uses only the fields of its kind: op for Cmp, Add and Mul; negations and left (the
    // power base) for Unary; func, name and args for Call.
    struct Frame {
        explicit Frame(Kind k) : kind(k) {}
        Kind kind;
        bool resumed = false;  // an operand was parsed since the frame was pushed
        BinOp op = BinOp::Add;
        std::size_t negations = 0;
        NodePtr left;  // left operand; for Unary, the base of a power
        Func func = Func::Min;
        std::string name;
        std::vector<NodePtr> args;
    };

    char32_t peek_at(std::size_t ahead) const {
        return pos_ + ahead < chars_.size() ? chars_[pos_ + ahead] : 0;
    }
    bool next_is(char32_t c) const { return !at_end() && chars_[pos_] == c; }
    std::string number(NodePtr& out);
    std::string name(NodePtr& out, std::string& text);
    std::size_t signs();

    std::u32string chars_;
    std::size_t pos_ = 0;
    const Resolver& resolver_;
};

// Counts the '-' signs in any run of signs, with spaces allowed between them, and skips every '+'.
// "- + -x" gives 2, which negate later turns into two Neg nodes.
std::size_t Parser::signs() {
    std::size_t negations = 0;
    for (;;) {
        skip_space();
        if (next_is('-')) {
            ++negations;
        } else if (!next_is('+')) {
            return negations;
        }
        ++pos_;
    }
}

std::expected<NodePtr, std::string> Parser::comparison() {
    // ret carries a finished value from a popped frame to the frame below it, and resumed tells
    // that frame to consume ret instead of starting over. An unresumed frame pushes the level
    // below it. A resumed frame looks for its operator and either pushes again for a right operand
    // or finishes. The loop ends when the bottom Cmp frame finishes, which leaves its tree in ret.
    std::vector<Frame> stack;
    stack.emplace_back(Kind::Cmp);
    NodePtr ret;  // the operand the top frame resumes with
    const auto push = [&](Kind kind) { stack.emplace_back(kind); };
    // finish pops first and then marks the new top as resumed, so the frame below always picks up
    // the value. When the bottom frame pops, the stack is empty and the loop stops.
    const auto finish = [&](NodePtr value) {
        ret = std::move(value);
        stack.pop_back();
        if (!stack.empty()) stack.back().resumed = true;
    };

    while (!stack.empty()) {
        // f is fetched again on every pass and is never used after a push, because emplace_back
        // may move the frames.
        Frame& f = stack.back();
        if (!f.resumed) {
            switch (f.kind) {
                case Kind::Cmp: push(Kind::Add); continue;
                case Kind::Add: push(Kind::Mul); continue;
                case Kind::Mul: push(Kind::Unary); continue;
                case Kind::Paren: push(Kind::Cmp); continue;
                case Kind::Call:
                    // A Call frame has nothing to start, because the Unary frame that pushed it
                    // has already consumed the '('.
                    f.resumed = true;  // the argument list is read in the resumed branch
                    continue;
                case Kind::Unary: {
                    // A Unary operand is preceded by optional signs and is one of three things: a
                    // parenthesised comparison, a number, or a name.
                    f.negations = signs();
                    skip_space();
                    if (at_end()) return std::unexpected("the expression ends where a number or a name should be");
                    const char32_t c = peek();
                    if (c == '(') {
                        ++pos_;
                        push(Kind::Paren);
                        continue;
                    }
                    NodePtr operand;
                    if (is_digit(c) || c == '.') {
                        if (auto e = number(operand); !e.empty()) return std::unexpected(std::move(e));
                    } else if (is_letter(c) || c == '_') {
                        std::string text;
                        if (auto e = name(operand, text); !e.empty()) return std::unexpected(std::move(e));
                        // name() only leaves operand empty for a function it found, so the
                        // find_func dereference on the next line always succeeds. The position is
                        // at '('.
                        if (!operand) {  // a call: '(' is next
                            ++pos_;
                            skip_space();
                            const Func func = *find_func(text);
                            push(Kind::Call);
                            stack.back().func = func;
                            stack.back().name = std::move(text);
                            continue;
                        }
                    } else {
                        return std::unexpected("expected a number or a name but found " + quoted(c));
                    }
                    // A plain operand resumes this same frame straight away, so its resumed branch
                    // can look for '^'.
                    ret = std::move(operand);
                    f.resumed = true;
                    continue;
                }
            }
        }

        switch (f.kind) {
            case Kind::Cmp:
                // Cmp reads at most one comparison. After the right side it finishes without
                // checking for another operator. So in a < b < c the second '<' is left over and
                // Expr::parse reports it, while (a < b) < c parses.
                if (f.left) {
                    finish(binary(f.op, std::move(f.left), std::move(ret)));
                    continue;
                }
                skip_space();
                // The two-character operators <= and >= are recognised with peek_at(1).
                if (next_is('<') || next_is('>')) {
                    const bool lt = next_is('<');
                    const bool eq = peek_at(1) == '=';
                    f.op = lt ? (eq ? BinOp::Le : BinOp::Lt) : (eq ? BinOp::Ge : BinOp::Gt);
                    pos_ += eq ? 2 : 1;
                    f.left = std::move(ret);
                    push(Kind::Add);
                    continue;
                }
                finish(std::move(ret));
                continue;
            case Kind::Add:
            case Kind::Mul: {
                // Folding into left on each return makes these operators left-associative: 8 - 3 -
                // 2 becomes (8 - 3) - 2 = 3.
                f.left = f.left ? binary(f.op, std::move(f.left), std::move(ret)) : std::move(ret);
                skip_space();
                const bool add = f.kind == Kind::Add;
                if (add ? (next_is('+') || next_is('-')) : (next_is('*') || next_is('/'))) {
                    const char32_t c = peek();
                    f.op = c == '+' ? BinOp::Add : c == '-' ? BinOp::Sub : c == '*' ? BinOp::Mul : BinOp::Div;
                    ++pos_;
                    // The right operand of + or - is read at the Mul level, and that of * or / at
                    // the Unary level. So 1 + 2 * 3 is 1 + (2 * 3) = 7.
                    push(add ? Kind::Mul : Kind::Unary);
                    continue;
                }
                finish(std::move(f.left));
                continue;
            }
            case Kind::Unary:
                // The signs counted before the base apply to the whole power, so -2 ^ 2 is -(2 ^
                // 2) = -4.
                if (f.left) {  // ret is the exponent
                    finish(negate(binary(BinOp::Pow, std::move(f.left), std::move(ret)), f.negations));
                    continue;
                }
                skip_space();
                // The exponent is read by a new Unary frame, which counts its own signs and may
                // itself see '^'. So 2 ^ -1 parses, and 2 ^ 3 ^ 2 is 2 ^ 9 = 512.
                if (next_is('^')) {
                    ++pos_;
                    f.left = std::move(ret);
                    push(Kind::Unary);
                    continue;
                }
                finish(negate(std::move(ret), f.negations));
                continue;
            case Kind::Paren:
                skip_space();
                if (!next_is(')')) return std::unexpected("a '(' is never closed");
                ++pos_;
                finish(std::move(ret));
                continue;
            case Kind::Call: {
                // ret is null only on the first resumed pass, before any argument has been read. A
                // ')' at that point closes a call with no arguments, and since every entry in
                // FUNCS takes at least one value, such a call always fails the arity check.
                if (ret) {
                    f.args.push_back(std::move(ret));
                    skip_space();
                    if (next_is(',')) {
                        ++pos_;
                        push(Kind::Cmp);
                        continue;
                    }
                    // After an argument, only ',' or ')' may follow.
                    if (!next_is(')')) return std::unexpected("the call to '" + f.name + "' needs a ',' or a ')'");
                } else if (!next_is(')')) {  // the first argument
                    push(Kind::Cmp);
                    continue;
                }
                ++pos_;
                // Arity is checked only once ')' is reached. "min(1)" gives "'min' takes 2
                // value(s) but was given 1".
                const std::size_t arity = func_info(f.func).arity;
                if (f.args.size() != arity) {
                    return std::unexpected("'" + f.name + "' takes " + std::to_string(arity) +
                                           " value(s) but was given " + std::to_string(f.args.size()));
                }
                finish(std::make_unique<Node>(Node{Call{f.func, std::move(f.args)}}));
                continue;
            }
        }
    }
    return ret;
}

// A number token at the current position; an error message, or empty.
std::string Parser::number(NodePtr& out) {
    std::string token;
    while (!at_end() && (is_digit(peek()) || peek() == '.')) token.push_back(static_cast<char>(chars_[pos_++]));
    // The exponent is taken only when a digit follows it. For "1e" or "1e+", the 'e' stays unread
    // for the caller to meet.
    if (next_is('e') || next_is('E')) {
        std::size_t ahead = 1;
        if (peek_at(1) == '+' || peek_at(1) == '-') ahead = 2;
        if (is_digit(peek_at(ahead))) {
            for (std::size_t k = 0; k < ahead; ++k) token.push_back(static_cast<char>(chars_[pos_++]));
            while (!at_end() && is_digit(peek())) token.push_back(static_cast<char>(chars_[pos_++]));
        }
    }
    float value = 0.0f;
    const char* first = token.data();
    const char* last = first + token.size();
    const auto [end, ec] = core::read_number(first, last, value);
    if (end != last || (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
        return "'" + token + "' is not a number";
    }
    // When the value is out of range, overflows decides its sign of magnitude: a huge decimal
    // becomes infinity and a tiny one becomes zero.
    if (ec == std::errc::result_out_of_range) {
        value = overflows(token) ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    out = constant(value);
    return {};
}

// A name token at the current position. Leaves `out` empty, and the position
// at the '(', when the name is a known function being called.
std::string Parser::name(NodePtr& out, std::string& text) {
    while (!at_end() && (is_letter(peek()) || is_digit(peek()) || peek() == '_')) {
        text.push_back(static_cast<char>(chars_[pos_++]));
    }
    // Spaces may come between a function name and '(', so "sin (x)" is a call.
    skip_space();
    if (next_is('(')) {
        // A name followed by '(' must be a function, even if a parameter has that name.
        if (!find_func(text)) return "there is no function named '" + text + "'";
        return {};
    }
    // The built-in names are tested before the resolver, so a parameter or modulator called pi,
    // bpm or rate is never reached from an expression.
    if (text == "pi") {
        out = constant(PI);
    } else if (text == "bpm") {
        out = std::make_unique<Node>(Node{Bpm{}});
    } else if (text == "rate") {
        out = std::make_unique<Node>(Node{Rate{}});
    } else if (const auto slot = resolver_ ? resolver_(text) : std::nullopt) {
        out = std::make_unique<Node>(Node{Value{*slot}});
    } else {
        return "'" + text + "' is not a parameter, a modulator or a built-in name";
    }
    return {};
}

// IEEE minNum / maxNum: a single NaN operand yields the other one.
float min_num(float a, float b) { return std::fmin(a, b); }
float max_num(float a, float b) { return std::fmax(a, b); }

float call_value(const Call& call, const Env& env) noexcept {
    // Arguments are evaluated only when read, so If evaluates its condition and just one branch.
    const auto arg = [&](std::size_t i) { return eval(*call.args[i], env); };
    switch (call.func) {
        case Func::Min: return min_num(arg(0), arg(1));
        case Func::Max: return max_num(arg(0), arg(1));
        case Func::Clamp: {
            const float x = arg(0), lo = arg(1), hi = arg(2);
            // The upper bound is never below lo. clamp(5, 0, 10) gives 5. clamp(5, 10, 0) gives
            // 10, because max_num(0, 10) raises the upper bound to lo.
            return min_num(max_num(x, lo), max_num(hi, lo));
        }
        case Func::Abs: return std::fabs(arg(0));
        case Func::Pow: { const float a = arg(0), b = arg(1); return std::pow(a, b); }
        case Func::Exp: return std::exp(arg(0));
        // Ln, Log2 and Lin2Db raise their input to a floor first. So zero, negatives and, through
        // fmax, NaN all give a finite result: lin2db(0) is 20 * log10(1e-9) = -180.
        case Func::Ln: return std::log(max_num(arg(0), 1e-30f));
        case Func::Log2: return std::log2(max_num(arg(0), 1e-30f));
        // A negative input to Sqrt gives 0.
        case Func::Sqrt: return std::sqrt(max_num(arg(0), 0.0f));
        case Func::Sin: return std::sin(arg(0));
        case Func::Cos: return std::cos(arg(0));
        case Func::Tanh: return std::tanh(arg(0));
        case Func::Floor: return std::floor(arg(0));
        case Func::Round: return std::round(arg(0));
        case Func::Db2Lin: return std::exp(arg(0) * DB_TO_LN);
        case Func::Lin2Db: return 20.0f * std::log10(max_num(arg(0), 1e-9f));
        // semitones(12) is 2. note(69) is 440 and note(81) is 880.
        case Func::Semitones: return std::exp2(arg(0) / 12.0f);
        case Func::Note: return 440.0f * std::exp2((arg(0) - 69.0f) / 12.0f);
        // t is not clamped. mix(0, 10, 0.25) is 2.5, and t = 2 gives 20.
        case Func::Mix: { const float a = arg(0), b = arg(1), t = arg(2); return a + (b - a) * t; }
        // The threshold of 0.5 fits comparisons, which return exactly 1 or 0.
        case Func::If: return arg(0) >= 0.5f ? arg(1) : arg(2);
        // Tempos below 1 bpm count as 1. At 120 bpm, sync(2) is 2 * 500 = 1000.
        case Func::Sync: { const float x = arg(0); return x * (60000.0f / max_num(env.bpm, 1.0f)); }
    }
    return 0.0f;
}

float binary_value(const Binary& b, const Env& env) noexcept {
    // Both sides are always evaluated, unlike the arguments of If.
    const float l = eval(*b.left, env);
    const float r = eval(*b.right, env);
    switch (b.op) {
        case BinOp::Add: return l + r;
        case BinOp::Sub: return l - r;
        case BinOp::Mul: return l * r;
        // Division by zero, including 0 / 0, gives 0 rather than an infinity or NaN.
        case BinOp::Div: return r == 0.0f ? 0.0f : l / r;
        case BinOp::Pow: return std::pow(l, r);
        // Each comparison returns 1.0 or 0.0. A NaN on either side makes every comparison 0.
        case BinOp::Lt: return l < r ? 1.0f : 0.0f;
        case BinOp::Gt: return l > r ? 1.0f : 0.0f;
        case BinOp::Le: return l <= r ? 1.0f : 0.0f;
        case BinOp::Ge: return l >= r ? 1.0f : 0.0f;
    }
    return 0.0f;
}

}  // namespace

// func must be a valid Func, because the value is used as an index into FUNCS.
const FuncInfo& func_info(Func func) { return FUNCS[static_cast<std::size_t>(func)]; }

// The search is linear, exact and case-sensitive, and returns the position of the match as a Func.
std::optional<Func> find_func(std::string_view name) {
    for (std::size_t i = 0; i < FUNCS.size(); ++i) {
        if (FUNCS[i].name == name) return static_cast<Func>(i);
    }
    return std::nullopt;
}

NodePtr constant(float value) { return std::make_unique<Node>(Node{Const{value}}); }

std::expected<NodePtr, std::string> Expr::parse(std::string_view text, const Resolver& resolver) {
    Parser parser(decode(text), resolver);
    parser.skip_space();
    // Empty text and text made only of spaces both give this error.
    if (parser.at_end()) return std::unexpected("the expression is empty");
    auto tree = parser.comparison();
    if (!tree) return tree;
    parser.skip_space();
    // comparison stops at the first character it cannot use. Anything left over, such as a second
    // '<' or a stray ')', is reported together with the whole text.
    if (!parser.at_end()) {
        return std::unexpected("unexpected " + quoted(parser.peek()) + " after the end of the expression '" +
                               std::string(text) + "'");
    }
    return tree;
}

float eval(const Node& node, const Env& env) noexcept {
    // Indices follow the variant order: Const, Value, Rate, Bpm, Neg, Binary, Call.
    // A switch rather than std::visit keeps one frame per tree level.
    switch (node.v.index()) {
        case 0: return std::get_if<Const>(&node.v)->value;
        case 1: {
            const std::size_t i = std::get_if<Value>(&node.v)->index;
            // A slot beyond env.values reads as 0.
            return i < env.values.size() ? env.values[i] : 0.0f;
        }
        case 2: return env.rate;
        case 3: return env.bpm;
        case 4: return -eval(*std::get_if<Neg>(&node.v)->child, env);
        case 5: return binary_value(*std::get_if<Binary>(&node.v), env);
        case 6: return call_value(*std::get_if<Call>(&node.v), env);
        default: return 0.0f;
    }
}

// Returns true only for constants joined by Neg, Binary and calls other than sync. A slot, rate or
// bpm anywhere makes it false, which is what lets compile_arg fold a tree with any Env.
bool is_const(const Node& node) noexcept {
    switch (node.v.index()) {
        case 0: return true;
        case 4: return is_const(*std::get_if<Neg>(&node.v)->child);
        case 5: {
            const auto& b = *std::get_if<Binary>(&node.v);
            return is_const(*b.left) && is_const(*b.right);
        }
        case 6: {
            const auto& c = *std::get_if<Call>(&node.v);
            if (c.func == Func::Sync) return false;  // reads the tempo
            for (const auto& a : c.args) {
                if (!is_const(*a)) return false;
            }
            return true;
        }
        default: return false;  // a slot, the rate or the tempo
    }
}

}  // namespace kelv::blocks::expr
