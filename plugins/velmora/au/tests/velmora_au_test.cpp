// Drives the built velmora_au through VelmoraFactory only, as a host does.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "testing/alloc_counter.h"

#include "au/tests/host.h"

extern "C" AudioComponentPlugInInterface* VelmoraFactory(const AudioComponentDescription* description);

namespace kelv::au::testing {
namespace {

constexpr AudioUnitScope G = kAudioUnitScope_Global;
// Parameter ids are the parameter index shifted left by 7: Harmonics is index 1 (128), Gain 3,
// Bandwidth 7, Mix 9 and Bypass 10, as the list check below confirms.
enum : AudioUnitParameterID { FUNDAMENTAL = 0, HARMONICS = 128, GAIN = 3 << 7, BANDWIDTH = 7 << 7, MIX = 9 << 7,
                              BYPASS = 10 << 7 };

TEST(VelmoraAu, FactoryAndDefaults) {
    // A null description yields no unit rather than a crash.
    EXPECT_EQ(VelmoraFactory(nullptr), nullptr);
    Unit unit(VelmoraFactory);
    ASSERT_NE(unit.plugin, nullptr);
    UInt32 ids[16] = {};
    UInt32 size = sizeof ids;
    ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterList, G, 0, ids, &size), noErr);
    // 44 bytes are eleven 4-byte ids, ids[i] == i << 7 for indices 0 to 10.
    ASSERT_EQ(size, 44u);
    for (UInt32 i = 0; i < 11; ++i) EXPECT_EQ(ids[i], i << 7);

    AUChannelInfo channels{};
    ASSERT_EQ(unit.get(kAudioUnitProperty_SupportedNumChannels, G, 0, channels), noErr);
    // The unit reports -1 for both input and output channel counts.
    EXPECT_EQ(channels.inChannels, -1);
    EXPECT_EQ(channels.outChannels, -1);
    AudioStreamBasicDescription f{};
    ASSERT_EQ(unit.get(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, f), noErr);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    // A 65-channel format is refused with FormatNotSupported.
    EXPECT_EQ(unit.set_format(kAudioUnitScope_Output, 65), kAudioUnitErr_FormatNotSupported);
    // Both MIDI and sysex are refused with InvalidProperty.
    EXPECT_EQ(unit.midi(0x90, 60, 100, 0), kAudioUnitErr_InvalidProperty);
    EXPECT_EQ(unit.sysex(nullptr, 0), kAudioUnitErr_InvalidProperty);
}

TEST(VelmoraAu, ParameterDescriptions) {
    Unit unit(VelmoraFactory);
    ASSERT_NE(unit.plugin, nullptr);
    AudioUnitParameterInfo info{};
    ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterInfo, G, FUNDAMENTAL, info), noErr);
    EXPECT_STREQ(info.name, "Fundamental");
    EXPECT_EQ(info.unit, kAudioUnitParameterUnit_Hertz);
    EXPECT_EQ(info.minValue, 20.0f);
    EXPECT_EQ(info.maxValue, 2000.0f);
    EXPECT_EQ(info.defaultValue, 110.0f);
    // The exact flag word is compared. The fundamental adds the logarithmic display flag; Bypass
    // carries the same word without it.
    EXPECT_EQ(info.flags, 0xC8000010u | kAudioUnitParameterFlag_DisplayLogarithmic);
    // The caller owns the name string in each returned info and releases it.
    sys::release(info.cfNameString);
    ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterInfo, G, BYPASS, info), noErr);
    EXPECT_EQ(info.unit, kAudioUnitParameterUnit_Boolean);
    EXPECT_EQ(info.flags, 0xC8000010u);
    sys::release(info.cfNameString);
    ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterInfo, G, GAIN, info), noErr);
    EXPECT_EQ(info.unit, kAudioUnitParameterUnit_Decibels);
    sys::release(info.cfNameString);

    UInt32 size = 0;
    // 129 is not a multiple of 128, and 11 << 7 is one index past the last parameter; both are
    // refused as parameters.
    EXPECT_EQ(unit.info(kAudioUnitProperty_ParameterInfo, G, 129, &size, nullptr), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(unit.info(kAudioUnitProperty_ParameterInfo, G, 11 << 7, &size, nullptr),
              kAudioUnitErr_InvalidParameter);
    // Value strings are refused for the fundamental, a continuous parameter.
    EXPECT_EQ(unit.info(kAudioUnitProperty_ParameterValueStrings, G, FUNDAMENTAL, &size, nullptr),
              kAudioUnitErr_InvalidProperty);

    // A requested length of 3 truncates "Fundamental" to "Fun".
    AudioUnitParameterIDName name{FUNDAMENTAL, 3, nullptr};
    ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterIDName, G, 0, name), noErr);
    EXPECT_EQ(sys::string_from_cf(name.outName), "Fun");
    sys::release(name.outName);

    struct Text {
        AudioUnitParameterID id;
        const char* text;
    };
    for (auto [id, text] : {Text{FUNDAMENTAL, "110.00 Hz"}, Text{HARMONICS, "8.00"}, Text{GAIN, "0.00 dB"},
                            Text{BANDWIDTH, "0.25"}, Text{MIX, "1.00"}, Text{BYPASS, "Off"}}) {
        // A null value pointer asks for the text of the current value. Nothing has been set yet,
        // so each text shows a default, such as 110 Hz for the fundamental.
        AudioUnitParameterStringFromValue record{id, nullptr, nullptr};
        ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterStringFromValue, G, 0, record), noErr);
        EXPECT_EQ(sys::string_from_cf(record.outString), text);
        sys::release(record.outString);
    }
    // Parsing accepts a unit suffix with or without a space ("440 Hz", "1e3Hz") and words for
    // Bypass regardless of case and surrounding spaces (" ON ", "False").
    for (auto [id, text, value] : {std::tuple{FUNDAMENTAL, "440 Hz", 440.0f}, {FUNDAMENTAL, "1e3Hz", 1000.0f},
                                   {BYPASS, " ON ", 1.0f}, {BYPASS, "False", 0.0f}}) {
        AudioUnitParameterValueFromString record{id, sys::cf_string(text), 0};
        EXPECT_EQ(unit.get(kAudioUnitProperty_ParameterValueFromString, G, 0, record), noErr) << text;
        EXPECT_EQ(record.outValue, value);
        sys::release(record.inString);
    }
    // "yes" is not among the accepted words, so it is refused as an invalid value.
    AudioUnitParameterValueFromString yes{BYPASS, sys::cf_string("yes"), 0};
    EXPECT_EQ(unit.get(kAudioUnitProperty_ParameterValueFromString, G, 0, yes), kAudioUnitErr_InvalidPropertyValue);
    sys::release(yes.inString);

    // Out-of-range values are clamped rather than refused: 5 Hz becomes the 20 Hz minimum. Bypass
    // 0.7 reads back as 1, while Harmonics keeps 2.5 and is not snapped to a whole number.
    ASSERT_EQ(unit.set_param(FUNDAMENTAL, 5.0f), noErr);
    EXPECT_EQ(unit.param(FUNDAMENTAL), 20.0f);
    ASSERT_EQ(unit.set_param(BYPASS, 0.7f), noErr);
    EXPECT_EQ(unit.param(BYPASS), 1.0f);
    ASSERT_EQ(unit.set_param(HARMONICS, 2.5f), noErr);
    EXPECT_EQ(unit.param(HARMONICS), 2.5f);
}

TEST(VelmoraAu, ClassInfoRoundTrip) {
    Unit unit(VelmoraFactory);
    ASSERT_NE(unit.plugin, nullptr);
    ASSERT_EQ(unit.set_param(FUNDAMENTAL, 50.0f), noErr);
    ASSERT_EQ(unit.set_param(GAIN, -18.0f), noErr);
    CFPropertyListRef saved = nullptr;
    // The saved dictionary holds the state under the key "data", here 100 bytes long.
    ASSERT_EQ(unit.get(kAudioUnitProperty_ClassInfo, G, 0, saved), noErr);
    CFStringRef key = sys::cf_string("data");
    const auto* data = static_cast<CFDataRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(saved), key));
    CFRelease(key);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(CFDataGetLength(data), 100);

    Unit other(VelmoraFactory);
    ASSERT_NE(other.plugin, nullptr);
    ASSERT_EQ(other.set(kAudioUnitProperty_ClassInfo, G, 0, saved), noErr);
    EXPECT_EQ(other.param(FUNDAMENTAL), 50.0f);
    EXPECT_EQ(other.param(GAIN), -18.0f);
    // Mix was never set, so it restores as its default of 1.
    EXPECT_EQ(other.param(MIX), 1.0f);

    // A unit registered under other codes refuses the state.
    AudioComponentDescription foreign = description();
    foreign.componentManufacturer = fourcc("Othr");
    // Differs only in the manufacturer code. The state is refused, and the stranger keeps its
    // default fundamental of 110.
    Unit stranger(VelmoraFactory, foreign);
    ASSERT_NE(stranger.plugin, nullptr);
    EXPECT_EQ(stranger.set(kAudioUnitProperty_ClassInfo, G, 0, saved), kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(stranger.param(FUNDAMENTAL), 110.0f);
    CFRelease(saved);
}

// Root mean square of n samples; n must be above zero. A sine of amplitude 0.5 gives 0.5 / √2 ≈
// 0.354.
double rms(const float* x, UInt32 n) {
    double sum = 0;
    for (UInt32 i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return std::sqrt(sum / n);
}

// A sine at the fundamental on every channel.
struct Sine {
    double phase = 0;
    static OSStatus callback(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                             AudioBufferList* data) {
        auto& self = *static_cast<Sine*>(ref);
        for (UInt32 i = 0; i < frames; ++i) {
            const float x = 0.5f * static_cast<float>(std::sin(self.phase));
            // Steps 2π · 220 / 48000 ≈ 0.0288 rad per frame, a 220 Hz sine at 48 kHz, matching the
            // fundamental set in the test below.
            self.phase += 2 * M_PI * 220.0 / 48000.0;
            for (UInt32 c = 0; c < data->mNumberBuffers; ++c) static_cast<float*>((&data->mBuffers[0] + c)->mData)[i] = x;
        }
        return noErr;
    }
};

TEST(VelmoraAu, RendersCutsAndBypassesWithoutAllocating) {
    Unit unit(VelmoraFactory);
    ASSERT_NE(unit.plugin, nullptr);
    Sine sine;
    ASSERT_EQ(unit.set_input(Sine::callback, &sine), noErr);
    ASSERT_EQ(unit.set(kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, Float64{48000}), noErr);
    ASSERT_EQ(unit.set(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, UInt32{512}), noErr);
    ASSERT_EQ(unit.set_param(FUNDAMENTAL, 220.0f), noErr);
    ASSERT_EQ(unit.set_param(GAIN, -24.0f), noErr);
    ASSERT_EQ(unit.initialize(), noErr);
    Buffers io(2, 512);
    std::size_t allocations = 0;
    for (int block = 0; block < 40; ++block) {
        io.restore();
        // Each block gets its own counter, which clears at the start, so only allocations made
        // inside that render are added up.
        kelv::test::CountAllocations counter;
        ASSERT_EQ(unit.render(nullptr, nullptr, 0, 512, io.list()), noErr);
        allocations += counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    const double cut = rms(io.channel(0), 512);
    // 0.5 / √2 ≈ 0.354 is the input's RMS, so the output must fall below about 0.088, a quarter of
    // it. Only the last of the 40 blocks is measured.
    EXPECT_LT(cut, 0.5 / std::sqrt(2.0) * 0.25);  // a deep cut on the first harmonic
    // Identical input on both channels must give identical output.
    EXPECT_EQ(io.samples(0), io.samples(1));

    ASSERT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, UInt32{1}), noErr);
    io.restore();
    ASSERT_EQ(unit.render(nullptr, nullptr, 0, 512, io.list()), noErr);
    // Bypassed, the output keeps the input's RMS to within 0.01.
    EXPECT_NEAR(rms(io.channel(0), 512), 0.5 / std::sqrt(2.0), 0.01);

    Float64 seconds = -1;
    ASSERT_EQ(unit.get(kAudioUnitProperty_Latency, G, 0, seconds), noErr);
    EXPECT_GE(seconds, 0.0);
    ASSERT_EQ(unit.get(kAudioUnitProperty_TailTime, G, 0, seconds), noErr);
    EXPECT_GE(seconds, 0.0);
}

#if !defined(__APPLE__)
TEST(VelmoraAu, TwoInstancesConnected) {
    Unit first(VelmoraFactory), second(VelmoraFactory);
    ASSERT_NE(first.plugin, nullptr);
    ASSERT_NE(second.plugin, nullptr);
    Sine sine;
    ASSERT_EQ(first.set_input(Sine::callback, &sine), noErr);
    // The second unit takes its input from output 0 of the first instead of from a callback.
    ASSERT_EQ(second.set(kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0,
                         AudioUnitConnection{first.handle(), 0, 0}),
              noErr);
    ASSERT_EQ(first.initialize(), noErr);
    ASSERT_EQ(second.initialize(), noErr);
    ASSERT_EQ(first.set_param(MIX, 0.0f), noErr);  // dry: the first unit passes its input on
    ASSERT_EQ(second.set_param(BYPASS, 1.0f), noErr);
    Buffers io(2, 256);
    for (int block = 0; block < 8; ++block) {
        // The second unit's output buffers are set to null pointers for each render.
        io.null_pointers();
        ASSERT_EQ(second.render(nullptr, nullptr, 0, 256, io.list()), noErr);
    }
    // Buffer 1 carries the input's RMS through the dry first unit and the bypassed second.
    EXPECT_NEAR(rms(static_cast<const float*>(io.buffer(1).mData), 256), 0.5 / std::sqrt(2.0), 0.02);
}
#endif

TEST(VelmoraAu, BadInputChangesNothing) {
    Unit unit(VelmoraFactory);
    ASSERT_NE(unit.plugin, nullptr);
    // NaN is refused, GAIN | 1 is no multiple of 128, and the input scope has no parameters; none
    // of these changes Gain from its default of 0.
    EXPECT_EQ(unit.set_param(GAIN, std::nanf("")), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(unit.set_param(GAIN | 1, 1.0f), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(unit.set_param(GAIN, 1.0f, kAudioUnitScope_Input), kAudioUnitErr_InvalidScope);
    EXPECT_EQ(unit.param(GAIN), 0.0f);
    EXPECT_EQ(unit.get_param(GAIN, nullptr), kAudio_ParamError);
    UInt32 frames = 0;
    // A 3-byte size cannot hold the 4-byte frame count, so it is refused; a null size pointer is a
    // parameter error.
    UInt32 size = 3;
    EXPECT_EQ(unit.get(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, &frames, &size),
              kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(unit.get(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, &frames, nullptr), kAudio_ParamError);
    EXPECT_EQ(unit.set(kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, Float64{0}),
              kAudioUnitErr_InvalidPropertyValue);
    // The stream format exists only on input and output scopes, and output has just element 0.
    EXPECT_EQ(unit.info(kAudioUnitProperty_StreamFormat, G, 0, &size, nullptr), kAudioUnitErr_InvalidScope);
    EXPECT_EQ(unit.info(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &size, nullptr),
              kAudioUnitErr_InvalidElement);
    Buffers io(2, 64);
    // Render before initialize fails with Uninitialized. After initialize but with no input set,
    // it fails with NoConnection, which is also stored as the last render error.
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, io.list()), kAudioUnitErr_Uninitialized);
    ASSERT_EQ(unit.initialize(), noErr);
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, io.list()), kAudioUnitErr_NoConnection);
    OSStatus error = 0;
    ASSERT_EQ(unit.get(kAudioUnitProperty_LastRenderError, G, 0, error), noErr);
    EXPECT_EQ(error, kAudioUnitErr_NoConnection);
}

}  // namespace
}  // namespace kelv::au::testing

namespace kelv::au::testing {
namespace {

// A render input: the test signal, or silence while `mute` is set.
struct Muted {
    bool mute = false;
    UInt64 position = 0;
    static OSStatus callback(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                             AudioBufferList* data) {
        auto& self = *static_cast<Muted*>(ref);
        for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
            auto* out = static_cast<float*>((&data->mBuffers[0] + c)->mData);
            // Muted output is exact zeros on every buffer; otherwise the signal is offset by 0.25,
            // which keeps its samples from being zero.
            for (UInt32 i = 0; i < frames; ++i) out[i] = self.mute ? 0.0f : signal(c, self.position + i) + 0.25f;
        }
        self.position += frames;
        return noErr;
    }
};

TEST(VelmoraAu, SilenceIsFlaggedOnceTheTailHasRunOutAndResetDuringRenderIsServedByRender) {
    Unit unit(VelmoraFactory);
    ASSERT_NE(unit.plugin, nullptr);
    Muted input;
    ASSERT_EQ(unit.set_input(Muted::callback, &input), noErr);
    ASSERT_EQ(unit.set_param(GAIN, 12.0f), noErr);
    ASSERT_EQ(unit.initialize(), noErr);
    Buffers io(2, 512);
    const auto render = [&] {
        io.restore();
        AudioUnitRenderActionFlags flags = 0;
        EXPECT_EQ(unit.render(&flags, nullptr, 0, 512, io.list()), noErr);
        return (flags & kAudioUnitRenderAction_OutputIsSilence) != 0;
    };
    EXPECT_FALSE(render());
    Float64 tail = 0.0;
    ASSERT_EQ(unit.get(kAudioUnitProperty_TailTime, G, 0, tail), noErr);
    // Counts 512-frame blocks at 44100 frames a second: a 2 s tail gives (2 + 30) * 44100 / 512 ≈
    // 2756 blocks.
    const auto bound = static_cast<int>((tail + 30.0) * 44100.0 / 512.0);  // the tail, and quiet output after it
    input.mute = true;
    int blocks = 0;
    while (!render() && blocks < bound) ++blocks;
    // Blocks stop at the first render flagged silent; reaching the bound means the flag never
    // came.
    EXPECT_LT(blocks, bound) << "never flagged silent";
    for (UInt32 c = 0; c < 2; ++c) {
        // Once a block is flagged silent, every sample of both channels must be exactly zero.
        for (float x : io.samples(c)) ASSERT_EQ(x, 0.0f);
    }
    // A reset clears the state at the next render; sound then plays at once.
    EXPECT_EQ(unit.reset(), noErr);
    input.mute = false;
    EXPECT_FALSE(render());
    EXPECT_NE(io.samples(0)[0], 0.0f);
}

}  // namespace
}  // namespace kelv::au::testing
