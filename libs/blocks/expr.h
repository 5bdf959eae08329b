#pragma once
// The arithmetic language that binds block arguments to parameters,
// modulators, tempo and sample rate. Text is parsed once into an owned tree;
// evaluation is a plain recursive walk that never allocates and never fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelv::blocks::expr {

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, Pow, Lt, Gt, Le, Ge };

enum class Func : std::uint8_t {
    Min, Max, Clamp, Abs, Pow, Exp, Ln, Log2, Sqrt, Sin, Cos, Tanh, Floor, Round,
    Db2Lin, Lin2Db, Semitones, Note, Mix, If, Sync,
};

inline constexpr std::size_t FUNC_COUNT = 21;

struct FuncInfo {
    std::string_view name;
    std::size_t arity;
};

// Name and arity of a built-in function.
const FuncInfo& func_info(Func func);
// Exact, case-sensitive lookup of a built-in function by name.
std::optional<Func> find_func(std::string_view name);

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Const {
    float value;
};
// A slot of the value table (a parameter or a modulator output).
struct Value {
    std::size_t index;
};
struct Rate {};  // the sample rate in Hz
struct Bpm {};   // the tempo in beats per minute
struct Neg {
    NodePtr child;
};
struct Binary {
    BinOp op;
    NodePtr left;
    NodePtr right;
};
// args.size() always equals the function's arity.
struct Call {
    Func func;
    std::vector<NodePtr> args;
};

struct Node {
    std::variant<Const, Value, Rate, Bpm, Neg, Binary, Call> v;
};

// Borrowed for one evaluation.
struct Env {
    std::span<const float> values;  // parameters first, then modulator outputs
    float rate = 48000.0f;
    float bpm = 120.0f;
    // All of the above are bit for bit those of the previous control tick, so
    // every expression would give what it gave then.
    bool unchanged = false;
};

// Maps a name to a value-table slot, or nothing when the name is unknown.
using Resolver = std::function<std::optional<std::size_t>(std::string_view)>;

struct Expr {
    // Reads the whole text into a tree, or gives one message.
    static std::expected<NodePtr, std::string> parse(std::string_view text, const Resolver& resolver);
};

// Total: every tree and environment give a number (possibly infinite or NaN).
float eval(const Node& node, const Env& env) noexcept;
// True when nothing in the tree can change at run time (no slot, rate, bpm or sync).
bool is_const(const Node& node) noexcept;

// A tree holding one constant.
NodePtr constant(float value);

}  // namespace kelv::blocks::expr
