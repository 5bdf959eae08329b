// Render against the host's other threads: it never fails or skips because
// another thread is reading or setting properties, resetting or changing the
// notifications; silence and tail changes reach the host the way it expects.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "au/tests/host.h"
#include "au/tests/test_plugin.h"

namespace kelv::au::testing {
namespace {

// Shorthands for the global and input scopes used by the property calls below.
constexpr AudioUnitScope G = kAudioUnitScope_Global, I = kAudioUnitScope_Input;

// Atomic because a render notification runs on whichever thread is rendering.
std::atomic<int> notified{0};
// Render notification that only counts its calls and always returns noErr.
OSStatus counting(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32, AudioBufferList*) {
    ++notified;
    return noErr;
}

// Renders on this thread for at least a second while a control thread repeats a full round of host
// calls. Every render must succeed with finite output, and every host call must be accepted.
TEST(AuRenderThreads, RenderNeverFailsWhileAnotherThreadReadsAndSetsProperties) {
    // probe is shared by all tests, so earlier counts are cleared first.
    probe.clear();
    Unit unit(GainFactory);
    Source source;  // touched by the render thread only
    ASSERT_EQ(unit.set_input(Source::callback, &source), noErr);
    ASSERT_EQ(unit.initialize(), noErr);
    // Taken once before the threads start so the control thread can set the same class info back
    // each round. It is released after the join.
    CFPropertyListRef saved = nullptr;
    ASSERT_EQ(unit.get(kAudioUnitProperty_ClassInfo, G, 0, saved), noErr);

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    // Plain ints are enough: only the control thread writes them, and they are read after the
    // join.
    int wrong_reads = 0, refused = 0;
    std::thread control([&] {
        int user = 0;
        // The beat-and-tempo callback reports beat 1 at 120 BPM and returns noErr.
        const HostCallbackInfo callbacks{
            &user, [](void*, Float64* beat, Float64* tempo) -> OSStatus { return *beat = 1, *tempo = 120, noErr; },
            nullptr, nullptr, nullptr};
        // An immediate -3 dB event on GAIN at offset 0, queued again every round.
        const AudioUnitParameterEvent event{G, 0, GAIN, kParameterEvent_Immediate, {.immediate = {0, -3.0f}}};
        while (!stop.load()) {
            AURenderCallbackStruct input{};
            // Reading the callback back must always give Source::callback, even though the same
            // round sets it again below.
            if (unit.get(kAudioUnitProperty_SetRenderCallback, I, 0, input) != noErr ||
                input.inputProc != Source::callback) {
                ++wrong_reads;
            }
            AudioUnitConnection connection{};
            refused += unit.get(kAudioUnitProperty_MakeConnection, I, 0, connection) != noErr;
            refused += unit.set_input(Source::callback, &source) != noErr;
            refused += unit.set(kAudioUnitProperty_HostCallbacks, G, 0, callbacks) != noErr;
            // Alternates between +1 dB and -1 dB: round 0 sets 1.0, round 1 sets -1.0, and so on.
            refused += unit.set_param(GAIN, rounds.load() % 2 == 0 ? 1.0f : -1.0f) != noErr;
            refused += unit.schedule(&event, 1) != noErr;
            // Added and then removed straight away, so the notification list ends each round as it
            // began.
            refused += unit.add_notify(counting, nullptr) != noErr;
            refused += unit.remove_notify(counting, nullptr) != noErr;
            refused += unit.reset() != noErr;
            refused += unit.set(kAudioUnitProperty_ClassInfo, G, 0, saved) != noErr;
            Float64 tail = -1.0;
            refused += unit.get(kAudioUnitProperty_TailTime, G, 0, tail) != noErr;
            ++rounds;
        }
    });

    int renders = 0, failed = 0, not_finite = 0;
    Buffers io(2, 256);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(1);
    // At least a second, and long enough for the other thread to go round many times.
    while ((std::chrono::steady_clock::now() < until || rounds.load() < 200) &&
           std::chrono::steady_clock::now() < start + std::chrono::seconds(20)) {
        io.restore();
        AudioUnitRenderActionFlags flags = 0;
        // Any non-noErr render counts, whatever the control thread was doing at that moment.
        if (unit.render(&flags, nullptr, 0, 256, io.list()) != noErr) ++failed;
        for (UInt32 c = 0; c < 2; ++c) {
            // Counts NaN and infinite samples on both channels after each render.
            for (float x : io.samples(c)) not_finite += std::isfinite(x) ? 0 : 1;
        }
        ++renders;
    }
    stop.store(true);
    control.join();
    sys::release(saved);

    EXPECT_EQ(failed, 0) << "of " << renders << " renders";
    EXPECT_EQ(not_finite, 0);
    EXPECT_EQ(wrong_reads, 0);
    EXPECT_EQ(refused, 0);
    // Guards against a run in which the control thread barely ran; the loop gives it up to twenty
    // seconds to reach 200 rounds.
    EXPECT_GE(rounds.load(), 200);
    EXPECT_EQ(source.calls, renders);  // every render pulled its input
    // Starts nonzero, so the check passes only if the get wrote noErr into it.
    OSStatus last = 1;
    ASSERT_EQ(unit.get(kAudioUnitProperty_LastRenderError, G, 0, last), noErr);
    EXPECT_EQ(last, noErr);
}

// A render input that is silent while `mute` is set, else the test signal.
struct Switchable {
    // Read by the callback during render; this test renders on its own thread, so a plain bool is
    // enough.
    bool mute = false;
    // Frames delivered so far, which gives the signal its sample index across blocks.
    UInt64 position = 0;
    static OSStatus callback(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                             AudioBufferList* data) {
        auto& self = *static_cast<Switchable*>(ref);
        for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
            // Steps through the buffer array by pointer, as the wrapper's buffer_at does.
            auto* out = static_cast<float*>((&data->mBuffers[0] + c)->mData);
            // Unmuted frames get signal(c, n) plus 0.5, indexed by the running position.
            for (UInt32 i = 0; i < frames; ++i) out[i] = self.mute ? 0.0f : signal(c, self.position + i) + 0.5f;
        }
        self.position += frames;
        return noErr;
    }
};

// Expects the unit to keep processing silent input for as long as its tail, then to skip
// processing and flag silence until a parameter change or sound arrives.
TEST(AuRenderThreads, SilentOutputIsFlaggedOnceTheSilenceOutlastsTheTail) {
    probe.clear();
    Unit unit(GainFactory);
    Switchable input;
    ASSERT_EQ(unit.set_input(Switchable::callback, &input), noErr);
    ASSERT_EQ(unit.initialize(), noErr);
    Buffers io(2, 256);
    // Renders one 256-frame block and reports whether OutputIsSilence came back set.
    const auto render = [&] {
        io.restore();
        AudioUnitRenderActionFlags flags = 0;
        EXPECT_EQ(unit.render(&flags, nullptr, 0, 256, io.list()), noErr);
        return (flags & kAudioUnitRenderAction_OutputIsSilence) != 0;
    };
    EXPECT_FALSE(render());
    EXPECT_EQ(probe.processes, 1);

    // The plug-in's tail is 0: it still runs through 1024 silent samples, then sleeps.
    input.mute = true;
    for (int block = 0; block < 8; ++block) {
        const bool flagged = render();
        // Expected trace: blocks 0 to 3 are processed and unflagged (processes 2 to 5), covering 4
        // × 256 = 1024 silent samples. Blocks 4 to 7 are flagged, and processes stays at 5.
        EXPECT_EQ(flagged, block >= 4) << block;
        EXPECT_EQ(probe.processes, 1 + std::min(block + 1, 4)) << block;
        if (flagged) {
            for (UInt32 c = 0; c < 2; ++c) {
                // A flagged block must hold exact zeros on both channels.
                for (float x : io.samples(c)) ASSERT_EQ(x, 0.0f);
            }
        }
    }
    // A parameter change wakes it for another stretch of its tail.
    ASSERT_EQ(unit.set_param(GAIN, 3.0f), noErr);
    // The parameter change wakes the unit: this block is processed, making 6, and is not flagged.
    EXPECT_FALSE(render());
    EXPECT_EQ(probe.processes, 6);
    // Sound wakes it at once.
    for (int block = 0; block < 4; ++block) render();
    // The woken stretch is four blocks: the one above and the first three of the loop (processes 7
    // to 9). The loop's fourth block and this one are flagged.
    EXPECT_TRUE(render());
    input.mute = false;
    // Unmuting makes this block processed at once, the tenth process in all.
    EXPECT_FALSE(render());
    EXPECT_EQ(probe.processes, 10);
    EXPECT_NE(io.samples(0)[0], 0.0f);
}

// Records how often and on which thread the tail-time listener ran, and with which property and
// scope.
struct TailListener {
    int calls = 0;
    std::thread::id thread;
    AudioUnitPropertyID id = 0;
    // Starts at a value other than Global, so the scope check proves that a call wrote it.
    AudioUnitScope scope = 99;
    static void proc(void* ref, AudioUnit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement) {
        auto& self = *static_cast<TailListener*>(ref);
        ++self.calls;
        self.thread = std::this_thread::get_id();
        self.id = id;
        self.scope = scope;
    }
};

TEST(AuRenderThreads, ATailChangeIsToldToListenersOnTheHostsNextCallNotFromRender) {
    probe.clear();
    Unit unit(GainFactory);
    Source source;
    TailListener listener;
    // Registered before initialize, so any notification from setup would already show in calls.
    ASSERT_EQ(unit.add_listener(kAudioUnitProperty_TailTime, TailListener::proc, &listener), noErr);
    ASSERT_EQ(unit.set_input(Source::callback, &source), noErr);
    ASSERT_EQ(unit.initialize(), noErr);
    Buffers io(2, 64);
    // Null flags are allowed; render then works with a flags value of its own.
    ASSERT_EQ(unit.render(nullptr, nullptr, 0, 64, io.list()), noErr);
    Float64 tail = -1.0;
    ASSERT_EQ(unit.get(kAudioUnitProperty_TailTime, G, 0, tail), noErr);
    EXPECT_EQ(listener.calls, 0);  // unchanged so far

    ASSERT_EQ(unit.set_param(MODE, 2.0f), noErr);  // the test plug-in's tail is 100 samples per mode step
    // Render runs on another thread, as in a host.
    std::thread([&] {
        io.restore();
        EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, io.list()), noErr);
    }).join();
    // Rendering on the other thread must not have called the listener.
    EXPECT_EQ(listener.calls, 0);
    ASSERT_EQ(unit.get(kAudioUnitProperty_TailTime, G, 0, tail), noErr);
    // Mode 2 gives 200 samples of tail, which at 44100 Hz reads as 200 / 44100 seconds.
    EXPECT_EQ(tail, 200.0 / 44100.0);
    // The change is expected to be reported during this get, on the test's own thread.
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(listener.thread, std::this_thread::get_id());
    EXPECT_EQ(listener.id, kAudioUnitProperty_TailTime);
    EXPECT_EQ(listener.scope, G);
    // A second get with no change in between must not call the listener again.
    ASSERT_EQ(unit.get(kAudioUnitProperty_TailTime, G, 0, tail), noErr);
    EXPECT_EQ(listener.calls, 1);  // told once per change
}

}  // namespace
}  // namespace kelv::au::testing
