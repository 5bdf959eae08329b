/*
 * Exercises the wrapper's instance lifetime through the Unit host: factory refusals, which
 * selectors Lookup answers, the values a fresh instance reports, and the rules tying initialize,
 * reset, uninitialize and render together. Test plug-ins come from test_plugin.h and share a
 * global probe that counts prepares and processes and collects MIDI, so tests that read it clear
 * it first. The instrument tests cover channel records, MIDI masking, offset clamping and the
 * event queue limit.
 */
#include <gtest/gtest.h>

#include "au/tests/host.h"
#include "au/tests/test_plugin.h"
#include "au/wrapper.h"

namespace kelv::au::testing {

// Each factory instantiates the wrapper's factory template for one test plug-in, giving a plain
// function pointer that Unit can call.
AudioComponentPlugInInterface* GainFactory(const AudioComponentDescription* d) { return factory<GainPlugin>(d); }
AudioComponentPlugInInterface* NarrowFactory(const AudioComponentDescription* d) { return factory<NarrowPlugin>(d); }
AudioComponentPlugInInterface* MonoFactory(const AudioComponentDescription* d) { return factory<MonoPlugin>(d); }
AudioComponentPlugInInterface* SynthFactory(const AudioComponentDescription* d) { return factory<SynthPlugin>(d); }

namespace {

// Construction throws; the test below expects the factory to return null rather than let the
// exception out.
class Throwing : public GainPlugin {
public:
    Throwing() { throw std::runtime_error("the graph was checked against the parameters when it was set"); }
};
AudioComponentPlugInInterface* ThrowingFactory(const AudioComponentDescription* d) { return factory<Throwing>(d); }

class FailingPrepare : public GainPlugin {
public:
    // Throws from prepare, the step initialize runs, to check that the failure turns into a status
    // and leaves rendering refused.
    void prepare(const core::PrepareSettings&) override { throw std::runtime_error("no memory for the graph"); }
};
AudioComponentPlugInInterface* FailingFactory(const AudioComponentDescription* d) {
    return factory<FailingPrepare>(d);
}

TEST(AuLifecycle, FactoryRefusesNullDescriptionAndConstructionFailures) {
    // A null description is refused before any plug-in is built.
    EXPECT_EQ(GainFactory(nullptr), nullptr);
    const AudioComponentDescription d = description();
    EXPECT_EQ(ThrowingFactory(&d), nullptr);
}

TEST(AuLifecycle, InterfaceRecordAndLookupTable) {
    Unit unit(GainFactory);
    ASSERT_NE(unit.plugin, nullptr);
    // The interface record's reserved field must be null.
    EXPECT_EQ(unit.plugin->reserved, nullptr);
    // 257 and 258 are the music-device MIDI and SysEx selectors, answered even by the effect;
    // every number in the second list, including -1 and 32767, must give null.
    for (SInt16 selector : {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 15, 16, 17, 18, 257, 258}) {
        EXPECT_NE(unit.plugin->Lookup(selector), nullptr) << selector;
    }
    for (SInt16 selector : {0, 8, 12, 13, 19, 20, 21, 22, 256, 259, 263, -1, 32767}) {
        EXPECT_EQ(unit.plugin->Lookup(selector), nullptr) << selector;
    }
}

TEST(AuLifecycle, FreshInstanceDefaults) {
    Unit unit(GainFactory);
    // Both scopes start from the same two-channel 44100 Hz float format, and the SampleRate
    // property agrees with the format's rate.
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
        AudioStreamBasicDescription f{};
        ASSERT_EQ(unit.get(kAudioUnitProperty_StreamFormat, scope, 0, f), noErr);
        EXPECT_EQ(f.mChannelsPerFrame, 2u);
        EXPECT_EQ(f.mSampleRate, 44100.0);
        EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(f.mFormatFlags, 41u);
        EXPECT_EQ(f.mBitsPerChannel, 32u);
        EXPECT_EQ(f.mBytesPerFrame, 4u);
        EXPECT_EQ(f.mBytesPerPacket, 4u);
        EXPECT_EQ(f.mFramesPerPacket, 1u);
        Float64 rate = 0;
        ASSERT_EQ(unit.get(kAudioUnitProperty_SampleRate, scope, 0, rate), noErr);
        EXPECT_EQ(rate, 44100.0);
    }
    UInt32 frames = 0, bypass = 7;
    ASSERT_EQ(unit.get(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, frames), noErr);
    EXPECT_EQ(frames, 1156u);
    ASSERT_EQ(unit.get(kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, bypass), noErr);
    EXPECT_EQ(bypass, 0u);
    AUPreset preset{};
    // The preset name is a CF object owned by the caller, hence the release.
    ASSERT_EQ(unit.get(kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, preset), noErr);
    EXPECT_EQ(preset.presetNumber, -1);
    EXPECT_EQ(sys::string_from_cf(preset.presetName), "Untitled");
    sys::release(preset.presetName);
    OSStatus error = 1;
    // Starts at 1 so the get must really write the noErr.
    ASSERT_EQ(unit.get(kAudioUnitProperty_LastRenderError, kAudioUnitScope_Global, 0, error), noErr);
    EXPECT_EQ(error, noErr);
}

TEST(AuLifecycle, StartingChannelCountFollowsTheBounds) {
    // The starting channel count is taken from the plug-in's bounds instead of defaulting to two,
    // and an out-of-bounds format is refused at set time, before any initialize.
    Unit mono(MonoFactory);
    AudioStreamBasicDescription f{};
    ASSERT_EQ(mono.get(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, f), noErr);
    EXPECT_EQ(f.mChannelsPerFrame, 1u);
    EXPECT_EQ(mono.set_format(kAudioUnitScope_Output, 2), kAudioUnitErr_FormatNotSupported);
}

TEST(AuLifecycle, InitializeOnceResetAndUninitialize) {
    // probe is shared across tests, so counts start from zero here.
    probe.clear();
    Unit unit(GainFactory);
    // These settings are what prepare later receives: 512 frames, 48000 Hz, 3 channels.
    ASSERT_EQ(unit.set(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, UInt32{512}), noErr);
    ASSERT_EQ(unit.set_format(kAudioUnitScope_Input, 3, 48000.0), noErr);
    ASSERT_EQ(unit.set_format(kAudioUnitScope_Output, 3, 48000.0), noErr);
    EXPECT_EQ(unit.reset(), noErr);
    EXPECT_EQ(probe.prepares, 0);  // reset before initialize leaves the plug-in alone

    EXPECT_EQ(unit.initialize(), noErr);
    // A second initialize is accepted but does not prepare again.
    EXPECT_EQ(unit.initialize(), noErr);
    EXPECT_EQ(probe.prepares, 1);
    EXPECT_EQ(probe.prepared.max_frames, 512u);
    EXPECT_EQ(probe.prepared.sample_rate, 48000.0f);
    EXPECT_EQ(probe.prepared.channels, 3u);

    // Reset while initialized is served by the render thread, at the start of its next render.
    Buffers io(3, 64);
    // Input for the renders comes from Source through the render callback.
    Source source;
    ASSERT_EQ(unit.set_input(Source::callback, &source), noErr);
    EXPECT_EQ(unit.reset(), noErr);
    EXPECT_EQ(probe.prepares, 1);
    // The earlier reset was only recorded; it is served here, so the prepare count rises from 1 to
    // 2 before the block is processed once.
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, io.list()), noErr);
    EXPECT_EQ(probe.prepares, 2);
    EXPECT_EQ(probe.processes, 1);
    // The pending reset was consumed, so this render does not prepare again.
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, io.list()), noErr);
    EXPECT_EQ(probe.prepares, 2);

    // While initialized the format is fixed.
    EXPECT_EQ(unit.set(kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, Float64{96000}),
              kAudioUnitErr_Initialized);
    // Channel count and frame limit are fixed too, not only the rate.
    EXPECT_EQ(unit.set_format(kAudioUnitScope_Output, 2), kAudioUnitErr_Initialized);
    EXPECT_EQ(unit.set(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, UInt32{64}),
              kAudioUnitErr_Initialized);

    // Uninitialize: render refused, values kept, the next initialize prepares again.
    EXPECT_EQ(unit.uninitialize(), noErr);
    // A parameter set while uninitialized survives into the next initialize, which prepares a
    // third time.
    ASSERT_EQ(unit.set_param(GAIN, 6.0f), noErr);
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, io.list()), kAudioUnitErr_Uninitialized);
    // Reset while uninitialized succeeds without calling prepare.
    EXPECT_EQ(unit.reset(), noErr);
    EXPECT_EQ(probe.prepares, 2);
    EXPECT_EQ(unit.initialize(), noErr);
    EXPECT_EQ(probe.prepares, 3);
    EXPECT_EQ(unit.param(GAIN), 6.0f);
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, io.list()), noErr);
}

TEST(AuLifecycle, InitializeRefusesMismatchedOrOutOfBoundsChannels) {
    probe.clear();
    Unit unit(GainFactory);
    // Input now has one channel and output still two: initialize refuses the mismatch before
    // prepare runs, and render stays refused until the counts agree again.
    ASSERT_EQ(unit.set_format(kAudioUnitScope_Input, 1), noErr);
    EXPECT_EQ(unit.initialize(), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(probe.prepares, 0);
    Buffers io(2, 16);
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 16, io.list()), kAudioUnitErr_Uninitialized);
    ASSERT_EQ(unit.set_format(kAudioUnitScope_Input, 2), noErr);
    EXPECT_EQ(unit.initialize(), noErr);
}

TEST(AuLifecycle, FailingPrepareStaysUninitialized) {
    Unit unit(FailingFactory);
    // The thrown exception becomes a status code; the unit is left uninitialized, so render is
    // refused.
    EXPECT_EQ(unit.initialize(), kAudioUnitErr_FailedInitialization);
    Buffers io(2, 16);
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 16, io.list()), kAudioUnitErr_Uninitialized);
}

TEST(AuLifecycle, NullSelfIsRefused) {
    Unit unit(GainFactory);
    // Each method checks its self argument and returns kAudio_ParamError for null instead of using
    // it; Close through the raw interface does the same.
    EXPECT_EQ(unit.method<InitializeProc>(kAudioUnitInitializeSelect)(nullptr), kAudio_ParamError);
    UInt32 size = 0;
    EXPECT_EQ(unit.method<GetPropertyInfoProc>(kAudioUnitGetPropertyInfoSelect)(nullptr, 0, 0, 0, &size, nullptr),
              kAudio_ParamError);
    EXPECT_EQ(unit.plugin->Close(nullptr), kAudio_ParamError);
}

// ---- an instrument ----

TEST(AuInstrument, ChannelsElementsMidiAndSilentInput) {
    // probe is cleared so the MIDI checks below see only this test's events.
    probe.clear();
    Unit unit(SynthFactory);
    std::vector<AUChannelInfo> infos(32);
    UInt32 size = static_cast<UInt32>(infos.size() * sizeof(AUChannelInfo));
    // The buffer has room for 32 records; 16 come back, the first with one output and the last
    // with sixteen, all with no input, and size is rewritten to the bytes written.
    ASSERT_EQ(unit.get(kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0, infos.data(), &size),
              noErr);
    ASSERT_EQ(size, 16 * sizeof(AUChannelInfo));
    EXPECT_EQ(infos[0].inChannels, 0);
    EXPECT_EQ(infos[0].outChannels, 1);
    EXPECT_EQ(infos[15].outChannels, 16);

    // count starts at 9 so a real zero must be written: the instrument has no input elements and
    // reports in-place processing as 0.
    UInt32 count = 9;
    ASSERT_EQ(unit.get(kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 0, count), noErr);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(unit.get(kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0, count), noErr);
    EXPECT_EQ(count, 0u);
    UInt32 info_size = 0;
    for (AudioUnitPropertyID id : {kAudioUnitProperty_MakeConnection, kAudioUnitProperty_SetRenderCallback,
                                   kAudioUnitProperty_StreamFormat, kAudioUnitProperty_SampleRate,
                                   kAudioUnitProperty_ShouldAllocateBuffer}) {
        // With no input element, input-scope properties report the element, not the property, as
        // invalid.
        EXPECT_EQ(unit.info(id, kAudioUnitScope_Input, 0, &info_size, nullptr), kAudioUnitErr_InvalidElement) << id;
    }

    const UInt8 sysex[] = {0xF0, 0x7E, 0xF7};
    EXPECT_EQ(unit.sysex(sysex, 3), noErr);
    EXPECT_EQ(unit.midi(0x90, 0xBC, 0xFF, 3), noErr);  // data bytes are masked to 7 bits
    EXPECT_EQ(unit.midi(0x80, 60, 0, 5000), noErr);    // offset limited to the block
    // 2 + 1100 = 1102 events are queued in all; only the first 1024 are kept, so the two notes
    // above stay at the front.
    for (int i = 0; i < 1100; ++i) unit.midi(0xB0, 1, 2, 0);  // beyond 1024 events: dropped
    ASSERT_EQ(unit.initialize(), noErr);
    Buffers out(2, 64);
    for (float& x : out.samples(0)) x = 9.0f;
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, out.list()), noErr);
    ASSERT_EQ(probe.midi.size(), 1024u);
    // 0xBC & 0x7F = 0x3C and 0xFF & 0x7F = 0x7F; the offset 5000 becomes 63, the last frame of the
    // 64-frame block.
    EXPECT_EQ(probe.midi[0], (Midi{0x90, 0x3C, 0x7F, 3}));
    EXPECT_EQ(probe.midi[1], (Midi{0x80, 60, 0, 63}));
    EXPECT_EQ(out.samples(0)[0], 1024.0f);  // input was zeroed, then the synth wrote its count
    EXPECT_EQ(unit.render(nullptr, nullptr, 0, 64, out.list()), noErr);
    EXPECT_EQ(probe.midi.size(), 1024u);  // the queue was emptied
}

TEST(AuInstrument, EffectRefusesMidiAndSysEx) {
    Unit unit(GainFactory);
    // Lookup answers both selectors for an effect, but the calls refuse with InvalidProperty.
    EXPECT_EQ(unit.midi(0x90, 60, 100, 0), kAudioUnitErr_InvalidProperty);
    EXPECT_EQ(unit.sysex(nullptr, 0), kAudioUnitErr_InvalidProperty);
}

}  // namespace
}  // namespace kelv::au::testing
