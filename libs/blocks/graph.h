#pragma once
// A compiled, runnable signal graph: a tree of block, chain, parallel and mix
// nodes, control-rate modulators, and the value table through which
// expressions read parameters and modulator outputs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "blocks/block.h"
#include "blocks/expr.h"
#include "blocks/frame.h"
#include "blocks/spec.h"
#include "core/param.h"

namespace kelv::blocks {

// One compiled argument: a constant, or an expression evaluated every tick
// (then `value` holds the descriptor's default and is not read).
struct Arg {
    std::unique_ptr<expr::Node> expression;
    float value = 0.0f;
};

// Per-channel delay lines of one length sharing a position; length 0 passes
// the signal unchanged.
struct DelayLines {
    std::vector<std::vector<float>> lines;
    std::size_t pos = 0;

    void reset(std::size_t channels, std::size_t length);
    void run(Frame& frame);
};

// A linear glide across one control period between two ticks.
struct Ramp {
    float prev = 1.0f;
    float target = 1.0f;
    bool started = false;

    void reset() { *this = Ramp{}; }
    void set(float value);
    // Weight at position p (0 to 31) within the control period.
    float at(std::size_t p) const { return prev + static_cast<float>(p + 1) * 0.03125f * (target - prev); }
};

struct Node;

struct BlockNode {
    std::vector<Arg> args;
    std::vector<float> values;
    std::vector<std::pair<std::size_t, std::size_t>> meters;  // (meter index, parameter index)
    std::unique_ptr<Block> block;
    const BlockInfo* info = nullptr;
};

struct Chain {
    std::vector<Node> nodes;
};

struct Branch {
    DelayLines delay;
    Frame frame{1};
    std::unique_ptr<Node> node;
    std::unique_ptr<expr::Node> gain;  // decibels; absent is unity
    Ramp ramp;
};

struct Parallel {
    std::vector<Branch> branches;
    Frame input{1};
    Frame sum{1};
};

struct MixNode {
    Frame dry{1};
    DelayLines delay;
    std::optional<std::vector<std::size_t>> only;
    std::unique_ptr<expr::Node> bypass;
    std::unique_ptr<expr::Node> mix;
    std::unique_ptr<Node> inner;
    Ramp ramp;
};

struct Node {
    std::variant<BlockNode, Chain, Parallel, std::unique_ptr<MixNode>> body;

    void prepare(float sample_rate, std::size_t channels);
    void control(const expr::Env& env);
    void process(Frame& frame, std::size_t offset);
    std::uint32_t latency() const;
    std::uint32_t tail(const expr::Env& env) const;
    void write_meters(const core::ParamSet& params) const;
};

enum class Shape : std::uint8_t { Sine = 0, Triangle = 1, Saw = 2, Square = 3, Random = 4 };

struct Modulator {
    Arg rate;
    float phase = 0.0f;
    float held = 0.0f;
    std::uint32_t state = 0;
    Shape shape = Shape::Sine;

    // Back to phase 0 and the first value of the generator seeded for index k.
    void reset(std::size_t k);
    // Advances one control period and returns the output for this tick.
    float tick(const expr::Env& env, float sample_rate);
};

std::uint32_t xorshift32(std::uint32_t x);

class Compiler;

class Graph {
public:
    // Compiles a graph text against the parameter ids (table order: id i is slot i).
    static std::expected<Graph, std::string> from_str(std::string_view text,
                                                      std::span<const std::string_view> param_ids);
    static std::expected<Graph, std::string> from_spec(const GraphSpec& spec,
                                                       std::span<const std::string_view> param_ids);
    // As above, also finding blocks that are not in the catalogue (looked up
    // after it); for graphs that use private blocks.
    static std::expected<Graph, std::string> from_spec(const GraphSpec& spec,
                                                       std::span<const std::string_view> param_ids,
                                                       std::span<const BlockInfo* const> extra_blocks);

    void prepare(float sample_rate, std::uint32_t channels);
    void process(const core::ParamSet& params, std::span<const std::span<float>> buffers,
                 std::optional<double> tempo);
    std::uint32_t latency_samples() const { return root_.latency(); }
    std::uint32_t tail_for(const core::ParamSet& params) const;

    // Read-only views for owners and tests.
    std::span<const float> values() const { return values_; }
    std::span<const Modulator> modulators() const { return modulators_; }
    const Node& root() const { return root_; }
    std::size_t param_count() const { return param_count_; }
    std::uint32_t channels() const { return channels_; }
    std::uint32_t phase() const { return phase_; }
    float rate() const { return rate_; }
    float bpm() const { return bpm_; }

private:
    friend class Compiler;
    Graph() = default;
    void tick();

    std::vector<Modulator> modulators_;
    std::vector<float> values_;
    Frame work_{1};
    Node root_;
    std::size_t param_count_ = 0;
    std::uint32_t channels_ = 1;
    std::uint32_t phase_ = 0;
    float rate_ = 48000.0f;
    float bpm_ = 120.0f;
    bool prepared_ = false;
    // What the blocks' arguments were last evaluated from; sized in prepare.
    std::vector<float> last_values_;
    float last_bpm_ = 0.0f;
    bool evaluated_ = false;
    // The parameters of the current process call, one per value-table slot.
    std::vector<const core::Param*> param_slots_;
    std::size_t live_params_ = 0;
    // A value table up to this size is copied to the stack in tail_for.
    static constexpr std::size_t LOCAL_TAIL_TABLE = 256;
    // Room for tail_for's copy of a value table too large for the stack,
    // sized when compiling: host layers ask for the tail after every block.
    mutable std::vector<float> tail_table_;
};

// The naming context of one compilation.
class Compiler {
public:
    Compiler(std::vector<std::string> modulator_ids, std::span<const std::string_view> param_ids,
             std::span<const BlockInfo* const> extra_blocks = {});

    // Slot of a parameter (first) or modulator name.
    std::optional<std::size_t> resolve(std::string_view name) const;
    std::expected<std::unique_ptr<expr::Node>, std::string> parse(std::string_view text) const;
    const BlockInfo* find_block(std::string_view name) const;
    std::span<const std::string_view> param_ids() const { return param_ids_; }
    std::span<const std::string> modulator_ids() const { return modulator_ids_; }

private:
    std::vector<std::string> modulator_ids_;
    std::span<const std::string_view> param_ids_;
    std::span<const BlockInfo* const> extra_blocks_;
};

std::expected<Node, std::string> compile_node(const NodeSpec& node, const Compiler& compiler,
                                              const std::string& path);
std::expected<Arg, std::string> compile_arg(const ArgValue& value, const ArgInfo& descriptor,
                                            const Compiler& compiler, const std::string& label);

// Shortest text that reads back as the same 32-bit float, without an exponent.
std::string format_number(float value);

}  // namespace kelv::blocks
