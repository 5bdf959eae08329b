/*
 * Tests the render path of a gain test plug-in wrapped as an Audio Unit and driven through a test
 * host. The fixture feeds the unit from a counting Source callback and renders into a two-channel
 * buffer list on bus 0. Results are checked in three places: the output samples, the shared probe
 * the plug-in writes into, and the unit's properties. The cases cover argument checks and the
 * stored last error, host-supplied and instance buffers, bypass, pre- and post-render
 * notifications (including list changes made inside a notification), allocation-free rendering,
 * scheduled and immediate parameter changes, the timing context, flush-to-zero, latency and tail,
 * and pulling from an upstream unit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/alloc_counter.h"

#include "au/tests/host.h"
#include "au/tests/test_plugin.h"

namespace kelv::au::testing {
namespace {

// Alias for the global scope, which every unit-wide property and parameter call below passes.
constexpr AudioUnitScope G = kAudioUnitScope_Global;

// Converts decibels to a linear amplitude factor: db(6) = 10^0.3 ≈ 1.995, db(-6) ≈ 0.501, db(0) =
// 1.
float db(float x) { return std::pow(10.0f, x / 20.0f); }

// Each test gets a fresh gain unit and a 2 × 1156 frame buffer list; 1156 is also the largest
// block the unit accepts, as the refusal of 1157 frames shows.
class Rendered : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe is cleared first so its counters and recorded context only reflect renders
        // made by this test.
        probe.clear();
        // Source's callback becomes the unit's input before initialization, so every render pulls
        // from it unless a test replaces the input.
        ASSERT_EQ(unit.set_input(Source::callback, &source), noErr);
        ASSERT_EQ(unit.initialize(), noErr);
    }
    // Renders on bus 0 into io, 64 frames by default; flags and time stamp are optional.
    OSStatus render(UInt32 frames = 64, AudioUnitRenderActionFlags* flags = nullptr,
                    const AudioTimeStamp* time_stamp = nullptr) {
        // Resets the buffer pointers and sizes, since an earlier render or null_pointers() may
        // have rewritten them.
        io.restore();
        return unit.render(flags, time_stamp, 0, frames, io.list());
    }
    OSStatus last_error() {
        // Starts at 1, a value no test expects, so a get that never writes cannot pass as noErr.
        OSStatus error = 1;
        EXPECT_EQ(unit.get(kAudioUnitProperty_LastRenderError, G, 0, error), noErr);
        return error;
    }

    Unit unit{GainFactory};
    Source source;
    Buffers io{2, 1156};
};

// With +6 dB, inversion and channel 1 trimmed to 50%, sample i of channel 1 becomes -s × 1.995 ×
// 0.5, while channel 0 gets no trim.
TEST_F(Rendered, ThroughRenderCallbackWithGainInvertAndTrim) {
    ASSERT_EQ(unit.set_param(GAIN, 6.0f), noErr);
    ASSERT_EQ(unit.set_param(INVERT, 1.0f), noErr);
    ASSERT_EQ(unit.set_param(TRIM | 1, 50.0f), noErr);
    ASSERT_EQ(render(64), noErr);
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(source.last_bus, 0u);
    for (UInt32 i = 0; i < 64; ++i) {
        EXPECT_FLOAT_EQ(io.channel(0)[i], -signal(0, i) * db(6.0f));
        EXPECT_FLOAT_EQ(io.channel(1)[i], -signal(1, i) * db(6.0f) * 0.5f);
    }
    // 64 frames × 4 bytes per float gives 256 bytes per channel.
    EXPECT_EQ(io.buffer(0).mDataByteSize, 64u * 4);
    EXPECT_EQ(probe.processes, 1);
    // The meter is written by the plug-in and read back by the host.
    EXPECT_FLOAT_EQ(unit.param(LEVEL), 0.15f * db(6.0f));
    EXPECT_EQ(last_error(), noErr);
    EXPECT_EQ(render(0), noErr);  // an empty block is fine
}

TEST_F(Rendered, ArgumentRefusalsLeaveTheLastErrorAlone) {
    // Wrong bus, one frame over the 1156 limit, and a null list are each refused before anything
    // is pulled or stored.
    EXPECT_EQ(unit.render(nullptr, nullptr, 1, 64, io.list()), kAudioUnitErr_InvalidElement);
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 1157, io.list()), kAudioUnitErr_TooManyFramesToProcess);
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, nullptr), kAudio_ParamError);
    EXPECT_EQ(last_error(), noErr);
    EXPECT_EQ(source.calls, 0);
    // Exactly the maximum frame count is accepted.
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 1156, io.list()), noErr);
}

// Every failure that gets past the argument checks is written to LastRenderError. This covers a
// format mismatch, a source status (passed through unchanged), nulled output pointers and no
// input.
TEST_F(Rendered, FailuresAreStoredAsTheLastError) {
    Buffers mono(1, 64);
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, mono.list()), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(last_error(), kAudioUnitErr_FormatNotSupported);

    source.status = -1234;
    EXPECT_EQ(render(), -1234);
    EXPECT_EQ(last_error(), -1234);

    source.status = noErr;
    source.null_out = true;  // the input replaced our pointers by null
    EXPECT_EQ(render(), kAudio_ParamError);
    EXPECT_EQ(last_error(), kAudio_ParamError);
    // No failed render reached the plug-in's processing.
    EXPECT_EQ(probe.processes, 0);

    source.null_out = false;
    ASSERT_EQ(unit.set_input(nullptr, nullptr), noErr);
    EXPECT_EQ(render(), kAudioUnitErr_NoConnection);
    EXPECT_EQ(last_error(), kAudioUnitErr_NoConnection);

    // A successful render leaves the stored error alone.
    ASSERT_EQ(unit.set_input(Source::callback, &source), noErr);
    EXPECT_EQ(render(), noErr);
    // Still the error from the earlier failure, because success does not reset it.
    EXPECT_EQ(last_error(), kAudioUnitErr_NoConnection);
}

// When mData is null the unit supplies its own per-channel buffers. It also corrects the byte size
// (32 × 4 = 128) and the channel count (1), even where the caller set 0 or 2.
TEST_F(Rendered, NullBufferPointersUseTheInstanceBuffers) {
    ASSERT_EQ(unit.set_param(GAIN, -6.0f), noErr);
    io.null_pointers();
    io.buffer(0).mDataByteSize = 0;
    io.buffer(1).mNumberChannels = 2;
    ASSERT_EQ(unit.render(nullptr, nullptr, 0, 32, io.list()), noErr);
    for (UInt32 c = 0; c < 2; ++c) {
        ASSERT_NE(io.buffer(c).mData, nullptr);
        // Not the caller's storage: the output lives in the instance buffers.
        EXPECT_NE(io.buffer(c).mData, io.channel(c));
        EXPECT_EQ(io.buffer(c).mDataByteSize, 32u * 4);
        EXPECT_EQ(io.buffer(c).mNumberChannels, 1u);
        const auto* out = static_cast<const float*>(io.buffer(c).mData);
        for (UInt32 i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(out[i], signal(c, i) * db(-6.0f));
    }
    EXPECT_NE(io.buffer(0).mData, io.buffer(1).mData);
}

// Bypass skips processing entirely, yet still sends one post-render notification. The output
// equals the input exactly, despite the 12 dB gain.
TEST_F(Rendered, BypassPassesTheInputThrough) {
    ASSERT_EQ(unit.set_param(GAIN, 12.0f), noErr);
    ASSERT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, UInt32{1}), noErr);
    int posts = 0;
    // A lambda without captures converts to the plain function pointer AURenderCallback; the
    // counter travels through ref.
    const AURenderCallback count_posts = [](void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*,
                                            UInt32, UInt32, AudioBufferList*) -> OSStatus {
        if (*flags & kAudioUnitRenderAction_PostRender) ++*static_cast<int*>(ref);
        return noErr;
    };
    ASSERT_EQ(unit.add_notify(count_posts, &posts), noErr);
    ASSERT_EQ(render(64), noErr);
    EXPECT_EQ(probe.processes, 0);
    EXPECT_EQ(posts, 1);
    for (UInt32 i = 0; i < 64; ++i) EXPECT_EQ(io.channel(1)[i], signal(1, i));
}

// Records the flags each notification saw.
struct Notes {
    std::vector<AudioUnitRenderActionFlags> seen;
    // Holds -1 until a pre-render call sees a non-null source.
    int source_calls_at_pre = -1;
    Source* source = nullptr;
    static OSStatus proc(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32 bus, UInt32,
                         AudioBufferList*) {
        auto& self = *static_cast<Notes*>(ref);
        EXPECT_EQ(bus, 0u);
        self.seen.push_back(*flags);
        // Records how many pulls had happened when the pre-render notification arrived.
        if ((*flags & kAudioUnitRenderAction_PreRender) && self.source) self.source_calls_at_pre = self.source->calls;
        return noErr;
    }
};

// Both notifications are called in both phases; a null proc is refused. The caller passes flag bit
// 0x100 and the source adds OutputIsSilence plus 0x200. Pre sees 0x100|PreRender. Post sees
// 0x300|PostRender with the silence bit gone. The caller ends with 0x300.
TEST_F(Rendered, PreAndPostNotificationsAroundThePull) {
    Notes first{{}, -1, &source}, second;
    ASSERT_EQ(unit.add_notify(Notes::proc, &first), noErr);
    ASSERT_EQ(unit.add_notify(Notes::proc, &second), noErr);
    EXPECT_EQ(unit.add_notify(nullptr, &first), kAudio_ParamError);
    source.add_flags = kAudioUnitRenderAction_OutputIsSilence | 0x200;
    AudioUnitRenderActionFlags flags = 0x100;
    ASSERT_EQ(render(64, &flags), noErr);
    ASSERT_EQ(first.seen.size(), 2u);
    EXPECT_EQ(first.seen[0], 0x100u | kAudioUnitRenderAction_PreRender);
    EXPECT_EQ(first.source_calls_at_pre, 0);  // before the pull
    // After the pull: silence flag cleared, other bits kept.
    EXPECT_EQ(first.seen[1], 0x300u | kAudioUnitRenderAction_PostRender);
    EXPECT_EQ(second.seen, first.seen);
    EXPECT_EQ(flags, 0x300u);  // the announced flags are cleared again

    // Removal matches proc and ref; removing something that is no longer registered still
    // succeeds.
    ASSERT_EQ(unit.remove_notify(Notes::proc, &first), noErr);
    ASSERT_EQ(unit.remove_notify(Notes::proc, &first), noErr);  // nothing matched: fine
    ASSERT_EQ(render(64), noErr);
    EXPECT_EQ(first.seen.size(), 2u);
    // Only second heard the latest render, so 2 + 2 = 4.
    EXPECT_EQ(second.seen.size(), 4u);

    // A failing pull: the pre-render notification went out, the post-render one does not.
    source.status = -1;
    EXPECT_EQ(render(64), -1);
    // One more than 4: just the pre-render call.
    ASSERT_EQ(second.seen.size(), 5u);
    EXPECT_TRUE(second.seen[4] & kAudioUnitRenderAction_PreRender);
}

// A notification that changes the notification list of its own unit while render walks it.
struct Reentrant {
    Unit* unit;
    Notes* added;
    int calls = 0;
    // Both start at 1 so an add or remove that never ran is distinguishable from a successful one.
    OSStatus add_status = 1, remove_status = 1;
    static OSStatus proc(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32, UInt32,
                         AudioBufferList*) {
        auto& self = *static_cast<Reentrant*>(ref);
        ++self.calls;
        // Only in the pre-render phase: registers `added` and removes itself from the list being
        // walked.
        if (*flags & kAudioUnitRenderAction_PreRender) {
            self.add_status = self.unit->add_notify(Notes::proc, self.added);
            self.remove_status = self.unit->remove_notify(proc, ref);
        }
        return noErr;
    }
};

// Trace: the pre walk calls reentrant (calls = 1), which adds `added` and removes itself. The post
// walk then reaches only `added`, which sees PostRender once. The second render gives `added` both
// phases, for 3 in total.
TEST_F(Rendered, NotificationsMayChangeTheListWhileRenderWalksIt) {
    Notes added;
    Reentrant reentrant{&unit, &added};
    ASSERT_EQ(unit.add_notify(Reentrant::proc, &reentrant), noErr);
    ASSERT_EQ(render(64), noErr);  // no deadlock, no waiting
    EXPECT_EQ(reentrant.add_status, noErr);
    EXPECT_EQ(reentrant.remove_status, noErr);
    EXPECT_EQ(reentrant.calls, 1);  // removed before the post-render walk
    ASSERT_EQ(added.seen.size(), 1u);
    EXPECT_TRUE(added.seen[0] & kAudioUnitRenderAction_PostRender);
    ASSERT_EQ(render(64), noErr);
    EXPECT_EQ(reentrant.calls, 1);
    EXPECT_EQ(added.seen.size(), 3u);
}

// A notification that tries to register 100 more notifications each time it is called, counting
// refusals.
struct Flooding {
    Unit* unit;
    int refused = 0;
    static OSStatus quiet(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                          AudioBufferList*) {
        return noErr;
    }
    static OSStatus proc(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                         AudioBufferList*) {
        auto& self = *static_cast<Flooding*>(ref);
        for (int i = 0; i < 100; ++i) {
            if (self.unit->add_notify(quiet, &self) != noErr) ++self.refused;
        }
        return noErr;
    }
};

// Registrations made during a render are held in a bounded store: some of the flood is refused,
// and no heap allocation happens inside the counted scope.
TEST_F(Rendered, DeferredChangesAreBoundedAndAllocateNothing) {
    Flooding flooding{&unit};
    ASSERT_EQ(unit.add_notify(Flooding::proc, &flooding), noErr);
    {
        kelv::test::CountAllocations counter;
        io.restore();
        ASSERT_EQ(unit.render(nullptr, nullptr, 0, 64, io.list()), noErr);
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_GT(flooding.refused, 0);
}

TEST_F(Rendered, RenderAllocatesNothing) {
    Notes notes;
    // Reserved so that the four push_back calls over two renders do not themselves allocate inside
    // the counted scope.
    notes.seen.reserve(16);
    ASSERT_EQ(unit.add_notify(Notes::proc, &notes), noErr);
    // One immediate and one ramped event, so the scheduled-event path is included in the
    // allocation count.
    const AudioUnitParameterEvent events[] = {
        {G, 0, GAIN, kParameterEvent_Immediate, {.immediate = {0, 3.0f}}},
        {G, 0, TRIM | 1, kParameterEvent_Ramped, {.ramp = {0, 64, 100.0f, 50.0f}}},
    };
    ASSERT_EQ(unit.schedule(events, 2), noErr);
    int user = 0;
    const HostCallbackInfo callbacks{
        &user,
        [](void*, Float64* beat, Float64* tempo) -> OSStatus { return *beat = 1, *tempo = 120, noErr; },
        nullptr,
        [](void*, Boolean* playing, Boolean*, Float64* sample, Boolean*, Float64*, Float64*) -> OSStatus {
            return *playing = 1, *sample = 512, noErr;
        },
        nullptr};
    ASSERT_EQ(unit.set(kAudioUnitProperty_HostCallbacks, G, 0, callbacks), noErr);
    io.restore();
    // Null pointers make the render use the instance buffers too, so that path is also counted.
    io.null_pointers();
    AudioUnitRenderActionFlags flags = 0;
    {
        kelv::test::CountAllocations counter;
        ASSERT_EQ(unit.render(&flags, nullptr, 0, 256, io.list()), noErr);
        ASSERT_EQ(unit.render(&flags, nullptr, 0, 256, io.list()), noErr);
        EXPECT_EQ(counter.count(), 0u);
    }
    // The scheduled immediate gain was applied by the first render.
    EXPECT_EQ(unit.param(GAIN), 3.0f);
    EXPECT_EQ(probe.processes, 2);
}

// The two GAIN events both apply; the later one (99) wins and is clamped to 24. The ramp on MODE
// jumps to its end value of 1, and INVERT's 0.7 becomes 1. LEVEL is a meter, so the event for it
// is dropped.
TEST_F(Rendered, ScheduledChangesApplyAtTheNextRender) {
    AudioUnitParameterEvent events[] = {
        {G, 0, GAIN, kParameterEvent_Immediate, {.immediate = {10, 4.0f}}},
        {G, 0, MODE, kParameterEvent_Ramped, {.ramp = {0, 512, 0.0f, 1.0f}}},
        {G, 0, INVERT, kParameterEvent_Immediate, {.immediate = {0, 0.7f}}},
        {G, 0, LEVEL, kParameterEvent_Immediate, {.immediate = {0, 3.0f}}},  // a meter: skipped at render
        {G, 0, GAIN, kParameterEvent_Immediate, {.immediate = {0, 99.0f}}},  // later wins, conformed
    };
    ASSERT_EQ(unit.schedule(events, 5), noErr);
    // Scheduling alone changes nothing until a render.
    EXPECT_EQ(unit.param(GAIN), 0.0f);
    EXPECT_EQ(unit.param(MODE), 0.0f);
    ASSERT_EQ(render(), noErr);
    EXPECT_EQ(unit.param(GAIN), 24.0f);
    EXPECT_EQ(unit.param(MODE), 1.0f);
    EXPECT_EQ(unit.param(INVERT), 1.0f);
    EXPECT_NE(unit.param(LEVEL), 3.0f);
    // Applied before processing: the block already used them.
    EXPECT_FLOAT_EQ(io.channel(0)[1], -signal(0, 1) * db(24.0f));
}

// Each case schedules a valid gain ramp, then a bad event, then a MODE change. The call returns
// the bad event's status, keeps the event before it and discards the one after.
TEST_F(Rendered, ScheduleRefusalsKeepTheEventsBefore) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        AudioUnitParameterEvent bad;
        OSStatus status;
    };
    const Case cases[] = {
        {{kAudioUnitScope_Input, 0, GAIN, kParameterEvent_Immediate, {.immediate = {0, 1.0f}}},
         kAudioUnitErr_InvalidScope},
        {{G, 1, GAIN, kParameterEvent_Immediate, {.immediate = {0, 1.0f}}}, kAudioUnitErr_InvalidElement},
        {{G, 0, GAIN | 5, kParameterEvent_Immediate, {.immediate = {0, 1.0f}}}, kAudioUnitErr_InvalidParameter},
        {{G, 0, TRIM | 2, kParameterEvent_Immediate, {.immediate = {0, 1.0f}}}, kAudioUnitErr_InvalidParameter},
        {{G, 0, 40 << 7, kParameterEvent_Immediate, {.immediate = {0, 1.0f}}}, kAudioUnitErr_InvalidParameter},
        {{G, 0, GAIN, 3, {.immediate = {0, 1.0f}}}, kAudioUnitErr_InvalidPropertyValue},
        {{G, 0, GAIN, 0, {.immediate = {0, 1.0f}}}, kAudioUnitErr_InvalidPropertyValue},
        {{G, 0, GAIN, kParameterEvent_Immediate, {.immediate = {0, nan}}}, kAudioUnitErr_InvalidParameter},
        {{G, 0, GAIN, kParameterEvent_Ramped, {.ramp = {0, 64, 0.0f, inf}}}, kAudioUnitErr_InvalidParameter},
    };
    // Rises 1, 2, … 9, so each case's gain differs from the previous one and proves this call's
    // first event landed.
    float expected = 0.0f;
    for (const Case& c : cases) {
        expected += 1.0f;
        const AudioUnitParameterEvent events[] = {
            {G, 0, GAIN, kParameterEvent_Ramped, {.ramp = {0, 64, 0.0f, expected}}},
            c.bad,
            {G, 0, MODE, kParameterEvent_Immediate, {.immediate = {0, 2.0f}}},
        };
        EXPECT_EQ(unit.schedule(events, 3), c.status);
        ASSERT_EQ(render(), noErr);
        EXPECT_EQ(unit.param(GAIN), expected);  // the event before the bad one was kept
        EXPECT_EQ(unit.param(MODE), 0.0f);      // the one after was not
    }
    // A null list is refused only when the count asks for events.
    EXPECT_EQ(unit.schedule(nullptr, 1), kAudio_ParamError);
    EXPECT_EQ(unit.schedule(nullptr, 0), noErr);
}

TEST_F(Rendered, ImmediateParameterSelectors) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        AudioUnitParameterID id;
        float value;
        AudioUnitScope scope;
        AudioUnitElement element;
        OSStatus status;
    };
    // Non-finite values, a meter, the wrong scope or element, a channel index on GAIN and an
    // out-of-range channel on TRIM are all refused. Values stay at gain 0 and trim 100.
    for (const Case& c : {Case{GAIN, inf, G, 0, kAudioUnitErr_InvalidParameter},
                          Case{GAIN, -inf, G, 0, kAudioUnitErr_InvalidParameter},
                          Case{GAIN, nan, G, 0, kAudioUnitErr_InvalidParameter},
                          Case{LEVEL, 1.0f, G, 0, kAudioUnitErr_InvalidParameter},
                          Case{GAIN, 1.0f, kAudioUnitScope_Input, 0, kAudioUnitErr_InvalidScope},
                          Case{GAIN, 1.0f, G, 1, kAudioUnitErr_InvalidElement},
                          Case{GAIN | 1, 1.0f, G, 0, kAudioUnitErr_InvalidParameter},
                          Case{TRIM | 2, 1.0f, G, 0, kAudioUnitErr_InvalidParameter},
                          Case{11 << 7, 1.0f, G, 0, kAudioUnitErr_InvalidParameter}}) {
        EXPECT_EQ(unit.set_param(c.id, c.value, c.scope, c.element), c.status) << c.id;
    }
    EXPECT_EQ(unit.param(GAIN), 0.0f);
    EXPECT_EQ(unit.param(TRIM | 1), 100.0f);

    // Accepted values are conformed: 1e9 is clamped to 24, MODE 1.5 becomes 2, and a trim of 0 is
    // raised to 1.
    ASSERT_EQ(unit.set_param(GAIN, 1e9f), noErr);
    EXPECT_EQ(unit.param(GAIN), 24.0f);
    ASSERT_EQ(unit.set_param(MODE, 1.5f), noErr);
    EXPECT_EQ(unit.param(MODE), 2.0f);
    ASSERT_EQ(unit.set_param(TRIM | 1, 0.0f), noErr);
    EXPECT_EQ(unit.param(TRIM | 1), 1.0f);
    EXPECT_EQ(unit.param(TRIM), 100.0f);  // only that channel

    // Each refused get leaves the output value at 5.
    float value = 5.0f;
    EXPECT_EQ(unit.get_param(GAIN, nullptr), kAudio_ParamError);
    EXPECT_EQ(unit.get_param(GAIN, &value, kAudioUnitScope_Output), kAudioUnitErr_InvalidScope);
    EXPECT_EQ(unit.get_param(GAIN, &value, G, 2), kAudioUnitErr_InvalidElement);
    EXPECT_EQ(unit.get_param(GAIN | 64, &value), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(value, 5.0f);
}

// Position comes from the time stamp only when its sample time is valid. Host callbacks take over
// when present: transport sample 777 replaces 4096. When the transport call fails, position falls
// back to the stamp and playing is false, while the beat callback's tempo 133 is still used.
TEST_F(Rendered, ContextFromTimeStampAndHostCallbacks) {
    AudioTimeStamp stamp{};
    stamp.mSampleTime = 4096;
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    ASSERT_EQ(render(64, nullptr, &stamp), noErr);
    EXPECT_EQ(probe.context.position, 4096.0);
    EXPECT_FALSE(probe.context.tempo);
    EXPECT_FALSE(probe.context.playing);
    EXPECT_EQ(probe.context.sample_rate, 44100.0f);
    stamp.mFlags = 2;  // host time only
    ASSERT_EQ(render(64, nullptr, &stamp), noErr);
    EXPECT_FALSE(probe.context.position);

    struct Host {
        Float64 tempo = 0;
        OSStatus transport_status = noErr;
    } host;
    const HostCallbackInfo callbacks{
        &host,
        [](void* user, Float64* beat, Float64* tempo) -> OSStatus {
            *beat = 3;
            *tempo = static_cast<Host*>(user)->tempo;
            return noErr;
        },
        nullptr,
        [](void* user, Boolean* playing, Boolean*, Float64* sample, Boolean*, Float64*, Float64*) -> OSStatus {
            *playing = 1;
            *sample = 777;
            return static_cast<Host*>(user)->transport_status;
        },
        nullptr};
    ASSERT_EQ(unit.set(kAudioUnitProperty_HostCallbacks, G, 0, callbacks), noErr);
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    ASSERT_EQ(render(64, nullptr, &stamp), noErr);
    EXPECT_EQ(probe.context.position, 777.0);
    EXPECT_TRUE(probe.context.playing);
    // The beat callback answered a tempo of 0.
    EXPECT_FALSE(probe.context.tempo);  // a tempo of 0 is no tempo
    host.tempo = 133;
    host.transport_status = -1;
    ASSERT_EQ(render(64, nullptr, &stamp), noErr);
    EXPECT_EQ(probe.context.position, 4096.0);
    EXPECT_FALSE(probe.context.playing);
    EXPECT_EQ(probe.context.tempo, 133.0);
}

// Flush-to-zero is on while the plug-in processes. The caller's mode is back on every way out:
// success, a failing source and a format refusal.
TEST_F(Rendered, FlushToZeroDuringRenderAndTheCallersModeAfter) {
    EXPECT_FALSE(flush_to_zero_on());
    ASSERT_EQ(render(), noErr);
    EXPECT_TRUE(probe.flush_to_zero);
    EXPECT_FALSE(flush_to_zero_on());
    source.status = -3;  // a failing way out restores it too
    EXPECT_EQ(render(), -3);
    EXPECT_FALSE(flush_to_zero_on());
    Buffers mono(1, 8);
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 8, mono.list()), kAudioUnitErr_FormatNotSupported);
    EXPECT_FALSE(flush_to_zero_on());
}

// Latency of 441 samples gives 441 / 44100 = 0.01 s. MODE 2 gives a 200-sample tail, which is 200
// / 44100 ≈ 0.004535 s.
TEST_F(Rendered, LatencyAndTailInSeconds) {
    probe.latency = 441;
    ASSERT_EQ(unit.set_param(MODE, 2.0f), noErr);  // tail of 200 samples
    ASSERT_EQ(render(), noErr);
    Float64 seconds = 0;
    ASSERT_EQ(unit.get(kAudioUnitProperty_Latency, G, 0, seconds), noErr);
    EXPECT_DOUBLE_EQ(seconds, 0.01);
    ASSERT_EQ(unit.get(kAudioUnitProperty_TailTime, G, 0, seconds), noErr);
    EXPECT_DOUBLE_EQ(seconds, 200.0 / 44100.0);
}

#if !defined(__APPLE__)
// The downstream unit pulls from the upstream unit instead of its own source. The gains give -12 +
// 6 = -6 dB net. EXPECT_NEAR allows for rounding across the two multiplications.
TEST_F(Rendered, ThroughAConnectionToAnotherUnit) {
    Unit upstream(GainFactory);
    Source upstream_source;
    ASSERT_EQ(upstream.set_input(Source::callback, &upstream_source), noErr);
    ASSERT_EQ(upstream.set_param(GAIN, -12.0f), noErr);
    ASSERT_EQ(upstream.initialize(), noErr);
    ASSERT_EQ(unit.set(kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0,
                       AudioUnitConnection{upstream.handle(), 0, 0}),
              noErr);
    ASSERT_EQ(unit.set_param(GAIN, 6.0f), noErr);
    io.null_pointers();  // both units work in the downstream unit's own buffers
    ASSERT_EQ(unit.render(nullptr, nullptr, 0, 100, io.list()), noErr);
    EXPECT_EQ(source.calls, 0);
    EXPECT_EQ(upstream_source.calls, 1);
    const auto* out = static_cast<const float*>(io.buffer(1).mData);
    for (UInt32 i = 0; i < 100; ++i) EXPECT_NEAR(out[i], signal(1, i) * db(-6.0f), 1e-6f);

    // A connection to an output the source does not have fails the block.
    ASSERT_EQ(unit.set(kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0,
                       AudioUnitConnection{upstream.handle(), 1, 0}),
              noErr);
    // Output 1 of the upstream unit is refused with InvalidElement.
    EXPECT_EQ(render(), kAudioUnitErr_InvalidElement);
    ASSERT_EQ(unit.set(kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0,
                       AudioUnitConnection{nullptr, 0, 0}),
              noErr);
    // A connection with a null unit counts as no input at all.
    EXPECT_EQ(render(), kAudioUnitErr_NoConnection);
}
#endif

}  // namespace
}  // namespace kelv::au::testing
