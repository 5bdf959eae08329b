/*
 * Supplies the Audio Unit v2 and CoreFoundation vocabulary the layer uses, from the system
 * frameworks on Apple platforms and from declarations with the published names, layouts and values
 * elsewhere. On other platforms, CF objects are opaque pointers created and freed only through the
 * declared functions, and a unit is a record whose plugin table AudioUnitRender searches by
 * selector. Two rules hold on either side: Create functions return a reference the caller owns,
 * and Get functions lend one without retaining it. The helpers at the end, release and CfRef,
 * enforce that ownership, while string_from_cf and cf_string convert text.
 */
#pragma once
// The Audio Unit v2 and CoreFoundation records, calls and constants the layer
// exchanges with its host. On macOS they come from the system frameworks;
// elsewhere from our own declarations of the published names and layouts,
// served by a small stand-in library (standin.cpp) so the layer builds and runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__APPLE__)

#include <AudioToolbox/AudioToolbox.h>
#include <CoreFoundation/CoreFoundation.h>

#else

#include <cstddef>

extern "C" {

// ---- scalars ----
typedef unsigned char UInt8;
typedef signed char SInt8;
typedef unsigned short UInt16;
typedef short SInt16;
typedef unsigned int UInt32;
typedef int SInt32;
typedef unsigned long long UInt64;
typedef long long SInt64;
typedef float Float32;
typedef double Float64;
typedef unsigned char Boolean;
// noErr (0) means success, and every error code below is negative.
typedef int OSStatus;
// A four-character code packed into 32 bits, first character in the high byte, as the
// kAudioUnitType_Effect value shows.
typedef unsigned int OSType;
typedef unsigned int AudioUnitPropertyID;
typedef unsigned int AudioUnitScope;
typedef unsigned int AudioUnitElement;
typedef unsigned int AudioUnitParameterID;
typedef float AudioUnitParameterValue;
typedef unsigned int AudioFormatID;
typedef unsigned int AudioFormatFlags;
typedef unsigned int AudioTimeStampFlags;
typedef unsigned int SMPTETimeType;
typedef unsigned int SMPTETimeFlags;
typedef unsigned int AudioUnitRenderActionFlags;
typedef unsigned int AUParameterEventType;
typedef unsigned int AudioUnitParameterUnit;
typedef unsigned int AudioUnitParameterOptions;

// The stand-in's component instance: the host-side handle of one opened
// component, through which AudioUnitRender reaches the component's methods.
struct AudioComponentPlugInInterface;
// On these platforms AudioUnit and AudioComponentInstance both point to this one record, so either
// handle reaches the same plugin.
struct ComponentInstanceRecord {
    // Must be non-null for AudioUnitRender to call into the component, which otherwise returns
    // kAudio_ParamError.
    AudioComponentPlugInInterface* plugin;
};
typedef struct ComponentInstanceRecord* AudioComponentInstance;
typedef struct ComponentInstanceRecord* AudioUnit;

// ---- CoreFoundation ----
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
// Any CF reference converts to this type. CFGetTypeID tells the kinds apart at run time.
typedef const void* CFTypeRef;
typedef const void* CFPropertyListRef;
typedef unsigned int CFStringEncoding;
typedef CFIndex CFNumberType;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;
// The mutable and immutable references name the same struct and differ only in constness, so a
// mutable dictionary can be passed wherever a CFDictionaryRef is expected.
typedef struct __CFDictionary* CFMutableDictionaryRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFNumber* CFNumberRef;

// Any member may be null. A null retain or release stores keys without counting references, and a
// null equal compares keys by pointer.
typedef struct {
    CFIndex version;
    // Returns the pointer that gets stored, normally the same value after taking a reference.
    const void* (*retain)(CFAllocatorRef allocator, const void* value);
    void (*release)(CFAllocatorRef allocator, const void* value);
    CFStringRef (*copyDescription)(const void* value);
    Boolean (*equal)(const void* value1, const void* value2);
    CFHashCode (*hash)(const void* value);
} CFDictionaryKeyCallBacks;

typedef struct {
    CFIndex version;
    const void* (*retain)(CFAllocatorRef allocator, const void* value);
    void (*release)(CFAllocatorRef allocator, const void* value);
    CFStringRef (*copyDescription)(const void* value);
    Boolean (*equal)(const void* value1, const void* value2);
} CFDictionaryValueCallBacks;

typedef struct {
    CFIndex version;
    const void* (*retain)(CFAllocatorRef allocator, const void* value);
    void (*release)(CFAllocatorRef allocator, const void* value);
    CFStringRef (*copyDescription)(const void* value);
    Boolean (*equal)(const void* value1, const void* value2);
} CFArrayCallBacks;

extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

// Tells CFNumberCreate and CFNumberGetValue how to read or write valuePtr. CFNumberGetValue
// reports false when the conversion is not exact.
enum : CFNumberType {
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
};
// The only encoding the string functions accept; any other encoding makes them fail.
enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };

// Each Create function below returns a reference with a count of one, balanced by a single
// CFRelease. Get functions return borrowed pointers that stay valid only while their container
// lives.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef theString);
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
const UInt8* CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

// ---- Audio Unit records ----
typedef struct AudioComponentDescription {
    // componentType, componentSubType and componentManufacturer are four-character codes that
    // identify a component.
    OSType componentType;
    OSType componentSubType;
    OSType componentManufacturer;
    UInt32 componentFlags;
    UInt32 componentFlagsMask;
} AudioComponentDescription;

// Variadic only as a common type for the table; a caller must cast it to the real signature of the
// selector before calling, as AudioUnitRender does.
typedef OSStatus (*AudioComponentMethod)(void* self, ...);

// The table a component's factory returns. The first argument of each method, named self, is this
// table's own address.
typedef struct AudioComponentPlugInInterface {
    OSStatus (*Open)(void* self, AudioComponentInstance mInstance);
    OSStatus (*Close)(void* self);
    // Maps a selector from the list below to the method's entry point, or returns null when the
    // component does not handle that selector.
    AudioComponentMethod (*Lookup)(SInt16 selector);
    void* reserved;
} AudioComponentPlugInInterface;

// Creates a component for the given description and returns its method table.
typedef AudioComponentPlugInInterface* (*AudioComponentFactoryFunction)(
    const AudioComponentDescription* inDesc);

typedef struct AudioStreamBasicDescription {
    // Frames per second, such as 44100.0 or 48000.0.
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    // For packed interleaved Float32 stereo this is 4 bytes × 2 channels = 8. When
    // kAudioFormatFlagIsNonInterleaved is set, each buffer carries one channel and this is 4.
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

// To allocate a list for n buffers, use sizeof(AudioBufferList) plus (n - 1) ×
// sizeof(AudioBuffer). Only the first mNumberBuffers entries may be read.
typedef struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];  // variable length: mNumberBuffers entries
} AudioBufferList;

typedef struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    SMPTETimeType mType;
    SMPTETimeFlags mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
} SMPTETime;

typedef struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    // Bits tell which fields are valid. For example, kAudioTimeStampSampleTimeValid means
    // mSampleTime can be read.
    AudioTimeStampFlags mFlags;
    UInt32 mReserved;
} AudioTimeStamp;

typedef struct AudioUnitParameterEvent {
    AudioUnitScope scope;
    AudioUnitElement element;
    AudioUnitParameterID parameter;
    // Chooses the union member to read: kParameterEvent_Immediate uses immediate, and
    // kParameterEvent_Ramped uses ramp.
    AUParameterEventType eventType;
    union {
        struct {
            SInt32 startBufferOffset;
            UInt32 durationInFrames;
            AudioUnitParameterValue startValue;
            AudioUnitParameterValue endValue;
        } ramp;
        struct {
            UInt32 bufferOffset;
            AudioUnitParameterValue value;
        } immediate;
    } eventValues;
} AudioUnitParameterEvent;

// One supported pairing of input and output channel counts. By the Audio Unit convention, -1
// stands for any count.
typedef struct AUChannelInfo {
    SInt16 inChannels;
    SInt16 outChannels;
} AUChannelInfo;

typedef struct AUPreset {
    SInt32 presetNumber;
    // A CF string reference, so its lifetime follows the ownership rules above.
    CFStringRef presetName;
} AUPreset;

typedef OSStatus (*HostCallback_GetBeatAndTempo)(void* inHostUserData, Float64* outCurrentBeat,
                                                 Float64* outCurrentTempo);
typedef OSStatus (*HostCallback_GetMusicalTimeLocation)(void* inHostUserData,
                                                        UInt32* outDeltaSampleOffsetToNextBeat,
                                                        Float32* outTimeSig_Numerator,
                                                        UInt32* outTimeSig_Denominator,
                                                        Float64* outCurrentMeasureDownBeat);
typedef OSStatus (*HostCallback_GetTransportState)(void* inHostUserData, Boolean* outIsPlaying,
                                                   Boolean* outTransportStateChanged,
                                                   Float64* outCurrentSampleInTimeLine,
                                                   Boolean* outIsCycling, Float64* outCycleStartBeat,
                                                   Float64* outCycleEndBeat);
typedef OSStatus (*HostCallback_GetTransportState2)(void* inHostUserData, Boolean* outIsPlaying,
                                                    Boolean* outIsRecording,
                                                    Boolean* outTransportStateChanged,
                                                    Float64* outCurrentSampleInTimeLine,
                                                    Boolean* outIsCycling,
                                                    Float64* outCycleStartBeat,
                                                    Float64* outCycleEndBeat);

// Hosts fill this in for units to query tempo and transport. An entry can be null when the host
// does not offer that query, and each query is called with hostUserData as its first argument.
typedef struct HostCallbackInfo {
    void* hostUserData;
    HostCallback_GetBeatAndTempo beatAndTempoProc;
    HostCallback_GetMusicalTimeLocation musicalTimeLocationProc;
    HostCallback_GetTransportState transportStateProc;
    HostCallback_GetTransportState2 transportStateProc2;
} HostCallbackInfo;

// Supplies input audio for the bus into ioData and returns noErr or an error code.
typedef OSStatus (*AURenderCallback)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                     UInt32 inNumberFrames, AudioBufferList* ioData);
typedef void (*AudioUnitPropertyListenerProc)(void* inRefCon, AudioUnit inUnit,
                                              AudioUnitPropertyID inID, AudioUnitScope inScope,
                                              AudioUnitElement inElement);

// inputProcRefCon is handed back unchanged as inRefCon on every call to inputProc.
typedef struct AURenderCallbackStruct {
    AURenderCallback inputProc;
    void* inputProcRefCon;
} AURenderCallbackStruct;

// Connects an output of one unit to an input bus of another, as an alternative to a render
// callback.
typedef struct AudioUnitConnection {
    AudioUnit sourceAudioUnit;
    UInt32 sourceOutputNumber;
    UInt32 destInputNumber;
} AudioUnitConnection;

typedef struct AudioUnitParameterInfo {
    // A fixed 52-byte C name. A longer name travels in cfNameString when flags include
    // kAudioUnitParameterFlag_HasCFNameString.
    char name[52];
    CFStringRef unitName;
    UInt32 clumpID;
    CFStringRef cfNameString;
    AudioUnitParameterUnit unit;
    AudioUnitParameterValue minValue;
    AudioUnitParameterValue maxValue;
    AudioUnitParameterValue defaultValue;
    // kAudioUnitParameterFlag_CFNameRelease in these flags tells the receiver to release
    // cfNameString once it has read it.
    AudioUnitParameterOptions flags;
} AudioUnitParameterInfo;

typedef struct AudioUnitParameterStringFromValue {
    AudioUnitParameterID inParamID;
    const AudioUnitParameterValue* inValue;
    // Filled by the unit with a new CF string for the value at inValue.
    CFStringRef outString;
} AudioUnitParameterStringFromValue;

// The struct tag and the typedef name differ, and code refers to it as AudioUnitParameterIDName.
typedef struct AudioUnitParameterNameInfo {
    AudioUnitParameterID inID;
    SInt32 inDesiredLength;
    CFStringRef outName;
} AudioUnitParameterIDName;

// The unit parses inString and writes the result to outValue.
typedef struct AudioUnitParameterValueFromString {
    AudioUnitParameterID inParamID;
    CFStringRef inString;
    AudioUnitParameterValue outValue;
} AudioUnitParameterValueFromString;

// Calls the unit's render method through its Lookup table, with the same arguments an
// AURenderCallback receives.
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                         UInt32 inNumberFrames, AudioBufferList* ioData);

// ---- constants ----
enum : OSStatus {
    // Success. The remaining codes are the published Audio Unit and Carbon error values.
    noErr = 0,
    kAudio_ParamError = -50,
    kAudio_MemFullError = -108,
    kAudioUnitErr_InvalidProperty = -10879,
    kAudioUnitErr_InvalidParameter = -10878,
    kAudioUnitErr_InvalidElement = -10877,
    kAudioUnitErr_NoConnection = -10876,
    kAudioUnitErr_FailedInitialization = -10875,
    kAudioUnitErr_TooManyFramesToProcess = -10874,
    kAudioUnitErr_FormatNotSupported = -10868,
    kAudioUnitErr_Uninitialized = -10867,
    kAudioUnitErr_InvalidScope = -10866,
    kAudioUnitErr_PropertyNotWritable = -10865,
    kAudioUnitErr_CannotDoInCurrentContext = -10863,
    kAudioUnitErr_InvalidPropertyValue = -10851,
    kAudioUnitErr_Initialized = -10849,
};

// Four-character codes, spelled out in the trailing comments.
enum : UInt32 {
    kAudioUnitType_Effect = 0x61756678,  // 'aufx'
    kAudioFormatLinearPCM = 0x6C70636D,  // 'lpcm'
};

enum : AudioUnitScope {
    kAudioUnitScope_Global = 0,
    kAudioUnitScope_Input = 1,
    kAudioUnitScope_Output = 2,
};

// Property identifiers passed with a scope and element to the property selectors, with their
// published numeric values.
enum : AudioUnitPropertyID {
    kAudioUnitProperty_ClassInfo = 0,
    kAudioUnitProperty_MakeConnection = 1,
    kAudioUnitProperty_SampleRate = 2,
    kAudioUnitProperty_ParameterList = 3,
    kAudioUnitProperty_ParameterInfo = 4,
    kAudioUnitProperty_StreamFormat = 8,
    kAudioUnitProperty_ElementCount = 11,
    kAudioUnitProperty_Latency = 12,
    kAudioUnitProperty_SupportedNumChannels = 13,
    kAudioUnitProperty_MaximumFramesPerSlice = 14,
    kAudioUnitProperty_ParameterValueStrings = 16,
    kAudioUnitProperty_AudioChannelLayout = 19,
    kAudioUnitProperty_TailTime = 20,
    kAudioUnitProperty_BypassEffect = 21,
    kAudioUnitProperty_LastRenderError = 22,
    kAudioUnitProperty_SetRenderCallback = 23,
    kAudioUnitProperty_FactoryPresets = 24,
    kAudioUnitProperty_HostCallbacks = 27,
    kAudioUnitProperty_InPlaceProcessing = 29,
    kAudioUnitProperty_ElementName = 30,
    kAudioUnitProperty_CocoaUI = 31,
    kAudioUnitProperty_ParameterStringFromValue = 33,
    kAudioUnitProperty_ParameterIDName = 34,
    kAudioUnitProperty_PresentPreset = 36,
    kAudioUnitProperty_ParameterValueFromString = 38,
    kAudioUnitProperty_ShouldAllocateBuffer = 51,
};

// Selectors passed to Lookup. AudioUnitRender uses kAudioUnitRenderSelect.
enum : SInt16 {
    kAudioUnitInitializeSelect = 1,
    kAudioUnitUninitializeSelect = 2,
    kAudioUnitGetPropertyInfoSelect = 3,
    kAudioUnitGetPropertySelect = 4,
    kAudioUnitSetPropertySelect = 5,
    kAudioUnitGetParameterSelect = 6,
    kAudioUnitSetParameterSelect = 7,
    kAudioUnitResetSelect = 9,
    kAudioUnitAddPropertyListenerSelect = 10,
    kAudioUnitRemovePropertyListenerSelect = 11,
    kAudioUnitRenderSelect = 14,
    kAudioUnitAddRenderNotifySelect = 15,
    kAudioUnitRemoveRenderNotifySelect = 16,
    kAudioUnitScheduleParametersSelect = 17,
    kAudioUnitRemovePropertyListenerWithUserDataSelect = 18,
    kAudioUnitComplexRenderSelect = 19,
    kAudioUnitProcessSelect = 20,
    kAudioUnitProcessMultipleSelect = 21,
    kMusicDeviceMIDIEventSelect = 257,
    kMusicDeviceSysExSelect = 258,
};

// Tells hosts how to display a parameter's value, for example as a percentage or in hertz.
enum : AudioUnitParameterUnit {
    kAudioUnitParameterUnit_Generic = 0,
    kAudioUnitParameterUnit_Indexed = 1,
    kAudioUnitParameterUnit_Boolean = 2,
    kAudioUnitParameterUnit_Percent = 3,
    kAudioUnitParameterUnit_Seconds = 4,
    kAudioUnitParameterUnit_Hertz = 8,
    kAudioUnitParameterUnit_Decibels = 13,
    kAudioUnitParameterUnit_Milliseconds = 24,
};

// Bit masks combined with OR in AudioUnitParameterInfo::flags. A parameter meant to be shown and
// set carries both IsReadable and IsWritable.
enum : AudioUnitParameterOptions {
    kAudioUnitParameterFlag_CFNameRelease = 0x10,
    kAudioUnitParameterFlag_ValuesHaveStrings = 0x200000,
    kAudioUnitParameterFlag_DisplayLogarithmic = 0x400000,
    kAudioUnitParameterFlag_HasCFNameString = 0x8000000,
    kAudioUnitParameterFlag_IsReadable = 0x40000000,
    kAudioUnitParameterFlag_IsWritable = 0x80000000,
};

// Bits combined in mFormatFlags. For example, 32-bit float data that is planar and packed sets
// IsFloat | IsPacked | IsNonInterleaved = 41.
enum : AudioFormatFlags {
    kAudioFormatFlagIsFloat = 1,
    kAudioFormatFlagIsSignedInteger = 4,
    kAudioFormatFlagIsPacked = 8,
    kAudioFormatFlagIsNonInterleaved = 32,
};

enum : AudioTimeStampFlags { kAudioTimeStampSampleTimeValid = 1 };

// Bits in ioActionFlags. A renderer may set OutputIsSilence so hosts can skip processing silent
// buffers.
enum : AudioUnitRenderActionFlags {
    kAudioUnitRenderAction_PreRender = 4,
    kAudioUnitRenderAction_PostRender = 8,
    kAudioUnitRenderAction_OutputIsSilence = 16,
};

enum : AUParameterEventType {
    kParameterEvent_Immediate = 1,
    kParameterEvent_Ramped = 2,
};

}  // extern "C"

#endif

namespace kelv::au::sys {

// The text of a CF string as UTF-8 (invalid sequences replaced by U+FFFD);
// nothing for null, a non-string or a text of 1024 bytes or more.
std::optional<std::string> string_from_cf(CFTypeRef object);

// A new CF string (owned by the caller) holding the UTF-8 text; null on failure.
CFStringRef cf_string(std::string_view text);

// Releases a CF object this layer created, ignoring null.
inline void release(CFTypeRef object) {
    // The check matters because CFRelease reads the object it is given and cannot take null.
    if (object != nullptr) CFRelease(object);
}

// Owns one CF reference.
class CfRef {
public:
    // Empty, holding no reference.
    CfRef() = default;
    // Takes over a reference the caller already owns, such as one from cf_string, without
    // retaining it again.
    explicit CfRef(CFTypeRef object) : object_(object) {}
    CfRef(const CfRef&) = delete;
    CfRef& operator=(const CfRef&) = delete;
    // The moved-from object is left empty, so only one CfRef ever releases the reference.
    CfRef(CfRef&& other) noexcept : object_(other.release()) {}
    CfRef& operator=(CfRef&& other) noexcept {
        // Releases the reference held now before adopting the other's.
        if (this != &other) reset(other.release());
        return *this;
    }
    // Gives back the owned reference, if any, exactly once.
    ~CfRef() { reset(); }

    // Borrowed: the pointer stays valid only while this CfRef still owns it.
    CFTypeRef get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands ownership to the caller without releasing; the caller must balance it with one
    // CFRelease.
    CFTypeRef release() {
        CFTypeRef object = object_;
        object_ = nullptr;
        return object;
    }
    // object must be a reference the caller owns that differs from the one held now, since the old
    // reference is released first.
    void reset(CFTypeRef object = nullptr) {
        // Needs the sys:: qualifier because the member release() hides the free function inside
        // the class.
        sys::release(object_);
        object_ = object;
    }

private:
    CFTypeRef object_ = nullptr;
};

}  // namespace kelv::au::sys
