/*
 * A test harness that drives an Audio Unit component's C plug-in interface directly, with no
 * system registry. Unit calls a factory function, opens the instance and turns each operation into
 * a Lookup of a selector. It then calls through the returned function pointer, cast to one of the
 * Proc types declared here. Buffers owns per-channel float storage and a hand-built
 * AudioBufferList pointing into it, and Source is a render callback that fills such lists with a
 * repeatable signal. fourcc, description and float_format build the component description and the
 * 32-bit float, non-interleaved stream format the tests use.
 */
#pragma once
// A small Audio Unit host for tests: it reaches a component only through its
// factory function, Open, Close, Lookup and the methods Lookup returns.

#include <cstdint>
#include <cstring>
#include <vector>

#include "au/sys.h"

namespace kelv::au::testing {

using InitializeProc = OSStatus (*)(void*);
using ResetProc = OSStatus (*)(void*, AudioUnitScope, AudioUnitElement);
using GetPropertyInfoProc = OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, UInt32*,
                                         Boolean*);
using GetPropertyProc = OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, void*, UInt32*);
using SetPropertyProc = OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void*,
                                     UInt32);
using GetParameterProc = OSStatus (*)(void*, AudioUnitParameterID, AudioUnitScope, AudioUnitElement,
                                      AudioUnitParameterValue*);
using SetParameterProc = OSStatus (*)(void*, AudioUnitParameterID, AudioUnitScope, AudioUnitElement,
                                      AudioUnitParameterValue, UInt32);
using AddListenerProc = OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitPropertyListenerProc, void*);
using RemoveListenerProc = OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitPropertyListenerProc);
using RenderProc = OSStatus (*)(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                                AudioBufferList*);
using NotifyProc = OSStatus (*)(void*, AURenderCallback, void*);
using ScheduleProc = OSStatus (*)(void*, const AudioUnitParameterEvent*, UInt32);
using MidiProc = OSStatus (*)(void*, UInt32, UInt32, UInt32, UInt32);
using SysExProc = OSStatus (*)(void*, const UInt8*, UInt32);

// Packs four characters into an OSType with the first character in the top byte; the array type
// accepts a four-letter literal plus its terminator, and the terminator is ignored. Each char
// passes through UInt8 first so a byte above 0x7F cannot sign-extend into the higher bits.
constexpr OSType fourcc(const char (&code)[5]) {
    return (OSType(UInt8(code[0])) << 24) | (OSType(UInt8(code[1])) << 16) | (OSType(UInt8(code[2])) << 8) |
           OSType(UInt8(code[3]));
}

// The description given to the factory by default: an effect with subtype "Vlmr" and manufacturer
// "Kelv", flags and mask zero.
inline AudioComponentDescription description() {
    return AudioComponentDescription{kAudioUnitType_Effect, fourcc("Vlmr"), fourcc("Kelv"), 0, 0};
}

// Because each channel has its own buffer, bytes per frame and per packet stay 4 whatever the
// channel count; float_format(3, 48000) still has mBytesPerFrame 4.
inline AudioStreamBasicDescription float_format(UInt32 channels, Float64 rate) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

// One opened instance of a component.
class Unit {
public:
    // If the factory returns null, Open is skipped and plugin stays null; every other method then
    // dereferences it, so callers check plugin first, as the tests do with ASSERT_NE. Off Apple a
    // ComponentInstanceRecord is filled with the plug-in pointer and its address becomes the
    // handle passed to Open; on Apple the handle stays null.
    explicit Unit(AudioComponentFactoryFunction factory, AudioComponentDescription desc = description())
        : plugin(factory(&desc)) {
        if (plugin != nullptr) {
#if !defined(__APPLE__)
            record_.plugin = plugin;
            handle_ = &record_;
#endif
            plugin->Open(plugin, handle_);
        }
    }
    ~Unit() {
        // Only a created instance is closed; copying is deleted so no second Unit can close the
        // same plug-in again.
        if (plugin != nullptr) plugin->Close(plugin);
    }
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Public so tests can call Lookup or Close on the raw interface; null when the factory
    // refused.
    AudioComponentPlugInInterface* plugin;
    // The value given to Open; property listeners receive it as their unit argument, which is how
    // the property tests match notifications to this instance.
    AudioUnit handle() const { return handle_; }

    template <class Fn>
    Fn method(SInt16 selector) const {
        return reinterpret_cast<Fn>(plugin->Lookup(selector));
    }

    // Every wrapper looks its method up again on each call instead of caching it, and passes
    // plugin as the self argument.
    OSStatus initialize() { return method<InitializeProc>(kAudioUnitInitializeSelect)(plugin); }
    OSStatus uninitialize() { return method<InitializeProc>(kAudioUnitUninitializeSelect)(plugin); }
    // Reset is always sent for the global scope, element 0.
    OSStatus reset() { return method<ResetProc>(kAudioUnitResetSelect)(plugin, kAudioUnitScope_Global, 0); }

    OSStatus info(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, UInt32* size,
                  Boolean* writable) {
        return method<GetPropertyInfoProc>(kAudioUnitGetPropertyInfoSelect)(plugin, id, scope, element, size,
                                                                            writable);
    }
    // data may be null to ask only for the size; size is in-out, holding the capacity on entry and
    // the byte count written on return.
    OSStatus get(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data, UInt32* size) {
        return method<GetPropertyProc>(kAudioUnitGetPropertySelect)(plugin, id, scope, element, data, size);
    }
    template <class T>
    OSStatus get(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, T& out) {
        // Offers exactly sizeof(T) bytes, so the component's size checks see the type's own size;
        // a UInt32 target offers 4.
        UInt32 size = sizeof(T);
        return get(id, scope, element, &out, &size);
    }
    OSStatus set(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                 UInt32 size) {
        return method<SetPropertyProc>(kAudioUnitSetPropertySelect)(plugin, id, scope, element, data, size);
    }
    template <class T>
    OSStatus set(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const T& value) {
        // Sends sizeof(T) bytes read from value.
        return set(id, scope, element, &value, sizeof(T));
    }

    // Scope and element default to 0, the global scope and its first element.
    OSStatus get_param(AudioUnitParameterID id, AudioUnitParameterValue* out, AudioUnitScope scope = 0,
                       AudioUnitElement element = 0) {
        return method<GetParameterProc>(kAudioUnitGetParameterSelect)(plugin, id, scope, element, out);
    }
    float param(AudioUnitParameterID id) {
        // -12345 stays in place if the read fails, so a failed get shows up as that value in an
        // assertion instead of a plausible zero.
        float value = -12345.0f;
        get_param(id, &value);
        return value;
    }
    OSStatus set_param(AudioUnitParameterID id, float value, AudioUnitScope scope = 0, AudioUnitElement element = 0) {
        // The trailing 0 is the frame offset argument of SetParameter.
        return method<SetParameterProc>(kAudioUnitSetParameterSelect)(plugin, id, scope, element, value, 0);
    }
    OSStatus schedule(const AudioUnitParameterEvent* events, UInt32 count) {
        return method<ScheduleProc>(kAudioUnitScheduleParametersSelect)(plugin, events, count);
    }
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp, UInt32 bus, UInt32 frames,
                    AudioBufferList* data) {
        return method<RenderProc>(kAudioUnitRenderSelect)(plugin, flags, time_stamp, bus, frames, data);
    }
    OSStatus add_notify(AURenderCallback proc, void* ref) {
        return method<NotifyProc>(kAudioUnitAddRenderNotifySelect)(plugin, proc, ref);
    }
    OSStatus remove_notify(AURenderCallback proc, void* ref) {
        return method<NotifyProc>(kAudioUnitRemoveRenderNotifySelect)(plugin, proc, ref);
    }
    OSStatus add_listener(AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc, void* user) {
        return method<AddListenerProc>(kAudioUnitAddPropertyListenerSelect)(plugin, id, proc, user);
    }
    OSStatus remove_listener(AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc) {
        return method<RemoveListenerProc>(kAudioUnitRemovePropertyListenerSelect)(plugin, id, proc);
    }
    // Removal with user data has the same signature as add, hence AddListenerProc; it matches proc
    // and user together, while the two-argument form above matches on proc alone.
    OSStatus remove_listener(AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc, void* user) {
        return method<AddListenerProc>(kAudioUnitRemovePropertyListenerWithUserDataSelect)(plugin, id, proc, user);
    }
    OSStatus midi(UInt32 status, UInt32 data1, UInt32 data2, UInt32 offset) {
        return method<MidiProc>(kMusicDeviceMIDIEventSelect)(plugin, status, data1, data2, offset);
    }
    OSStatus sysex(const UInt8* data, UInt32 length) {
        return method<SysExProc>(kMusicDeviceSysExSelect)(plugin, data, length);
    }

    // Always targets element 0; the rate defaults to 44100.
    OSStatus set_format(AudioUnitScope scope, UInt32 channels, Float64 rate = 44100.0) {
        return set(kAudioUnitProperty_StreamFormat, scope, 0, float_format(channels, rate));
    }
    OSStatus set_input(AURenderCallback proc, void* ref) {
        // Wraps proc and ref in the callback struct for input element 0; a null proc is passed
        // through unchanged.
        return set(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, AURenderCallbackStruct{proc, ref});
    }

private:
#if !defined(__APPLE__)
    // The record whose address is the handle; it lives inside Unit, so the handle is valid only
    // while this Unit exists.
    ComponentInstanceRecord record_{};
#endif
    // Stays null on Apple, where no record is built.
    AudioUnit handle_ = nullptr;
};

// Non-interleaved float buffers and the buffer list that points at them.
class Buffers {
public:
    // The list storage is 8 header bytes plus 16 per buffer, rounded up to whole 64-bit words,
    // which also keeps each buffer's data pointer 8-byte aligned. With 3 channels that is (8 + 48
    // + 7) / 8 = 7 words; with 0 channels one buffer slot is still reserved, (8 + 16 + 7) / 8 = 3
    // words.
    Buffers(UInt32 channels, UInt32 frames)
        : channels_(channels), frames_(frames), data_(channels, std::vector<float>(frames, 0.0f)),
          storage_((8 + 16 * (channels == 0 ? 1 : channels) + 7) / 8, 0) {
        restore();
    }
    // Reinterprets the word storage as the list header; valid for the lifetime of this Buffers.
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }
    // Indexes past the one-element mBuffers array of the struct by pointer arithmetic, relying on
    // storage_ having room for channels_ buffers; i must stay below that count.
    AudioBuffer& buffer(UInt32 i) { return *(&list()->mBuffers[0] + i); }
    // data_ is never resized after construction, so this pointer stays valid.
    float* channel(UInt32 i) { return data_[i].data(); }
    std::vector<float>& samples(UInt32 i) { return data_[i]; }
    // Points every buffer at our own memory again.
    void restore() {
        list()->mNumberBuffers = channels_;
        for (UInt32 i = 0; i < channels_; ++i) {
            // One channel per buffer, frames × 4 bytes; 64 frames gives mDataByteSize 256.
            buffer(i) = AudioBuffer{1, frames_ * 4, data_[i].data()};
        }
    }
    // Keeps the count and sizes but clears every mData; restore points them back at data_.
    void null_pointers() {
        for (UInt32 i = 0; i < channels_; ++i) buffer(i).mData = nullptr;
    }

private:
    UInt32 channels_, frames_;
    std::vector<std::vector<float>> data_;
    std::vector<std::uint64_t> storage_;
};

// A test signal, different on every channel and frame.
inline float signal(UInt32 channel, UInt64 frame) {
    // frame % 61 − 30 runs from −30 to 30, so the wave repeats every 61 frames with peak 0.15 ×
    // (channel + 1); channel 0, frame 0 gives 0.01 × −30 × 1 / 2 = −0.15, and channel 1, frame 0
    // gives −0.3.
    return 0.01f * static_cast<float>(static_cast<int>(frame % 61) - 30) * static_cast<float>(channel + 1) / 2.0f;
}

// A render-callback input that writes the test signal.
struct Source {
    // Counts every invocation, failing ones included.
    int calls = 0;
    // Running frame index; consecutive renders continue the signal where the last one stopped.
    UInt64 position = 0;
    OSStatus status = noErr;
    AudioUnitRenderActionFlags add_flags = 0;
    bool null_out = false;
    // 99 means no call yet; each call records the bus it was asked to fill.
    UInt32 last_bus = 99;

    static OSStatus callback(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32 bus,
                             UInt32 frames, AudioBufferList* data) {
        auto& self = *static_cast<Source*>(ref);
        ++self.calls;
        self.last_bus = bus;
        // A forced status returns before any buffer is touched and without moving position.
        if (self.status != noErr) return self.status;
        for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
            // Same past-the-end indexing as Buffers::buffer, over however many buffers the
            // caller's list holds.
            AudioBuffer& b = *(&data->mBuffers[0] + c);
            // With null_out every buffer pointer is cleared and nothing is written, though
            // position still advances.
            if (self.null_out) {
                b.mData = nullptr;
                continue;
            }
            auto* out = static_cast<float*>(b.mData);
            for (UInt32 i = 0; i < frames; ++i) out[i] = signal(c, self.position + i);
        }
        // After the advance, add_flags is OR'ed into the caller's flags, so flags must be non-null
        // whenever the callback gets this far.
        self.position += frames;
        *flags |= self.add_flags;
        return noErr;
    }
};

}  // namespace kelv::au::testing
