#pragma once
// The contract every plug-in type fulfils towards the host layers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "core/param.h"

namespace kelv::core {

struct Fixed { std::uint32_t count; };
struct Range { std::uint32_t min, max; };
struct Any {};
using ChannelRule = std::variant<Fixed, Range, Any>;

// Bounds a host layer may offer for a rule, always within 1..64.
std::pair<std::uint32_t, std::uint32_t> channel_bounds(const ChannelRule& rule);

struct Bus {
    std::string_view name;
    ChannelRule channels;
};

struct Layout {
    std::span<const Bus> inputs;
    std::span<const Bus> outputs;
};

struct PrepareSettings {
    std::size_t max_frames = 0;
    float sample_rate = 0.0f;
    std::uint32_t channels = 0;
};

struct ProcessContext {
    std::optional<double> position;  // samples
    std::optional<double> tempo;     // beats per minute
    float sample_rate = 0.0f;
    bool playing = false;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual Layout layout() const = 0;
    virtual ParamSet params() const = 0;
    virtual void prepare(const PrepareSettings& settings) = 0;
    // In place; every buffer holds the block's frames (the first one's length counts).
    virtual void process(std::span<const std::span<float>> buffers, const ProcessContext& context) = 0;
    virtual std::uint32_t latency_samples() const = 0;
    virtual std::uint32_t tail_samples() const = 0;
    virtual bool is_instrument() const { return false; }
    virtual void midi(std::uint8_t /*status*/, std::uint8_t /*data1*/, std::uint8_t /*data2*/,
                      std::uint32_t /*frame_offset*/) {}
};

}  // namespace kelv::core
