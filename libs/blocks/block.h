#pragma once
// The contract every DSP block implements, its static self-description, and
// the catalogue lookup by name.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "blocks/frame.h"

namespace kelv::blocks {

struct ArgInfo {
    std::string_view name;
    std::string_view unit;
    std::span<const std::string_view> choices;  // names of 0, 1, 2 ... for a choice argument
    std::string_view help;
    float min = 0.0f;
    float max = 1.0f;  // the last index for a choice argument
    float default_value = 0.0f;
    bool fixed = false;  // must be a plain number; sizes memory or latency
};

class Block;

struct BlockInfo {
    std::string_view name;
    std::string_view help;
    std::span<const ArgInfo> args;
    std::span<const std::string_view> meters;
    std::unique_ptr<Block> (*make)();
};

class Block {
public:
    virtual ~Block() = default;
    // Once after make, with constants or defaults; reads the fixed arguments only.
    virtual void configure(std::span<const float> /*values*/) {}
    // Allocates per-channel memory, clears state, and marks smoothed values unset.
    virtual void prepare(float sample_rate, std::size_t channels) = 0;
    // Start of every control period; values are clamped and choices whole.
    virtual void control(std::span<const float> values) = 0;
    // In place; offset is the position of the frame's first sample in its period.
    virtual void process(Frame& frame, std::size_t offset) = 0;
    virtual std::uint32_t latency() const { return 0; }
    virtual std::uint32_t tail(std::span<const float> /*values*/, float /*sample_rate*/) const { return 0; }
    virtual float meter(std::size_t /*index*/) const { return 0.0f; }
};

// The catalogue in its fixed order.
std::span<const BlockInfo* const> catalogue();
// Exact, case-sensitive lookup by name.
const BlockInfo* find(std::string_view name);

inline float db_to_gain(float db) { return std::exp(db * 0.11512925f); }
inline float ms_to_samples(float ms, float sample_rate) { return ms * 0.001f * sample_rate; }

}  // namespace kelv::blocks
