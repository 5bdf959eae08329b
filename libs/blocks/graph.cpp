/*
 * Runs a compiled graph tree over host audio. prepare sizes every node's frames, delay lines and
 * ramps, and conforms constant block arguments once. process cuts the host buffers into pieces
 * that never cross a 32-sample control period; at the start of each period tick refreshes the
 * value table (parameters, then modulator outputs) and the Control visitor pushes conformed
 * arguments and gain or mix targets down the tree. The Process visitor then runs each piece at its
 * offset within the period, and the result is flushed back into the host buffers. latency and tail
 * fold over the tree: chains sum, parallels take the longest branch.
 */
#include "blocks/graph.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kelv::blocks {
namespace {

// Magnitudes below this are written as silence.
constexpr float FLUSH = 1e-30f;

// Tiny values and anything not finite (bad input carried by a dry path) become 0.
float flushed(float v) {
    const float a = std::fabs(v);
    // NaN fails both comparisons and an infinity exceeds max, so both become 0; for example 1e-31
    // gives 0 while -0.5 is kept.
    return a >= FLUSH && a <= std::numeric_limits<float>::max() ? v : 0.0f;
}

// The fixed trip count N lets the loop be unrolled; source and destination must not overlap.
template <std::size_t N>
void flush_copy(const float* __restrict src, float* __restrict dst) {
    for (std::size_t j = 0; j < N; ++j) dst[j] = flushed(src[j]);
}

float eval_or(const expr::Node* expression, float value, const expr::Env& env) {
    return expression ? expr::eval(*expression, env) : value;
}

// The wet share of a mix node: its mix amount, 0 when bypassed.
float wet_weight(const MixNode& n, const expr::Env& env) {
    // Without a mix expression the node is fully wet.
    float w = 1.0f;
    if (n.mix) {
        w = expr::eval(*n.mix, env);
        // A non-finite mix means fully wet; finite values clamp, so 1.7 gives 1 and -0.2 gives 0.
        w = std::isfinite(w) ? std::clamp(w, 0.0f, 1.0f) : 1.0f;
    }
    if (n.bypass) {
        const float b = expr::eval(*n.bypass, env);
        // Bypass overrides mix: any value of 0.5 or more gives a fully dry node.
        if (!(b < 0.5f)) w = 0.0f;  // NaN counts as on
    }
    return w;
}

// What a block receives for one argument: NaN to default, clamped, choices whole.
float conform_arg(const Arg& arg, const ArgInfo& info, const expr::Env& env) {
    float v = eval_or(arg.expression.get(), arg.value, env);
    // NaN takes the descriptor's default unclamped; an infinity is not NaN and clamps to max or
    // min.
    if (std::isnan(v)) return info.default_value;
    v = std::clamp(v, info.min, info.max);
    if (!info.choices.empty()) v = std::round(v);  // halves away from zero
    return v;
}

// The destination's frame count follows the source's; channels beyond the smaller count are left
// as they were.
void copy_channels(const Frame& from, Frame& to) {
    to.set_frames(from.frames());
    const std::size_t n = std::min(from.channels(), to.channels());
    for (std::size_t c = 0; c < n; ++c) {
        std::ranges::copy(from.channel(c), to.channel(c).begin());
    }
}

struct Prepare {
    float sample_rate;
    std::size_t channels;

    void operator()(BlockNode& n) const {
        // Constant arguments never change: conform them once here, so that
        // control only evaluates the bound ones.
        const expr::Env none{};
        // An argument without an expression returns its stored value, so the empty environment is
        // never read here.
        for (std::size_t i = 0; i < n.args.size(); ++i) {
            if (!n.args[i].expression) n.values[i] = conform_arg(n.args[i], n.info->args[i], none);
        }
        n.block->prepare(sample_rate, channels);
    }
    void operator()(Chain& n) const {
        for (Node& child : n.nodes) child.prepare(sample_rate, channels);
    }
    void operator()(Parallel& n) const {
        std::uint32_t longest = 0;
        for (Branch& b : n.branches) {
            b.node->prepare(sample_rate, channels);
            longest = std::max(longest, b.node->latency());
        }
        for (Branch& b : n.branches) {
            // Each branch is padded up to the slowest one so the sum stays aligned: latencies 0
            // and 64 give delays of 64 and 0. longest is at least every branch latency, so the
            // subtraction cannot wrap.
            b.delay.reset(channels, longest - b.node->latency());
            b.frame.reset(channels);
            // After reset the first set jumps straight to its value instead of gliding from unity.
            b.ramp.reset();
        }
        n.input.reset(channels);
        n.sum.reset(channels);
    }
    void operator()(std::unique_ptr<MixNode>& n) const {
        n->inner->prepare(sample_rate, channels);
        // The dry path is delayed by the inner latency so dry and wet line up when blended.
        n->delay.reset(channels, n->inner->latency());
        n->dry.reset(channels);
        n->ramp.reset();
    }
};

struct Control {
    const expr::Env& env;

    void operator()(BlockNode& n) const {
        // When nothing changed since the last evaluation the stored values are reused; the block's
        // control still runs every tick.
        if (!env.unchanged) {
            for (std::size_t i = 0; i < n.args.size(); ++i) {
                if (n.args[i].expression) n.values[i] = conform_arg(n.args[i], n.info->args[i], env);
            }
        }
        n.block->control(n.values);
    }
    void operator()(Chain& n) const {
        for (Node& child : n.nodes) child.control(env);
    }
    void operator()(Parallel& n) const {
        for (Branch& b : n.branches) {
            b.node->control(env);
            float g = 1.0f;
            if (b.gain) {
                const float db = std::clamp(expr::eval(*b.gain, env), -96.0f, 48.0f);
                g = db_to_gain(db);
                // A non-finite gain falls back to unity.
                if (!std::isfinite(g)) g = 1.0f;
            }
            b.ramp.set(g);
        }
    }
    void operator()(std::unique_ptr<MixNode>& n) const {
        n->inner->control(env);
        n->ramp.set(wet_weight(*n, env));
    }
};

struct Process {
    Frame& frame;
    std::size_t offset;

    void operator()(BlockNode& n) const { n.block->process(frame, offset); }
    void operator()(Chain& n) const {
        for (Node& child : n.nodes) child.process(frame, offset);
    }
    void operator()(Parallel& n) const {
        // Every branch starts from the same input, while frame is overwritten with the sum at the
        // end, so the input is kept aside.
        copy_channels(frame, n.input);
        const std::size_t len = frame.frames();
        n.sum.set_frames(len);
        // Branches accumulate into sum, so it is zeroed for each piece.
        for (std::size_t c = 0; c < n.sum.channels(); ++c) std::ranges::fill(n.sum.channel(c), 0.0f);
        for (Branch& b : n.branches) {
            copy_channels(n.input, b.frame);
            b.node->process(b.frame, offset);
            b.delay.run(b.frame);
            const std::size_t chans = std::min(b.frame.channels(), n.sum.channels());
            for (std::size_t c = 0; c < chans; ++c) {
                auto src = b.frame.channel(c);
                auto dst = n.sum.channel(c);
                // The ramp is indexed by position within the period, so a piece starting
                // mid-period continues the glide: offset 16, j 0 reads weight prev + 17/32 of the
                // step.
                for (std::size_t j = 0; j < len; ++j) dst[j] += src[j] * b.ramp.at(offset + j);
            }
        }
        copy_channels(n.sum, frame);
    }
    void operator()(std::unique_ptr<MixNode>& n) const {
        MixNode& m = *n;
        // A steady, fully wet node applying to every channel skips the dry copy and the blend.
        if (m.ramp.prev == 1.0f && m.ramp.target == 1.0f && !m.only) {
            m.inner->process(frame, offset);
            return;
        }
        copy_channels(frame, m.dry);
        m.delay.run(m.dry);
        // The inner node is skipped when the wet weight is 0 across the whole period; the blend
        // then yields only the delayed dry signal.
        if (m.ramp.prev > 0.0f || m.ramp.target > 0.0f) m.inner->process(frame, offset);
        const std::size_t len = frame.frames();
        const std::size_t chans = std::min(frame.channels(), m.dry.channels());
        for (std::size_t c = 0; c < chans; ++c) {
            // Channels not listed in only get weight 0, so they carry the dry signal.
            const bool excluded = m.only && std::ranges::find(*m.only, c) == m.only->end();
            auto wet = frame.channel(c);
            auto dry = m.dry.channel(c);
            for (std::size_t j = 0; j < len; ++j) {
                const float w = excluded ? 0.0f : m.ramp.at(offset + j);
                // Linear crossfade: dry 1, wet 0 and w 0.25 give 0.75.
                wet[j] = dry[j] + w * (wet[j] - dry[j]);
            }
        }
    }
};

}  // namespace

// Zero maps to zero, so callers seed with a nonzero state.
std::uint32_t xorshift32(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void DelayLines::reset(std::size_t channels, std::size_t length) {
    // Lines of the same length keep their memory.
    lines.resize(length == 0 ? 0 : channels);
    for (std::vector<float>& line : lines) line.assign(length, 0.0f);
    pos = 0;
}

// Each output sample is the one written size samples earlier; every channel starts from the shared
// pos, which advances once after all channels.
void DelayLines::run(Frame& frame) {
    if (lines.empty()) return;
    const std::size_t len = frame.frames();
    const std::size_t size = lines.front().size();
    const std::size_t chans = std::min(frame.channels(), lines.size());
    for (std::size_t c = 0; c < chans; ++c) {
        auto samples = frame.channel(c);
        float* line = lines[c].data();
        std::size_t p = pos;
        for (std::size_t j = 0; j < len; ++j) {
            const float out = line[p];
            line[p] = samples[j];
            samples[j] = out;
            if (++p == size) p = 0;
        }
    }
    pos = (pos + len) % size;
}

void Ramp::set(float value) {
    // The first set after a reset starts and ends at the same value; later ones glide from the
    // previous target.
    prev = started ? target : value;
    started = true;
    target = value;
}

void Node::prepare(float sample_rate, std::size_t channels) { std::visit(Prepare{sample_rate, channels}, body); }
void Node::control(const expr::Env& env) { std::visit(Control{env}, body); }
void Node::process(Frame& frame, std::size_t offset) { std::visit(Process{frame, offset}, body); }

// A mix node reports its inner latency because its dry path is delayed to match.
std::uint32_t Node::latency() const {
    struct Visit {
        std::uint32_t operator()(const BlockNode& n) const { return n.block->latency(); }
        std::uint32_t operator()(const Chain& n) const {
            std::uint32_t sum = 0;
            for (const Node& child : n.nodes) sum += child.latency();
            return sum;
        }
        std::uint32_t operator()(const Parallel& n) const {
            std::uint32_t longest = 0;
            for (const Branch& b : n.branches) longest = std::max(longest, b.node->latency());
            return longest;
        }
        std::uint32_t operator()(const std::unique_ptr<MixNode>& n) const { return n->inner->latency(); }
    };
    return std::visit(Visit{}, body);
}

std::uint32_t Node::tail(const expr::Env& env) const {
    struct Visit {
        const expr::Env& env;
        std::uint32_t operator()(const BlockNode& n) const {
            // At most 32 arguments are conformed and passed to the block.
            std::array<float, 32> values{};
            const std::size_t count = std::min(values.size(), n.args.size());
            for (std::size_t i = 0; i < count; ++i) values[i] = conform_arg(n.args[i], n.info->args[i], env);
            return n.block->tail(std::span<const float>(values.data(), count), env.rate);
        }
        std::uint32_t operator()(const Chain& n) const {
            std::uint32_t sum = 0;
            for (const Node& child : n.nodes) sum += child.tail(env);
            return sum;
        }
        std::uint32_t operator()(const Parallel& n) const {
            std::uint32_t longest = 0;
            for (const Branch& b : n.branches) longest = std::max(longest, b.node->tail(env));
            return longest;
        }
        // All dry (bypassed, or mixed out), nothing of the inner blocks is heard.
        std::uint32_t operator()(const std::unique_ptr<MixNode>& n) const {
            return wet_weight(*n, env) == 0.0f ? 0 : n->inner->tail(env);
        }
    };
    return std::visit(Visit{env}, body);
}

void Node::write_meters(const core::ParamSet& params) const {
    struct Visit {
        const core::ParamSet& params;
        void operator()(const BlockNode& n) const {
            for (auto [m, p] : n.meters) {
                // Meter entries naming a parameter index outside params are skipped.
                if (p < params.size()) params.at(p).set(n.block->meter(m));
            }
        }
        void operator()(const Chain& n) const {
            for (const Node& child : n.nodes) child.write_meters(params);
        }
        void operator()(const Parallel& n) const {
            for (const Branch& b : n.branches) b.node->write_meters(params);
        }
        void operator()(const std::unique_ptr<MixNode>& n) const { n->inner->write_meters(params); }
    };
    std::visit(Visit{params}, body);
}

void Modulator::reset(std::size_t k) {
    phase = 0.0f;
    // The seed depends on k, and OR 1 keeps the generator's start nonzero; each prepare restarts
    // the same sequence.
    const auto seed = static_cast<std::uint32_t>((k + 1) * 0x9E3779B9u);
    state = xorshift32(seed | 1u);
    // state times 2^-32 lies in [0, 1), so held lies in [-1, 1).
    held = static_cast<float>(state) * 0x1p-32f * 2.0f - 1.0f;
}

float Modulator::tick(const expr::Env& env, float sample_rate) {
    float r = eval_or(rate.expression.get(), rate.value, env);
    // The rate is in cycles per second; NaN becomes 1.
    r = std::isnan(r) ? 1.0f : std::clamp(r, 0.001f, 200.0f);
    // Phase advance per control period: 1.5 at 48000 Hz gives 1.5 * 32 / 48000 = 0.001.
    const float inc = r * 32.0f / sample_rate;
    const float t = phase;
    float out = 0.0f;
    switch (shape) {
    case Shape::Sine: out = std::sin(t * 6.2831855f); break;
    case Shape::Triangle: out = 1.0f - 4.0f * std::fabs(t - 0.5f); break;
    case Shape::Saw: out = 2.0f * t - 1.0f; break;
    case Shape::Square: out = t < 0.5f ? 1.0f : -1.0f; break;
    case Shape::Random:
        out = held;
        // A new value is drawn on the tick whose step wraps the phase and is output from the next
        // tick, so Random changes once per cycle.
        if (t + inc >= 1.0f) {
            state = xorshift32(state);
            held = static_cast<float>(state) * 0x1p-32f * 2.0f - 1.0f;
        }
        break;
    }
    const float next = t + inc;
    // Keeps only the fractional part, so phase stays in [0, 1).
    phase = next - std::trunc(next);
    return out;
}

void Graph::prepare(float sample_rate, std::uint32_t channels) {
    // NaN and rates below 8000 both become 8000.
    rate_ = std::isnan(sample_rate) ? 8000.0f : std::max(sample_rate, 8000.0f);
    channels_ = std::max<std::uint32_t>(channels, 1);
    work_.reset(channels_);
    phase_ = 0;
    for (std::size_t k = 0; k < modulators_.size(); ++k) modulators_[k].reset(k);
    root_.prepare(rate_, channels_);
    last_values_.assign(values_.size(), 0.0f);
    // Forces the first tick to evaluate every bound argument.
    evaluated_ = false;
    prepared_ = true;
}

void Graph::tick() {
    // The parameter pointers were cached by process for this call.
    for (std::size_t i = 0; i < live_params_; ++i) values_[i] = param_slots_[i]->get();
    expr::Env env{values_, rate_, bpm_};
    for (std::size_t k = 0; k < modulators_.size(); ++k) {
        // env views values_ itself, so a modulator's rate sees this tick's parameters and the new
        // outputs of modulators before it.
        values_[param_count_ + k] = modulators_[k].tick(env, rate_);
    }
    // Most ticks see the values of the last one: the blocks' arguments are
    // then what they were, and not evaluated again.
    env.unchanged = evaluated_ && std::bit_cast<std::uint32_t>(bpm_) == std::bit_cast<std::uint32_t>(last_bpm_) &&
                    std::memcmp(values_.data(), last_values_.data(), values_.size() * sizeof(float)) == 0;
    // The comparison is bitwise, so a NaN slot matches itself and 0 and -0 differ; the rate is not
    // compared because only prepare changes it, and prepare clears evaluated_.
    if (!env.unchanged) {
        std::ranges::copy(values_, last_values_.begin());
        last_bpm_ = bpm_;
        evaluated_ = true;
    }
    root_.control(env);
}

void Graph::process(const core::ParamSet& params, std::span<const std::span<float>> buffers,
                    std::optional<double> tempo) {
    const std::size_t n = std::min<std::size_t>(channels_, buffers.size());
    // Blocks have no per-channel memory before prepare: leave the audio alone.
    if (n == 0 || !prepared_) return;
    // A missing, non-finite or below-20 tempo gives 120.
    bpm_ = 120.0f;
    if (tempo) {
        const auto t = static_cast<float>(*tempo);
        if (std::isfinite(t) && t >= 20.0f) bpm_ = t;
    }
    // Looked up once per call rather than at every tick.
    live_params_ = std::min(params.size(), param_count_);
    for (std::size_t i = 0; i < live_params_; ++i) param_slots_[i] = &params.at(i);
    // The first buffer's length is taken for all channels.
    const std::size_t total = buffers[0].size();
    std::size_t index = 0;
    while (index < total) {
        if (phase_ == 0) tick();
        // Pieces end at period boundaries: with phase 20 and 50 samples the pieces are 12, 32 and
        // 6, and tick runs before the second and third.
        const std::size_t len = std::min<std::size_t>(total - index, PERIOD - phase_);
        work_.set_frames(len);
        for (std::size_t c = 0; c < n; ++c) {
            std::copy_n(buffers[c].data() + index, len, work_.channel(c).begin());
        }
        // Graph channels without a host buffer are fed silence.
        for (std::size_t c = n; c < channels_; ++c) std::ranges::fill(work_.channel(c), 0.0f);
        root_.process(work_, phase_);
        for (std::size_t c = 0; c < n; ++c) {
            const float* src = work_.channel(c).data();
            float* dst = buffers[c].data() + index;
            // A whole period has a fixed trip count, which the compiler vectorizes.
            if (len == PERIOD) {
                flush_copy<PERIOD>(src, dst);
            } else {
                for (std::size_t j = 0; j < len; ++j) dst[j] = flushed(src[j]);
            }
        }
        // The phase carries into the next call, so short host buffers share one tick.
        phase_ = static_cast<std::uint32_t>((phase_ + len) % PERIOD);
        index += len;
    }
    root_.write_meters(params);
}

std::uint32_t Graph::tail_for(const core::ParamSet& params) const {
    const std::size_t n = std::min(params.size(), param_count_);
    // Works on a copy so values_ is untouched: current parameters, and modulator outputs from the
    // last tick.
    auto evaluate = [&](std::span<float> table) {
        std::ranges::copy(values_, table.begin());
        for (std::size_t i = 0; i < n; ++i) table[i] = params.at(i).get();
        return root_.tail(expr::Env{table, rate_, bpm_});
    };
    if (values_.size() <= LOCAL_TAIL_TABLE) {
        std::array<float, LOCAL_TAIL_TABLE> local{};
        return evaluate(std::span<float>(local.data(), values_.size()));
    }
    // Uses the table reserved when compiling.
    return evaluate(tail_table_);
}

}  // namespace kelv::blocks
