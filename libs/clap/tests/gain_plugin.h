/*
 * Sets up a test plug-in whose first six parameters steer its behaviour and whose remaining
 * parameters are meters, written with store_raw from prepare, process and the parameter set's
 * change hook so that a test can read back what the layer passed in. Index names each slot, TABLE
 * gives its description, and GainPlugin builds its ParamSet from TABLE with room for eight
 * channels. latency_ is taken from DELAY in both prepare and process, so latency_samples reports
 * DELAY as of the latest of those calls. tail_samples reads MODE afresh on each call.
 */
#pragma once
// A small plug-in for exercising the CLAP layer: a gain with a choice, a
// bypass toggle, a per-channel trim, a latency set by a parameter, a switch
// that makes prepare and process throw, and meters that show what the layer
// handed over (prepare settings, process context, flush-to-zero, notify).

#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "core/param.h"
#include "core/plugin.h"

namespace gain_test {

using namespace kelv::core;

// Each Index value is both the position of a parameter in TABLE and the index passed to at();
// COUNT sizes TABLE. The sleep tests turn an Index into a CLAP parameter id with id_of.
enum Index : std::size_t {
    GAIN, MODE, BYPASS, TRIM, DELAY, FAIL,
    SEEN_FRAMES, SEEN_RATE, SEEN_CHANNELS, SEEN_POSITION, SEEN_TEMPO, SEEN_PLAYING, SEEN_FTZ, NOTIFIED, COUNT
};

inline constexpr std::string_view MODES[] = {"Clean", "Warm", "Hot"};

// Fills in only the fields it is given, so description, format and curve keep the values a
// default-constructed ParamInfo has.
inline ParamInfo entry(std::string_view id, std::string_view name, std::string_view group, std::string_view unit,
                       float min, float max, float def, Kind kind = Kind::Continuous, bool per_channel = false,
                       std::span<const std::string_view> choices = {}) {
    ParamInfo p;
    p.id = id;
    p.name = name;
    p.group = group;
    p.unit = unit;
    p.choices = choices;
    p.min = min;
    p.max = max;
    p.default_value = def;
    p.kind = kind;
    p.per_channel = per_channel;
    return p;
}

// Meters that can report "not given" start their range at -1, so the -1 that process stores for a
// missing position or tempo stays in range.
inline const std::array<ParamInfo, COUNT> TABLE{{
    entry("gain", "Gain", "Main", "dB", -24, 24, 0),
    entry("mode", "Mode", "Main", "", 0, 2, 0, Kind::Choice, false, MODES),
    entry("bypass", "Bypass", "", "", 0, 1, 0, Kind::Toggle),
    entry("trim", "Trim", "Channels", "dB", -12, 12, 0, Kind::Continuous, true),
    entry("delay", "Delay", "", "smp", 0, 64, 0),
    entry("fail", "Fail", "", "", 0, 1, 0, Kind::Toggle),
    entry("seen_frames", "Seen frames", "", "", -1, 1e9f, 0, Kind::Meter),
    entry("seen_rate", "Seen rate", "", "", -1, 1e9f, 0, Kind::Meter),
    entry("seen_channels", "Seen channels", "", "", -1, 1e9f, 0, Kind::Meter),
    entry("seen_position", "Seen position", "", "", -1, 1e9f, 0, Kind::Meter),
    entry("seen_tempo", "Seen tempo", "", "", -1, 1e9f, 0, Kind::Meter),
    entry("seen_playing", "Seen playing", "", "", -1, 1, 0, Kind::Meter),
    entry("seen_ftz", "Seen ftz", "", "", -1, 1, 0, Kind::Meter),
    entry("notified", "Notified", "", "", 0, 1e9f, 0, Kind::Meter),
}};

inline constexpr Bus INPUTS[] = {{"Main", Range{1, 8}}};
inline constexpr Bus OUTPUTS[] = {{"Main", Any{}}};

class GainPlugin : public Plugin {
public:
    // Every time the set calls its hook, NOTIFIED goes up by one, so a test can count the
    // notifications.
    GainPlugin() : params_(ParamSet::with_channels(TABLE, 8)) {
        params_.set_hook([](const ParamSet& set) {
            Param& n = set.at(NOTIFIED);
            n.store_raw(0, n.get() + 1.0f);
        });
    }
    Layout layout() const override { return {INPUTS, OUTPUTS}; }
    ParamSet params() const override { return params_; }
    void prepare(const PrepareSettings& s) override {
        // With FAIL on, this throws before any meter is written, so the meters keep the values
        // from the last prepare that succeeded.
        if (params_.at(FAIL).get() != 0.0f) throw std::runtime_error("prepare failed");
        params_.at(SEEN_FRAMES).store_raw(0, static_cast<float>(s.max_frames));
        params_.at(SEEN_RATE).store_raw(0, s.sample_rate);
        params_.at(SEEN_CHANNELS).store_raw(0, static_cast<float>(s.channels));
        // The value is truncated to whole samples: a DELAY of 3.7 gives a latency of 3.
        latency_ = static_cast<std::uint32_t>(params_.at(DELAY).get());
    }
    void process(std::span<const std::span<float>> buffers, const ProcessContext& c) override {
        if (params_.at(FAIL).get() != 0.0f) throw std::runtime_error("process failed");
        // volatile stops the product from being worked out at compile time. 1e-30 times 1e-10 is
        // 1e-40, which is below the smallest normal float, so the result is exactly zero only when
        // flush-to-zero is on.
        volatile float tiny = 1e-30f;
        params_.at(SEEN_FTZ).store_raw(0, tiny * 1e-10f == 0.0f ? 1.0f : 0.0f);
        params_.at(SEEN_POSITION).store_raw(0, c.position ? static_cast<float>(*c.position) : -1.0f);
        params_.at(SEEN_TEMPO).store_raw(0, c.tempo ? static_cast<float>(*c.tempo) : -1.0f);
        params_.at(SEEN_PLAYING).store_raw(0, c.playing ? 1.0f : 0.0f);
        latency_ = static_cast<std::uint32_t>(params_.at(DELAY).get());
        // Bypass returns after the meters and the latency have been updated, and leaves the
        // buffers untouched.
        if (params_.at(BYPASS).get() != 0.0f) return;
        for (std::size_t ch = 0; ch < buffers.size(); ++ch) {
            // Gain and per-channel trim add up in dB and are turned into a factor: for example,
            // gain 6 with trim -6 gives a factor of 1, and gain 20 with trim 0 gives 10.
            const float g = std::pow(10.0f, (params_.at(GAIN).get() + params_.at(TRIM).get_ch(ch)) / 20.0f);
            for (float& x : buffers[ch]) x *= g;
        }
    }
    std::uint32_t latency_samples() const override { return latency_; }
    // The tail is 100 samples per mode step: mode 0 gives 100 and mode 2 gives 300.
    std::uint32_t tail_samples() const override { return 100 * (1 + static_cast<std::uint32_t>(params_.at(MODE).get())); }

private:
    ParamSet params_;
    std::uint32_t latency_ = 0;
};

}  // namespace gain_test
