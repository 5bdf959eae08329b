/*
 * Gives the wrapper tests plug-ins whose behaviour is easy to predict, plus a global Probe that
 * each call into them updates. TestPlugin takes its channel range as template arguments, applies
 * gain, polarity and a per-channel trim in process, writes the block's peak into its meter
 * parameter, and takes its tail time from the mode choice. The instrument variant fills every
 * sample with the number of MIDI events received so far. Parameter ids hold the index in
 * GAIN_PARAMS above bit 7 and a channel in the low seven bits, the layout the wrapper's decode
 * expects. Because probe is shared across tests, the tests clear it before building a unit.
 */
#pragma once
// Small plug-ins for exercising the layer: a gain effect with a choice, a
// toggle, a meter and a per-channel trim, in a few channel layouts, and an
// instrument. A shared Probe records what the layer asked of them.

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "au/sys.h"
#include "core/param.h"
#include "core/plugin.h"

namespace kelv::au::testing {

// Reads the CPU's flush-to-zero bit: bit 15 of MXCSR on x86 and bit 24 (FZ) of FPCR on AArch64. On
// other targets it reports true.
inline bool flush_to_zero_on() {
#if defined(__x86_64__) || defined(__i386__)
    return (_mm_getcsr() & 0x8000u) != 0;
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & (std::uint64_t{1} << 24)) != 0;
#else
    return true;
#endif
}

struct Midi {
    std::uint8_t status, data1, data2;
    std::uint32_t offset;
    bool operator==(const Midi&) const = default;
};

// Counters and last-seen values written by TestPlugin calls. clear() resets every field by
// assigning a fresh Probe.
struct Probe {
    int prepares = 0;
    int processes = 0;
    core::PrepareSettings prepared{};
    core::ProcessContext context{};
    bool flush_to_zero = false;
    // latency_samples returns this, so a test can change the reported latency between calls.
    std::uint32_t latency = 0;
    // Each MIDI event the plug-in receives, in arrival order; the instrument writes its count into
    // every output sample.
    std::vector<Midi> midi;
    void clear() { *this = Probe{}; }
};
inline Probe probe;

// Each id is the parameter's index in GAIN_PARAMS shifted left by 7, which leaves the low seven
// bits for a channel. TRIM is 512, and trim on channel 1 is 513.
enum : std::uint32_t { GAIN = 0, MODE = 1 << 7, INVERT = 2 << 7, LEVEL = 3 << 7, TRIM = 4 << 7 };

inline constexpr std::string_view MODES[] = {"Clean", "Warm", "Hot"};
inline constexpr core::ParamInfo GAIN_PARAMS[] = {
    // id, name, description, unit, group, choices, format, min, max, default, kind, curve, per channel
    {"gain", "Gain", "Level change.", "dB", "Main", {}, nullptr, -24.0f, 24.0f, 0.0f, core::Kind::Continuous,
     core::Curve::Linear, false},
    {"mode", "Mode", "Character.", "", "Main", MODES, nullptr, 0.0f, 2.0f, 0.0f, core::Kind::Choice,
     core::Curve::Linear, false},
    {"invert", "Invert", "Flips the polarity.", "", "", {}, nullptr, 0.0f, 1.0f, 0.0f, core::Kind::Toggle,
     core::Curve::Linear, false},
    {"level", "Peak level of the processed output, one per block \xE2\x80\xA6", "Output peak.", "", "", {}, nullptr,
     0.0f, 4.0f, 0.0f, core::Kind::Meter, core::Curve::Linear, false},
    {"trim", "Trim", "Per-channel level.", "%", "", {}, nullptr, 1.0f, 200.0f, 100.0f, core::Kind::Continuous,
     core::Curve::Log, true},
};

template <std::uint32_t Lo, std::uint32_t Hi, bool Instrument = false>
class TestPlugin : public core::Plugin {
public:
    // Parameters are built with room for 64 channels, matching the widest layout used below.
    TestPlugin() : params_(core::ParamSet::with_channels(GAIN_PARAMS, 64)) {}

    core::Layout layout() const override {
        // Static locals, so each template instantiation keeps one pair of buses and the spans
        // returned by layout stay valid.
        static const core::Bus input{"Main", core::Range{Lo, Hi}};
        // An instrument's output keeps the Lo..Hi range. An effect's output accepts any count, so
        // the wrapper's bounds take the range from its input.
        static const core::Bus output{"Main", Instrument ? core::ChannelRule{core::Range{Lo, Hi}} : core::Any{}};
        if (Instrument) return core::Layout{{}, std::span(&output, 1)};
        return core::Layout{std::span(&input, 1), std::span(&output, 1)};
    }
    core::ParamSet params() const override { return params_; }
    void prepare(const core::PrepareSettings& settings) override {
        ++probe.prepares;
        probe.prepared = settings;
    }
    void process(std::span<const std::span<float>> buffers, const core::ProcessContext& context) override {
        ++probe.processes;
        probe.context = context;
        probe.flush_to_zero = flush_to_zero_on();
        // Converts gain in dB to a factor: 0 dB gives 1 and 20 dB gives 10. Invert above 0.5 flips
        // the sign.
        const float gain = std::pow(10.0f, params_.at(0).get() / 20.0f) * (params_.at(2).get() > 0.5f ? -1.0f : 1.0f);
        float peak = 0.0f;
        for (std::size_t c = 0; c < buffers.size(); ++c) {
            // Trim is a percentage per channel: 100 leaves the gain unchanged and 50 halves it.
            const float g = gain * params_.at(4).get_ch(c) / 100.0f;
            for (float& x : buffers[c]) {
                // The instrument ignores its buffers and writes the MIDI event count into every
                // sample. The effect scales the input in place.
                x = Instrument ? static_cast<float>(probe.midi.size()) : x * g;
                peak = std::max(peak, std::fabs(x));
            }
        }
        // The meter at index 3 gets the largest absolute output sample of the block.
        params_.at(3).store_raw(0, peak);
    }
    std::uint32_t latency_samples() const override { return probe.latency; }
    // Mode index times 100 samples: Hot (index 2) gives 200 samples.
    std::uint32_t tail_samples() const override { return static_cast<std::uint32_t>(params_.at(1).get()) * 100; }
    bool is_instrument() const override { return Instrument; }
    void midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t offset) override {
        probe.midi.push_back({status, data1, data2, offset});
    }

private:
    core::ParamSet params_;
};

using GainPlugin = TestPlugin<1, 64>;
using NarrowPlugin = TestPlugin<1, 4>;
using MonoPlugin = TestPlugin<1, 1>;
using SynthPlugin = TestPlugin<1, 32, true>;

// Factories, as an export unit would define them.
AudioComponentPlugInInterface* GainFactory(const AudioComponentDescription* description);
AudioComponentPlugInInterface* NarrowFactory(const AudioComponentDescription* description);
AudioComponentPlugInInterface* MonoFactory(const AudioComponentDescription* description);
AudioComponentPlugInInterface* SynthFactory(const AudioComponentDescription* description);

}  // namespace kelv::au::testing
