/*
 * Tests the property and parameter surface of the wrapped GainPlugin through the Unit host. It
 * covers an info table per property, scope and element, and the size rules of get and set. It also
 * checks parameter records and text conversions, format and frame limits with their notifications,
 * class-info save and restore, and listener add and remove rules. Heard instances log each
 * notification as a tuple so order and count can be compared. CF objects the unit returns are
 * owned by the test and released after each check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "au/tests/host.h"
#include "au/tests/test_plugin.h"

namespace kelv::au::testing {
namespace {

// Short names for the three scopes, used throughout the tables.
constexpr AudioUnitScope G = kAudioUnitScope_Global, I = kAudioUnitScope_Input, O = kAudioUnitScope_Output;

// One expected GetPropertyInfo answer; size and writable are checked only when status is noErr.
struct InfoCase {
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
    OSStatus status;
    UInt32 size;
    bool writable;
};

// For ParameterInfo and ParameterValueStrings the element is the parameter id. TRIM and TRIM | 1
// exist because a fresh instance has two output channels, so TRIM | 2 is refused; GAIN | 1 is
// refused because gain has one id. ElementCount accepts element 7 yet refuses scope 4.
TEST(AuProperties, InfoTable) {
    const InfoCase cases[] = {
        {kAudioUnitProperty_ClassInfo, G, 0, noErr, 8, true},
        {kAudioUnitProperty_ClassInfo, I, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_ClassInfo, G, 1, kAudioUnitErr_InvalidElement, 0, false},
        {kAudioUnitProperty_MakeConnection, I, 0, noErr, 16, true},
        {kAudioUnitProperty_MakeConnection, O, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_MakeConnection, I, 1, kAudioUnitErr_InvalidElement, 0, false},
        {kAudioUnitProperty_SampleRate, I, 0, noErr, 8, true},
        {kAudioUnitProperty_SampleRate, O, 0, noErr, 8, true},
        {kAudioUnitProperty_SampleRate, G, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_ParameterList, G, 0, noErr, 4 * 6, false},  // trim has two channel ids
        {kAudioUnitProperty_ParameterList, I, 0, noErr, 0, false},
        {kAudioUnitProperty_ParameterInfo, G, GAIN, noErr, 104, false},
        {kAudioUnitProperty_ParameterInfo, G, TRIM | 1, noErr, 104, false},
        {kAudioUnitProperty_ParameterInfo, G, TRIM | 2, kAudioUnitErr_InvalidParameter, 0, false},
        {kAudioUnitProperty_ParameterInfo, G, GAIN | 1, kAudioUnitErr_InvalidParameter, 0, false},
        {kAudioUnitProperty_ParameterInfo, G, 5 << 7, kAudioUnitErr_InvalidParameter, 0, false},
        {kAudioUnitProperty_ParameterInfo, I, GAIN, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_StreamFormat, I, 0, noErr, 40, true},
        {kAudioUnitProperty_StreamFormat, O, 0, noErr, 40, true},
        {kAudioUnitProperty_StreamFormat, G, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_StreamFormat, O, 1, kAudioUnitErr_InvalidElement, 0, false},
        {kAudioUnitProperty_ElementCount, G, 0, noErr, 4, false},
        {kAudioUnitProperty_ElementCount, I, 7, noErr, 4, false},
        {kAudioUnitProperty_ElementCount, 4, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_Latency, G, 0, noErr, 8, false},
        {kAudioUnitProperty_Latency, O, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_SupportedNumChannels, G, 0, noErr, 4, false},
        {kAudioUnitProperty_MaximumFramesPerSlice, G, 0, noErr, 4, true},
        {kAudioUnitProperty_MaximumFramesPerSlice, G, 3, kAudioUnitErr_InvalidElement, 0, false},
        {kAudioUnitProperty_ParameterValueStrings, G, MODE, noErr, 8, false},
        {kAudioUnitProperty_ParameterValueStrings, G, GAIN, kAudioUnitErr_InvalidProperty, 0, false},
        {kAudioUnitProperty_ParameterValueStrings, G, 77 << 7, kAudioUnitErr_InvalidParameter, 0, false},
        {kAudioUnitProperty_TailTime, G, 0, noErr, 8, false},
        {kAudioUnitProperty_BypassEffect, G, 0, noErr, 4, true},
        {kAudioUnitProperty_LastRenderError, G, 0, noErr, 4, true},
        {kAudioUnitProperty_SetRenderCallback, I, 0, noErr, 16, true},
        {kAudioUnitProperty_SetRenderCallback, G, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_HostCallbacks, G, 0, noErr, 40, true},
        {kAudioUnitProperty_InPlaceProcessing, G, 0, noErr, 4, true},
        {kAudioUnitProperty_ParameterStringFromValue, G, 0, noErr, 24, false},
        {kAudioUnitProperty_ParameterIDName, G, 0, noErr, 16, false},
        {kAudioUnitProperty_PresentPreset, G, 0, noErr, 16, true},
        {kAudioUnitProperty_ParameterValueFromString, G, 0, noErr, 24, false},
        {kAudioUnitProperty_ShouldAllocateBuffer, I, 0, noErr, 4, true},
        {kAudioUnitProperty_ShouldAllocateBuffer, O, 0, noErr, 4, true},
        {kAudioUnitProperty_ShouldAllocateBuffer, G, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_FactoryPresets, G, 0, kAudioUnitErr_InvalidProperty, 0, false},
        {kAudioUnitProperty_AudioChannelLayout, O, 0, kAudioUnitErr_InvalidProperty, 0, false},
        {kAudioUnitProperty_ElementName, G, 0, kAudioUnitErr_InvalidProperty, 0, false},
        {kAudioUnitProperty_CocoaUI, G, 0, kAudioUnitErr_InvalidProperty, 0, false},
        {9999, G, 0, kAudioUnitErr_InvalidProperty, 0, false},
    };
    Unit unit(GainFactory);
    for (const InfoCase& c : cases) {
        // 12345 and 7 are sentinels: a failed call must leave both outputs untouched.
        UInt32 size = 12345;
        Boolean writable = 7;
        const OSStatus status = unit.info(c.id, c.scope, c.element, &size, &writable);
        EXPECT_EQ(status, c.status) << "property " << c.id << " scope " << c.scope << " element " << c.element;
        if (status == noErr) {
            EXPECT_EQ(size, c.size) << "property " << c.id;
            EXPECT_EQ(writable, c.writable ? 1 : 0) << "property " << c.id;
        } else {
            EXPECT_EQ(size, 12345u);
            EXPECT_EQ(writable, 7);
        }
        // Both output pointers may be null; the status alone must still match.
        EXPECT_EQ(unit.info(c.id, c.scope, c.element, nullptr, nullptr), c.status);
        // A get answers the same way.
        UInt32 get_size = 0;
        // A get with null data only reports the size, and must agree with info on status and size.
        EXPECT_EQ(unit.get(c.id, c.scope, c.element, nullptr, &get_size), c.status) << "property " << c.id;
        if (c.status == noErr) {
            EXPECT_EQ(get_size, c.size);
        }
    }
}

TEST(AuProperties, GetSizeRules) {
    Unit unit(GainFactory);
    UInt32 frames = 0;
    // A null size pointer is a parameter error even with a valid buffer.
    EXPECT_EQ(unit.get(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, &frames, nullptr), kAudio_ParamError);
    UInt32 size = 3;  // one byte short
    // One byte short of 4 is refused, and frames keeps its 0.
    EXPECT_EQ(unit.get(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, &frames, &size),
              kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(frames, 0u);
    size = 100;  // larger is fine; the written size comes back
    std::uint64_t wide[13] = {};
    // The 13-word buffer holds the claimed 100 bytes; the reply shrinks size to the 4 written.
    EXPECT_EQ(unit.get(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, wide, &size), noErr);
    EXPECT_EQ(size, 4u);
    AudioStreamBasicDescription f{};
    size = 39;
    // The 40-byte format record must be offered whole; 39 is refused.
    EXPECT_EQ(unit.get(kAudioUnitProperty_StreamFormat, O, 0, &f, &size), kAudioUnitErr_InvalidPropertyValue);

    UInt32 ids[8] = {};
    size = sizeof ids;
    // Ids come back in declaration order with one trim id per output channel: 6 ids × 4 bytes =
    // 24.
    ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterList, G, 0, ids, &size), noErr);
    ASSERT_EQ(size, 24u);
    const UInt32 expected[] = {GAIN, MODE, INVERT, LEVEL, TRIM, TRIM | 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ids[i], expected[i]);
    UInt32 untouched[2] = {77, 77};
    size = sizeof untouched;
    // The input scope has no parameters: size becomes 0 and nothing is written into the buffer.
    ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterList, I, 0, untouched, &size), noErr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(untouched[0], 77u);

    AUChannelInfo info{};
    ASSERT_EQ(unit.get(kAudioUnitProperty_SupportedNumChannels, G, 0, info), noErr);
    // -1 in and -1 out is the Audio Unit record for any channel count with input equal to output.
    EXPECT_EQ(info.inChannels, -1);
    EXPECT_EQ(info.outChannels, -1);

    Unit narrow(NarrowFactory);
    AUChannelInfo infos[4] = {};
    size = sizeof infos;
    // The narrow plug-in lists four records, n in and n out for n = 1 to 4, exactly filling the
    // 4-record buffer.
    ASSERT_EQ(narrow.get(kAudioUnitProperty_SupportedNumChannels, G, 0, infos, &size), noErr);
    ASSERT_EQ(size, sizeof infos);
    for (SInt16 n = 1; n <= 4; ++n) {
        EXPECT_EQ(infos[n - 1].inChannels, n);
        EXPECT_EQ(infos[n - 1].outChannels, n);
    }
}

TEST(AuProperties, ParameterInfoRecords) {
    Unit unit(GainFactory);
    struct Case {
        AudioUnitParameterID id;
        const char* name;
        AudioUnitParameterUnit unit;
        float min, max, def;
        UInt32 flags;
    };
    // 50 readable bytes followed by three escaped bytes, 53 in all, so the cut to 50 bytes below
    // ends just before them.
    const std::string long_name = "Peak level of the processed output, one per block \xE2\x80\xA6";
    const Case cases[] = {
        {GAIN, "Gain", kAudioUnitParameterUnit_Decibels, -24, 24, 0, 0xC8000010},
        {MODE, "Mode", kAudioUnitParameterUnit_Indexed, 0, 2, 0, 0xC8200010},
        {INVERT, "Invert", kAudioUnitParameterUnit_Boolean, 0, 1, 0, 0xC8000010},
        {LEVEL, long_name.c_str(), kAudioUnitParameterUnit_Generic, 0, 4, 0, 0x48000010},
        {TRIM | 1, "Trim 2", kAudioUnitParameterUnit_Percent, 1, 200, 100, 0xC8000010 | (1u << 22)},
    };
    for (const Case& c : cases) {
        AudioUnitParameterInfo info;
        // Filling with 0xAB makes any field the unit forgets to write fail the comparisons.
        std::memset(&info, 0xAB, sizeof info);
        ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterInfo, G, c.id, info), noErr) << c.id;
        const std::string full = c.name;
        // Names longer than 51 bytes are expected cut to 50 bytes in the fixed buffer, while
        // cfNameString keeps the full name.
        const std::string cut = full.size() > 51 ? full.substr(0, 50) : full;  // never half a character
        EXPECT_EQ(std::string(info.name), cut);
        EXPECT_EQ(sys::string_from_cf(info.cfNameString), full);
        sys::release(info.cfNameString);
        EXPECT_EQ(info.unitName, nullptr);
        EXPECT_EQ(info.clumpID, 0u);
        EXPECT_EQ(info.unit, c.unit);
        EXPECT_EQ(info.minValue, c.min);
        EXPECT_EQ(info.maxValue, c.max);
        EXPECT_EQ(info.defaultValue, c.def);
        EXPECT_EQ(info.flags, c.flags) << c.id;
    }
}

TEST(AuProperties, ValueStringsNamesAndTextConversions) {
    Unit unit(GainFactory);
    CFArrayRef array = nullptr;
    // MODE's three value strings come as a CF array owned by the caller.
    ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterValueStrings, G, MODE, array), noErr);
    ASSERT_EQ(CFArrayGetCount(array), 3);
    EXPECT_EQ(sys::string_from_cf(CFArrayGetValueAtIndex(array, 0)), "Clean");
    EXPECT_EQ(sys::string_from_cf(CFArrayGetValueAtIndex(array, 2)), "Hot");
    CFRelease(array);

    ASSERT_EQ(unit.set_param(GAIN, -3.0f), noErr);
    ASSERT_EQ(unit.set_param(INVERT, 1.0f), noErr);
    const float warm = 1.0f, big = 123.456f;
    struct Text {
        AudioUnitParameterID id;
        const float* value;
        const char* text;
    };
    // A null value pointer formats the current value, -3 and 1 set just above; a given value is
    // formatted without being set, so 123.456 shows rounding to two decimals and MODE 1 maps to
    // the second string, "Warm". TRIM | 1 shows its default 100.
    for (const Text& t : {Text{GAIN, nullptr, "-3.00 dB"}, Text{GAIN, &big, "123.46 dB"}, Text{MODE, &warm, "Warm"},
                          Text{INVERT, nullptr, "On"}, Text{TRIM | 1, nullptr, "100.00 %"}}) {
        AudioUnitParameterStringFromValue record{t.id, t.value, nullptr};
        ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterStringFromValue, G, 0, record), noErr);
        EXPECT_EQ(sys::string_from_cf(record.outString), t.text);
        sys::release(record.outString);
    }
    // An id with no parameter is refused, and outString stays null.
    AudioUnitParameterStringFromValue bad{GAIN | 3, nullptr, nullptr};
    EXPECT_EQ(unit.get(kAudioUnitProperty_ParameterStringFromValue, G, 0, bad), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(bad.outString, nullptr);

    struct Name {
        AudioUnitParameterID id;
        SInt32 desired;
        std::string name;
    };
    // The desired length cuts the name to that many bytes, so GAIN with 3 gives "Gai"; -1, 0 and
    // lengths at or past the name give it whole. LEVEL with 52 stops at 50 bytes, before the
    // escaped bytes, instead of splitting them.
    for (const Name& n : {Name{GAIN, 3, "Gai"}, Name{GAIN, -1, "Gain"}, Name{GAIN, 0, "Gain"}, Name{GAIN, 40, "Gain"},
                          Name{TRIM, -1, "Trim 1"}, Name{TRIM | 1, 5, "Trim "},
                          Name{LEVEL, 52, "Peak level of the processed output, one per block "}}) {
        AudioUnitParameterIDName record{n.id, n.desired, nullptr};
        ASSERT_EQ(unit.get(kAudioUnitProperty_ParameterIDName, G, 0, record), noErr);
        EXPECT_EQ(sys::string_from_cf(record.outName), n.name);
        sys::release(record.outName);
    }
    // 999 names no parameter.
    AudioUnitParameterIDName bad_name{999, -1, nullptr};
    EXPECT_EQ(unit.get(kAudioUnitProperty_ParameterIDName, G, 0, bad_name), kAudioUnitErr_InvalidParameter);

    struct Parse {
        AudioUnitParameterID id;
        const char* text;
        std::optional<float> value;
    };
    // The reading itself is core's; here: the parameter chosen by id, text
    // through a string object, and the float result with its range.
    const Parse parses[] = {
        {LEVEL, "\xC2\xA0-6\xC2\xB5s", -6.0f}, {TRIM | 1, "12 %", 12.0f}, {MODE, " HOT ", 2.0f},
        {INVERT, "False", 0.0f},               {INVERT, "2", {}},          {GAIN, "abc", {}},
        {GAIN, "0.1", 0.1f},                   {GAIN, "1e39", {}},         {GAIN, "1e99", {}},
        {GAIN, "-1e99", {}},                   {GAIN, "1e400", {}},        {GAIN, "3.4028236e38", {}},
        {GAIN, "3.4028235e38", std::numeric_limits<float>::max()},
        {GAIN, "-3.4028235e38dB", -std::numeric_limits<float>::max()},
        {GAIN, "1e-50", 0.0f},                 {GAIN, "-1e-50", -0.0f},    {GAIN, "-1e-400dB", -0.0f},
        {GAIN, "1e-45", std::numeric_limits<float>::denorm_min()},
        {GAIN, "-6\xC2\xB5s", {}},  // a unit other than the parameter's own
    };
    // Out-of-range values are refused, not clamped: 1e39 and 3.4028236e38 fail while 3.4028235e38
    // gives float max. Underflow rounds toward zero instead, keeping the sign, and 1e-45 gives the
    // smallest denormal.
    for (const Parse& p : parses) {
        // The text goes in as a CF string the test owns; -777 is the sentinel a refusal must leave
        // alone.
        AudioUnitParameterValueFromString record{p.id, sys::cf_string(p.text), -777.0f};
        const OSStatus status = unit.get(kAudioUnitProperty_ParameterValueFromString, G, 0, record);
        if (p.value) {
            EXPECT_EQ(status, noErr) << p.text;
            EXPECT_EQ(record.outValue, *p.value) << p.text;
            // EXPECT_EQ treats -0.0 and +0.0 as equal, so signbit checks that "-1e-50" really
            // gives negative zero.
            EXPECT_EQ(std::signbit(record.outValue), std::signbit(*p.value)) << p.text;
        } else {
            EXPECT_EQ(status, kAudioUnitErr_InvalidPropertyValue) << p.text;
            EXPECT_EQ(record.outValue, -777.0f);
        }
        sys::release(record.inString);
    }
    AudioUnitParameterValueFromString no_string{GAIN, nullptr, 0};
    // A null string is refused as an invalid value.
    EXPECT_EQ(unit.get(kAudioUnitProperty_ParameterValueFromString, G, 0, no_string),
              kAudioUnitErr_InvalidPropertyValue);
    SInt32 n = 5;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
    // A CFNumber where a string is expected is refused, so the object's type is checked, not
    // assumed.
    AudioUnitParameterValueFromString not_string{GAIN, reinterpret_cast<CFStringRef>(number), 0};
    EXPECT_EQ(unit.get(kAudioUnitProperty_ParameterValueFromString, G, 0, not_string),
              kAudioUnitErr_InvalidPropertyValue);
    CFRelease(number);
    const std::string huge(1024, '7');
    // A 1024-character string is refused as too long.
    AudioUnitParameterValueFromString too_long{GAIN, sys::cf_string(huge), 0};
    EXPECT_EQ(unit.get(kAudioUnitProperty_ParameterValueFromString, G, 0, too_long),
              kAudioUnitErr_InvalidPropertyValue);
    sys::release(too_long.inString);
    // With both a bad id and a null string the id error wins, so the parameter is looked up before
    // the string is read.
    AudioUnitParameterValueFromString bad_id{GAIN | 1, nullptr, 0};
    EXPECT_EQ(unit.get(kAudioUnitProperty_ParameterValueFromString, G, 0, bad_id), kAudioUnitErr_InvalidParameter);
}

// Records every property notification.
struct Heard {
    // One tuple per notification, in arrival order: handle, property, scope, element.
    std::vector<std::tuple<AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement>> calls;
    static void proc(void* user, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                     AudioUnitElement element) {
        static_cast<Heard*>(user)->calls.emplace_back(unit, id, scope, element);
    }
};

TEST(AuProperties, FormatsRatesAndFrames) {
    Unit unit(GainFactory);
    Heard heard;
    for (AudioUnitPropertyID id : {kAudioUnitProperty_SampleRate, kAudioUnitProperty_StreamFormat,
                                   kAudioUnitProperty_ParameterList, kAudioUnitProperty_MaximumFramesPerSlice}) {
        // All four properties report to one Heard, so the log shows order across properties.
        ASSERT_EQ(unit.add_listener(id, Heard::proc, &heard), noErr);
    }
    // Zero, negative, NaN and infinite rates are refused without any notification.
    for (Float64 rate : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(unit.set(kAudioUnitProperty_SampleRate, O, 0, rate), kAudioUnitErr_InvalidPropertyValue);
    }
    EXPECT_TRUE(heard.calls.empty());
    // Setting the input rate moves the output rate as well: four notifications, the input and
    // output rates first and the output stream format last; the output format then reads 48000.
    ASSERT_EQ(unit.set(kAudioUnitProperty_SampleRate, I, 0, Float64{48000}), noErr);
    ASSERT_EQ(heard.calls.size(), 4u);
    EXPECT_EQ(heard.calls[0], std::make_tuple(unit.handle(), kAudioUnitProperty_SampleRate, I, 0u));
    EXPECT_EQ(heard.calls[1], std::make_tuple(unit.handle(), kAudioUnitProperty_SampleRate, O, 0u));
    EXPECT_EQ(heard.calls[3], std::make_tuple(unit.handle(), kAudioUnitProperty_StreamFormat, O, 0u));
    AudioStreamBasicDescription f{};
    ASSERT_EQ(unit.get(kAudioUnitProperty_StreamFormat, O, 0, f), noErr);
    EXPECT_EQ(f.mSampleRate, 48000.0);

    // Applies one change to a valid 2-channel 44100 Hz format and returns the status of setting it
    // on output element 0.
    const auto refused = [&](auto change) {
        AudioStreamBasicDescription bad = float_format(2, 44100.0);
        change(bad);
        return unit.set(kAudioUnitProperty_StreamFormat, O, 0, bad);
    };
    using F = AudioStreamBasicDescription&;
    // 16-bit integer samples are refused, and so is interleaved float: no non-interleaved flag, 8
    // bytes per frame for two channels.
    EXPECT_EQ(refused([](F b) { b.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                                                 kAudioFormatFlagIsNonInterleaved, b.mBitsPerChannel = 16,
                                 b.mBytesPerFrame = b.mBytesPerPacket = 2; }),
              kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(refused([](F b) { b.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                 b.mBytesPerFrame = b.mBytesPerPacket = 8; }),
              kAudioUnitErr_FormatNotSupported);
    // Channel counts of 65 and 0 are refused.
    EXPECT_EQ(refused([](F b) { b.mChannelsPerFrame = 65; }), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(refused([](F b) { b.mChannelsPerFrame = 0; }), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(refused([](F b) { b.mSampleRate = 0; }), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(refused([](F b) { b.mSampleRate = std::numeric_limits<double>::infinity(); }),
              kAudioUnitErr_FormatNotSupported);
    // A format ID other than linear PCM is refused.
    EXPECT_EQ(refused([](F b) { b.mFormatID = 0x61616320; }), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(refused([](F b) { b.mFormatFlags |= 2; }), kAudioUnitErr_FormatNotSupported);  // big-endian
    EXPECT_EQ(refused([](F b) { b.mFramesPerPacket = 2; }), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(refused([](F) {}), noErr);  // the unchanged format, and extra flag bits, are fine
    EXPECT_EQ(refused([](F b) { b.mFormatFlags |= 64; }), noErr);
    // The format exists only on the input and output scopes, element 0.
    EXPECT_EQ(unit.set(kAudioUnitProperty_StreamFormat, G, 0, float_format(2, 44100.0)), kAudioUnitErr_InvalidScope);
    EXPECT_EQ(unit.set(kAudioUnitProperty_StreamFormat, O, 1, float_format(2, 44100.0)),
              kAudioUnitErr_InvalidElement);

    // A new output channel count changes the per-channel parameter ids.
    heard.calls.clear();
    // Three output channels bring three notifications, the last for ParameterList, which grows
    // from 6 ids to 7 as TRIM | 2 becomes valid.
    ASSERT_EQ(unit.set_format(O, 3, 96000.0), noErr);
    ASSERT_EQ(heard.calls.size(), 3u);
    EXPECT_EQ(std::get<1>(heard.calls[2]), kAudioUnitProperty_ParameterList);
    UInt32 size = 0;
    ASSERT_EQ(unit.info(kAudioUnitProperty_ParameterList, G, 0, &size, nullptr), noErr);
    EXPECT_EQ(size, 4u * 7);
    EXPECT_EQ(unit.set_param(TRIM | 2, 50.0f), noErr);
    heard.calls.clear();
    // The per-channel ids follow the output count, so the input change brings no ParameterList
    // notification.
    ASSERT_EQ(unit.set_format(I, 3, 96000.0), noErr);
    EXPECT_EQ(heard.calls.size(), 2u);  // the parameter list did not change

    // Accepted frame counts run from 1 to 1048576; 0, 1048577 and 0xFFFFFFFF are all refused.
    for (UInt32 frames : {0u, 1048577u, 0xFFFFFFFFu}) {
        EXPECT_EQ(unit.set(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, frames),
                  kAudioUnitErr_InvalidPropertyValue);
    }
    EXPECT_EQ(unit.set(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, UInt32{1048576}), noErr);
    UInt32 frames = 0;
    ASSERT_EQ(unit.get(kAudioUnitProperty_MaximumFramesPerSlice, G, 0, frames), noErr);
    EXPECT_EQ(frames, 1048576u);
}

TEST(AuProperties, SetRefusesReadOnlyWrongSizesAndNullData) {
    Unit unit(GainFactory);
    // 128 zero bytes, larger than any of these values, so each refusal comes from writability, not
    // size.
    const std::uint64_t zeros[16] = {};
    for (auto [id, scope, element] : {std::tuple{kAudioUnitProperty_ParameterList, G, 0u},
                                      {kAudioUnitProperty_ParameterInfo, G, GAIN},
                                      {kAudioUnitProperty_ElementCount, G, 0u},
                                      {kAudioUnitProperty_Latency, G, 0u},
                                      {kAudioUnitProperty_SupportedNumChannels, G, 0u},
                                      {kAudioUnitProperty_ParameterValueStrings, G, MODE},
                                      {kAudioUnitProperty_TailTime, G, 0u},
                                      {kAudioUnitProperty_ParameterStringFromValue, G, 0u},
                                      {kAudioUnitProperty_ParameterIDName, G, 0u},
                                      {kAudioUnitProperty_ParameterValueFromString, G, 0u}}) {
        EXPECT_EQ(unit.set(id, scope, element, zeros, sizeof zeros), kAudioUnitErr_PropertyNotWritable) << id;
    }
    // Bypass takes exactly 4 bytes: 8 is refused, and so is null data of the right size.
    EXPECT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, zeros, 8), kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, nullptr, 4), kAudioUnitErr_InvalidPropertyValue);
    // 4 bytes for the 8-byte rate is refused, as is ClassInfo with null data.
    EXPECT_EQ(unit.set(kAudioUnitProperty_SampleRate, O, 0, zeros, 4), kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, nullptr, 8), kAudioUnitErr_InvalidPropertyValue);
    // Bypass lives only in the global scope; CocoaUI is not supported at all.
    EXPECT_EQ(unit.set(kAudioUnitProperty_BypassEffect, O, 0, UInt32{1}), kAudioUnitErr_InvalidScope);
    EXPECT_EQ(unit.set(kAudioUnitProperty_CocoaUI, G, 0, zeros, 16), kAudioUnitErr_InvalidProperty);
    UInt32 bypass = 9;
    // None of the refused sets changed bypass: the sentinel 9 is overwritten with 0.
    ASSERT_EQ(unit.get(kAudioUnitProperty_BypassEffect, G, 0, bypass), noErr);
    EXPECT_EQ(bypass, 0u);
}

// No-op callbacks; only their addresses matter, compared after a round trip.
OSStatus transport(void*, Boolean*, Boolean*, Float64*, Boolean*, Float64*, Float64*) { return noErr; }
OSStatus tempo(void*, Float64*, Float64*) { return noErr; }
OSStatus input(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32, AudioBufferList*) {
    return noErr;
}

TEST(AuProperties, SimpleWritableValuesRoundTrip) {
    Unit unit(GainFactory);
    Heard heard;
    ASSERT_EQ(unit.add_listener(kAudioUnitProperty_BypassEffect, Heard::proc, &heard), noErr);
    // Any nonzero bypass is stored as 1, and the change notifies once.
    ASSERT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, UInt32{42}), noErr);
    UInt32 value = 0;
    ASSERT_EQ(unit.get(kAudioUnitProperty_BypassEffect, G, 0, value), noErr);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(heard.calls.size(), 1u);

    // LastRenderError can be written and reads back as given.
    ASSERT_EQ(unit.set(kAudioUnitProperty_LastRenderError, G, 0, OSStatus{-5}), noErr);
    OSStatus error = 0;
    ASSERT_EQ(unit.get(kAudioUnitProperty_LastRenderError, G, 0, error), noErr);
    EXPECT_EQ(error, -5);

    int user = 0;
    HostCallbackInfo callbacks{&user, tempo, nullptr, transport, nullptr};
    ASSERT_EQ(unit.set(kAudioUnitProperty_HostCallbacks, G, 0, callbacks), noErr);
    HostCallbackInfo read{};
    ASSERT_EQ(unit.get(kAudioUnitProperty_HostCallbacks, G, 0, read), noErr);
    EXPECT_EQ(read.hostUserData, &user);
    EXPECT_EQ(read.beatAndTempoProc, &tempo);
    EXPECT_EQ(read.transportStateProc, &transport);
    // With every callback null the stored record is cleared, hostUserData included, even though
    // &user was passed.
    ASSERT_EQ(unit.set(kAudioUnitProperty_HostCallbacks, G, 0, HostCallbackInfo{&user, nullptr, nullptr, nullptr,
                                                                                nullptr}),
              noErr);
    ASSERT_EQ(unit.get(kAudioUnitProperty_HostCallbacks, G, 0, read), noErr);
    EXPECT_EQ(read.hostUserData, nullptr);  // cleared

    // Turning in-place processing off is accepted but the value stays 1; ShouldAllocateBuffer
    // behaves the same way.
    EXPECT_EQ(unit.set(kAudioUnitProperty_InPlaceProcessing, G, 0, UInt32{0}), noErr);
    ASSERT_EQ(unit.get(kAudioUnitProperty_InPlaceProcessing, G, 0, value), noErr);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(unit.set(kAudioUnitProperty_ShouldAllocateBuffer, O, 0, UInt32{0}), noErr);
    ASSERT_EQ(unit.get(kAudioUnitProperty_ShouldAllocateBuffer, O, 0, value), noErr);
    EXPECT_EQ(value, 1u);

    CFStringRef name = sys::cf_string("Bright");
    // The unit keeps its own reference to the name, so the test releases its copy at once and
    // still reads "Bright" back later.
    ASSERT_EQ(unit.set(kAudioUnitProperty_PresentPreset, G, 0, AUPreset{4, name}), noErr);
    CFRelease(name);
    ASSERT_EQ(unit.set(kAudioUnitProperty_PresentPreset, G, 0, AUPreset{5, nullptr}), noErr);
    AUPreset preset{};
    ASSERT_EQ(unit.get(kAudioUnitProperty_PresentPreset, G, 0, preset), noErr);
    EXPECT_EQ(preset.presetNumber, 5);
    EXPECT_EQ(sys::string_from_cf(preset.presetName), "Bright");  // a missing name keeps the old one
    sys::release(preset.presetName);

    UInt32 count = 0;
    // An effect has exactly one input element.
    ASSERT_EQ(unit.get(kAudioUnitProperty_ElementCount, I, 0, count), noErr);
    EXPECT_EQ(count, 1u);
}

#if !defined(__APPLE__)  // needs component instances from the stand-in
// On input 0 a render callback and a connection exclude each other: setting one clears the other,
// and a null callback clears the callback.
TEST(AuProperties, ConnectionAndRenderCallbackExcludeEachOther) {
    Unit unit(GainFactory);
    Unit other(GainFactory);
    int ref = 0;
    ASSERT_EQ(unit.set_input(input, &ref), noErr);
    AURenderCallbackStruct callback{};
    ASSERT_EQ(unit.get(kAudioUnitProperty_SetRenderCallback, I, 0, callback), noErr);
    EXPECT_EQ(callback.inputProc, &input);
    EXPECT_EQ(callback.inputProcRefCon, &ref);

    // The second Unit's handle serves as the source; both Units live to the end of the test.
    ASSERT_EQ(unit.set(kAudioUnitProperty_MakeConnection, I, 0, AudioUnitConnection{other.handle(), 0, 0}), noErr);
    AudioUnitConnection connection{};
    ASSERT_EQ(unit.get(kAudioUnitProperty_MakeConnection, I, 0, connection), noErr);
    EXPECT_EQ(connection.sourceAudioUnit, other.handle());
    ASSERT_EQ(unit.get(kAudioUnitProperty_SetRenderCallback, I, 0, callback), noErr);
    EXPECT_EQ(callback.inputProc, nullptr);

    ASSERT_EQ(unit.set_input(input, &ref), noErr);
    ASSERT_EQ(unit.get(kAudioUnitProperty_MakeConnection, I, 0, connection), noErr);
    EXPECT_EQ(connection.sourceAudioUnit, nullptr);
    ASSERT_EQ(unit.set_input(nullptr, nullptr), noErr);
    ASSERT_EQ(unit.get(kAudioUnitProperty_SetRenderCallback, I, 0, callback), noErr);
    EXPECT_EQ(callback.inputProc, nullptr);
}
#endif

// ---- class info ----

CFMutableDictionaryRef copy_without(CFDictionaryRef source, const char* skip) {
    // Builds a new dictionary with the six class-info keys of source except skip, values retained
    // by the dictionary; the caller releases the result.
    CFMutableDictionaryRef copy =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const char* key : {"version", "type", "subtype", "manufacturer", "name", "data"}) {
        if (std::string(key) == skip) continue;
        CFStringRef k = sys::cf_string(key);
        CFDictionarySetValue(copy, k, CFDictionaryGetValue(source, k));
        CFRelease(k);
    }
    return copy;
}

// Takes ownership of value: the dictionary retains it, then the caller's reference is released, so
// pass only a freshly created object.
void put_entry(CFMutableDictionaryRef d, const char* key, CFTypeRef value) {
    CFStringRef k = sys::cf_string(key);
    CFDictionarySetValue(d, k, value);
    CFRelease(k);
    CFRelease(value);
}

// The value is borrowed from d and must not be released; null when key is absent.
CFTypeRef entry(CFDictionaryRef d, const char* key) {
    CFStringRef k = sys::cf_string(key);
    CFTypeRef value = CFDictionaryGetValue(d, k);
    CFRelease(k);
    return value;
}

// Reads a 32-bit integer; the expectation fails the test when n does not convert, and 0 is
// returned.
SInt32 number_of(CFTypeRef n) {
    SInt32 v = 0;
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt32Type, &v));
    return v;
}

TEST(AuClassInfo, SaveHoldsTheDescriptionNameAndBlob) {
    Unit unit(GainFactory);
    CFPropertyListRef saved = nullptr;
    // The saved dictionary is owned by the test and released at the end.
    ASSERT_EQ(unit.get(kAudioUnitProperty_ClassInfo, G, 0, saved), noErr);
    const auto* d = static_cast<CFDictionaryRef>(saved);
    ASSERT_EQ(CFGetTypeID(d), CFDictionaryGetTypeID());
    // Exactly six entries, no more.
    EXPECT_EQ(CFDictionaryGetCount(d), 6);
    EXPECT_EQ(number_of(entry(d, "version")), 0);
    EXPECT_EQ(static_cast<OSType>(number_of(entry(d, "type"))), kAudioUnitType_Effect);
    EXPECT_EQ(static_cast<OSType>(number_of(entry(d, "subtype"))), fourcc("Vlmr"));
    EXPECT_EQ(static_cast<OSType>(number_of(entry(d, "manufacturer"))), fourcc("Kelv"));
    EXPECT_EQ(sys::string_from_cf(entry(d, "name")), "Untitled");
    const auto* data = static_cast<CFDataRef>(entry(d, "data"));
    ASSERT_EQ(CFGetTypeID(data), CFDataGetTypeID());
    // "KELV", 1, 5 records; the per-channel trim holds 64 slots.
    EXPECT_EQ(CFDataGetLength(data), 12 + 4 * 8 + 4 + 64 * 4);
    // The blob totals 12 + 32 + 4 + 256 = 304 bytes and starts with the "KELV" tag.
    EXPECT_EQ(std::memcmp(CFDataGetBytePtr(data), "KELV", 4), 0);
    CFRelease(saved);
}

TEST(AuClassInfo, RestoreRoundTripAndRefusals) {
    Unit unit(GainFactory);
    Heard heard;
    // Class-info notifications are counted: one per accepted restore, none for refusals.
    ASSERT_EQ(unit.add_listener(kAudioUnitProperty_ClassInfo, Heard::proc, &heard), noErr);
    ASSERT_EQ(unit.set_param(GAIN, 7.5f), noErr);
    ASSERT_EQ(unit.set_param(MODE, 2.0f), noErr);
    ASSERT_EQ(unit.set_param(TRIM | 1, 20.0f), noErr);
    CFStringRef name = sys::cf_string("Loud");
    ASSERT_EQ(unit.set(kAudioUnitProperty_PresentPreset, G, 0, AUPreset{3, name}), noErr);
    CFRelease(name);
    CFPropertyListRef saved = nullptr;
    ASSERT_EQ(unit.get(kAudioUnitProperty_ClassInfo, G, 0, saved), noErr);
    const auto* good = static_cast<CFDictionaryRef>(saved);

    // Puts the parameters back to their defaults and names preset 9 "Other", so each restore's
    // effect shows against a known state.
    const auto reset_state = [&] {
        ASSERT_EQ(unit.set_param(GAIN, 0.0f), noErr);
        ASSERT_EQ(unit.set_param(MODE, 0.0f), noErr);
        ASSERT_EQ(unit.set_param(TRIM | 1, 100.0f), noErr);
        CFStringRef other = sys::cf_string("Other");
        ASSERT_EQ(unit.set(kAudioUnitProperty_PresentPreset, G, 0, AUPreset{9, other}), noErr);
        CFRelease(other);
    };
    const auto preset_name = [&] {
        AUPreset p{};
        EXPECT_EQ(unit.get(kAudioUnitProperty_PresentPreset, G, 0, p), noErr);
        auto text = sys::string_from_cf(p.presetName);
        sys::release(p.presetName);
        EXPECT_EQ(p.presetNumber, 9);  // a restore never changes the preset number
        return text.value_or("");
    };
    const auto unchanged = [&] {
        EXPECT_EQ(unit.param(GAIN), 0.0f);
        EXPECT_EQ(unit.param(MODE), 0.0f);
        EXPECT_EQ(unit.param(TRIM | 1), 100.0f);
    };

    reset_state();
    // TRIM, the first channel, was never changed before saving and stays at its default 100.
    ASSERT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, saved), noErr);
    EXPECT_EQ(unit.param(GAIN), 7.5f);
    EXPECT_EQ(unit.param(MODE), 2.0f);
    EXPECT_EQ(unit.param(TRIM | 1), 20.0f);
    EXPECT_EQ(unit.param(TRIM), 100.0f);
    EXPECT_EQ(preset_name(), "Loud");
    EXPECT_EQ(heard.calls.size(), 1u);

    // Wrong manufacturer, missing type, a type that is not a number: refused, nothing changes.
    for (const char* key : {"manufacturer", "type", "subtype"}) {
        // Each key is in turn replaced by a different number, removed, or replaced by a string;
        // every refusal leaves parameters and preset name as reset_state set them.
        reset_state();
        CFMutableDictionaryRef wrong = copy_without(good, key);
        SInt32 other = 0x41424344;
        put_entry(wrong, key, CFNumberCreate(nullptr, kCFNumberSInt32Type, &other));
        EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, CFPropertyListRef{wrong}),
                  kAudioUnitErr_InvalidPropertyValue);
        CFRelease(wrong);
        CFMutableDictionaryRef missing = copy_without(good, key);
        EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, CFPropertyListRef{missing}),
                  kAudioUnitErr_InvalidPropertyValue);
        CFRelease(missing);
        CFMutableDictionaryRef text = copy_without(good, key);
        put_entry(text, key, sys::cf_string("aufx"));
        EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, CFPropertyListRef{text}),
                  kAudioUnitErr_InvalidPropertyValue);
        CFRelease(text);
        unchanged();
        EXPECT_EQ(preset_name(), "Other");
    }
    EXPECT_EQ(heard.calls.size(), 1u);

    // No data: only the name comes back.
    reset_state();
    // Without data the name comes back, the parameters stay, and it counts as an accepted restore
    // that notifies.
    CFMutableDictionaryRef no_data = copy_without(good, "data");
    EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, CFPropertyListRef{no_data}), noErr);
    CFRelease(no_data);
    unchanged();
    EXPECT_EQ(preset_name(), "Loud");

    // Corrupt data: refused as a whole, the name included, and the host hears of the failure.
    for (std::size_t keep : {0, 3, 11, 40}) {
        // Each blob is a prefix of the saved 304 bytes, from empty to 40 bytes.
        reset_state();
        CFMutableDictionaryRef corrupt = copy_without(good, "data");
        const auto* blob = static_cast<CFDataRef>(entry(good, "data"));
        put_entry(corrupt, "data", CFDataCreate(nullptr, CFDataGetBytePtr(blob), static_cast<CFIndex>(keep)));
        EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, CFPropertyListRef{corrupt}),
                  kAudioUnitErr_InvalidPropertyValue)
            << keep;
        CFRelease(corrupt);
        unchanged();
        EXPECT_EQ(preset_name(), "Other") << keep;
    }
    reset_state();
    CFMutableDictionaryRef not_data = copy_without(good, "data");
    // A string stored where the data object should be.
    put_entry(not_data, "data", sys::cf_string("KELV"));
    EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, CFPropertyListRef{not_data}),
              kAudioUnitErr_InvalidPropertyValue);
    CFRelease(not_data);
    unchanged();

    // Not a dictionary at all.
    CFTypeRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &unit);
    // A CFNumber instead of a dictionary, and a null list, are both refused.
    EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, number), kAudioUnitErr_InvalidPropertyValue);
    CFRelease(number);
    EXPECT_EQ(unit.set(kAudioUnitProperty_ClassInfo, G, 0, CFPropertyListRef{nullptr}),
              kAudioUnitErr_InvalidPropertyValue);
    unchanged();
    EXPECT_EQ(heard.calls.size(), 2u);  // the round trip and the name-only restore
    CFRelease(saved);
}

// ---- listeners ----

struct SelfRemoving {
    // Holds its Unit so it can remove itself while being notified.
    Unit* unit;
    int calls = 0;
    static void proc(void* user, AudioUnit, AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement) {
        auto& self = *static_cast<SelfRemoving*>(user);
        ++self.calls;
        // The two-argument removal drops every registration of proc for this property.
        self.unit->remove_listener(id, proc);
    }
};

TEST(AuListeners, AddRemoveAndRemovalDuringNotification) {
    Unit unit(GainFactory);
    SelfRemoving removing{&unit};
    Heard a, b;
    ASSERT_EQ(unit.add_listener(kAudioUnitProperty_BypassEffect, SelfRemoving::proc, &removing), noErr);
    ASSERT_EQ(unit.add_listener(kAudioUnitProperty_BypassEffect, Heard::proc, &a), noErr);
    ASSERT_EQ(unit.add_listener(kAudioUnitProperty_BypassEffect, Heard::proc, &a), noErr);  // twice: called twice
    ASSERT_EQ(unit.add_listener(kAudioUnitProperty_BypassEffect, Heard::proc, &b), noErr);
    ASSERT_EQ(unit.add_listener(kAudioUnitProperty_LastRenderError, Heard::proc, &b), noErr);
    // A null proc is refused.
    EXPECT_EQ(unit.add_listener(kAudioUnitProperty_BypassEffect, nullptr, &b), kAudio_ParamError);

    ASSERT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, UInt32{1}), noErr);
    // The first set reaches every registration: a twice, b once, the self-remover once; b's
    // LastRenderError listener stays silent.
    EXPECT_EQ(removing.calls, 1);
    EXPECT_EQ(a.calls.size(), 2u);
    EXPECT_EQ(b.calls.size(), 1u);
    ASSERT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, UInt32{0}), noErr);
    EXPECT_EQ(removing.calls, 1);  // removed during its own notification

    // Removing proc with &a drops both duplicate registrations at once: the second call finds
    // none, and after the next set a stays at 4 while b rises to 3.
    ASSERT_EQ(unit.remove_listener(kAudioUnitProperty_BypassEffect, Heard::proc, &a), noErr);
    ASSERT_EQ(unit.remove_listener(kAudioUnitProperty_BypassEffect, Heard::proc, &a), noErr);  // none left: fine
    ASSERT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, UInt32{1}), noErr);
    EXPECT_EQ(a.calls.size(), 4u);
    EXPECT_EQ(b.calls.size(), 3u);
    // Without user data every Heard::proc registration for bypass goes, b's included.
    ASSERT_EQ(unit.remove_listener(kAudioUnitProperty_BypassEffect, Heard::proc), noErr);
    ASSERT_EQ(unit.set(kAudioUnitProperty_BypassEffect, G, 0, UInt32{0}), noErr);
    EXPECT_EQ(b.calls.size(), 3u);
    ASSERT_EQ(unit.set(kAudioUnitProperty_LastRenderError, G, 0, OSStatus{0}), noErr);
    EXPECT_EQ(b.calls.size(), 4u);  // other properties keep their listeners
}

}  // namespace
}  // namespace kelv::au::testing
