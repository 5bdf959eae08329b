// The class-info dictionary: the instance's identity, preset name and state
// blob, built for the host and restored from it.

#include <new>
#include <span>
#include <string>
#include <vector>

#include "au/detail.h"
#include "au/wrapper.h"
#include "core/state.h"

namespace kelv::au {

namespace {

// Returns a CFString for a dictionary key; both callers hold the result in a sys::CfRef.
CFStringRef key(std::string_view name) { return sys::cf_string(name); }

// The value is wrapped before the null check, so one that was created is still released when the
// key could not be made. A null value, such as a CFNumberCreate that failed, is raised as
// std::bad_alloc. The dictionary uses the CFType callbacks, so it retains key and value itself.
void set_entry(CFMutableDictionaryRef dictionary, std::string_view name, CFTypeRef value) {
    sys::CfRef k(key(name));
    sys::CfRef v(value);
    if (!k || !v) throw std::bad_alloc();
    CFDictionarySetValue(dictionary, k.get(), v.get());
}

CFTypeRef number(SInt32 value) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value); }

}  // namespace

// Builds the dictionary in one pass and throws std::bad_alloc on any allocation failure. Until the
// final release, the CfRef frees the partial dictionary when an entry throws.
CFDictionaryRef detail::class_info(Instance& instance) {
    sys::CfRef dictionary(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
    if (!dictionary) throw std::bad_alloc();
    // The object came from CFDictionaryCreateMutable, so writing through the mutable type is
    // allowed.
    auto* d = static_cast<CFMutableDictionaryRef>(const_cast<void*>(dictionary.get()));
    const AudioComponentDescription& desc = instance.component_description;
    set_entry(d, "version", number(0));
    // Each OSType is stored as SInt32, and number_equals casts it back. A code of 0x80000001 is
    // stored as -2147483647 and reads back as 0x80000001.
    set_entry(d, "type", number(static_cast<SInt32>(desc.componentType)));
    set_entry(d, "subtype", number(static_cast<SInt32>(desc.componentSubType)));
    set_entry(d, "manufacturer", number(static_cast<SInt32>(desc.componentManufacturer)));
    {
        // The lock covers only the read of the name; the state blob is saved after the lock is
        // released.
        std::lock_guard lock(instance.preset_name.mutex);
        set_entry(d, "name", sys::cf_string(instance.preset_name.value));
    }
    const std::vector<std::uint8_t> blob = core::state::save(instance.params);
    set_entry(d, "data", CFDataCreate(nullptr, blob.data(), static_cast<CFIndex>(blob.size())));
    // Ownership passes to the caller, who must release the dictionary.
    return static_cast<CFDictionaryRef>(dictionary.release());
}

namespace {

// Returns a borrowed pointer, or null when the key is absent; callers must not release it.
CFTypeRef entry(CFDictionaryRef dictionary, std::string_view name) {
    sys::CfRef k(key(name));
    if (!k) throw std::bad_alloc();
    return CFDictionaryGetValue(dictionary, k.get());
}

// Rejects a missing entry, a non-number entry, or a number CFNumberGetValue cannot give exactly as
// SInt32.
bool number_equals(CFTypeRef value, OSType expected) {
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return false;
    SInt32 read = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &read)) return false;
    return static_cast<OSType>(read) == expected;
}

}  // namespace

// The checks run in an order that lets a refused dictionary return before anything is stored.
// Type, subtype and manufacturer must all equal this instance's own; version is not read. The name
// is read first but assigned only after the state loaded.
OSStatus apply_class_info(Instance& instance, CFPropertyListRef dictionary) {
    if (dictionary == nullptr || CFGetTypeID(dictionary) != CFDictionaryGetTypeID()) {
        return kAudioUnitErr_InvalidPropertyValue;
    }
    const auto* d = static_cast<CFDictionaryRef>(dictionary);
    const AudioComponentDescription& desc = instance.component_description;
    if (!number_equals(entry(d, "type"), desc.componentType) ||
        !number_equals(entry(d, "subtype"), desc.componentSubType) ||
        !number_equals(entry(d, "manufacturer"), desc.componentManufacturer)) {
        return kAudioUnitErr_InvalidPropertyValue;
    }
    // A refused dictionary changes nothing, the preset name included.
    auto name = sys::string_from_cf(entry(d, "name"));
    // Without a data entry the parameters stay as they are; a data entry of another type refuses
    // the whole dictionary.
    if (const CFTypeRef data = entry(d, "data")) {
        if (CFGetTypeID(data) != CFDataGetTypeID()) return kAudioUnitErr_InvalidPropertyValue;
        const auto* blob = static_cast<CFDataRef>(data);
        const CFIndex length = CFDataGetLength(blob);
        const UInt8* bytes = CFDataGetBytePtr(blob);
        // Empty data may come with a null byte pointer; it then reaches load as an empty span.
        if (length < 0 || (bytes == nullptr && length > 0)) return kAudioUnitErr_InvalidPropertyValue;
        const std::span<const std::uint8_t> view(bytes, static_cast<std::size_t>(length));
        if (!core::state::load(instance.params, view)) return kAudioUnitErr_InvalidPropertyValue;
    }
    // When string_from_cf yields no value, the current preset name is kept.
    if (name) {
        std::lock_guard lock(instance.preset_name.mutex);
        instance.preset_name.value = std::move(*name);
    }
    // Stored with release after the name and parameters changed, so a reader that loads it with
    // acquire also sees those changes.
    instance.wake.store(true, std::memory_order_release);
    return noErr;
}

}  // namespace kelv::au
