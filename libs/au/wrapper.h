#pragma once
// Audio Unit v2 host layer: one Instance per host instance, reached through the
// published plug-in interface record at its start, and the selector functions
// that Lookup hands out. Generic over any core::Plugin through Inner.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "au/handover.h"
#include "au/sys.h"
#include "core/param.h"
#include "core/plugin.h"
#include "core/silence_gate.h"

namespace kelv::au {

// The layer's face of a plug-in object; slots in the order of core::Plugin.
class Inner {
public:
    virtual ~Inner() = default;
    virtual core::Layout layout() const = 0;
    virtual core::ParamSet params() const = 0;
    virtual void prepare(const core::PrepareSettings& settings) = 0;
    virtual void process(std::span<const std::span<float>> buffers, const core::ProcessContext& context) = 0;
    virtual std::uint32_t latency() const = 0;
    virtual std::uint32_t tail() const = 0;
    virtual bool is_instrument() const = 0;
    virtual void midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t offset) = 0;
};

template <class P>
class Held final : public Inner {
public:
    core::Layout layout() const override { return plugin_.layout(); }
    core::ParamSet params() const override { return plugin_.params(); }
    void prepare(const core::PrepareSettings& settings) override { plugin_.prepare(settings); }
    void process(std::span<const std::span<float>> buffers, const core::ProcessContext& context) override {
        plugin_.process(buffers, context);
    }
    std::uint32_t latency() const override { return plugin_.latency_samples(); }
    std::uint32_t tail() const override { return plugin_.tail_samples(); }
    bool is_instrument() const override { return plugin_.is_instrument(); }
    void midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t offset) override {
        plugin_.midi(status, data1, data2, offset);
    }

private:
    P plugin_;
};

// A field only the host's other threads use; render never touches it.
template <class T>
struct Guarded {
    std::mutex mutex;
    T value;
};

struct Listener {
    AudioUnitPropertyListenerProc proc;
    void* user;
    AudioUnitPropertyID id;
};

struct MidiEvent {
    std::uint8_t status, data1, data2;
    std::uint32_t offset;
};

struct Decoded {
    std::size_t index;
    bool per_channel;
    std::uint32_t channel;
};

struct PropertySize {
    UInt32 size;
    bool writable;
};

inline constexpr std::uint32_t max_midi_events = 1024;
inline constexpr std::uint32_t max_slices = 64;

struct Instance {
    Instance(const AudioComponentDescription& description, std::unique_ptr<Inner> inner);

    AudioComponentPlugInInterface iface;  // must stay first: its address is the instance's
    AudioComponentDescription component_description;
    AudioComponentInstance component = nullptr;
    std::unique_ptr<Inner> plugin;
    std::vector<std::vector<float>> buffers;
    std::vector<std::span<float>> slices;
    core::ParamSet params;
    std::uint32_t min_channels = 1, max_channels = 64;
    std::uint32_t input_channels = 2, output_channels = 2;
    double sample_rate = 44100.0;
    std::uint32_t max_frames = 1156;
    std::atomic<bool> initialized{false};
    std::atomic<bool> bypass{false};
    std::atomic<OSStatus> last_render_error{0};
    std::atomic<SInt32> preset_number{-1};
    Guarded<std::string> preset_name;
    std::atomic<std::uint32_t> latency{0}, tail{0};
    // Render input, connection, host callbacks and render notifications, handed to render whole.
    Handover wiring;
    Guarded<std::vector<Listener>> listeners;
    // Scheduled parameter changes, the latest per parameter, taken by the next render.
    PendingValues pending;
    bool is_instrument = false;
    std::mutex midi_writers;  // one writer at a time into midi_events; render only reads
    Ring<MidiEvent, max_midi_events> midi_events;

    // Asked of render by the host's other threads, and noticed by render for them.
    std::atomic<bool> reset_requested{false};  // clear the processing state at the next render
    std::atomic<bool> wake{false};             // parameters changed outside render
    std::atomic<bool> tail_changed{false};     // listeners are told on the next call from another thread
    std::atomic<std::thread::id> render_thread{};  // the thread inside render, while one is

    // Render thread only.
    core::SilenceGate gate;
    std::array<std::span<float>, max_slices> parts{};

    std::optional<Decoded> decode(AudioUnitParameterID id) const;
    std::optional<float> get_value(AudioUnitParameterID id) const;
    std::vector<AudioUnitParameterID> param_ids() const;
    void notify(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element);
    // On a thread other than render: tells the listeners what render noticed.
    void tell_noticed() noexcept;
    bool rendering_here() const { return render_thread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
};

// Channel bounds (min, max) for a layout: first input bus, else first output, else 1..64.
std::pair<std::uint32_t, std::uint32_t> bounds(const core::Layout& layout);

// Builds an instance around a new plug-in object; null on a null description or a failure.
AudioComponentPlugInInterface* create(const AudioComponentDescription* description,
                                      std::unique_ptr<Inner> (*make)());

template <class P>
AudioComponentPlugInInterface* factory(const AudioComponentDescription* description) {
    return create(description, []() -> std::unique_ptr<Inner> { return std::make_unique<Held<P>>(); });
}

// ---- the component interface and selector functions ----
OSStatus au_open(void* self, AudioComponentInstance component);
OSStatus au_close(void* self);
AudioComponentMethod au_lookup(SInt16 selector);

OSStatus initialize(void* self);
OSStatus uninitialize(void* self);
OSStatus reset(void* self, AudioUnitScope scope, AudioUnitElement element);

std::expected<PropertySize, OSStatus> property_info(const Instance& instance, AudioUnitPropertyID id,
                                                    AudioUnitScope scope, AudioUnitElement element);
OSStatus get_property_info(void* self, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                           UInt32* size, Boolean* writable);
OSStatus get_property(void* self, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                      void* data, UInt32* size);
OSStatus set_property(void* self, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                      const void* data, UInt32 size);
OSStatus apply_class_info(Instance& instance, CFPropertyListRef dictionary);
std::expected<std::pair<std::uint32_t, double>, OSStatus> accept_format(const Instance& instance,
                                                                       const AudioStreamBasicDescription& format);
std::vector<AUChannelInfo> channel_infos(const Instance& instance);
std::optional<float> parse_value(const core::ParamInfo& info, std::string_view text);

OSStatus add_property_listener(void* self, AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc, void* user);
OSStatus remove_property_listener(void* self, AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc);
OSStatus remove_property_listener_with_user_data(void* self, AudioUnitPropertyID id,
                                                 AudioUnitPropertyListenerProc proc, void* user);

OSStatus render(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp, UInt32 bus,
                UInt32 frames, AudioBufferList* data);
OSStatus get_parameter(void* self, AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                       AudioUnitParameterValue* value);
OSStatus set_parameter(void* self, AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                       AudioUnitParameterValue value, UInt32 buffer_offset);
OSStatus schedule_parameters(void* self, const AudioUnitParameterEvent* events, UInt32 count);
OSStatus add_render_notify(void* self, AURenderCallback proc, void* ref);
OSStatus remove_render_notify(void* self, AURenderCallback proc, void* ref);
void run_notifies(Instance& instance, AudioUnitRenderActionFlags& flags, const AudioTimeStamp* time_stamp,
                  UInt32 frames, AudioBufferList* data, AudioUnitRenderActionFlags announced);
OSStatus midi_event(void* self, UInt32 status, UInt32 data1, UInt32 data2, UInt32 offset);
OSStatus sysex(void* self, const UInt8* data, UInt32 length);

}  // namespace kelv::au
