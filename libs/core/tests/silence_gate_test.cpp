#include "core/silence_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/tests/silence_gate_reference.h"

namespace kelv::core {
namespace {

using testing::ReferenceGate;

constexpr float QUIET = SilenceGate::QUIET_LEVEL;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The host's input: stretches of silence and of sound that run on across
// blocks, so the gate falls asleep and wakes inside blocks and on their edges.
class Input {
public:
    Input(std::size_t channels, std::uint64_t seed) : channels_(channels), rng_(seed) {}

    // Fills one block; returns the constant mask to pass with it.
    std::uint64_t fill(std::vector<std::vector<float>>& block, std::size_t frames) {
        for (std::vector<float>& c : block) c.assign(frames, 0.0f);
        for (std::size_t f = 0; f < frames; ++f) {
            if (left_ == 0) next_stretch();
            --left_;
            if (!sound_) continue;
            for (std::size_t c = 0; c < channels_; ++c) {
                if (active(c)) block[c][f] = sample();
            }
        }
        // Some channels held at one value for the whole block, said so by the
        // mask; now and then a host marks a channel that is not constant.
        std::uint64_t constant = 0;
        if (pick(3) == 0) {
            for (std::size_t c = 0; c < std::min<std::size_t>(channels_, 64); ++c) {
                if (pick(3) != 0) continue;
                constant |= std::uint64_t{1} << c;
                if (pick(8) == 0) continue;
                const float value = pick(2) == 0 ? 0.0f : sample();
                std::fill(block[c].begin(), block[c].end(), value);
            }
        }
        return constant;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::size_t between(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }

    void next_stretch() {
        sound_ = !sound_;
        if (sound_) {
            static constexpr std::size_t lengths[][2] = {{1, 1}, {2, 9}, {30, 400}};
            const auto& l = lengths[pick(3)];
            left_ = between(l[0], l[1]);
            // Sound on every channel, on some, or on one alone (the last ones
            // too, past the channels a gate might list).
            switch (pick(3)) {
            case 0: active_ = ~std::uint64_t{0}, only_ = NONE; break;
            case 1: active_ = std::uniform_int_distribution<std::uint64_t>()(rng_), only_ = NONE; break;
            default: active_ = 0, only_ = channels_ == 0 ? NONE : channels_ - 1 - pick(std::min<std::size_t>(channels_, 4));
            }
        } else {
            static constexpr std::size_t lengths[][2] = {{1, 1}, {2, 40}, {100, 700}, {900, 4000}};
            const auto& l = lengths[pick(4)];
            left_ = between(l[0], l[1]);
        }
    }

    bool active(std::size_t c) const { return only_ == NONE ? ((active_ >> (c % 64)) & 1u) != 0 : c == only_; }

    float sample() {
        switch (pick(40)) {
        case 0: return NaN;
        case 1: return -INF;
        case 2: return 1e-42f;  // subnormal: still sound
        case 3: return 0.0f;
        default: return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng_);
        }
    }

    std::size_t channels_;
    std::mt19937_64 rng_;
    bool sound_ = true;
    std::size_t left_ = 0;
    static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
    std::uint64_t active_ = 0;
    std::size_t only_ = NONE;
};

// A plug-in as the gate sees it: writes some output over the frames it is
// run on (silent, faintly or loudly ringing, NaN) and now and then changes
// its ring time. Two equal ones, one beside each gate, act alike as long as
// both gates call them alike.
class Plugin {
public:
    explicit Plugin(std::uint64_t seed) : rng_(seed) { ring_ = next_ring(); }

    std::uint64_t ring() {
        log.push_back("ring");
        return ring_;
    }

    void run(std::span<const std::span<float>> channels, std::size_t offset, std::size_t count) {
        log.push_back("run " + std::to_string(offset) + " " + std::to_string(count));
        const std::size_t mode = pick(9);
        const std::size_t at = offset + pick(count);
        for (std::size_t c = 0; c < channels.size(); ++c) {
            float* x = channels[c].data();
            float level = std::uniform_real_distribution<float>(0.1f, 1000.0f)(rng_) * QUIET;
            const float decay = std::uniform_real_distribution<float>(0.9f, 1.0f)(rng_);
            for (std::size_t f = offset; f < offset + count; ++f) {
                switch (mode) {
                case 0: break;  // input passed through
                case 1: x[f] = 0.0f; break;
                case 2:  // at most the quiet level, down to subnormals
                    x[f] = (f % 2 == 0 ? 1.0f : -1.0f) * std::ldexp(QUIET, -static_cast<int>(pick(130)));
                    break;
                case 3: x[f] = (f % 3 == 0 ? -QUIET : QUIET); break;
                case 4:  // ringing that may fall below the quiet level inside the run
                    x[f] = f % 2 == 0 ? level : -level;
                    level *= decay;
                    break;
                case 5: x[f] = f == at ? std::nextafter(QUIET, 1.0f) : 0.0f; break;
                case 6: x[f] = f == at ? NaN : 0.0f; break;
                case 7: x[f] = f == offset + count - 1 && c + 1 == channels.size() ? -INF : 0.0f; break;
                default: x[f] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng_); break;
                }
            }
        }
        if (pick(6) == 0) ring_ = next_ring();
    }

    std::vector<std::string> log;

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::uint64_t next_ring() {
        static constexpr std::uint64_t rings[] = {0, 1, 31, 32, 33, 255, 256, 300, 1024, 3000, SilenceGate::NEVER};
        return rings[pick(std::size(rings))];
    }

    std::mt19937_64 rng_;
    std::uint64_t ring_ = 0;
};

struct Shape {
    const char* name;
    std::size_t min_channels, max_channels;
    std::size_t max_frames;
    std::size_t sequences;
    std::size_t blocks;  // per sequence
};

// Both gates, each with its own plug-in and buffers, fed the same input.
template <class Gate>
struct Side {
    Gate gate;
    Plugin plugin;
    std::vector<std::vector<float>> buffers;
    std::vector<std::span<float>> slices;

    explicit Side(std::uint64_t seed) : plugin(seed) {}

    bool process(const std::vector<std::vector<float>>& input, std::size_t frames, std::uint64_t constant) {
        buffers = input;
        slices.clear();
        for (std::vector<float>& b : buffers) slices.emplace_back(b);
        const std::span<const std::span<float>> channels(slices);
        const bool all_zero = gate.process(
            channels, frames, constant,
            [&](std::size_t offset, std::size_t count) { plugin.run(channels, offset, count); },
            [&] { return plugin.ring(); });
        plugin.log.push_back(std::string("asleep ") + (gate.asleep() ? "yes" : "no"));
        return all_zero;
    }
};

std::vector<std::uint32_t> bits(const std::vector<std::vector<float>>& buffers) {
    std::vector<std::uint32_t> out;
    for (const std::vector<float>& b : buffers) {
        for (float x : b) out.push_back(std::bit_cast<std::uint32_t>(x));
    }
    return out;
}

// Sleeps, wakes, zeroed frames, runs and ring reads all match the gate run
// frame by frame, over long sequences of blocks of any size.
TEST(SilenceGate, MatchesTheFrameByFrameGate) {
    static constexpr Shape shapes[] = {
        {"one to eight channels", 1, 8, 600, 1500, 16},
        {"blocks of a few frames", 1, 3, 40, 400, 200},
        {"no channels", 0, 0, 600, 50, 16},
        {"64 channels", 64, 64, 300, 30, 16},
        {"more channels than the gate lists", 65, 70, 300, 30, 16},
    };
    std::size_t sleeps = 0;
    std::size_t wakes = 0;
    std::size_t zeroed_blocks = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        for (std::uint64_t seq = 0; seq < shape.sequences; ++seq) {
            std::mt19937_64 rng(seq * 7919 + shape.max_channels);
            const std::size_t channels =
                std::uniform_int_distribution<std::size_t>(shape.min_channels, shape.max_channels)(rng);
            Input input(channels, rng());
            const std::uint64_t plugin_seed = rng();
            Side<SilenceGate> gate(plugin_seed);
            Side<ReferenceGate> reference(plugin_seed);
            std::vector<std::vector<float>> block(channels);
            for (std::size_t b = 0; b < shape.blocks; ++b) {
                SCOPED_TRACE("sequence " + std::to_string(seq) + ", block " + std::to_string(b));
                // A parameter change now and then wakes the plug-in.
                if (std::uniform_int_distribution<int>(0, 19)(rng) == 0) {
                    gate.gate.wake();
                    reference.gate.wake();
                }
                const std::size_t frames = std::uniform_int_distribution<std::size_t>(0, shape.max_frames)(rng);
                const std::uint64_t constant = input.fill(block, frames);
                const bool was_asleep = reference.gate.asleep();
                const bool expected = reference.process(block, frames, constant);
                const bool got = gate.process(block, frames, constant);
                ASSERT_EQ(got, expected);
                ASSERT_EQ(gate.plugin.log, reference.plugin.log);
                ASSERT_EQ(bits(gate.buffers), bits(reference.buffers));
                gate.plugin.log.clear();
                reference.plugin.log.clear();
                sleeps += !was_asleep && reference.gate.asleep() ? 1 : 0;
                wakes += was_asleep && !reference.gate.asleep() ? 1 : 0;
                zeroed_blocks += expected && frames > 0 ? 1 : 0;
            }
        }
    }
    // The cases reach every state: a gate that never sleeps would pass nothing.
    EXPECT_GT(sleeps, 1000u);
    EXPECT_GT(wakes, 1000u);
    EXPECT_GT(zeroed_blocks, 1000u);
}

}  // namespace
}  // namespace kelv::core
