// CLAP process with fuzzed events, audio, block sizes, rates and channel
// counts, with reset, flush, state reloads and reactivation between blocks.
// A well-formed block is processed, and its output stays finite for a finite
// input; parameters stay in range whatever the events say.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "clap_host/host.h"
#include "fuzz/check.h"
#include "fuzz/clap_plugin.h"

namespace {

namespace abi = kelv::clap::abi;
using kelv::clap_host::AudioBuffers;
using kelv::clap_host::InputEvents;
using kelv::fuzz::ClapPlugin;

// Biases toward awkward values. One case in six gives NaN, one gives plus or minus infinity, one
// any double, and the other three a plausible value from -100 to 3000.
double pick_value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return in.ConsumeBool() ? HUGE_VAL : -HUGE_VAL;
        case 2: return in.ConsumeFloatingPoint<double>();
        default: return in.ConsumeFloatingPointInRange(-100.0, 3000.0);
    }
}

// Appends up to six events, each stamped at a time inside the block. Choices 3 to 7 target a
// listed parameter id, 2 any id, 1 a raw header and 0 a null entry.
void add_events(FuzzedDataProvider& in, InputEvents& events, const std::vector<abi::clap_id>& ids,
                std::uint32_t frames) {
    const int count = in.ConsumeIntegralInRange(0, 6);
    for (int e = 0; e < count; ++e) {
        // When frames is 0, frames - 1 would wrap to the largest uint32, so an empty block stamps
        // every event at 0.
        const std::uint32_t time = frames == 0 ? 0 : in.ConsumeIntegralInRange<std::uint32_t>(0, frames - 1);
        switch (in.ConsumeIntegralInRange(0, 7)) {
            case 0: events.add_null(); break;
            case 1: {  // anything at all in a header
                abi::clap_event_param_value raw{};
                // The size may be anything from 0 to the full event size, and the type need not
                // match the payload. The plug-in thus sees headers that misdescribe the event.
                raw.header.size = in.ConsumeIntegralInRange<std::uint32_t>(0, sizeof raw);
                raw.header.time = time;
                raw.header.space_id = in.ConsumeIntegral<std::uint16_t>();
                raw.header.type = in.ConsumeIntegralInRange<std::uint16_t>(0, 12);
                raw.param_id = in.ConsumeIntegral<std::uint32_t>();
                raw.value = pick_value(in);
                events.add(raw.header);
                break;
            }
            case 2: events.param_value(time, in.ConsumeIntegral<std::uint32_t>(), pick_value(in)); break;
            default: events.param_value(time, ids[in.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)],
                                        pick_value(in));
        }
    }
}

// Collects ids in the plug-in's listed order, so the picks in add_events land on real parameters.
std::vector<abi::clap_id> param_ids(const ClapPlugin& plugin) {
    std::vector<abi::clap_id> ids;
    const std::uint32_t count = plugin.params().count(plugin.raw());
    for (std::uint32_t i = 0; i < count; ++i) {
        abi::clap_param_info info{};
        KELV_REQUIRE(plugin.params().get_info(plugin.raw(), i, &info));
        ids.push_back(info.id);
    }
    return ids;
}

// Requests the same channel count on input port 0 and output port 0 in one call. The caller
// requires success for every count from 1 to 8.
bool configure(const ClapPlugin& plugin, std::uint32_t channels) {
    const auto* ports = static_cast<const abi::clap_plugin_configurable_audio_ports*>(
        plugin.raw()->get_extension(plugin.raw(), abi::CLAP_EXT_CONFIGURABLE_AUDIO_PORTS));
    KELV_REQUIRE(ports != nullptr);
    const abi::clap_audio_port_configuration_request requests[2] = {
        {.is_input = true, .port_index = 0, .channel_count = channels, .port_type = nullptr, .port_details = nullptr},
        {.is_input = false, .port_index = 0, .channel_count = channels, .port_type = nullptr, .port_details = nullptr},
    };
    return ports->apply_configuration(plugin.raw(), requests, 2);
}

double pick_rate(FuzzedDataProvider& in) {
    // Half the time a fixed rate, including the extremes 1 Hz and 1e7; otherwise any rate in
    // between.
    constexpr double RATES[] = {1.0, 8000.0, 44100.0, 48000.0, 96000.0, 192000.0, 1e7};
    if (in.ConsumeBool()) return RATES[in.ConsumeIntegralInRange<std::size_t>(0, std::size(RATES) - 1)];
    return in.ConsumeFloatingPointInRange(1.0, 1e7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // A fresh instance for each input, so no state carries over between runs.
    ClapPlugin plugin;
    const std::uint32_t channels = in.ConsumeIntegralInRange<std::uint32_t>(1, 8);
    // Ports are configured before activation, because CLAP allows the port configuration to change
    // only while the plug-in is inactive.
    KELV_REQUIRE(configure(plugin, channels));
    const std::uint32_t max_frames = in.ConsumeIntegralInRange<std::uint32_t>(1, 1024);
    KELV_REQUIRE(plugin.activate(pick_rate(in), max_frames));
    const std::vector<abi::clap_id> ids = param_ids(plugin);
    // Captured at the defaults right after activation, so step choice 2 can return to this known
    // state at any point.
    const std::vector<std::uint8_t> first_state = plugin.save();

    AudioBuffers input(channels, max_frames), output(channels, max_frames);
    std::int64_t steady = 0;
    // At most 24 steps, and fewer if the data runs out. Choices 0 to 3 act between blocks and skip
    // processing; the other six choices process a block.
    for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0: plugin.raw()->reset(plugin.raw()); continue;
            case 1: {
                InputEvents events;
                // Events for flush are built with frames of 1, so every event time is 0.
                add_events(in, events, ids, 1);
                plugin.params().flush(plugin.raw(), events.raw(), nullptr);
                continue;
            }
            case 2: KELV_REQUIRE(plugin.load(first_state)); continue;
            case 3: KELV_REQUIRE(plugin.activate(pick_rate(in), max_frames)); continue;
            default: break;
        }
        // Frames may be 0, an empty block that must still return CONTINUE.
        const std::uint32_t frames = in.ConsumeIntegralInRange<std::uint32_t>(0, max_frames);
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Int16 samples scaled by 1/2048 stay finite but reach well past full scale. For
                // example, 32767 / 2048 is about 16.0.
                input.channel(c)[i] = static_cast<float>(in.ConsumeIntegral<std::int16_t>()) / 2048.0f;
            }
        }
        InputEvents events;
        add_events(in, events, ids, frames);
        abi::clap_event_transport transport =
            kelv::clap_host::make_transport(in.ConsumeBool(), pick_value(in), in.ConsumeFloatingPointInRange(-1e6, 1e6));
        const bool in_place = in.ConsumeBool();
        // For in-place processing the input is copied into the output buffers, and those same
        // buffers are then passed as both the input and the output.
        if (in_place) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                std::memcpy(output.channel(c).data(), input.channel(c).data(), sizeof(float) * frames);
            }
        }
        abi::clap_process process{};
        process.steady_time = steady;
        process.frames_count = frames;
        // Half the time there is no transport, and the plug-in must cope with a null pointer.
        process.transport = in.ConsumeBool() ? &transport : nullptr;
        process.audio_inputs = in_place ? output.buffer() : input.buffer();
        process.audio_inputs_count = 1;
        process.audio_outputs = output.buffer();
        process.audio_outputs_count = 1;
        process.in_events = events.raw();
        // The input is always finite, so any non-finite output here comes from the plug-in,
        // whatever NaN or infinities the events carried.
        KELV_REQUIRE(plugin.raw()->process(plugin.raw(), &process) == abi::CLAP_PROCESS_CONTINUE);
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < frames; ++i) KELV_REQUIRE(std::isfinite(output.channel(c)[i]));
        }
        // steady_time counts frames processed and keeps rising across reset, reload and
        // reactivation.
        steady += frames;
    }
    (void)plugin.values();  // every value in its range
    return 0;
}
