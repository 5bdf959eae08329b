// Render: pull the input, apply scheduled parameter changes, run the plug-in
// in place on the host's buffers, and call the render notifications around it.
// Nothing on this path locks, waits or allocates: what the host's other threads
// set reaches render through the instance's handover and atomic flags.

#include <algorithm>
#include <cstring>

#include "au/detail.h"
#include "au/wrapper.h"
#include "core/flush_to_zero.h"

namespace kelv::au {

using detail::buffer_at;

namespace {

// Marks the render thread for the selectors it may call meanwhile, and holds
// the wiring render sees from start to end.
class RenderScope {
public:
    // Storing the thread id before enter, and clearing it only after leave, brackets the whole
    // span in which render uses the wiring; the destructor runs on every return path out of
    // render_block, so enter and leave always pair, and copying is deleted so they pair once.
    explicit RenderScope(Instance& instance) : instance_(instance) {
        instance_.render_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        instance_.wiring.enter();
    }
    ~RenderScope() {
        instance_.wiring.leave();
        instance_.render_thread.store(std::thread::id{}, std::memory_order_relaxed);
    }
    RenderScope(const RenderScope&) = delete;
    RenderScope& operator=(const RenderScope&) = delete;

private:
    Instance& instance_;
};

// The processing state cleared as after initialize: a repeated prepare
// reuses the plug-in's memory.
void clear_state(Instance& instance) {
    // Uses the current frame limit, rate and output channel count, then re-reads latency and tail
    // and wakes the gate so the silence gate restarts from the cleared state.
    instance.plugin->prepare(core::PrepareSettings{
        .max_frames = instance.max_frames,
        .sample_rate = static_cast<float>(instance.sample_rate),
        .channels = instance.output_channels,
    });
    detail::refresh_latency_and_tail(instance);
    instance.gate.wake();
}

// Returns whether any value was set.
bool apply_pending(Instance& instance) {
    // Each stored change is rebuilt into its id and decoded again: index 3 channel 2 gives 3 << 7
    // | 2 = 386. An id that no longer decodes, for example after the channel count shrank, or that
    // names a meter, is dropped.
    return instance.pending.take([&](std::size_t index, std::uint32_t channel, float value) {
        const auto decoded = instance.decode(static_cast<AudioUnitParameterID>(index << 7 | channel));
        if (!decoded || instance.params.at(decoded->index).info().kind == core::Kind::Meter) return;
        detail::set_param(instance, *decoded, value);
    });
}

// Position comes from the time stamp when its sample time is valid; a successful transport call
// then overrides it and sets playing. Tempo is taken only when the call succeeds with a positive
// value; failed calls leave the defaults.
core::ProcessContext context_for(Instance& instance, const AudioTimeStamp* time_stamp) {
    core::ProcessContext context;
    context.sample_rate = static_cast<float>(instance.sample_rate);
    if (time_stamp != nullptr && (time_stamp->mFlags & kAudioTimeStampSampleTimeValid) != 0) {
        context.position = time_stamp->mSampleTime;
    }
    const std::optional<HostCallbackInfo>& callbacks = instance.wiring.current().callbacks;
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
    // Drains the whole queue, clamping offsets into the block: offset 600 in a 512-frame block
    // becomes 511, and a zero-frame block puts every event at 0.
    const std::uint32_t last = frames == 0 ? 0 : frames - 1;
    MidiEvent event{};
    while (instance.midi_events.pop(event)) {
        instance.plugin->midi(event.status, event.data1, event.data2, std::min(event.offset, last));
    }
}

OSStatus pull_input(Instance& instance, AudioUnitRenderActionFlags& flags, const AudioTimeStamp* time_stamp,
                    UInt32 frames, AudioBufferList* data) {
    // Instruments have no input: the output buffers are zeroed so the plug-in starts from silence.
    if (instance.is_instrument) {
        for (UInt32 i = 0; i < data->mNumberBuffers; ++i) {
            std::memset(buffer_at(data, i)->mData, 0, std::size_t{frames} * sizeof(float));
        }
        return noErr;
    }
    // A connection is pulled before a render callback; the callback is asked for bus 0; with
    // neither the block fails as NoConnection.
    const Wiring& wiring = instance.wiring.current();
    if (wiring.connection) {
        return AudioUnitRender(wiring.connection->source, &flags, time_stamp, wiring.connection->output, frames, data);
    }
    if (wiring.input) return wiring.input->proc(wiring.input->ref, &flags, time_stamp, 0, frames, data);
    return kAudioUnitErr_NoConnection;
}

// Runs the plug-in over the block; returns whether the output is silence the
// plug-in was spared (it sleeps once a silent input has outlasted its tail).
bool process(Instance& instance, const core::ProcessContext& context) {
    // Instruments always run and never report silence. Effects go through the gate, which may skip
    // the plug-in; for each sub-range it does run, parts holds views of that range and the
    // position is moved on by the range's offset so the plug-in sees its true sample time.
    const std::span<const std::span<float>> slices(instance.slices);
    if (instance.is_instrument) {
        instance.plugin->process(slices, context);
        return false;
    }
    const std::size_t frames = slices.empty() ? 0 : slices.front().size();
    return instance.gate.process(
        slices, frames, 0,
        [&](std::size_t offset, std::size_t count) {
            for (std::size_t c = 0; c < slices.size(); ++c) instance.parts[c] = slices[c].subspan(offset, count);
            core::ProcessContext part = context;
            if (part.position) *part.position += static_cast<double>(offset);
            instance.plugin->process(std::span<const std::span<float>>(instance.parts.data(), slices.size()), part);
        },
        [&] { return core::SilenceGate::ring_time(instance.plugin->tail(), instance.plugin->latency()); });
}

OSStatus render_block(Instance& instance, AudioUnitRenderActionFlags& flags, const AudioTimeStamp* time_stamp,
                      UInt32 frames, AudioBufferList* data) {
    // The failure status is also kept in last_render_error, which the host can read as a property.
    const auto fail = [&](OSStatus status) {
        instance.last_render_error.store(status, std::memory_order_relaxed);
        return status;
    };
    // frames has been checked against max_frames, at most 2^20, so frames * 4 fits in a UInt32.
    const UInt32 bytes = frames * static_cast<UInt32>(sizeof(float));
    // The host must hand exactly one buffer per output channel, and channel counts above
    // max_slices are refused.
    if (instance.output_channels > max_slices || data->mNumberBuffers != instance.output_channels) {
        return fail(kAudioUnitErr_FormatNotSupported);
    }
    for (UInt32 i = 0; i < data->mNumberBuffers; ++i) {
        AudioBuffer* buffer = buffer_at(data, i);
        // A null buffer asks the unit to supply memory, so the instance's own buffer for that
        // channel is used; a missing one fails as Uninitialized.
        if (buffer->mData == nullptr) {
            if (i >= instance.buffers.size()) return fail(kAudioUnitErr_Uninitialized);
            buffer->mData = instance.buffers[i].data();
        }
        buffer->mNumberChannels = 1;
        buffer->mDataByteSize = bytes;
    }
    // The exchange clears the request as it reads it, so each reset request clears state once,
    // here on the render thread before any processing.
    if (instance.reset_requested.exchange(false, std::memory_order_acq_rel)) clear_state(instance);

    run_notifies(instance, flags, time_stamp, frames, data, kAudioUnitRenderAction_PreRender);

    const OSStatus pulled = pull_input(instance, flags, time_stamp, frames, data);
    if (pulled != noErr) return fail(pulled);

    // Pending changes are applied after the input is pulled and before processing, so they take
    // effect at the start of this block.
    const bool changed = apply_pending(instance);
    if (instance.wake.exchange(false, std::memory_order_acq_rel) || changed) instance.gate.wake();

    instance.slices.clear();
    for (UInt32 i = 0; i < data->mNumberBuffers; ++i) {
        AudioBuffer* buffer = buffer_at(data, i);
        // Checked again because pulling input may have changed the buffer pointers.
        if (buffer->mData == nullptr) {
            instance.slices.clear();
            return fail(kAudio_ParamError);
        }
        buffer->mDataByteSize = bytes;
        instance.slices.emplace_back(static_cast<float*>(buffer->mData), frames);
    }

    bool silent = false;
    // When bypassed the plug-in does not run: the output is whatever pull_input left, and queued
    // MIDI stays queued until processing resumes.
    if (!instance.bypass.load(std::memory_order_relaxed)) {
        const core::ProcessContext context = context_for(instance, time_stamp);
        if (instance.is_instrument) deliver_midi(instance, frames);
        silent = process(instance, context);
        detail::refresh_latency_and_tail(instance);
    } else {
        instance.gate.wake();  // the plug-in missed this audio: it starts afresh when it runs again
    }

    // Cleared so no views of the host's buffers remain after this call.
    instance.slices.clear();
    // A silence flag left by earlier stages is cleared and set again only when the gate spared the
    // plug-in.
    flags &= ~static_cast<AudioUnitRenderActionFlags>(kAudioUnitRenderAction_OutputIsSilence);
    if (silent) flags |= kAudioUnitRenderAction_OutputIsSilence;
    run_notifies(instance, flags, time_stamp, frames, data, kAudioUnitRenderAction_PostRender);
    return noErr;
}

}  // namespace

// Checks come in order: initialized, bus, frame count, data. A null flags pointer is replaced by a
// local. The flush-to-zero guard and render scope live for the whole block, and the scope is
// destroyed first.
OSStatus render(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp, UInt32 bus,
                UInt32 frames, AudioBufferList* data) {
    return detail::shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (!instance.initialized.load(std::memory_order_acquire)) return kAudioUnitErr_Uninitialized;
        if (bus != 0) return kAudioUnitErr_InvalidElement;
        if (frames > instance.max_frames) return kAudioUnitErr_TooManyFramesToProcess;
        if (data == nullptr) return kAudio_ParamError;
        AudioUnitRenderActionFlags local = 0;
        AudioUnitRenderActionFlags& action = flags != nullptr ? *flags : local;
        const core::FlushToZero ftz;
        const RenderScope scope(instance);
        return render_block(instance, action, time_stamp, frames, data);
    });
}

}  // namespace kelv::au
