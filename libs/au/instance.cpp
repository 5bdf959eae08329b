// The instance: its creation, the component interface, the selector table and
// the lifetime selectors (initialize, uninitialize, reset).

#include <memory>
#include <tuple>
#include <utility>

#include "au/detail.h"
#include "au/wrapper.h"

namespace kelv::au {

using detail::as_instance;
using detail::from_host;

namespace {

// Prepares the plug-in for the current format and refreshes latency and tail.
void prepare_plugin(Instance& instance) {
    // Parameters learn the channel count before prepare, so per-channel values exist for every
    // output channel.
    instance.params.set_channels(instance.output_channels);
    instance.plugin->prepare(core::PrepareSettings{
        .max_frames = instance.max_frames,
        .sample_rate = static_cast<float>(instance.sample_rate),
        .channels = instance.output_channels,
    });
    // Read after prepare, since the plug-in may report other latency and tail for the new
    // settings.
    detail::refresh_latency_and_tail(instance);
}

}  // namespace

// params is built from the plug-in and pending is sized from params, so each needs the member
// before it already set.
Instance::Instance(const AudioComponentDescription& description, std::unique_ptr<Inner> inner)
    : iface{au_open, au_close, au_lookup, nullptr},
      component_description(description),
      plugin(std::move(inner)),
      params(plugin->params()),
      pending(params.size()) {
    std::tie(min_channels, max_channels) = bounds(plugin->layout());
    // Starts in stereo when the bounds allow it, otherwise at the minimum. Bounds 1..8 give 2,
    // 1..1 give 1, and 4..8 give 4.
    const std::uint32_t start = min_channels < 3 && max_channels > 1 ? 2 : min_channels;
    params.set_channels(start);
    input_channels = output_channels = start;
    latency.store(plugin->latency(), std::memory_order_relaxed);
    tail.store(plugin->tail(), std::memory_order_relaxed);
    slices.reserve(max_slices);
    // The name kept until a host or a class-info dictionary sets another.
    preset_name.value = "Untitled";
    is_instrument = plugin->is_instrument();
}

// An ID holds the parameter index above seven channel bits, so ID 645 is index 5, channel 5. A
// per-channel parameter needs a channel below output_channels. Any other parameter accepts only
// channel 0.
std::optional<Decoded> Instance::decode(AudioUnitParameterID id) const {
    const std::size_t index = id >> 7;
    const std::uint32_t channel = id & 0x7Fu;
    if (index >= params.size()) return std::nullopt;
    if (params.at(index).info().per_channel) {
        if (channel >= output_channels) return std::nullopt;
        return Decoded{index, true, channel};
    }
    if (channel != 0) return std::nullopt;
    return Decoded{index, false, 0};
}

std::optional<float> Instance::get_value(AudioUnitParameterID id) const {
    const auto decoded = decode(id);
    if (!decoded) return std::nullopt;
    const core::Param& param = params.at(decoded->index);
    return decoded->per_channel ? param.get_ch(decoded->channel) : param.get();
}

// Lists IDs in the same layout decode reads. With two output channels, a per-channel parameter at
// index 2 gives 256 and 257.
std::vector<AudioUnitParameterID> Instance::param_ids() const {
    std::vector<AudioUnitParameterID> ids;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto base = static_cast<AudioUnitParameterID>(i << 7);
        if (params.at(i).info().per_channel) {
            for (std::uint32_t ch = 0; ch < output_channels; ++ch) ids.push_back(base | ch);
        } else {
            ids.push_back(base);
        }
    }
    return ids;
}

// Copies the matching listeners under the mutex and calls them after it is released. A listener
// removed during the calls may still be told this once.
void Instance::notify(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element) {
    std::vector<Listener> told;
    {
        std::lock_guard lock(listeners.mutex);
        for (const Listener& listener : listeners.value) {
            if (listener.id == id) told.push_back(listener);
        }
    }
    // Called without the mutex: a listener may add or remove listeners.
    for (const Listener& listener : told) listener.proc(listener.user, component, id, scope, element);
}

void Instance::tell_noticed() noexcept {
    // Nothing is told on the render thread; the flag stays set there, so the next host-thread call
    // tells it. The exchange clears the flag, so one change is told once.
    if (rendering_here() || !tail_changed.exchange(false, std::memory_order_acq_rel)) return;
    try {
        notify(kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0);
    } catch (...) {
        // Out of memory for the listener list: this change goes untold, the value is still right.
    }
}

// The first input bus decides, else the first output bus; with neither, 1 to 64 channels.
std::pair<std::uint32_t, std::uint32_t> bounds(const core::Layout& layout) {
    if (!layout.inputs.empty()) return core::channel_bounds(layout.inputs.front().channels);
    if (!layout.outputs.empty()) return core::channel_bounds(layout.outputs.front().channels);
    return {1, 64};
}

AudioComponentPlugInInterface* create(const AudioComponentDescription* description, std::unique_ptr<Inner> (*make)()) {
    if (description == nullptr || make == nullptr) return nullptr;
    // An exception from make or from the constructor returns null. On success the host owns the
    // instance through its interface until au_close.
    try {
        auto instance = std::make_unique<Instance>(*description, make());
        return &instance.release()->iface;
    } catch (...) {
        return nullptr;
    }
}

// ---- component interface ----

OSStatus au_open(void* self, AudioComponentInstance component) {
    if (self == nullptr) return kAudio_ParamError;
    // Kept so notify can pass this unit to each listener.
    as_instance(self).component = component;
    return noErr;
}

OSStatus au_close(void* self) {
    if (self == nullptr) return kAudio_ParamError;
    // Frees the instance; the host must make no further call through this interface.
    delete &as_instance(self);
    return noErr;
}

AudioComponentMethod au_lookup(SInt16 selector) {
    // Each selector function is cast to the generic method type; the host calls it back with the
    // signature its selector implies.
    const auto method = [](auto function) { return reinterpret_cast<AudioComponentMethod>(function); };
    switch (selector) {
        case kAudioUnitInitializeSelect: return method(&initialize);
        case kAudioUnitUninitializeSelect: return method(&uninitialize);
        case kAudioUnitGetPropertyInfoSelect: return method(&get_property_info);
        case kAudioUnitGetPropertySelect: return method(&get_property);
        case kAudioUnitSetPropertySelect: return method(&set_property);
        case kAudioUnitGetParameterSelect: return method(&get_parameter);
        case kAudioUnitSetParameterSelect: return method(&set_parameter);
        case kAudioUnitResetSelect: return method(&reset);
        case kAudioUnitAddPropertyListenerSelect: return method(&add_property_listener);
        case kAudioUnitRemovePropertyListenerSelect: return method(&remove_property_listener);
        case kAudioUnitRenderSelect: return method(&render);
        case kAudioUnitAddRenderNotifySelect: return method(&add_render_notify);
        case kAudioUnitRemoveRenderNotifySelect: return method(&remove_render_notify);
        case kAudioUnitScheduleParametersSelect: return method(&schedule_parameters);
        case kAudioUnitRemovePropertyListenerWithUserDataSelect: return method(&remove_property_listener_with_user_data);
        case kMusicDeviceMIDIEventSelect: return method(&midi_event);
        case kMusicDeviceSysExSelect: return method(&sysex);
        // Selectors not listed are unsupported.
        default: return nullptr;
    }
}

// ---- lifetime ----

OSStatus initialize(void* self) {
    return from_host(self, kAudioUnitErr_FailedInitialization, [](Instance& instance) -> OSStatus {
        // A second initialize changes nothing, even when the format has changed since the first.
        if (instance.initialized.load(std::memory_order_acquire)) return noErr;
        // An effect needs equal input and output channel counts; an instrument needs only output
        // within bounds.
        const bool paired = instance.is_instrument || instance.input_channels == instance.output_channels;
        if (!paired || instance.output_channels < instance.min_channels ||
            instance.output_channels > instance.max_channels) {
            return kAudioUnitErr_FormatNotSupported;
        }
        // Allocated here, on a host thread, one buffer of max_frames zeros per output channel.
        instance.buffers.assign(instance.output_channels, std::vector<float>(instance.max_frames, 0.0f));
        prepare_plugin(instance);
        // A reset asked before this point is dropped, because the plug-in was just prepared.
        instance.reset_requested.store(false, std::memory_order_relaxed);
        instance.gate.wake();
        // Set last with release, so a thread that reads it with acquire sees the buffers and the
        // prepared plug-in.
        instance.initialized.store(true, std::memory_order_release);
        return noErr;
    });
}

OSStatus uninitialize(void* self) {
    return from_host(self, kAudio_ParamError, [](Instance& instance) -> OSStatus {
        // Only the flag is cleared; buffers and plug-in state are kept for a later initialize.
        instance.initialized.store(false, std::memory_order_release);
        return noErr;
    });
}

// Hosts reset from their main thread while render runs: the render thread
// clears the processing state itself at the start of its next call. Before
// initialize there is nothing to clear.
OSStatus reset(void* self, AudioUnitScope, AudioUnitElement) {
    return from_host(self, kAudioUnitErr_FailedInitialization, [](Instance& instance) -> OSStatus {
        // Before initialize, reset succeeds without leaving a request.
        if (instance.initialized.load(std::memory_order_acquire)) {
            instance.reset_requested.store(true, std::memory_order_release);
        }
        return noErr;
    });
}

}  // namespace kelv::au
