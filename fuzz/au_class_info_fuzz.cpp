// Audio Unit class-info restore: a dictionary of fuzzed keys, kinds and state
// bytes. A refused one changes nothing the host can see (values, preset name,
// the class info itself); an accepted one gives class info that restores the
// same values on a fresh instance.

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "au/sys.h"
#include "au/tests/host.h"
#include "fuzz/check.h"

// Every Unit built here gets its plug-in interface from this factory.
extern "C" AudioComponentPlugInInterface* VelmoraFactory(const AudioComponentDescription* description);

namespace {

using kelv::au::sys::CfRef;
using kelv::au::testing::Unit;
// Every property read and write in this target uses the global scope and element 0.
constexpr AudioUnitScope G = kAudioUnitScope_Global;
// Input bytes that choose the entries; the state bytes follow them.
constexpr std::size_t MODE_BYTES = 32;

// The result follows the CoreFoundation get rule: it is not retained, it lives only as long as the
// dictionary, and it is null when the key is absent.
CFTypeRef get_entry(CFDictionaryRef dictionary, std::string_view name) {
    CfRef key(kelv::au::sys::cf_string(name));
    return CFDictionaryGetValue(dictionary, key.get());
}

// What a host can read back of an instance.
struct Seen {
    // Values are listed in parameter-list order, so two Seen values are equal only when the same
    // parameters hold the same values.
    std::vector<float> values;
    std::string preset;
    std::optional<std::string> name;
    std::vector<std::uint8_t> data;
    // The defaulted equality compares every field, including the class-info bytes, so any visible
    // change makes before and after differ.
    bool operator==(const Seen&) const = default;
};

CfRef class_info(Unit& unit) {
    CFPropertyListRef out = nullptr;
    KELV_REQUIRE(unit.get(kAudioUnitProperty_ClassInfo, G, 0, out) == noErr);
    return CfRef(out);
}

Seen seen(Unit& unit) {
    Seen s;
    // size comes back in bytes; for example, 10 parameters give 40 bytes and so 10 ids.
    UInt32 ids[64] = {};
    UInt32 size = sizeof ids;
    KELV_REQUIRE(unit.get(kAudioUnitProperty_ParameterList, G, 0, ids, &size) == noErr);
    for (UInt32 i = 0; i < size / sizeof(UInt32); ++i) {
        AudioUnitParameterInfo info{};
        KELV_REQUIRE(unit.get(kAudioUnitProperty_ParameterInfo, G, ids[i], info) == noErr);
        // Only the range is used from info, so its name string is released at once.
        kelv::au::sys::release(info.cfNameString);
        const float v = unit.param(ids[i]);
        // Every parameter must be finite and inside its declared range, both after a refusal and
        // after an accepted restore.
        KELV_REQUIRE(std::isfinite(v) && v >= info.minValue && v <= info.maxValue);
        s.values.push_back(v);
    }
    AUPreset preset{};
    KELV_REQUIRE(unit.get(kAudioUnitProperty_PresentPreset, G, 0, preset) == noErr);
    s.preset = kelv::au::sys::string_from_cf(preset.presetName).value_or("?");
    kelv::au::sys::release(preset.presetName);

    const CfRef info = class_info(unit);
    const auto* d = static_cast<CFDictionaryRef>(info.get());
    s.name = kelv::au::sys::string_from_cf(get_entry(d, "name"));
    const CFTypeRef data = get_entry(d, "data");
    // Class info must always hold a "data" entry of type CFData, whatever was offered before.
    KELV_REQUIRE(data != nullptr && CFGetTypeID(data) == CFDataGetTypeID());
    const auto* blob = static_cast<CFDataRef>(data);
    const UInt8* bytes = CFDataGetBytePtr(blob);
    s.data.assign(bytes, bytes + CFDataGetLength(blob));
    return s;
}

CFTypeRef number(SInt32 value) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value); }

// One entry of the dictionary to restore: absent, the instance's own, or a
// fuzzed number, text or data.
void put(CFMutableDictionaryRef target, CFDictionaryRef own, std::string_view name, FuzzedDataProvider& in,
         const std::vector<std::uint8_t>& state) {
    CfRef key(kelv::au::sys::cf_string(name));
    CfRef value;
    // The choices are: 0 leaves the key out, 1 stores a number, 2 stores text of up to 40
    // characters, 3 stores the state bytes as data, and 4 or 5 copy the instance's own entry. So
    // two of six draws keep a valid entry.
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: return;
        case 1: value.reset(number(in.ConsumeIntegral<SInt32>())); break;
        case 2: value.reset(kelv::au::sys::cf_string(in.ConsumeRandomLengthString(40))); break;
        case 3: value.reset(CFDataCreate(nullptr, state.data(), static_cast<CFIndex>(state.size()))); break;
        default: {
            const CFTypeRef mine = get_entry(own, name);
            if (mine == nullptr) return;
            // The retain balances the release CfRef makes later, since the own dictionary still
            // holds its reference.
            value.reset(CFRetain(mine));
        }
    }
    // The dictionary retains the value through its type callbacks, and value releases its own
    // reference when it goes out of scope.
    if (value) CFDictionarySetValue(target, key.get(), value.get());
}

std::unique_ptr<Unit> open_unit() {
    auto unit = std::make_unique<Unit>(VelmoraFactory);
    KELV_REQUIRE(unit->plugin != nullptr);
    KELV_REQUIRE(unit->initialize() == noErr);
    return unit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto unit = open_unit();
    const Seen before = seen(*unit);
    const CfRef own = class_info(*unit);

    // Entries are chosen from the front of the input; the state bytes are the rest.
    std::vector<std::uint8_t> modes = in.ConsumeBytes<std::uint8_t>(MODE_BYTES);
    // Choices are drawn only from these bytes. Once they run out, each draw returns the low end of
    // its range, so every remaining key is left out and a null dictionary is offered.
    FuzzedDataProvider pick(modes.data(), modes.size());
    // The state bytes are everything after the mode bytes, so the choices never consume state.
    const std::vector<std::uint8_t> state = in.ConsumeRemainingBytes<std::uint8_t>();

    CfRef restored(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks));
    // The dictionary was created mutable, so writing through the cast pointer is valid.
    auto* target = static_cast<CFMutableDictionaryRef>(const_cast<void*>(restored.get()));
    const auto* own_d = static_cast<CFDictionaryRef>(own.get());
    for (std::string_view name : {"version", "type", "subtype", "manufacturer", "name", "data"}) {
        put(target, own_d, name, pick, state);
    }
    // About one draw in 16 offers no dictionary at all.
    const CFPropertyListRef offered = pick.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : restored.get();
    const OSStatus status = unit->set(kAudioUnitProperty_ClassInfo, G, 0, offered);
    // A refusal must report exactly InvalidPropertyValue and leave values, preset name and class
    // info as they were before.
    if (status != noErr) {
        KELV_REQUIRE(status == kAudioUnitErr_InvalidPropertyValue);
        KELV_REQUIRE(seen(*unit) == before);
        return 0;
    }
    // An accepted restore is checked by a round trip: the class info saved now must reproduce the
    // same Seen on a fresh instance.
    const Seen after = seen(*unit);
    const CfRef saved = class_info(*unit);
    const auto other = open_unit();
    KELV_REQUIRE(other->set(kAudioUnitProperty_ClassInfo, G, 0, saved.get()) == noErr);
    KELV_REQUIRE(seen(*other) == after);
    return 0;
}
