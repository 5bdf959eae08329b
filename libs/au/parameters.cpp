// The parameter selectors (get, set, schedule) and the MIDI selectors. Hosts
// may call these from any thread, render's included: nothing here waits on
// render, and scheduling takes no lock at all.

#include <cmath>
#include <mutex>

#include "au/detail.h"
#include "au/wrapper.h"

namespace kelv::au {

using detail::shielded;

// Checks run in a fixed order (scope, element, parameter id, then the output pointer), so an
// unknown id with a null value pointer reports kAudioUnitErr_InvalidParameter rather than
// kAudio_ParamError.
OSStatus get_parameter(void* self, AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                       AudioUnitParameterValue* value) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        if (element != 0) return kAudioUnitErr_InvalidElement;
        const auto current = instance.get_value(id);
        if (!current) return kAudioUnitErr_InvalidParameter;
        if (value == nullptr) return kAudio_ParamError;
        *value = *current;
        return noErr;
    });
}

// The trailing buffer offset is ignored: the value is written at once through set_param rather
// than queued like schedule_parameters, and non-finite values (NaN, infinities) are refused before
// anything changes.
OSStatus set_parameter(void* self, AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                       AudioUnitParameterValue value, UInt32) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        if (element != 0) return kAudioUnitErr_InvalidElement;
        const auto decoded = instance.decode(id);
        if (!decoded || !std::isfinite(value) ||
            instance.params.at(decoded->index).info().kind == core::Kind::Meter) {
            return kAudioUnitErr_InvalidParameter;
        }
        detail::set_param(instance, *decoded, value);
        // Release pairs with the acq_rel exchange in render_block, which then wakes the silence
        // gate so a sleeping plug-in runs again and picks up the new value.
        instance.wake.store(true, std::memory_order_release);
        return noErr;
    });
}

// Events are validated one at a time, so a bad event returns at once while the events before it
// stay queued in pending; a null list with a zero count does nothing and succeeds.
OSStatus schedule_parameters(void* self, const AudioUnitParameterEvent* events, UInt32 count) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (events == nullptr && count > 0) return kAudio_ParamError;
        for (UInt32 i = 0; i < count; ++i) {
            const AudioUnitParameterEvent& event = events[i];
            if (event.scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            if (event.element != 0) return kAudioUnitErr_InvalidElement;
            const auto decoded = instance.decode(event.parameter);
            if (!decoded) return kAudioUnitErr_InvalidParameter;
            float value = 0.0f;
            // A ramp keeps only its end value: the parameter jumps to it at the next block instead
            // of gliding.
            if (event.eventType == kParameterEvent_Immediate) {
                value = event.eventValues.immediate.value;
            } else if (event.eventType == kParameterEvent_Ramped) {
                value = event.eventValues.ramp.endValue;
            } else {
                return kAudioUnitErr_InvalidPropertyValue;
            }
            if (!std::isfinite(value)) return kAudioUnitErr_InvalidParameter;
            // All changes land at the start of the next block, so the latest per parameter is all that counts.
            instance.pending.put(decoded->index, decoded->channel, value);
        }
        return noErr;
    });
}

// Only instruments take MIDI. Status is cut to 8 bits and both data bytes to 7, so data1 0x90
// becomes 0x10; the offset is kept as sent and deliver_midi clamps it into the block.
OSStatus midi_event(void* self, UInt32 status, UInt32 data1, UInt32 data2, UInt32 offset) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (!instance.is_instrument) return kAudioUnitErr_InvalidProperty;
        // Writers take turns; render reads without waiting. A full queue drops the event.
        std::lock_guard lock(instance.midi_writers);
        instance.midi_events.push(MidiEvent{static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(data1 & 0x7Fu),
                                            static_cast<std::uint8_t>(data2 & 0x7Fu), offset});
        return noErr;
    });
}

// The sysex bytes are ignored; instruments report success and effects refuse.
OSStatus sysex(void* self, const UInt8*, UInt32) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        return instance.is_instrument ? noErr : kAudioUnitErr_InvalidProperty;
    });
}

}  // namespace kelv::au
