/*
 * Bridges a core::Plugin to the AudioUnit component interface. create hands the host an interface,
 * au_lookup maps selectors to functions, and each selector runs inside shielded, so exceptions
 * become status codes. Property calls pass through property_info for scope, element and size
 * checks, then go to fill or store; store records the changes to report, and set_property tells
 * listeners after it returns. Render validates the block, pulls input from a connected unit or
 * callback, applies queued parameter events, runs the plug-in, and calls render notifications
 * before and after, taking every mutex with try_lock so it never waits. Formats can change only
 * while uninitialized; initialize allocates buffers and prepares the plug-in.
 */
#include "au/wrapper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/flush_to_zero.h"
#include "core/param_text.h"
#include "core/state.h"

namespace kelv::au {
namespace {

// The host's self is the address of Instance::iface, which create hands out. This cast relies on
// that address being the address of the Instance.
Instance& as_instance(void* self) { return *static_cast<Instance*>(self); }

// Runs a selector body; nothing thrown inside reaches the host.
template <class Body>
OSStatus shielded(void* self, OSStatus failure, Body&& body) noexcept {
    // A null self is refused before the body runs. A bad_alloc becomes MemFullError, and any other
    // exception becomes the failure code the caller passes in.
    if (self == nullptr) return kAudio_ParamError;
    try {
        return body(as_instance(self));
    } catch (const std::bad_alloc&) {
        return kAudio_MemFullError;
    } catch (...) {
        return failure;
    }
}

template <class T>
T take(const void* data) {
    // The value is copied through memcpy, so the host's buffer needs no particular alignment for
    // T. The assert limits this copy to trivially copyable types.
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

template <class T>
void put(void* data, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(data, &value, sizeof(T));
}

// AudioBufferList declares mBuffers with one element, but it holds mNumberBuffers entries, so
// entries are reached by pointer offset.
AudioBuffer* buffer_at(AudioBufferList* list, std::size_t i) { return &list->mBuffers[0] + i; }

// At most max_bytes bytes, never splitting a UTF-8 character.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Example: "ab" followed by a two-byte character, cut to 3 bytes. Byte 3 is a continuation
    // byte (10xxxxxx), so n steps back to 2 and "ab" is kept. text[n] is in range because text is
    // longer than max_bytes.
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) --n;
    return text.substr(0, n);
}

// Per-channel parameters get a one-based channel suffix, so trim on channel 1 is named "Trim 2".
std::string param_name(const Instance& instance, const Decoded& decoded) {
    std::string name(instance.params.at(decoded.index).info().name);
    if (decoded.per_channel) name += " " + std::to_string(decoded.channel + 1);
    return name;
}

// Choice and toggle kinds take precedence over the unit text. A unit string not listed here falls
// back to Generic.
AudioUnitParameterUnit unit_of(const core::ParamInfo& info) {
    if (info.kind == core::Kind::Choice) return kAudioUnitParameterUnit_Indexed;
    if (info.kind == core::Kind::Toggle) return kAudioUnitParameterUnit_Boolean;
    if (info.unit == "%") return kAudioUnitParameterUnit_Percent;
    if (info.unit == "s") return kAudioUnitParameterUnit_Seconds;
    if (info.unit == "Hz") return kAudioUnitParameterUnit_Hertz;
    if (info.unit == "dB") return kAudioUnitParameterUnit_Decibels;
    if (info.unit == "ms") return kAudioUnitParameterUnit_Milliseconds;
    return kAudioUnitParameterUnit_Generic;
}

// Every parameter is readable and carries a CF name that the host is to release. Meters stay
// read-only, choices offer value strings, and log curves ask for a logarithmic display.
AudioUnitParameterOptions flags_of(const core::ParamInfo& info) {
    AudioUnitParameterOptions flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_HasCFNameString |
                                      kAudioUnitParameterFlag_CFNameRelease;
    if (info.kind != core::Kind::Meter) flags |= kAudioUnitParameterFlag_IsWritable;
    if (info.kind == core::Kind::Choice) flags |= kAudioUnitParameterFlag_ValuesHaveStrings;
    if (info.curve == core::Curve::Log) flags |= kAudioUnitParameterFlag_DisplayLogarithmic;
    return flags;
}

AudioUnitParameterInfo parameter_info(const Instance& instance, const Decoded& decoded) {
    const core::ParamInfo& info = instance.params.at(decoded.index).info();
    AudioUnitParameterInfo out;
    // Zeroed first so the fixed name array ends in NUL and unset fields read as zero. The copy
    // stops one byte short of the array to leave room for that terminator.
    std::memset(&out, 0, sizeof out);
    const std::string name = param_name(instance, decoded);
    const std::string_view cut = cut_utf8(name, sizeof out.name - 1);
    std::memcpy(out.name, cut.data(), cut.size());
    out.unit = unit_of(info);
    out.minValue = info.min;
    out.maxValue = info.max;
    out.defaultValue = info.default_value;
    out.flags = flags_of(info);
    // The full, uncut name also goes out as a CF string, which the CFNameRelease flag leaves for
    // the host to release.
    out.cfNameString = sys::cf_string(name);
    return out;
}

// Per-channel parameters take the value on the decoded channel, the others take their single
// value. Callers check the id and the kind before this.
void set_param(Instance& instance, const Decoded& decoded, float value) {
    core::Param& param = instance.params.at(decoded.index);
    if (decoded.per_channel) {
        param.set_ch(decoded.channel, value);
    } else {
        param.set(value);
    }
}

// Prepares the plug-in for the current format and refreshes latency and tail.
void prepare_plugin(Instance& instance) {
    // The parameter channel count follows the output channels before prepare, so per-channel
    // parameters match the buffers process will receive.
    instance.params.set_channels(instance.output_channels);
    instance.plugin->prepare(core::PrepareSettings{
        .max_frames = instance.max_frames,
        .sample_rate = static_cast<float>(instance.sample_rate),
        .channels = instance.output_channels,
    });
    // Relaxed stores are enough here: each is a single value that property gets read back, and no
    // other data is published through them.
    instance.latency.store(instance.plugin->latency(), std::memory_order_relaxed);
    instance.tail.store(instance.plugin->tail(), std::memory_order_relaxed);
}

// ---- property table ----

using Info = std::expected<PropertySize, OSStatus>;

// Builds the error side of Info from a status.
Info refuse(OSStatus status) { return Info(std::unexpect, status); }

// Accepts only global scope with element 0, and refuses anything else with the matching error.
Info global(AudioUnitScope scope, AudioUnitElement element, UInt32 size, bool writable) {
    if (scope != kAudioUnitScope_Global) return refuse(kAudioUnitErr_InvalidScope);
    if (element != 0) return refuse(kAudioUnitErr_InvalidElement);
    return PropertySize{size, writable};
}

// Input or output scope, element 0; an instrument has no input element.
Info in_out(const Instance& instance, AudioUnitScope scope, AudioUnitElement element, UInt32 size, bool writable,
            bool input_only = false) {
    // Properties marked input_only, such as connections and render callbacks, accept only the
    // input scope.
    const bool scope_ok = scope == kAudioUnitScope_Input || (!input_only && scope == kAudioUnitScope_Output);
    if (!scope_ok) return refuse(kAudioUnitErr_InvalidScope);
    // An instrument has no input element, matching the element count of 0 that fill reports for
    // its input scope.
    if (instance.is_instrument && scope == kAudioUnitScope_Input) return refuse(kAudioUnitErr_InvalidElement);
    if (element != 0) return refuse(kAudioUnitErr_InvalidElement);
    return PropertySize{size, writable};
}

// ---- class info ----

CFStringRef key(std::string_view name) { return sys::cf_string(name); }

// The value comes from a Create call and is null if that call failed. A null key or value throws
// bad_alloc, which shielded turns into MemFullError.
void set_entry(CFMutableDictionaryRef dictionary, std::string_view name, CFTypeRef value) {
    sys::CfRef k(key(name));
    sys::CfRef v(value);
    if (!k || !v) throw std::bad_alloc();
    CFDictionarySetValue(dictionary, k.get(), v.get());
}

CFTypeRef number(SInt32 value) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value); }

// Builds the class-info dictionary. It holds version 0; the component's type, subtype and
// manufacturer as SInt32 numbers; the preset name; and the saved parameter state as bytes. The
// dictionary is handed to the caller through release().
CFDictionaryRef class_info(Instance& instance) {
    sys::CfRef dictionary(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
    if (!dictionary) throw std::bad_alloc();
    // CFDictionaryCreateMutable produced a mutable dictionary, but the holder exposes it as a
    // const pointer, so the const is cast away.
    auto* d = static_cast<CFMutableDictionaryRef>(const_cast<void*>(dictionary.get()));
    const AudioComponentDescription& desc = instance.component_description;
    set_entry(d, "version", number(0));
    set_entry(d, "type", number(static_cast<SInt32>(desc.componentType)));
    set_entry(d, "subtype", number(static_cast<SInt32>(desc.componentSubType)));
    set_entry(d, "manufacturer", number(static_cast<SInt32>(desc.componentManufacturer)));
    {
        // The preset name is read under its mutex because PresentPreset and ClassInfo sets write
        // it from host threads.
        std::lock_guard lock(instance.preset_name.mutex);
        set_entry(d, "name", sys::cf_string(instance.preset_name.value));
    }
    // The current parameter values are serialized here. apply_class_info feeds the same bytes back
    // through core::state::load.
    const std::vector<std::uint8_t> blob = core::state::save(instance.params);
    set_entry(d, "data", CFDataCreate(nullptr, blob.data(), static_cast<CFIndex>(blob.size())));
    return static_cast<CFDictionaryRef>(dictionary.release());
}

// Looks up the entry with a freshly made CF key and returns null when the entry is missing.
CFTypeRef entry(CFDictionaryRef dictionary, std::string_view name) {
    sys::CfRef k(key(name));
    if (!k) throw std::bad_alloc();
    return CFDictionaryGetValue(dictionary, k.get());
}

// Four-character codes are stored as SInt32 and compared after casting back to OSType. A value
// that is not a CFNumber, or cannot be read as SInt32, never matches.
bool number_equals(CFTypeRef value, OSType expected) {
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return false;
    SInt32 read = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &read)) return false;
    return static_cast<OSType>(read) == expected;
}

// ---- property get ----

OSStatus fill(Instance& instance, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
              void* data) {
    // Runs only after property_info has accepted the id, scope and element, and get_property has
    // checked that data has room for the value. Each case writes a single value with put.
    switch (id) {
        // The new dictionary goes to the host, which then owns it.
        case kAudioUnitProperty_ClassInfo:
            put(data, static_cast<CFPropertyListRef>(class_info(instance)));
            return noErr;
        case kAudioUnitProperty_MakeConnection: {
            AudioUnitConnection out{};
            std::lock_guard lock(instance.connection.mutex);
            // With no connection the host reads back a zeroed struct.
            if (instance.connection.value) {
                out.sourceAudioUnit = instance.connection.value->source;
                out.sourceOutputNumber = instance.connection.value->output;
            }
            put(data, out);
            return noErr;
        }
        case kAudioUnitProperty_SampleRate:
            put(data, Float64{instance.sample_rate});
            return noErr;
        case kAudioUnitProperty_ParameterList: {
            // Non-global scopes have an empty list, matching the size 0 that property_info reports
            // for them.
            if (scope != kAudioUnitScope_Global) return noErr;
            const std::vector<AudioUnitParameterID> ids = instance.param_ids();
            // Writes as many ids as property_info sized the buffer for, provided the channel count
            // has not changed since that check.
            std::memcpy(data, ids.data(), ids.size() * sizeof(AudioUnitParameterID));
            return noErr;
        }
        case kAudioUnitProperty_ParameterInfo: {
            const auto decoded = instance.decode(element);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            put(data, parameter_info(instance, *decoded));
            return noErr;
        }
        case kAudioUnitProperty_StreamFormat: {
            AudioStreamBasicDescription out{};
            out.mSampleRate = instance.sample_rate;
            out.mFormatID = kAudioFormatLinearPCM;
            // Non-interleaved 32-bit float: each buffer holds one channel, so a frame and a packet
            // are each 4 bytes.
            out.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
            out.mBytesPerPacket = 4;
            out.mFramesPerPacket = 1;
            out.mBytesPerFrame = 4;
            // Any scope other than input reports the output channel count.
            out.mChannelsPerFrame = scope == kAudioUnitScope_Input ? instance.input_channels : instance.output_channels;
            out.mBitsPerChannel = 32;
            put(data, out);
            return noErr;
        }
        case kAudioUnitProperty_ElementCount:
            put(data, UInt32{instance.is_instrument && scope == kAudioUnitScope_Input ? 0u : 1u});
            return noErr;
        case kAudioUnitProperty_Latency:
            // Kept in samples and reported in seconds: 200 samples at 44100 Hz reads as about 4.5
            // ms.
            put(data, Float64{instance.latency.load(std::memory_order_relaxed) / instance.sample_rate});
            return noErr;
        case kAudioUnitProperty_TailTime:
            put(data, Float64{instance.tail.load(std::memory_order_relaxed) / instance.sample_rate});
            return noErr;
        case kAudioUnitProperty_SupportedNumChannels: {
            const std::vector<AUChannelInfo> infos = channel_infos(instance);
            std::memcpy(data, infos.data(), infos.size() * sizeof(AUChannelInfo));
            return noErr;
        }
        case kAudioUnitProperty_MaximumFramesPerSlice:
            put(data, UInt32{instance.max_frames});
            return noErr;
        case kAudioUnitProperty_ParameterValueStrings: {
            const auto decoded = instance.decode(element);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            const core::ParamInfo& info = instance.params.at(decoded->index).info();
            std::vector<sys::CfRef> names;
            std::vector<const void*> items;
            // Each choice becomes a CF string, kept alive in names until CFArrayCreate retains it
            // through the type callbacks.
            for (std::string_view choice : info.choices) {
                names.emplace_back(sys::cf_string(choice));
                if (!names.back()) throw std::bad_alloc();
                items.push_back(names.back().get());
            }
            CFArrayRef array =
                CFArrayCreate(nullptr, items.data(), static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks);
            if (array == nullptr) throw std::bad_alloc();
            put(data, array);
            return noErr;
        }
        case kAudioUnitProperty_BypassEffect:
            // Reported as 1 or 0, whatever nonzero value was set.
            put(data, UInt32{instance.bypass.load(std::memory_order_relaxed) ? 1u : 0u});
            return noErr;
        case kAudioUnitProperty_LastRenderError:
            put(data, OSStatus{instance.last_render_error.load(std::memory_order_relaxed)});
            return noErr;
        case kAudioUnitProperty_SetRenderCallback: {
            AURenderCallbackStruct out{};
            std::lock_guard lock(instance.render_input.mutex);
            if (instance.render_input.value) {
                out.inputProc = instance.render_input.value->proc;
                out.inputProcRefCon = instance.render_input.value->ref;
            }
            put(data, out);
            return noErr;
        }
        case kAudioUnitProperty_HostCallbacks: {
            HostCallbackInfo out{};
            std::lock_guard lock(instance.host_callbacks.mutex);
            if (instance.host_callbacks.value) out = *instance.host_callbacks.value;
            put(data, out);
            return noErr;
        }
        case kAudioUnitProperty_InPlaceProcessing:
            // Effects process in place; instruments report 0.
            put(data, UInt32{instance.is_instrument ? 0u : 1u});
            return noErr;
        case kAudioUnitProperty_ShouldAllocateBuffer:
            put(data, UInt32{1});
            return noErr;
        case kAudioUnitProperty_ParameterStringFromValue: {
            // The host passes the record in. A null inValue means the current value; get_value
            // cannot be empty here because decode just accepted the same id.
            auto record = take<AudioUnitParameterStringFromValue>(data);
            const auto decoded = instance.decode(record.inParamID);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            const float value = record.inValue != nullptr ? *record.inValue : *instance.get_value(record.inParamID);
            record.outString = sys::cf_string(instance.params.at(decoded->index).info().display(value));
            if (record.outString == nullptr) throw std::bad_alloc();
            put(data, record);
            return noErr;
        }
        case kAudioUnitProperty_ParameterIDName: {
            auto record = take<AudioUnitParameterIDName>(data);
            const auto decoded = instance.decode(record.inID);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            const std::string name = param_name(instance, *decoded);
            const std::string_view shown =
                record.inDesiredLength >= 1 ? cut_utf8(name, static_cast<std::size_t>(record.inDesiredLength)) : name;
            record.outName = sys::cf_string(shown);
            if (record.outName == nullptr) throw std::bad_alloc();
            put(data, record);
            return noErr;
        }
        case kAudioUnitProperty_ParameterValueFromString: {
            auto record = take<AudioUnitParameterValueFromString>(data);
            const auto decoded = instance.decode(record.inParamID);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            const auto text = sys::string_from_cf(record.inString);
            if (!text) return kAudioUnitErr_InvalidPropertyValue;
            // The value is parsed in double and then narrowed by au::parse_value, which rejects
            // readings that overflow a float.
            const auto value = au::parse_value(instance.params.at(decoded->index).info(), *text);
            if (!value) return kAudioUnitErr_InvalidPropertyValue;
            record.outValue = *value;
            put(data, record);
            return noErr;
        }
        case kAudioUnitProperty_PresentPreset: {
            AUPreset out{};
            out.presetNumber = instance.preset_number.load(std::memory_order_relaxed);
            {
                std::lock_guard lock(instance.preset_name.mutex);
                out.presetName = sys::cf_string(instance.preset_name.value);
            }
            if (out.presetName == nullptr) throw std::bad_alloc();
            put(data, out);
            return noErr;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
    }
}

// ---- property set ----

struct Told {
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
};

OSStatus store(Instance& instance, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
               const void* data, std::vector<Told>& told) {
    // Read once at the start: sample rate, stream format and maximum frames are refused once the
    // unit is initialized.
    const bool initialized = instance.initialized.load(std::memory_order_acquire);
    switch (id) {
        case kAudioUnitProperty_ClassInfo: {
            // Listeners are told only when the class info fully applied.
            const OSStatus status = apply_class_info(instance, take<CFPropertyListRef>(data));
            if (status != noErr) return status;
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        }
        case kAudioUnitProperty_MakeConnection: {
            const auto in = take<AudioUnitConnection>(data);
            {
                std::lock_guard lock(instance.connection.mutex);
                // A connection and a render callback exclude each other: setting one clears the
                // other. The two mutexes are taken one after the other, never together.
                if (in.sourceAudioUnit != nullptr) {
                    instance.connection.value = Connection{in.sourceAudioUnit, in.sourceOutputNumber};
                } else {
                    instance.connection.value.reset();
                }
            }
            if (in.sourceAudioUnit != nullptr) {
                std::lock_guard lock(instance.render_input.mutex);
                instance.render_input.value.reset();
            }
            told.push_back({id, scope, element});
            return noErr;
        }
        case kAudioUnitProperty_SampleRate: {
            if (initialized) return kAudioUnitErr_Initialized;
            const auto rate = take<Float64>(data);
            // Rejects zero, negative, NaN and infinite rates.
            if (!std::isfinite(rate) || rate <= 0.0) return kAudioUnitErr_InvalidPropertyValue;
            instance.sample_rate = rate;
            // A rate change alters the rate and the stream format on both scopes, so four changes
            // are reported.
            told.push_back({kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 0});
            told.push_back({kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0});
            told.push_back({kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0});
            told.push_back({kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0});
            return noErr;
        }
        case kAudioUnitProperty_StreamFormat: {
            if (initialized) return kAudioUnitErr_Initialized;
            const auto accepted = accept_format(instance, take<AudioStreamBasicDescription>(data));
            if (!accepted) return accepted.error();
            const auto [channels, rate] = *accepted;
            (scope == kAudioUnitScope_Input ? instance.input_channels : instance.output_channels) = channels;
            instance.sample_rate = rate;
            // Example: if the output goes from 2 to 4 channels, per-channel parameters gain two
            // ids each, so the parameter list is also reported as changed.
            const bool list_changed = scope == kAudioUnitScope_Output && instance.params.channels() != channels;
            if (list_changed) instance.params.set_channels(channels);
            told.push_back({kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0});
            told.push_back({kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0});
            if (list_changed) told.push_back({kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0});
            return noErr;
        }
        case kAudioUnitProperty_MaximumFramesPerSlice: {
            if (initialized) return kAudioUnitErr_Initialized;
            const auto frames = take<UInt32>(data);
            // Accepts 1 to 1048576 (2^20) frames per slice.
            if (frames == 0 || frames > 1048576) return kAudioUnitErr_InvalidPropertyValue;
            instance.max_frames = frames;
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        }
        case kAudioUnitProperty_BypassEffect:
            // Any nonzero value turns bypass on. Render reads the flag at the start of each block.
            instance.bypass.store(take<UInt32>(data) != 0, std::memory_order_relaxed);
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        case kAudioUnitProperty_LastRenderError:
            instance.last_render_error.store(take<OSStatus>(data), std::memory_order_relaxed);
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        case kAudioUnitProperty_SetRenderCallback: {
            const auto in = take<AURenderCallbackStruct>(data);
            {
                std::lock_guard lock(instance.render_input.mutex);
                if (in.inputProc != nullptr) {
                    instance.render_input.value = RenderInput{in.inputProc, in.inputProcRefCon};
                } else {
                    instance.render_input.value.reset();
                }
            }
            if (in.inputProc != nullptr) {
                std::lock_guard lock(instance.connection.mutex);
                instance.connection.value.reset();
            }
            told.push_back({id, scope, element});
            return noErr;
        }
        case kAudioUnitProperty_HostCallbacks: {
            const auto in = take<HostCallbackInfo>(data);
            std::lock_guard lock(instance.host_callbacks.mutex);
            // If both procs are null the callbacks are cleared. Otherwise the whole struct, user
            // data included, is kept.
            if (in.beatAndTempoProc == nullptr && in.transportStateProc == nullptr) {
                instance.host_callbacks.value.reset();
            } else {
                instance.host_callbacks.value = in;
            }
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        }
        // Accepted without storing anything; only listeners are told.
        case kAudioUnitProperty_InPlaceProcessing:
        case kAudioUnitProperty_ShouldAllocateBuffer:
            told.push_back({id, scope, 0});
            return noErr;
        case kAudioUnitProperty_PresentPreset: {
            const auto in = take<AUPreset>(data);
            instance.preset_number.store(in.presetNumber, std::memory_order_relaxed);
            // A name that cannot be converted leaves the old name in place, while the number is
            // stored either way.
            if (auto name = sys::string_from_cf(in.presetName)) {
                std::lock_guard lock(instance.preset_name.mutex);
                instance.preset_name.value = std::move(*name);
            }
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        }
        default:
            return kAudioUnitErr_PropertyNotWritable;
    }
}

// ---- render helpers ----

void apply_pending(Instance& instance) {
    // Runs on the render thread. schedule_parameters holds this mutex while it appends, and
    // try_lock keeps render from waiting on it.
    std::unique_lock lock(instance.pending.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the changes wait for a later block
    for (const Pending& change : instance.pending.value) {
        const auto decoded = instance.decode(change.id);
        // Drops ids that no longer decode, such as a per-channel id past a reduced channel count,
        // and any meter parameter.
        if (!decoded || instance.params.at(decoded->index).info().kind == core::Kind::Meter) continue;
        set_param(instance, *decoded, change.value);
    }
    instance.pending.value.clear();
}

// Position starts from the time stamp when its sample time is valid. A successful transport
// callback replaces the position and sets playing. Tempo is set only when the beat-and-tempo
// callback succeeds with a positive tempo.
core::ProcessContext context_for(Instance& instance, const AudioTimeStamp* time_stamp) {
    core::ProcessContext context;
    context.sample_rate = static_cast<float>(instance.sample_rate);
    if (time_stamp != nullptr && (time_stamp->mFlags & kAudioTimeStampSampleTimeValid) != 0) {
        context.position = time_stamp->mSampleTime;
    }
    std::optional<HostCallbackInfo> callbacks;
    {
        // The callbacks are copied under the lock and called after it is released, so a host
        // callback that sets HostCallbacks cannot block on this mutex.
        std::unique_lock lock(instance.host_callbacks.mutex, std::try_to_lock);
        if (lock.owns_lock()) callbacks = instance.host_callbacks.value;
    }
    if (!callbacks) return context;
    if (callbacks->transportStateProc != nullptr) {
        Boolean playing = 0, changed = 0, cycling = 0;
        Float64 sample = 0.0, cycle_start = 0.0, cycle_end = 0.0;
        if (callbacks->transportStateProc(callbacks->hostUserData, &playing, &changed, &sample, &cycling,
                                          &cycle_start, &cycle_end) == noErr) {
            context.playing = playing != 0;
            context.position = sample;
        }
    }
    if (callbacks->beatAndTempoProc != nullptr) {
        Float64 beat = 0.0, tempo = 0.0;
        if (callbacks->beatAndTempoProc(callbacks->hostUserData, &beat, &tempo) == noErr && tempo > 0.0) {
            context.tempo = tempo;
        }
    }
    return context;
}

void deliver_midi(Instance& instance, UInt32 frames) {
    std::unique_lock lock(instance.midi_events.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Offsets past the block are clamped to its last frame: with 256 frames, an offset of 300
    // becomes 255. A zero-frame block clamps every offset to 0.
    const std::uint32_t last = frames == 0 ? 0 : frames - 1;
    for (const MidiEvent& event : instance.midi_events.value) {
        instance.plugin->midi(event.status, event.data1, event.data2, std::min(event.offset, last));
    }
    instance.midi_events.value.clear();
}

// Runs after the walk, once the list is no longer being iterated, and applies queued adds and
// removes in the order they were made.
void apply_deferred(Notifies& notifies) {
    for (std::size_t i = 0; i < notifies.deferred_count; ++i) {
        const Notifies::Change& change = notifies.deferred[i];
        if (change.add) {
            notifies.list.push_back(change.notify);  // room was checked when it was queued
        } else {
            // Removes every entry equal to the notify, not just the first.
            std::erase(notifies.list, change.notify);
        }
    }
    notifies.deferred_count = 0;
}

// A call from inside a render notification on the walking thread: queue it.
OSStatus defer_change(Instance& instance, const Notify& notify, bool add) {
    Notifies& notifies = instance.notifies.value;  // the walking thread holds its mutex
    // The fixed deferred array has no room left, so the call is refused.
    if (notifies.deferred_count == Notifies::max_deferred) return kAudioUnitErr_CannotDoInCurrentContext;
    if (add) {
        std::size_t adds = 0;
        for (std::size_t i = 0; i < notifies.deferred_count; ++i) adds += notifies.deferred[i].add ? 1 : 0;
        // Counts the adds already queued, so that after all of them are applied the list stays
        // within its capacity and the push_back in apply_deferred does not reallocate. Example: 3
        // entries, 1 queued add and capacity 4 give 3 + 1 + 1 = 5 > 4, so this add is refused.
        if (notifies.list.size() + adds + 1 > notifies.list.capacity()) return kAudioUnitErr_CannotDoInCurrentContext;
    }
    notifies.deferred[notifies.deferred_count++] = Notifies::Change{notify, add};
    return noErr;
}

// True when the calling thread is the one walking the notification list, and so already holds the
// notifies mutex.
bool walking_here(const Instance& instance) {
    return instance.notify_walker.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

OSStatus pull_input(Instance& instance, AudioUnitRenderActionFlags& flags, const AudioTimeStamp* time_stamp,
                    UInt32 frames, AudioBufferList* data) {
    // An instrument has no input: its buffers are zeroed, and process then writes them.
    if (instance.is_instrument) {
        for (UInt32 i = 0; i < data->mNumberBuffers; ++i) {
            std::memset(buffer_at(data, i)->mData, 0, std::size_t{frames} * sizeof(float));
        }
        return noErr;
    }
    std::optional<Connection> connection;
    std::optional<RenderInput> input;
    {
        // Both sources are copied under try_lock. A source whose mutex another thread holds is
        // left empty for this block rather than waited for.
        std::unique_lock lock(instance.connection.mutex, std::try_to_lock);
        if (lock.owns_lock()) connection = instance.connection.value;
    }
    {
        std::unique_lock lock(instance.render_input.mutex, std::try_to_lock);
        if (lock.owns_lock()) input = instance.render_input.value;
    }
    // A connection pulls from its source unit's output; otherwise the render callback is called on
    // bus 0.
    if (connection) return AudioUnitRender(connection->source, &flags, time_stamp, connection->output, frames, data);
    if (input) return input->proc(input->ref, &flags, time_stamp, 0, frames, data);
    return kAudioUnitErr_NoConnection;
}

OSStatus render_block(Instance& instance, AudioUnitRenderActionFlags& flags, const AudioTimeStamp* time_stamp,
                      UInt32 frames, AudioBufferList* data) {
    // Every failure is also recorded, so a later LastRenderError get reports it.
    const auto fail = [&](OSStatus status) {
        instance.last_render_error.store(status, std::memory_order_relaxed);
        return status;
    };
    // Example: 256 frames give 1024 bytes per buffer.
    const UInt32 bytes = frames * static_cast<UInt32>(sizeof(float));
    // The list must have exactly one buffer per output channel, and the channel count must not
    // exceed max_slices, the room reserved in slices.
    if (instance.output_channels > max_slices || data->mNumberBuffers != instance.output_channels) {
        return fail(kAudioUnitErr_FormatNotSupported);
    }
    for (UInt32 i = 0; i < data->mNumberBuffers; ++i) {
        AudioBuffer* buffer = buffer_at(data, i);
        // A null buffer asks for the unit's own memory. initialize made one max_frames vector per
        // output channel, and an empty set means the unit was never initialized.
        if (buffer->mData == nullptr) {
            if (i >= instance.buffers.size()) return fail(kAudioUnitErr_Uninitialized);
            buffer->mData = instance.buffers[i].data();
        }
        buffer->mNumberChannels = 1;
        buffer->mDataByteSize = bytes;
    }

    // Pre-render notifications see the buffers before the input is pulled into them.
    run_notifies(instance, flags, time_stamp, frames, data, kAudioUnitRenderAction_PreRender);

    const OSStatus pulled = pull_input(instance, flags, time_stamp, frames, data);
    if (pulled != noErr) return fail(pulled);

    // Queued parameter events land after the input is pulled and before process, so they take
    // effect from this block on.
    apply_pending(instance);

    instance.slices.clear();
    for (UInt32 i = 0; i < data->mNumberBuffers; ++i) {
        AudioBuffer* buffer = buffer_at(data, i);
        // The input may have set or replaced buffer pointers, so they are checked again before
        // process sees them.
        if (buffer->mData == nullptr) {
            instance.slices.clear();
            return fail(kAudio_ParamError);
        }
        buffer->mDataByteSize = bytes;
        // slices was reserved to max_slices in the constructor and the buffer count was checked
        // against it, so emplace_back stays within that capacity.
        instance.slices.emplace_back(static_cast<float*>(buffer->mData), frames);
    }

    // Bypass skips process, leaving the pulled input in the buffers and keeping the previous tail
    // and latency.
    if (!instance.bypass.load(std::memory_order_relaxed)) {
        const core::ProcessContext context = context_for(instance, time_stamp);
        if (instance.is_instrument) deliver_midi(instance, frames);
        instance.plugin->process(instance.slices, context);
        // Tail and latency are read back after each process, because a parameter change such as
        // mode can alter them.
        instance.tail.store(instance.plugin->tail(), std::memory_order_relaxed);
        instance.latency.store(instance.plugin->latency(), std::memory_order_relaxed);
    }

    instance.slices.clear();
    // The silence flag is cleared before the post-render notifications see the flags.
    flags &= ~static_cast<AudioUnitRenderActionFlags>(kAudioUnitRenderAction_OutputIsSilence);
    run_notifies(instance, flags, time_stamp, frames, data, kAudioUnitRenderAction_PostRender);
    return noErr;
}

}  // namespace

// ---- instance ----

Instance::Instance(const AudioComponentDescription& description, std::unique_ptr<Inner> inner)
    : iface{au_open, au_close, au_lookup, nullptr},
      component_description(description),
      plugin(std::move(inner)),
      params(plugin->params()) {
    std::tie(min_channels, max_channels) = bounds(plugin->layout());
    // Starts with 2 channels when the range reaches stereo and begins at 1 or 2, otherwise at the
    // minimum: 1..64 gives 2, 1..1 gives 1, and 4..8 gives 4.
    const std::uint32_t start = min_channels < 3 && max_channels > 1 ? 2 : min_channels;
    params.set_channels(start);
    input_channels = output_channels = start;
    latency.store(plugin->latency(), std::memory_order_relaxed);
    tail.store(plugin->tail(), std::memory_order_relaxed);
    // These reservations let render fill slices, and let deferred adds reach the notification
    // list, without allocating.
    slices.reserve(max_slices);
    preset_name.value = "Untitled";
    notifies.value.list.reserve(Notifies::capacity);
    is_instrument = plugin->is_instrument();
    midi_events.value.reserve(max_midi_events);
}

// Bits above the low seven index the parameter and the low seven give a channel: 513 is parameter
// 4 on channel 1. A per-channel parameter accepts channels below output_channels; any other
// parameter needs channel 0.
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

// Example: with 2 output channels and the test plug-in's parameters, the ids are 0, 128, 256, 384,
// 512 and 513.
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

// Listeners registered for this id are copied under the lock, and each matching entry is called
// once, with the component stored by au_open.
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

// The first input bus sets the bounds, otherwise the first output bus. With no buses the range is
// 1 to 64.
std::pair<std::uint32_t, std::uint32_t> bounds(const core::Layout& layout) {
    if (!layout.inputs.empty()) return core::channel_bounds(layout.inputs.front().channels);
    if (!layout.outputs.empty()) return core::channel_bounds(layout.outputs.front().channels);
    return {1, 64};
}

// Returns null for null arguments or for any exception from make or the Instance constructor. On
// success the Instance lives until au_close deletes it.
AudioComponentPlugInInterface* create(const AudioComponentDescription* description, std::unique_ptr<Inner> (*make)()) {
    if (description == nullptr || make == nullptr) return nullptr;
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
    // Kept so that listener calls can pass the component as the unit.
    as_instance(self).component = component;
    return noErr;
}

OSStatus au_close(void* self) {
    if (self == nullptr) return kAudio_ParamError;
    // Frees the Instance that create allocated; self must not be used after this.
    delete &as_instance(self);
    return noErr;
}

AudioComponentMethod au_lookup(SInt16 selector) {
    // Every selector function is cast to the generic method type; the host calls it back with that
    // selector's own signature.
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
        default: return nullptr;
    }
}

// ---- lifetime ----

OSStatus initialize(void* self) {
    return shielded(self, kAudioUnitErr_FailedInitialization, [](Instance& instance) -> OSStatus {
        // A second initialize succeeds without doing anything.
        if (instance.initialized.load(std::memory_order_acquire)) return noErr;
        // An effect needs equal input and output channel counts; an instrument needs only an
        // output count within the plug-in's range.
        const bool paired = instance.is_instrument || instance.input_channels == instance.output_channels;
        if (!paired || instance.output_channels < instance.min_channels ||
            instance.output_channels > instance.max_channels) {
            return kAudioUnitErr_FormatNotSupported;
        }
        // One zeroed vector of max_frames samples per output channel, used by render when the host
        // passes null buffers.
        instance.buffers.assign(instance.output_channels, std::vector<float>(instance.max_frames, 0.0f));
        prepare_plugin(instance);
        // This release store pairs with render's acquire load, so a render that sees initialized
        // also sees the buffers and the prepared plug-in.
        instance.initialized.store(true, std::memory_order_release);
        return noErr;
    });
}

OSStatus uninitialize(void* self) {
    return shielded(self, kAudio_ParamError, [](Instance& instance) -> OSStatus {
        // Only the flag is cleared; buffers and plug-in state stay until the next initialize.
        instance.initialized.store(false, std::memory_order_release);
        return noErr;
    });
}

OSStatus reset(void* self, AudioUnitScope, AudioUnitElement) {
    return shielded(self, kAudioUnitErr_FailedInitialization, [](Instance& instance) -> OSStatus {
        // Re-prepares the plug-in only when initialized; otherwise reset succeeds and does
        // nothing.
        if (instance.initialized.load(std::memory_order_acquire)) prepare_plugin(instance);
        return noErr;
    });
}

// ---- properties ----

std::expected<PropertySize, OSStatus> property_info(const Instance& instance, AudioUnitPropertyID id,
                                                    AudioUnitScope scope, AudioUnitElement element) {
    // Fixes, for each supported property, the accepted scopes and elements, the byte size and
    // whether it can be set. Getting, setting and size queries all pass through here first.
    switch (id) {
        case kAudioUnitProperty_ClassInfo:
            return global(scope, element, sizeof(CFPropertyListRef), true);
        case kAudioUnitProperty_MakeConnection:
            return in_out(instance, scope, element, sizeof(AudioUnitConnection), true, true);
        case kAudioUnitProperty_SampleRate:
            return in_out(instance, scope, element, sizeof(Float64), true);
        case kAudioUnitProperty_ParameterList: {
            // A non-global parameter list is valid but empty, rather than an error.
            if (scope != kAudioUnitScope_Global) return PropertySize{0, false};
            const auto count = static_cast<UInt32>(instance.param_ids().size());
            return PropertySize{static_cast<UInt32>(count * sizeof(AudioUnitParameterID)), false};
        }
        case kAudioUnitProperty_ParameterInfo:
        case kAudioUnitProperty_ParameterValueStrings: {
            if (scope != kAudioUnitScope_Global) return refuse(kAudioUnitErr_InvalidScope);
            const auto decoded = instance.decode(element);
            if (!decoded) return refuse(kAudioUnitErr_InvalidParameter);
            if (id == kAudioUnitProperty_ParameterInfo) return PropertySize{sizeof(AudioUnitParameterInfo), false};
            // Value strings exist only for choice parameters.
            if (instance.params.at(decoded->index).info().kind != core::Kind::Choice) {
                return refuse(kAudioUnitErr_InvalidProperty);
            }
            return PropertySize{sizeof(CFArrayRef), false};
        }
        case kAudioUnitProperty_StreamFormat:
            return in_out(instance, scope, element, sizeof(AudioStreamBasicDescription), true);
        case kAudioUnitProperty_ElementCount:
            if (scope != kAudioUnitScope_Global && scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output) {
                return refuse(kAudioUnitErr_InvalidScope);
            }
            return PropertySize{sizeof(UInt32), false};
        case kAudioUnitProperty_Latency:
        case kAudioUnitProperty_TailTime:
            return global(scope, element, sizeof(Float64), false);
        case kAudioUnitProperty_SupportedNumChannels:
            // The size follows channel_infos; for example a 1..4 effect gives four entries.
            return global(scope, element, static_cast<UInt32>(channel_infos(instance).size() * sizeof(AUChannelInfo)),
                          false);
        case kAudioUnitProperty_MaximumFramesPerSlice:
        case kAudioUnitProperty_BypassEffect:
        case kAudioUnitProperty_InPlaceProcessing:
            return global(scope, element, sizeof(UInt32), true);
        case kAudioUnitProperty_LastRenderError:
            return global(scope, element, sizeof(OSStatus), true);
        case kAudioUnitProperty_SetRenderCallback:
            return in_out(instance, scope, element, sizeof(AURenderCallbackStruct), true, true);
        case kAudioUnitProperty_HostCallbacks:
            return global(scope, element, sizeof(HostCallbackInfo), true);
        case kAudioUnitProperty_ParameterStringFromValue:
            return global(scope, element, sizeof(AudioUnitParameterStringFromValue), false);
        case kAudioUnitProperty_ParameterIDName:
            return global(scope, element, sizeof(AudioUnitParameterIDName), false);
        case kAudioUnitProperty_PresentPreset:
            return global(scope, element, sizeof(AUPreset), true);
        case kAudioUnitProperty_ParameterValueFromString:
            return global(scope, element, sizeof(AudioUnitParameterValueFromString), false);
        case kAudioUnitProperty_ShouldAllocateBuffer:
            return in_out(instance, scope, element, sizeof(UInt32), true);
        default:
            return refuse(kAudioUnitErr_InvalidProperty);
    }
}

OSStatus get_property_info(void* self, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                           UInt32* size, Boolean* writable) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        const auto info = property_info(instance, id, scope, element);
        if (!info) return info.error();
        // Either out pointer may be null, and only the non-null ones are written.
        if (size != nullptr) *size = info->size;
        if (writable != nullptr) *writable = info->writable ? 1 : 0;
        return noErr;
    });
}

OSStatus get_property(void* self, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                      UInt32* size) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (size == nullptr) return kAudio_ParamError;
        const auto info = property_info(instance, id, scope, element);
        if (!info) return info.error();
        // A null data pointer only asks for the size.
        if (data == nullptr) {
            *size = info->size;
            return noErr;
        }
        // A buffer smaller than the property is refused. A larger one is accepted, and size is set
        // to the bytes actually written.
        if (*size < info->size) return kAudioUnitErr_InvalidPropertyValue;
        const OSStatus status = fill(instance, id, scope, element, data);
        if (status == noErr) *size = info->size;
        return status;
    });
}

OSStatus set_property(void* self, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                      const void* data, UInt32 size) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        const auto info = property_info(instance, id, scope, element);
        if (!info) return info.error();
        if (!info->writable) return kAudioUnitErr_PropertyNotWritable;
        // Setting a property requires exactly its size.
        if (data == nullptr || size != info->size) return kAudioUnitErr_InvalidPropertyValue;
        std::vector<Told> told;
        const OSStatus status = store(instance, id, scope, element, data, told);
        if (status != noErr) return status;
        // Listeners are told only after store returns noErr, once per recorded change and in the
        // order recorded.
        for (const Told& t : told) instance.notify(t.id, t.scope, t.element);
        return noErr;
    });
}

// The type, subtype and manufacturer must match this component. The name and data are optional, so
// a dictionary without data changes only the preset name.
OSStatus apply_class_info(Instance& instance, CFPropertyListRef dictionary) {
    if (dictionary == nullptr || CFGetTypeID(dictionary) != CFDictionaryGetTypeID()) {
        return kAudioUnitErr_InvalidPropertyValue;
    }
    const auto* d = static_cast<CFDictionaryRef>(dictionary);
    const AudioComponentDescription& desc = instance.component_description;
    if (!number_equals(entry(d, "type"), desc.componentType) ||
        !number_equals(entry(d, "subtype"), desc.componentSubType) ||
        !number_equals(entry(d, "manufacturer"), desc.componentManufacturer)) {
        return kAudioUnitErr_InvalidPropertyValue;
    }
    if (auto name = sys::string_from_cf(entry(d, "name"))) {
        std::lock_guard lock(instance.preset_name.mutex);
        instance.preset_name.value = std::move(*name);
    }
    const CFTypeRef data = entry(d, "data");
    if (data == nullptr) return noErr;
    if (CFGetTypeID(data) != CFDataGetTypeID()) return kAudioUnitErr_InvalidPropertyValue;
    const auto* blob = static_cast<CFDataRef>(data);
    const CFIndex length = CFDataGetLength(blob);
    const UInt8* bytes = CFDataGetBytePtr(blob);
    // An empty data entry gives an empty span; a null byte pointer with a positive length is
    // refused.
    if (length < 0 || (bytes == nullptr && length > 0)) return kAudioUnitErr_InvalidPropertyValue;
    const std::span<const std::uint8_t> view(bytes, static_cast<std::size_t>(length));
    return core::state::load(instance.params, view) ? noErr : kAudioUnitErr_InvalidPropertyValue;
}

std::expected<std::pair<std::uint32_t, double>, OSStatus> accept_format(const Instance& instance,
                                                                       const AudioStreamBasicDescription& format) {
    constexpr AudioFormatFlags needed =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    constexpr AudioFormatFlags big_endian = 2;  // kAudioFormatFlagIsBigEndian: not our byte order
    const bool ok = format.mFormatID == kAudioFormatLinearPCM && (format.mFormatFlags & needed) == needed &&
                    (format.mFormatFlags & big_endian) == 0 && format.mBitsPerChannel == 32 &&
                    format.mBytesPerFrame == 4 && format.mBytesPerPacket == 4 && format.mFramesPerPacket == 1 &&
                    format.mChannelsPerFrame >= instance.min_channels &&
                    format.mChannelsPerFrame <= instance.max_channels && std::isfinite(format.mSampleRate) &&
                    format.mSampleRate > 0.0;
    if (!ok) return std::unexpected(static_cast<OSStatus>(kAudioUnitErr_FormatNotSupported));
    return std::pair{format.mChannelsPerFrame, format.mSampleRate};
}

// An instrument lists 0 inputs with outputs from its minimum up to at most 16. An effect covering
// 1 to 64 or more channels gives the single pair -1, -1, meaning any count with input equal to
// output. Any other effect lists n in and n out for each n in its range, e.g. 1..4 gives four
// pairs.
std::vector<AUChannelInfo> channel_infos(const Instance& instance) {
    std::vector<AUChannelInfo> infos;
    if (instance.is_instrument) {
        for (std::uint32_t n = instance.min_channels; n <= std::min(instance.max_channels, 16u); ++n) {
            infos.push_back({0, static_cast<SInt16>(n)});
        }
    } else if (instance.min_channels == 1 && instance.max_channels >= 64) {
        infos.push_back({-1, -1});
    } else {
        for (std::uint32_t n = instance.min_channels; n <= instance.max_channels; ++n) {
            infos.push_back({static_cast<SInt16>(n), static_cast<SInt16>(n)});
        }
    }
    return infos;
}

std::optional<float> parse_value(const core::ParamInfo& info, std::string_view text) {
    const std::optional<double> wide = core::parse_value(info, text);
    if (!wide) return std::nullopt;
    // From 2^128 - 2^103 on, a value rounds to infinity as a float: no finite
    // reading. Smaller values round to the nearest float, below the range to
    // zero of their sign.
    if (std::fabs(*wide) >= 0x1.ffffffp127) return std::nullopt;
    return static_cast<float>(*wide);
}

// Each call adds a new entry, so a proc added twice is called twice per change.
OSStatus add_property_listener(void* self, AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc, void* user) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (proc == nullptr) return kAudio_ParamError;
        std::lock_guard lock(instance.listeners.mutex);
        instance.listeners.value.push_back(Listener{proc, user, id});
        return noErr;
    });
}

OSStatus remove_property_listener(void* self, AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        std::lock_guard lock(instance.listeners.mutex);
        // Removes every entry with this id and proc, whatever its user data.
        std::erase_if(instance.listeners.value, [&](const Listener& l) { return l.id == id && l.proc == proc; });
        return noErr;
    });
}

OSStatus remove_property_listener_with_user_data(void* self, AudioUnitPropertyID id,
                                                 AudioUnitPropertyListenerProc proc, void* user) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        std::lock_guard lock(instance.listeners.mutex);
        // Removes only the entries whose user data also matches.
        std::erase_if(instance.listeners.value,
                      [&](const Listener& l) { return l.id == id && l.proc == proc && l.user == user; });
        return noErr;
    });
}

// ---- render and parameters ----

OSStatus render(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp, UInt32 bus,
                UInt32 frames, AudioBufferList* data) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        // Checked before any buffer is touched; the acquire load pairs with initialize's release
        // store.
        if (!instance.initialized.load(std::memory_order_acquire)) return kAudioUnitErr_Uninitialized;
        if (bus != 0) return kAudioUnitErr_InvalidElement;
        // A block longer than max_frames would not fit the internal buffers, so it is refused.
        if (frames > instance.max_frames) return kAudioUnitErr_TooManyFramesToProcess;
        if (data == nullptr) return kAudio_ParamError;
        AudioUnitRenderActionFlags local = 0;
        // Null flags are allowed; a local takes their place so render_block always has flags to
        // update.
        AudioUnitRenderActionFlags& action = flags != nullptr ? *flags : local;
        // Lives for the whole render_block call, including process and both rounds of
        // notifications.
        core::FlushToZero ftz;
        return render_block(instance, action, time_stamp, frames, data);
    });
}

void run_notifies(Instance& instance, AudioUnitRenderActionFlags& flags, const AudioTimeStamp* time_stamp,
                  UInt32 frames, AudioBufferList* data, AudioUnitRenderActionFlags announced) {
    std::unique_lock lock(instance.notifies.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // skipped rather than waited for
    Notifies& notifies = instance.notifies.value;
    // Marks this thread as the walker, so add or remove calls made from inside a notification go
    // to defer_change instead of locking the mutex this thread already holds.
    instance.notify_walker.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (const Notify& notify : notifies.list) {  // changes made meanwhile are deferred
        // The PreRender or PostRender bit is set only for the duration of each call and cleared
        // afterwards, so the caller's flags come back without it.
        flags |= announced;
        notify.proc(notify.ref, &flags, time_stamp, 0, frames, data);
        flags &= ~announced;
    }
    instance.notify_walker.store(std::thread::id{}, std::memory_order_relaxed);
    apply_deferred(notifies);
}

OSStatus add_render_notify(void* self, AURenderCallback proc, void* ref) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (proc == nullptr) return kAudio_ParamError;
        // A call from inside a notification is queued and takes effect after the current walk.
        if (walking_here(instance)) return defer_change(instance, Notify{proc, ref}, true);
        std::lock_guard lock(instance.notifies.mutex);
        instance.notifies.value.list.push_back(Notify{proc, ref});
        return noErr;
    });
}

OSStatus remove_render_notify(void* self, AURenderCallback proc, void* ref) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (walking_here(instance)) return defer_change(instance, Notify{proc, ref}, false);
        std::lock_guard lock(instance.notifies.mutex);
        // Removes every entry with this proc and ref.
        std::erase(instance.notifies.value.list, Notify{proc, ref});
        return noErr;
    });
}

OSStatus get_parameter(void* self, AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                       AudioUnitParameterValue* value) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        if (element != 0) return kAudioUnitErr_InvalidElement;
        const auto current = instance.get_value(id);
        if (!current) return kAudioUnitErr_InvalidParameter;
        // The id is checked before the output pointer, so an unknown id reports InvalidParameter
        // even when value is null.
        if (value == nullptr) return kAudio_ParamError;
        *value = *current;
        return noErr;
    });
}

OSStatus set_parameter(void* self, AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                       AudioUnitParameterValue value, UInt32) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        if (element != 0) return kAudioUnitErr_InvalidElement;
        const auto decoded = instance.decode(id);
        // Non-finite values and meters are refused. A valid change is written at once, not queued
        // for render.
        if (!decoded || !std::isfinite(value) ||
            instance.params.at(decoded->index).info().kind == core::Kind::Meter) {
            return kAudioUnitErr_InvalidParameter;
        }
        set_param(instance, *decoded, value);
        return noErr;
    });
}

OSStatus schedule_parameters(void* self, const AudioUnitParameterEvent* events, UInt32 count) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        // A null array with a count of 0 is accepted as an empty schedule.
        if (events == nullptr && count > 0) return kAudio_ParamError;
        std::lock_guard lock(instance.pending.mutex);
        for (UInt32 i = 0; i < count; ++i) {
            const AudioUnitParameterEvent& event = events[i];
            // A rejected event returns at once, while events earlier in the same call stay queued.
            if (event.scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            if (event.element != 0) return kAudioUnitErr_InvalidElement;
            if (!instance.decode(event.parameter)) return kAudioUnitErr_InvalidParameter;
            float value = 0.0f;
            if (event.eventType == kParameterEvent_Immediate) {
                value = event.eventValues.immediate.value;
            } else if (event.eventType == kParameterEvent_Ramped) {
                value = event.eventValues.ramp.endValue;
            } else {
                return kAudioUnitErr_InvalidPropertyValue;
            }
            if (!std::isfinite(value)) return kAudioUnitErr_InvalidParameter;
            instance.pending.value.push_back(Pending{event.parameter, value});
        }
        return noErr;
    });
}

OSStatus midi_event(void* self, UInt32 status, UInt32 data1, UInt32 data2, UInt32 offset) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (!instance.is_instrument) return kAudioUnitErr_InvalidProperty;
        std::lock_guard lock(instance.midi_events.mutex);
        // Once max_midi_events are queued, further events are dropped but still report noErr.
        if (instance.midi_events.value.size() < max_midi_events) {
            // Data bytes are masked to 7 bits, so 0x90 becomes 0x10; the status keeps its low 8
            // bits.
            instance.midi_events.value.push_back(MidiEvent{static_cast<std::uint8_t>(status),
                                                           static_cast<std::uint8_t>(data1 & 0x7Fu),
                                                           static_cast<std::uint8_t>(data2 & 0x7Fu), offset});
        }
        return noErr;
    });
}

OSStatus sysex(void* self, const UInt8*, UInt32) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        // SysEx is accepted and ignored by instruments, and refused by effects.
        return instance.is_instrument ? noErr : kAudioUnitErr_InvalidProperty;
    });
}

}  // namespace kelv::au
