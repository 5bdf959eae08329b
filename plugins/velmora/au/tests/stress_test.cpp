// Concurrency stress through velmora_au: a render thread renders (its
// notifications adding and removing one another from inside the walk) while
// a control thread sets and schedules parameters, gets and restores class
// info, adds and removes render notifications, toggles bypass, resets, and
// reads and sets properties. Render must never fail. Run under
// ThreadSanitizer by scripts/tsan; here briefly. KELV_STRESS_SECONDS sets how long.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>

#include "au/tests/host.h"

// The unit is reached only through this exported factory, as a host reaches it.
extern "C" AudioComponentPlugInInterface* VelmoraFactory(const AudioComponentDescription* description);

namespace kelv::au::testing {
namespace {

constexpr AudioUnitScope G = kAudioUnitScope_Global;

// Seconds are parsed with atof. Unset, unparsable text (for which atof gives 0), zero or a
// negative value fall back to 0.3 s, so "2" runs two seconds and "abc" runs 0.3.
std::chrono::duration<double> stress_time() {
    const char* text = std::getenv("KELV_STRESS_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return std::chrono::duration<double>(seconds > 0.0 ? seconds : 0.3);
}

// A render-callback input that may be called from the render thread while
// the control thread reads the property that names it.
struct Tone {
    std::uint64_t position = 0;
    // Writes the same sine, stepping 0.03 rad a sample, into every buffer. position advances by
    // frames on each call, so the next call continues the wave. Buffers after the first are
    // reached by pointer arithmetic from mBuffers[0], since the list declares a single element.
    static OSStatus callback(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                             AudioBufferList* data) {
        auto& self = *static_cast<Tone*>(ref);
        for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
            auto* out = static_cast<float*>((&data->mBuffers[0] + c)->mData);
            for (UInt32 i = 0; i < frames; ++i) out[i] = 0.5f * std::sin(0.03f * static_cast<float>(self.position + i));
        }
        self.position += frames;
        return noErr;
    }
};

// Notifications: the first adds and removes the second from inside the walk.
struct Notes {
    // Set before first_proc is registered; first_proc uses it to change the notification list.
    Unit* unit = nullptr;
    std::atomic<long> first{0}, second{0}, refused{0};
    long post_renders = 0;  // render thread only
    static OSStatus second_proc(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                                AudioBufferList*) {
        ++static_cast<Notes*>(ref)->second;
        return noErr;
    }
    // Counts every call, pre-render and post-render. On each post-render it adds second_proc when
    // post_renders is even and removes it when odd, so the unit's list changes while the unit is
    // walking it. Any refused add or remove is counted in refused, which must stay 0.
    static OSStatus first_proc(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32, UInt32,
                               AudioBufferList*) {
        auto& self = *static_cast<Notes*>(ref);
        ++self.first;
        if ((*flags & kAudioUnitRenderAction_PostRender) != 0) {
            const OSStatus s = self.post_renders++ % 2 == 0 ? self.unit->add_notify(&second_proc, ref)
                                                            : self.unit->remove_notify(&second_proc, ref);
            if (s != noErr) ++self.refused;
        }
        return noErr;
    }
};

// The control thread registers and removes this with a null ref; it does nothing, so only the
// change to the list matters.
OSStatus quiet_notify(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32, AudioBufferList*) {
    return noErr;
}

TEST(AuStress, RenderAndControlThreadsAtOnce) {
    Unit unit(VelmoraFactory);
    ASSERT_NE(unit.plugin, nullptr);
    Tone tone;
    ASSERT_EQ(unit.set_input(&Tone::callback, &tone), noErr);
    constexpr UInt32 MAX_FRAMES = 512;
    ASSERT_EQ(unit.set(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, MAX_FRAMES), noErr);
    ASSERT_EQ(unit.initialize(), noErr);
    Notes notes;
    notes.unit = &unit;
    ASSERT_EQ(unit.add_notify(&Notes::first_proc, &notes), noErr);

    // Room for 64 ids; the size in bytes that comes back, divided by the id size, gives the count.
    UInt32 ids[64] = {};
    UInt32 size = sizeof ids;
    ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterList, G, 0, ids, &size), noErr);
    const UInt32 count = size / sizeof(UInt32);
    ASSERT_GT(count, 0u);
    std::vector<AudioUnitParameterInfo> infos(count);
    for (UInt32 i = 0; i < count; ++i) {
        ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterInfo, G, ids[i], infos[i]), noErr);
        // Only minValue and maxValue are used, so each name string is released at once.
        sys::release(infos[i].cfNameString);
    }

    std::atomic<bool> stop{false};
    std::atomic<long> renders{0}, failures{0}, not_finite{0};
    std::atomic<OSStatus> first_failure{noErr};
    std::thread render([&] {
        // A fixed seed makes the sequence of block sizes, from 1 to 512 frames, repeat between
        // runs; only the thread timing varies.
        std::mt19937 rng(11);
        Buffers buffers(2, MAX_FRAMES);
        AudioTimeStamp stamp{};
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        while (!stop.load(std::memory_order_relaxed)) {
            const UInt32 frames = 1 + rng() % MAX_FRAMES;
            buffers.restore();
            AudioUnitRenderActionFlags flags = 0;
            const OSStatus s = unit.render(&flags, &stamp, 0, frames, buffers.list());
            if (s != noErr) {
                OSStatus none = noErr;
                // Keeps only the first failing status, since the swap succeeds only while
                // first_failure still holds noErr.
                first_failure.compare_exchange_strong(none, s);
                ++failures;
            }
            // Every rendered sample of both channels is checked, including after resets and bypass
            // changes.
            for (UInt32 c = 0; c < 2; ++c) {
                for (UInt32 i = 0; i < frames; ++i) {
                    if (!std::isfinite(buffers.channel(c)[i])) ++not_finite;
                }
            }
            // Advances the sample time by the frames just rendered, so each render receives the
            // next position.
            stamp.mSampleTime += frames;
            ++renders;
        }
    });

    std::mt19937 rng(5);
    const auto until = std::chrono::steady_clock::now() + stress_time();
    long steps = 0;
    // Runs for at least the stress time and until at least 50 renders are done, so even a slow
    // render thread gets exercised.
    while (std::chrono::steady_clock::now() < until || renders.load() < 50) {
        const UInt32 i = rng() % count;
        // x takes 1000 steps from 0 to 1 inclusive. For a 20 to 2000 range, a draw of 500 gives x
        // = 500 / 999 ≈ 0.5005 and a value of about 1011.
        const float x = static_cast<float>(rng() % 1000) / 999.0f;
        const float value = infos[i].minValue + x * (infos[i].maxValue - infos[i].minValue);
        // The nine operations run in a fixed rotation, each on a randomly chosen parameter.
        switch (steps++ % 9) {
            case 0: EXPECT_EQ(unit.set_param(ids[i], value), noErr); break;
            case 1: {
                AudioUnitParameterEvent event{};
                event.scope = G;
                event.parameter = ids[i];
                event.eventType = kParameterEvent_Immediate;
                event.eventValues.immediate.value = value;
                EXPECT_EQ(unit.schedule(&event, 1), noErr);
                break;
            }
            case 2: {
                CFPropertyListRef info = nullptr;
                // The unit's saved state is fetched and written straight back while render runs,
                // then the property list is released.
                ASSERT_EQ(unit.get(kAudioUnitProperty_ClassInfo, G, 0, info), noErr);
                EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, info), noErr);
                sys::release(info);
                break;
            }
            // Each add is undone by a remove one step later, so the list only ever gains one quiet
            // entry at a time.
            case 3: EXPECT_EQ(unit.add_notify(&quiet_notify, nullptr), noErr); break;
            case 4: EXPECT_EQ(unit.remove_notify(&quiet_notify, nullptr), noErr); break;
            case 5: EXPECT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, UInt32(rng() % 2)), noErr); break;
            case 6: EXPECT_EQ(unit.reset(), noErr); break;
            case 7: {
                AURenderCallbackStruct input{};
                // The render thread is calling this callback meanwhile; reading the property must
                // still return tone.
                EXPECT_EQ(unit.get(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, input), noErr);
                EXPECT_EQ(input.inputProcRefCon, &tone);
                break;
            }
            default: {
                Float64 seconds = 0.0;
                EXPECT_EQ(unit.get(kAudioUnitProperty_TailTime, G, 0, seconds), noErr);
                EXPECT_EQ(unit.get(kAudioUnitProperty_Latency, G, 0, seconds), noErr);
                EXPECT_TRUE(std::isfinite(unit.param(ids[i])));
            }
        }
    }
    // The flag is set only after the loop, and join comes before every check, so the counters are
    // final when read.
    stop = true;
    render.join();

    EXPECT_EQ(failures.load(), 0) << "first failure status " << first_failure.load() << " in " << renders.load()
                                  << " renders";
    EXPECT_EQ(not_finite.load(), 0);
    EXPECT_EQ(notes.refused.load(), 0);
    EXPECT_GT(notes.first.load(), 0);
    // A second count above zero shows that a notification added from inside one walk was called on
    // a later render.
    EXPECT_GT(notes.second.load(), 0);
}

}  // namespace
}  // namespace kelv::au::testing
