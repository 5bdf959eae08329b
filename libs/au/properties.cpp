// The properties: their table of sizes and scopes, get and set, stream
// formats, channel layouts and parameter text. The class-info dictionary and
// the listeners live in class_info.cpp and listeners.cpp.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "au/detail.h"
#include "au/wrapper.h"
#include "core/param_text.h"

namespace kelv::au {

using detail::from_host;
using detail::put;
using detail::take;

namespace {

// At most max_bytes bytes, never splitting a UTF-8 character.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
    // text[n] is the first byte that would be dropped. While it is a continuation byte (10xxxxxx)
    // its character began earlier, so n steps back to that character's lead byte. Example: "café"
    // is 5 bytes with é as C3 A9; with max_bytes 4, text[4] is A9, n falls to 3, giving "caf".
    if (text.size() <= max_bytes) return text;
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) --n;
    return text.substr(0, n);
}

// Per-channel copies get a 1-based suffix: channel 0 of "Gain" is shown as "Gain 1".
std::string param_name(const Instance& instance, const Decoded& decoded) {
    std::string name(instance.params.at(decoded.index).info().name);
    if (decoded.per_channel) name += " " + std::to_string(decoded.channel + 1);
    return name;
}

// The kind wins over the unit text, so a choice with a unit string is still Indexed; unit strings
// not listed fall back to Generic.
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

// Every parameter is readable and carries a CF name the host must release; only meters lack
// IsWritable, and log-curve parameters ask for a logarithmic display.
AudioUnitParameterOptions flags_of(const core::ParamInfo& info) {
    AudioUnitParameterOptions flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_HasCFNameString |
                                      kAudioUnitParameterFlag_CFNameRelease;
    if (info.kind != core::Kind::Meter) flags |= kAudioUnitParameterFlag_IsWritable;
    if (info.kind == core::Kind::Choice) flags |= kAudioUnitParameterFlag_ValuesHaveStrings;
    if (info.curve == core::Curve::Log) flags |= kAudioUnitParameterFlag_DisplayLogarithmic;
    return flags;
}

// The struct is zeroed first so the fixed name field stays NUL-terminated after copying at most
// sizeof name - 1 bytes, cut on a character boundary; cfNameString carries the full uncut name,
// released by the host per the CFNameRelease flag.
AudioUnitParameterInfo parameter_info(const Instance& instance, const Decoded& decoded) {
    const core::ParamInfo& info = instance.params.at(decoded.index).info();
    AudioUnitParameterInfo out;
    std::memset(&out, 0, sizeof out);
    const std::string name = param_name(instance, decoded);
    const std::string_view cut = cut_utf8(name, sizeof out.name - 1);
    std::memcpy(out.name, cut.data(), cut.size());
    out.unit = unit_of(info);
    out.minValue = info.min;
    out.maxValue = info.max;
    out.defaultValue = info.default_value;
    out.flags = flags_of(info);
    out.cfNameString = sys::cf_string(name);
    return out;
}

// ---- property table ----

using Info = std::expected<PropertySize, OSStatus>;

Info refuse(OSStatus status) { return Info(std::unexpect, status); }

// Scope is checked before element, so a wrong scope reports InvalidScope even when the element is
// also wrong.
Info global(AudioUnitScope scope, AudioUnitElement element, UInt32 size, bool writable) {
    if (scope != kAudioUnitScope_Global) return refuse(kAudioUnitErr_InvalidScope);
    if (element != 0) return refuse(kAudioUnitErr_InvalidElement);
    return PropertySize{size, writable};
}

// Input or output scope, element 0; an instrument has no input element.
Info in_out(const Instance& instance, AudioUnitScope scope, AudioUnitElement element, UInt32 size, bool writable,
            bool input_only = false) {
    // With input_only set only the input scope passes, which is used for connections and render
    // callbacks. An instrument's input scope passes the scope test but fails as InvalidElement,
    // matching the zero input elements ElementCount reports.
    const bool scope_ok = scope == kAudioUnitScope_Input || (!input_only && scope == kAudioUnitScope_Output);
    if (!scope_ok) return refuse(kAudioUnitErr_InvalidScope);
    if (instance.is_instrument && scope == kAudioUnitScope_Input) return refuse(kAudioUnitErr_InvalidElement);
    if (element != 0) return refuse(kAudioUnitErr_InvalidElement);
    return PropertySize{size, writable};
}

// ---- property get ----

OSStatus fill(Instance& instance, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
              void* data) {
    // Runs only after get_property has checked scope and element through property_info and that
    // the host's buffer holds at least the reported size, so each case writes a fixed-size value
    // without checking again.
    switch (id) {
        case kAudioUnitProperty_ClassInfo:
            put(data, static_cast<CFPropertyListRef>(detail::class_info(instance)));
            return noErr;
        // With no connection the host gets a zeroed struct, whose null source means unconnected.
        case kAudioUnitProperty_MakeConnection: {
            const std::optional<Connection> connection =
                instance.wiring.read([](const Wiring& w) { return w.connection; });
            AudioUnitConnection out{};
            if (connection) {
                out.sourceAudioUnit = connection->source;
                out.sourceOutputNumber = connection->output;
            }
            put(data, out);
            return noErr;
        }
        case kAudioUnitProperty_SampleRate:
            put(data, Float64{instance.sample_rate});
            return noErr;
        // Outside the global scope the list is empty: property_info reports size 0 there and
        // nothing is written.
        case kAudioUnitProperty_ParameterList: {
            if (scope != kAudioUnitScope_Global) return noErr;
            const std::vector<AudioUnitParameterID> ids = instance.param_ids();
            std::memcpy(data, ids.data(), ids.size() * sizeof(AudioUnitParameterID));
            return noErr;
        }
        // For this property the element carries the parameter id, not a bus.
        case kAudioUnitProperty_ParameterInfo: {
            const auto decoded = instance.decode(element);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            put(data, parameter_info(instance, *decoded));
            return noErr;
        }
        // Buffers are non-interleaved, so every buffer holds one channel of 32-bit floats and
        // bytes per frame and per packet stay 4 whatever the channel count.
        case kAudioUnitProperty_StreamFormat: {
            AudioStreamBasicDescription out{};
            out.mSampleRate = instance.sample_rate;
            out.mFormatID = kAudioFormatLinearPCM;
            out.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
            out.mBytesPerPacket = 4;
            out.mFramesPerPacket = 1;
            out.mBytesPerFrame = 4;
            // property_info admits only input and output here, so any non-input scope is the
            // output side.
            out.mChannelsPerFrame = scope == kAudioUnitScope_Input ? instance.input_channels : instance.output_channels;
            out.mBitsPerChannel = 32;
            put(data, out);
            return noErr;
        }
        // An instrument reports no input element; every other scope, global included, reports one.
        case kAudioUnitProperty_ElementCount:
            put(data, UInt32{instance.is_instrument && scope == kAudioUnitScope_Input ? 0u : 1u});
            return noErr;
        // The atomics hold sample counts and the host gets seconds: 441 samples at 44100 Hz reads
        // as 0.01.
        case kAudioUnitProperty_Latency:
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
        // property_info has already refused non-choice parameters. The CfRefs in names keep each
        // string alive until CFArrayCreate, whose kCFTypeArrayCallBacks retain every item, so the
        // array keeps them after names is destroyed; an empty choice list gives an empty array.
        case kAudioUnitProperty_ParameterValueStrings: {
            const auto decoded = instance.decode(element);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            const core::ParamInfo& info = instance.params.at(decoded->index).info();
            std::vector<sys::CfRef> names;
            std::vector<const void*> items;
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
            // Reported as 1 or 0 whatever nonzero value the host last stored.
            put(data, UInt32{instance.bypass.load(std::memory_order_relaxed) ? 1u : 0u});
            return noErr;
        case kAudioUnitProperty_LastRenderError:
            put(data, OSStatus{instance.last_render_error.load(std::memory_order_relaxed)});
            return noErr;
        // With no callback set the host gets a zeroed struct with a null inputProc.
        case kAudioUnitProperty_SetRenderCallback: {
            const std::optional<RenderInput> input = instance.wiring.read([](const Wiring& w) { return w.input; });
            AURenderCallbackStruct out{};
            if (input) {
                out.inputProc = input->proc;
                out.inputProcRefCon = input->ref;
            }
            put(data, out);
            return noErr;
        }
        case kAudioUnitProperty_HostCallbacks: {
            const std::optional<HostCallbackInfo> callbacks =
                instance.wiring.read([](const Wiring& w) { return w.callbacks; });
            // With no callbacks stored the host gets a zeroed HostCallbackInfo.
            put(data, callbacks.value_or(HostCallbackInfo{}));
            return noErr;
        }
        case kAudioUnitProperty_InPlaceProcessing:
            // Effects run in place on the host's buffers; instruments report 0.
            put(data, UInt32{instance.is_instrument ? 0u : 1u});
            return noErr;
        case kAudioUnitProperty_ShouldAllocateBuffer:
            // Fixed at 1; store accepts a write to it but keeps nothing, so this read never
            // changes.
            put(data, UInt32{1});
            return noErr;
        // The host's record is read in, filled and written back; a null inValue means the
        // parameter's current value is shown.
        case kAudioUnitProperty_ParameterStringFromValue: {
            auto record = take<AudioUnitParameterStringFromValue>(data);
            const auto decoded = instance.decode(record.inParamID);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            const float value = record.inValue != nullptr ? *record.inValue : *instance.get_value(record.inParamID);
            record.outString = sys::cf_string(instance.params.at(decoded->index).info().display(value));
            if (record.outString == nullptr) throw std::bad_alloc();
            put(data, record);
            return noErr;
        }
        // A desired length of 1 or more cuts the name to that many bytes, not characters, on a
        // character boundary: "Gain 12" with 4 becomes "Gain"; a length below 1 returns the whole
        // name.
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
        // Both an unreadable CF string and text the parameter cannot parse report
        // InvalidPropertyValue, leaving outValue unset.
        case kAudioUnitProperty_ParameterValueFromString: {
            auto record = take<AudioUnitParameterValueFromString>(data);
            const auto decoded = instance.decode(record.inParamID);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            const auto text = sys::string_from_cf(record.inString);
            if (!text) return kAudioUnitErr_InvalidPropertyValue;
            const auto value = au::parse_value(instance.params.at(decoded->index).info(), *text);
            if (!value) return kAudioUnitErr_InvalidPropertyValue;
            record.outValue = *value;
            put(data, record);
            return noErr;
        }
        // The name is copied under its mutex because store replaces it from other threads; the
        // null check waits until the lock is released.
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

// Changes are collected in told instead of announced at once; set_property notifies only when this
// returns noErr, so a refused set tells no listener. Sample rate, stream format and maximum frames
// are refused while initialized, which is read with acquire ordering.
OSStatus store(Instance& instance, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
               const void* data, std::vector<Told>& told) {
    const bool initialized = instance.initialized.load(std::memory_order_acquire);
    switch (id) {
        case kAudioUnitProperty_ClassInfo: {
            const OSStatus status = apply_class_info(instance, take<CFPropertyListRef>(data));
            if (status != noErr) return status;
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        }
        case kAudioUnitProperty_MakeConnection: {
            const auto in = take<AudioUnitConnection>(data);
            // A connection and a render callback exclude each other: setting either clears the
            // other, while a null source clears only the connection.
            instance.wiring.change([&](Wiring& w) {
                if (in.sourceAudioUnit != nullptr) {
                    w.connection = Connection{in.sourceAudioUnit, in.sourceOutputNumber};
                    w.input.reset();
                } else {
                    w.connection.reset();
                }
                return true;
            });
            told.push_back({id, scope, element});
            return noErr;
        }
        case kAudioUnitProperty_SampleRate: {
            if (initialized) return kAudioUnitErr_Initialized;
            const auto rate = take<Float64>(data);
            // Rejects NaN, infinities, zero and negative rates.
            if (!std::isfinite(rate) || rate <= 0.0) return kAudioUnitErr_InvalidPropertyValue;
            // Both scopes share one sample rate, so the rate and stream format of both scopes are
            // reported changed.
            instance.sample_rate = rate;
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
            // The output channel count sets how many copies per-channel parameters have: going
            // from 2 to 4 output channels changes the parameter list, so its listeners are told
            // too; an input format never changes it.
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
            // Accepts 1 through 1048576 (2^20) frames.
            if (frames == 0 || frames > 1048576) return kAudioUnitErr_InvalidPropertyValue;
            instance.max_frames = frames;
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        }
        case kAudioUnitProperty_BypassEffect:
            // Any nonzero value turns bypass on.
            instance.bypass.store(take<UInt32>(data) != 0, std::memory_order_relaxed);
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        case kAudioUnitProperty_LastRenderError:
            instance.last_render_error.store(take<OSStatus>(data), std::memory_order_relaxed);
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        case kAudioUnitProperty_SetRenderCallback: {
            const auto in = take<AURenderCallbackStruct>(data);
            // A non-null proc stores the callback and drops any connection; a null proc clears
            // only the callback.
            instance.wiring.change([&](Wiring& w) {
                if (in.inputProc != nullptr) {
                    w.input = RenderInput{in.inputProc, in.inputProcRefCon};
                    w.connection.reset();
                } else {
                    w.input.reset();
                }
                return true;
            });
            told.push_back({id, scope, element});
            return noErr;
        }
        case kAudioUnitProperty_HostCallbacks: {
            const auto in = take<HostCallbackInfo>(data);
            instance.wiring.change([&](Wiring& w) {
                // With both procs null nothing is kept, so context_for skips the host entirely;
                // otherwise the whole struct is kept, and context_for checks each proc for null
                // before calling it.
                if (in.beatAndTempoProc == nullptr && in.transportStateProc == nullptr) {
                    w.callbacks.reset();
                } else {
                    w.callbacks = in;
                }
                return true;
            });
            told.push_back({id, kAudioUnitScope_Global, 0});
            return noErr;
        }
        // Accepted only so the write succeeds and listeners hear of it; nothing is stored, and
        // fill always reports fixed values.
        case kAudioUnitProperty_InPlaceProcessing:
        case kAudioUnitProperty_ShouldAllocateBuffer:
            told.push_back({id, scope, 0});
            return noErr;
        case kAudioUnitProperty_PresentPreset: {
            const auto in = take<AUPreset>(data);
            // The number is always stored; the name only when the CF string converts, else the
            // previous name stays.
            instance.preset_number.store(in.presetNumber, std::memory_order_relaxed);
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

}  // namespace

// The one table of size, writability and allowed scope and element used by get_property_info,
// get_property and set_property, so the three agree. The ParameterList in a non-global scope
// reports size 0 rather than an error.
std::expected<PropertySize, OSStatus> property_info(const Instance& instance, AudioUnitPropertyID id,
                                                    AudioUnitScope scope, AudioUnitElement element) {
    switch (id) {
        case kAudioUnitProperty_ClassInfo:
            return global(scope, element, sizeof(CFPropertyListRef), true);
        case kAudioUnitProperty_MakeConnection:
            return in_out(instance, scope, element, sizeof(AudioUnitConnection), true, true);
        case kAudioUnitProperty_SampleRate:
            return in_out(instance, scope, element, sizeof(Float64), true);
        case kAudioUnitProperty_ParameterList: {
            if (scope != kAudioUnitScope_Global) return PropertySize{0, false};
            const auto count = static_cast<UInt32>(instance.param_ids().size());
            return PropertySize{static_cast<UInt32>(count * sizeof(AudioUnitParameterID)), false};
        }
        // For these two the element is the parameter id; value strings exist only for choice
        // parameters.
        case kAudioUnitProperty_ParameterInfo:
        case kAudioUnitProperty_ParameterValueStrings: {
            if (scope != kAudioUnitScope_Global) return refuse(kAudioUnitErr_InvalidScope);
            const auto decoded = instance.decode(element);
            if (!decoded) return refuse(kAudioUnitErr_InvalidParameter);
            if (id == kAudioUnitProperty_ParameterInfo) return PropertySize{sizeof(AudioUnitParameterInfo), false};
            if (instance.params.at(decoded->index).info().kind != core::Kind::Choice) {
                return refuse(kAudioUnitErr_InvalidProperty);
            }
            return PropertySize{sizeof(CFArrayRef), false};
        }
        case kAudioUnitProperty_StreamFormat:
            return in_out(instance, scope, element, sizeof(AudioStreamBasicDescription), true);
        // Only the scope is checked here; any element number is accepted.
        case kAudioUnitProperty_ElementCount:
            if (scope != kAudioUnitScope_Global && scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output) {
                return refuse(kAudioUnitErr_InvalidScope);
            }
            return PropertySize{sizeof(UInt32), false};
        case kAudioUnitProperty_Latency:
        case kAudioUnitProperty_TailTime:
            return global(scope, element, sizeof(Float64), false);
        case kAudioUnitProperty_SupportedNumChannels:
            // The size follows the number of entries channel_infos builds for the current channel
            // limits.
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

// Either output pointer may be null, and only the non-null ones are written.
OSStatus get_property_info(void* self, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                           UInt32* size, Boolean* writable) {
    return from_host(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        const auto info = property_info(instance, id, scope, element);
        if (!info) return info.error();
        if (size != nullptr) *size = info->size;
        if (writable != nullptr) *writable = info->writable ? 1 : 0;
        return noErr;
    });
}

// A null data pointer is a size query. A buffer smaller than the property fails; a larger one is
// accepted and size is set back to the bytes actually written.
OSStatus get_property(void* self, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                      UInt32* size) {
    return from_host(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (size == nullptr) return kAudio_ParamError;
        const auto info = property_info(instance, id, scope, element);
        if (!info) return info.error();
        if (data == nullptr) {
            *size = info->size;
            return noErr;
        }
        if (*size < info->size) return kAudioUnitErr_InvalidPropertyValue;
        const OSStatus status = fill(instance, id, scope, element, data);
        if (status == noErr) *size = info->size;
        return status;
    });
}

// Unlike get_property, set requires the exact size, so a larger buffer is refused as well as a
// smaller one.
OSStatus set_property(void* self, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                      const void* data, UInt32 size) {
    return from_host(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        const auto info = property_info(instance, id, scope, element);
        if (!info) return info.error();
        if (!info->writable) return kAudioUnitErr_PropertyNotWritable;
        if (data == nullptr || size != info->size) return kAudioUnitErr_InvalidPropertyValue;
        std::vector<Told> told;
        const OSStatus status = store(instance, id, scope, element, data, told);
        if (status != noErr) return status;
        // Listeners hear of changes only after store has applied them all, so they read the new
        // state.
        for (const Told& t : told) instance.notify(t.id, t.scope, t.element);
        return noErr;
    });
}

// Accepts only the layout fill reports: 32-bit packed, non-interleaved float linear PCM without
// the big-endian flag, 4 bytes per frame and packet, one frame per packet, channels within
// min_channels..max_channels, and a finite positive rate. Other flag bits are tolerated. On
// success it returns the channel count and rate.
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

// Instruments list no input and every output count from min_channels up to at most 16, so limits 1
// and 64 give {0,1} through {0,16}. An effect taking 1 up to 64 or more channels reports the
// single {-1,-1} entry (any count, same in and out); otherwise one in-equals-out entry per count.
// If min exceeds max the list is empty.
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
    // A nullopt from core::parse_value means the text could not be read as a value for this
    // parameter.
    const std::optional<double> wide = core::parse_value(info, text);
    if (!wide) return std::nullopt;
    // From 2^128 - 2^103 on, a value rounds to infinity as a float: no finite
    // reading. Smaller values round to the nearest float, below the range to
    // zero of their sign.
    if (std::fabs(*wide) >= 0x1.ffffffp127) return std::nullopt;
    return static_cast<float>(*wide);
}

}  // namespace kelv::au
