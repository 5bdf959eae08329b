#pragma once
// Small blocks that exist only for the graph tests: a probe that records what
// the runtime hands it, a 64-sample delay that reports its latency, a scaler
// and a channel swap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "blocks/block.h"

namespace kelv::blocks::testing {

// One call the runtime made on a probe.
struct Event {
    char kind;  // 'c' control, 'p' process
    std::size_t offset = 0;
    std::size_t frames = 0;
    bool operator==(const Event&) const = default;
};

// Records controls and process pieces into a fixed log (no allocation while
// running). Arguments: x (a number), c (a choice of three), f (fixed).
// Meter "level" reads the last x; the tail is x samples.
class Probe : public Block {
public:

    void configure(std::span<const float> values) override { configured.assign(values.begin(), values.end()); }
    void prepare(float sample_rate, std::size_t channels) override {
        rate = sample_rate;
        prepared_channels = channels;
        count = 0;
        controls.clear();
        controls.reserve(4096);
    }
    void control(std::span<const float> values) override {
        log(Event{'c'});
        if (controls.size() < controls.capacity()) controls.push_back({values[0], values[1], values[2]});
    }
    void process(Frame& frame, std::size_t offset) override { log(Event{'p', offset, frame.frames()}); }
    std::uint32_t tail(std::span<const float> values, float) const override {
        return values[0] > 0.0f ? static_cast<std::uint32_t>(values[0]) : 0;
    }
    float meter(std::size_t index) const override {
        return index == 0 && !controls.empty() ? controls.back()[0] : 0.0f;
    }

    std::vector<Event> events() const { return {log_.begin(), log_.begin() + static_cast<long>(count)}; }
    void clear_events() { count = 0; }

    std::vector<float> configured;
    std::vector<std::array<float, 3>> controls;
    float rate = 0.0f;
    std::size_t prepared_channels = 0;

private:
    void log(Event e) {
        if (count < log_.size()) log_[count++] = e;
    }
    std::array<Event, 256> log_{};
    std::size_t count = 0;
};

inline constexpr std::string_view PROBE_CHOICES[] = {"a", "b", "c"};
inline constexpr std::string_view PROBE_METERS[] = {"level"};
inline constexpr ArgInfo PROBE_ARGS[] = {
    {.name = "x", .unit = "", .choices = {}, .help = "", .min = -1000.0f, .max = 1000.0f, .default_value = 7.0f},
    {.name = "c", .unit = "", .choices = PROBE_CHOICES, .help = "", .min = 0.0f, .max = 2.0f, .default_value = 0.0f},
    {.name = "f", .unit = "ms", .choices = {}, .help = "", .min = 0.0f, .max = 100.0f, .default_value = 5.0f,
     .fixed = true},
};
inline const BlockInfo PROBE{.name = "probe", .help = "", .args = PROBE_ARGS, .meters = PROBE_METERS,
                             .make = []() -> std::unique_ptr<Block> { return std::make_unique<Probe>(); }};

// Delays every channel by 64 samples and says so.
class Late : public Block {
public:
    static constexpr std::size_t LENGTH = 64;
    void prepare(float, std::size_t channels) override {
        lines.assign(channels, std::array<float, LENGTH>{});
        pos = 0;
    }
    void control(std::span<const float>) override {}
    void process(Frame& frame, std::size_t) override {
        for (std::size_t c = 0; c < frame.channels(); ++c) {
            auto s = frame.channel(c);
            std::size_t p = pos;
            for (float& x : s) {
                const float out = lines[c][p];
                lines[c][p] = x;
                x = out;
                p = (p + 1) % LENGTH;
            }
        }
        pos = (pos + frame.frames()) % LENGTH;
    }
    std::uint32_t latency() const override { return LENGTH; }

    std::vector<std::array<float, LENGTH>> lines;
    std::size_t pos = 0;
};

inline const BlockInfo LATE{.name = "late", .help = "", .args = {}, .meters = {},
                            .make = []() -> std::unique_ptr<Block> { return std::make_unique<Late>(); }};

// Multiplies every sample by its argument k.
class Scale : public Block {
public:
    void prepare(float, std::size_t) override {}
    void control(std::span<const float> values) override { k = values[0]; }
    void process(Frame& frame, std::size_t) override {
        for (std::size_t c = 0; c < frame.channels(); ++c) {
            for (float& x : frame.channel(c)) x *= k;
        }
    }
    float k = 1.0f;
};

inline constexpr ArgInfo SCALE_ARGS[] = {
    {.name = "k", .unit = "", .choices = {}, .help = "", .min = -10.0f, .max = 10.0f, .default_value = 1.0f},
};
inline const BlockInfo SCALE{.name = "scale", .help = "", .args = SCALE_ARGS, .meters = {},
                             .make = []() -> std::unique_ptr<Block> { return std::make_unique<Scale>(); }};

// Exchanges channels 0 and 1 when there are at least two.
class Swap : public Block {
public:
    void prepare(float, std::size_t) override {}
    void control(std::span<const float>) override {}
    void process(Frame& frame, std::size_t) override {
        if (frame.channels() < 2) return;
        auto a = frame.channel(0);
        auto b = frame.channel(1);
        for (std::size_t j = 0; j < a.size(); ++j) std::swap(a[j], b[j]);
    }
};

inline const BlockInfo SWAP{.name = "swap", .help = "", .args = {}, .meters = {},
                            .make = []() -> std::unique_ptr<Block> { return std::make_unique<Swap>(); }};

inline const BlockInfo* const TEST_BLOCKS[] = {&PROBE, &LATE, &SCALE, &SWAP};

}  // namespace kelv::blocks::testing
