// velmora_au under the real-time rules: render, and what hosts call from the
// render thread (SetParameter, ScheduleParameters, render notifications that
// add or remove notifications), inside a real-time section; property sets,
// class-info restores and AudioUnitReset between renders, outside it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "au/tests/host.h"
#include "host_extremes.h"
#include "realtime/realtime.h"

// Factory each open() builds a fresh unit from.
extern "C" AudioComponentPlugInInterface* VelmoraFactory(const AudioComponentDescription* description);

namespace kelv::au::testing {
namespace {

using kelv::realtime::audio_thread;
// Global scope, used for every property and parameter call here.
constexpr AudioUnitScope G = kAudioUnitScope_Global;

// Input callback: every input buffer gets the same sine at 0.02 rad per sample, continuing from
// position across renders. The position wraps at 100000, which keeps the float argument below 2000
// rad.
struct Tone {
    std::uint64_t position = 0;
    static OSStatus callback(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                             AudioBufferList* data) {
        auto& self = *static_cast<Tone*>(ref);
        for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
            // The list declares one buffer but holds mNumberBuffers, so buffer c is reached by
            // offset from the first.
            auto* out = static_cast<float*>((&data->mBuffers[0] + c)->mData);
            for (UInt32 i = 0; i < frames; ++i) {
                out[i] = 0.5f * std::sin(0.02f * static_cast<float>((self.position + i) % 100000));
            }
        }
        // Advances once after all channels, so every channel gets the same samples.
        self.position += frames;
        return noErr;
    }
};

class AuRealtime : public ::testing::Test {
protected:
    // Replaces any earlier unit. Formats, maximum frames and the input callback are set before
    // initialize; the parameter list is read into a fixed 64-entry array, and the returned byte
    // size is converted to a count.
    void open(UInt32 channels, Float64 rate, UInt32 max_frames) {
        unit_ = std::make_unique<Unit>(VelmoraFactory);
        ASSERT_NE(unit_->plugin, nullptr);
        ASSERT_EQ(unit_->set_format(kAudioUnitScope_Input, channels, rate), noErr);
        ASSERT_EQ(unit_->set_format(kAudioUnitScope_Output, channels, rate), noErr);
        ASSERT_EQ(unit_->set(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, max_frames), noErr);
        ASSERT_EQ(unit_->set_input(&Tone::callback, &tone_), noErr);
        ASSERT_EQ(unit_->initialize(), noErr);
        buffers_ = std::make_unique<Buffers>(channels, max_frames);
        channels_ = channels;
        UInt32 ids[64] = {};
        UInt32 size = sizeof ids;
        ASSERT_EQ(unit_->get(kAudioUnitProperty_ParameterList, G, 0, ids, &size), noErr);
        ids_.assign(ids, ids + size / sizeof(UInt32));
        infos_.resize(ids_.size());
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            ASSERT_EQ(unit_->get(kAudioUnitProperty_ParameterInfo, G, ids_[i], infos_[i]), noErr);
            // Only the numeric fields of each info are kept; the name string is released here.
            sys::release(infos_[i].cfNameString);
        }
    }

    // One render as the render thread runs it, with `before` run first on
    // that thread; the output must be finite.
    template <class Before>
    void render(UInt32 frames, Before&& before) {
        buffers_->restore();
        AudioUnitRenderActionFlags flags = 0;
        // before() and the render share one section, so an allocation or lock in either stops the
        // test.
        const OSStatus status = audio_thread([&] {
            before();
            return unit_->render(&flags, &stamp_, 0, frames, buffers_->list());
        });
        // Advances the sample time so each render follows the previous one.
        stamp_.mSampleTime += frames;
        ASSERT_EQ(status, noErr);
        for (UInt32 c = 0; c < channels_; ++c) {
            // Only the first frames samples of each channel were rendered, so only those are
            // checked.
            for (UInt32 i = 0; i < frames; ++i) ASSERT_TRUE(std::isfinite(buffers_->channel(c)[i]));
        }
    }
    void render(UInt32 frames) {
        render(frames, [] {});
    }

    std::unique_ptr<Unit> unit_;
    std::unique_ptr<Buffers> buffers_;
    Tone tone_;
    UInt32 channels_ = 0;
    // Sample time 0 and rate scalar 1.0; only the sample time is flagged valid.
    AudioTimeStamp stamp_{0.0, 0, 1.0, 0, {}, kAudioTimeStampSampleTimeValid, 0};
    std::vector<AudioUnitParameterID> ids_;
    std::vector<AudioUnitParameterInfo> infos_;
};

// The section reaches into velmora_au: class info is built with allocations there.
TEST_F(AuRealtime, HarnessStopsAnAllocationInsideThePlugIn) {
    // EXPECT_DEATH runs the lambda in a child process and passes only on the runtime's report.
    open(2, 48000.0, 64);
    EXPECT_DEATH(audio_thread([&] {
                     CFPropertyListRef info = nullptr;
                     unit_->get(kAudioUnitProperty_ClassInfo, G, 0, info);
                     return info;
                 }),
                 "real-time unsafe function");
}

// Hosts automate from the render thread with SetParameter, or schedule
// changes for the next render with ScheduleParameters.
TEST_F(AuRealtime, AutomationOfEveryParameter) {
    open(2, 48000.0, 512);
    for (std::size_t p = 0; p < ids_.size(); ++p) {
        const AudioUnitParameterInfo& info = infos_[p];
        for (int step = 0; step <= 8; ++step) {
            // Steps 0 to 8 give x = 0, 7/8, 2/8, 5/8, 4/8, 3/8, 6/8, 1/8, 1, so values jump across
            // the range. Steps 0, 3 and 6 render a single frame, the rest 512.
            const float x = static_cast<float>(step % 2 == 0 ? step : 8 - step) / 8.0f;
            const float value = info.minValue + x * (info.maxValue - info.minValue);
            render(step % 3 == 0 ? 1 : 512, [&] { unit_->set_param(ids_[p], value); });
        }
        // Set outside any section, restoring the default before the next parameter is swept.
        ASSERT_EQ(unit_->set_param(ids_[p], info.defaultValue), noErr);
    }
}

TEST_F(AuRealtime, ScheduledAutomationOfEveryParameter) {
    open(2, 48000.0, 512);
    for (std::size_t p = 0; p < ids_.size(); ++p) {
        const AudioUnitParameterInfo& info = infos_[p];
        for (int step = 0; step <= 8; ++step) {
            const float x = static_cast<float>(step % 2 == 0 ? step : 8 - step) / 8.0f;
            AudioUnitParameterEvent event{};
            event.scope = G;
            event.parameter = ids_[p];
            event.eventType = kParameterEvent_Immediate;
            event.eventValues.immediate.value = info.minValue + x * (info.maxValue - info.minValue);
            // event outlives render because render runs before the loop body ends.
            render(step % 3 == 0 ? 1 : 512, [&] { unit_->schedule(&event, 1); });
        }
    }
}

TEST_F(AuRealtime, BypassMixStateAndReset) {
    open(2, 44100.0, 1024);
    CFPropertyListRef saved = nullptr;
    // State is saved once, at the defaults, and restored every third step.
    ASSERT_EQ(unit_->get(kAudioUnitProperty_ClassInfo, G, 0, saved), noErr);
    const sys::CfRef own(saved);
    for (int step = 0; step < 48; ++step) {
        // The host's main thread, between renders.
        ASSERT_EQ(unit_->set(kAudioUnitProperty_BypassEffect, G, 0, UInt32(step % 2)), noErr);
        if (step % 3 == 0) ASSERT_EQ(unit_->set(kAudioUnitProperty_ClassInfo, G, 0, own.get()), noErr);
        if (step % 4 == 0) ASSERT_EQ(unit_->reset(), noErr);
        // Mix changes every two steps while bypass flips every step, so all four combinations
        // occur; resets fall every fourth step, and 3-frame renders every fifth.
        const float mix = (step / 2) % 2 == 0 ? 0.0f : 1.0f;
        render(step % 5 == 0 ? 3 : 1024, [&] { unit_->set_param(9 << 7, mix); });
    }
}

// Adds a second notification from inside itself, then removes it again.
struct Chain {
    Unit* unit = nullptr;
    long calls = 0, seconds = 0;
    OSStatus status = noErr;
    static OSStatus second(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                           AudioBufferList*) {
        ++static_cast<Chain*>(ref)->seconds;
        return noErr;
    }
    static OSStatus first(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32, UInt32,
                          AudioBufferList*) {
        auto& self = *static_cast<Chain*>(ref);
        // Only the pre-render pass adds or removes, so calls counts renders: even calls add
        // second, odd calls remove it.
        if ((*flags & kAudioUnitRenderAction_PreRender) != 0) {
            const OSStatus s = self.calls++ % 2 == 0 ? self.unit->add_notify(&second, ref)
                                                     : self.unit->remove_notify(&second, ref);
            if (s != noErr) self.status = s;
        }
        return noErr;
    }
};

TEST_F(AuRealtime, NotificationsAddedFromInsideANotification) {
    open(2, 48000.0, 256);
    Chain chain;
    chain.unit = unit_.get();
    ASSERT_EQ(unit_->add_notify(&Chain::first, &chain), noErr);
    // 32 renders must give exactly 32 pre-render calls; seconds > 0 shows a notification added
    // from inside first was later called.
    for (int step = 0; step < 32; ++step) render(step % 2 == 0 ? 256 : 1);
    EXPECT_EQ(chain.status, noErr);
    EXPECT_EQ(chain.calls, 32);
    EXPECT_GT(chain.seconds, 0);
}

TEST_F(AuRealtime, RateBlockAndChannelExtremes) {
    for (const realtime_tests::Extreme& c : realtime_tests::EXTREMES) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.max_frames);
        // Each extreme opens a new unit at its own rate, channels and maximum. Each block size
        // renders twice: once after setting parameter id 0 to 2000, once with no change.
        open(c.channels, c.rate, c.max_frames);
        for (const UInt32 frames : c.frames) {
            render(frames, [&] { unit_->set_param(0, 2000.0f); });
            render(frames);
        }
    }
}

}  // namespace
}  // namespace kelv::au::testing
