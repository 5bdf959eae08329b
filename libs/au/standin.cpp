// Stand-in for the few AudioToolbox and CoreFoundation calls the layer makes,
// for platforms without those frameworks: reference-counted strings, numbers,
// data, arrays and dictionaries, and AudioUnitRender dispatching to a
// component through its own Lookup.

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "au/sys.h"

namespace {

// Distinct tags stored in every Object. CFGetTypeID returns them and equal_cf switches on them, so
// each one must stay unique among the five.
enum : CFTypeID { kStringType = 7, kDictionaryType = 18, kArrayType = 19, kDataType = 20, kNumberType = 22 };

// Common base of every object handed out here. Each CFTypeRef returned points at one, which lets
// object() recover the header from a bare pointer.
struct Object {
    explicit Object(CFTypeID t) : type(t) {}
    virtual ~Object() = default;
    CFTypeID type;
    // Starts at 1, so every create function returns a reference the caller owns and must balance
    // with one CFRelease. It is mutable because CF references are const pointers, yet retaining
    // and releasing must still change the count.
    mutable std::atomic<long> references{1};
};

// cf must be an object created in this file, because its first bytes are read as an Object header.
const Object* object(CFTypeRef cf) { return static_cast<const Object*>(cf); }

}  // namespace

struct __CFString : Object {
    explicit __CFString(std::string t) : Object(kStringType), text(std::move(t)) {}
    std::string text;
};

struct __CFNumber : Object {
    __CFNumber() : Object(kNumberType) {}
    bool is_float = false;
    long long integer = 0;
    double real = 0.0;
};

struct __CFData : Object {
    __CFData() : Object(kDataType) {}
    std::vector<UInt8> bytes;
};

struct __CFArray : Object {
    __CFArray() : Object(kArrayType) {}
    // Copied at creation, so the caller's callback struct need not outlive the array. If none are
    // given it stays zeroed, and items are neither retained nor released.
    CFArrayCallBacks callbacks{};
    std::vector<const void*> items;
    ~__CFArray() override {
        if (callbacks.release != nullptr) {
            for (const void* item : items) callbacks.release(nullptr, item);
        }
    }
};

struct __CFDictionary : Object {
    __CFDictionary() : Object(kDictionaryType) {}
    CFDictionaryKeyCallBacks keys{};
    CFDictionaryValueCallBacks values{};
    // Kept in insertion order and searched linearly, so each lookup costs one same_key call per
    // entry.
    std::vector<std::pair<const void*, const void*>> entries;
    // Releases the key and value of every entry with the callbacks chosen at creation. This
    // balances the retains taken by CFDictionarySetValue.
    ~__CFDictionary() override {
        for (auto& [key, value] : entries) {
            if (keys.release != nullptr) keys.release(nullptr, key);
            if (values.release != nullptr) values.release(nullptr, value);
        }
    }
    // Without an equal callback, keys match only when they are the same pointer.
    bool same_key(const void* a, const void* b) const {
        return keys.equal != nullptr ? keys.equal(a, b) != 0 : a == b;
    }
};

namespace {

// Adapt CFRetain and CFRelease to the callback signatures. The allocator is ignored, and value
// must be non-null because both functions read it.
const void* retain_cf(CFAllocatorRef, const void* value) { return CFRetain(value); }
void release_cf(CFAllocatorRef, const void* value) { CFRelease(value); }

// Identical pointers match, including two nulls. Otherwise only strings with the same text or data
// with the same bytes compare equal; numbers, arrays and dictionaries match only when they are the
// same object.
Boolean equal_cf(const void* a, const void* b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    const Object* x = object(a);
    const Object* y = object(b);
    if (x->type != y->type) return false;
    switch (x->type) {
        case kStringType:
            return static_cast<const __CFString*>(x)->text == static_cast<const __CFString*>(y)->text;
        case kDataType:
            return static_cast<const __CFData*>(x)->bytes == static_cast<const __CFData*>(y)->bytes;
        default:
            return false;
    }
}

// Strings hash by their text, which agrees with equal_cf on strings, and anything else hashes by
// address. The dictionary here searches through same_key, so no function in this file calls it.
CFHashCode hash_cf(const void* value) {
    if (value != nullptr && object(value)->type == kStringType) {
        return std::hash<std::string>{}(static_cast<const __CFString*>(object(value))->text);
    }
    return reinterpret_cast<CFHashCode>(value);
}

// Accepts only shortest-form UTF-8. Lead bytes 80..C1 and F5..FF fail at once, and continuation
// bytes must have the form 10xxxxxx. The decoded code point must reach the minimum for its length,
// stay at or below U+10FFFF and avoid the surrogates D800..DFFF.
bool valid_utf8(const UInt8* bytes, CFIndex length) {
    for (CFIndex i = 0; i < length;) {
        const UInt8 lead = bytes[i];
        int extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, code = lead & 0x07;
        } else {
            return false;
        }
        // The last continuation byte is at i + extra and must come before length. For example, a
        // lone E2 at index 2 of a 3-byte text gives extra = 2 and fails here.
        if (i + extra >= length) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Indexed by the number of continuation bytes. For example, E0 80 80 decodes to 0, which
        // is below 0x800, and is rejected as overlong.
        static constexpr std::uint32_t lowest[] = {0, 0x80, 0x800, 0x10000};
        if (code < lowest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

extern "C" {

// Fields follow the struct's order: version, retain, release, no copyDescription, equal and hash.
// Containers built with them retain each stored object through CFRetain and release it through
// CFRelease.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, retain_cf, release_cf, nullptr, equal_cf,
                                                                hash_cf};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, retain_cf, release_cf, nullptr,
                                                                    equal_cf};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retain_cf, release_cf, nullptr, equal_cf};

CFTypeID CFStringGetTypeID(void) { return kStringType; }
CFTypeID CFDictionaryGetTypeID(void) { return kDictionaryType; }
CFTypeID CFNumberGetTypeID(void) { return kNumberType; }
CFTypeID CFDataGetTypeID(void) { return kDataType; }
CFTypeID CFArrayGetTypeID(void) { return kArrayType; }

CFTypeID CFGetTypeID(CFTypeRef cf) { return object(cf)->type; }

// Relaxed ordering is enough for an increment because the caller already holds a reference.
// CFRelease decrements with acq_rel, so writes made through other references are visible before
// the delete.
CFTypeRef CFRetain(CFTypeRef cf) {
    object(cf)->references.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf) {
    const Object* o = object(cf);
    // Deletes through the virtual destructor, whose container overrides release everything they
    // hold.
    if (o->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

// The capacity is ignored. A null callback pointer leaves that side zeroed, so those entries are
// stored without retaining, and keys compare by pointer.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    auto* d = new __CFDictionary;
    if (keyCallBacks != nullptr) d->keys = *keyCallBacks;
    if (valueCallBacks != nullptr) d->values = *valueCallBacks;
    return d;
}

void CFDictionarySetValue(CFMutableDictionaryRef d, const void* key, const void* value) {
    // Retains the new value before releasing the old one, so re-storing the same value under a key
    // cannot drop its count to zero in between.
    if (d->values.retain != nullptr) value = d->values.retain(nullptr, value);
    for (auto& entry : d->entries) {
        // A matching entry keeps its original key object. Only a new entry retains the caller's
        // key.
        if (d->same_key(entry.first, key)) {
            if (d->values.release != nullptr) d->values.release(nullptr, entry.second);
            entry.second = value;
            return;
        }
    }
    if (d->keys.retain != nullptr) key = d->keys.retain(nullptr, key);
    d->entries.emplace_back(key, value);
}

// Returns the stored value without retaining it. The result is null both for a missing key and for
// a stored null.
const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key) {
    for (const auto& entry : d->entries) {
        if (d->same_key(entry.first, key)) return entry.second;
    }
    return nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef d) { return static_cast<CFIndex>(d->entries.size()); }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean) {
    // Accepts only UTF-8. A negative length, null bytes with a positive length, or malformed UTF-8
    // give null, while a length of zero gives an empty string.
    if (encoding != kCFStringEncodingUTF8 || numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
    if (!valid_utf8(bytes, numBytes)) return nullptr;
    return new __CFString(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(numBytes)));
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8 || buffer == nullptr || bufferSize <= 0) return false;
    // Needs room for the terminator. A 5-byte text succeeds with bufferSize 6 and fails with 5,
    // leaving the buffer untouched.
    if (static_cast<CFIndex>(s->text.size()) + 1 > bufferSize) return false;
    std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
    return true;
}

// Counts UTF-16 units by skipping continuation bytes and counting each 4-byte lead twice. For
// example, the bytes 61, E2 82 AC, F0 9F 98 80 give 1 + 1 + 2 = 4.
CFIndex CFStringGetLength(CFStringRef s) {
    CFIndex count = 0;  // UTF-16 units
    for (unsigned char c : s->text) {
        if ((c & 0xC0) != 0x80) count += c >= 0xF0 ? 2 : 1;
    }
    return count;
}

// Integer kinds widen into integer, and float kinds widen into real with is_float set. memcpy
// reads valuePtr without assuming its alignment, and an unsupported type frees the object and
// returns null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    auto* n = new __CFNumber;
    switch (theType) {
        case kCFNumberSInt32Type: {
            SInt32 v;
            std::memcpy(&v, valuePtr, sizeof v);
            n->integer = v;
            break;
        }
        case kCFNumberSInt64Type: {
            SInt64 v;
            std::memcpy(&v, valuePtr, sizeof v);
            n->integer = v;
            break;
        }
        case kCFNumberFloat32Type: {
            Float32 v;
            std::memcpy(&v, valuePtr, sizeof v);
            n->is_float = true, n->real = v;
            break;
        }
        case kCFNumberFloat64Type: {
            std::memcpy(&n->real, valuePtr, sizeof n->real);
            n->is_float = true;
            break;
        }
        default:
            delete n;
            return nullptr;
    }
    return n;
}

Boolean CFNumberGetValue(CFNumberRef n, CFNumberType theType, void* valuePtr) {
    switch (theType) {
        case kCFNumberSInt32Type: {
            // Reports whether the value converted exactly. A real of 3.5 writes 3 and returns
            // false, and the integer 5000000000 lies outside the range, so it writes 0 and returns
            // false.
            const double whole = n->is_float ? std::trunc(n->real) : static_cast<double>(n->integer);
            const bool fits = whole >= -2147483648.0 && whole <= 2147483647.0;
            const SInt32 v = fits ? static_cast<SInt32>(whole) : 0;
            std::memcpy(valuePtr, &v, sizeof v);
            return fits && (!n->is_float || whole == n->real);
        }
        case kCFNumberSInt64Type: {
            const SInt64 v = n->is_float ? static_cast<SInt64>(n->real) : n->integer;
            std::memcpy(valuePtr, &v, sizeof v);
            // For a float, true only when the truncated value converts back to the same double.
            // For example, 2.0 returns true, while 2.5 writes 2 and returns false.
            return !n->is_float || static_cast<double>(v) == n->real;
        }
        case kCFNumberFloat32Type: {
            // Float targets always report success, even when rounding to Float32 loses precision.
            const Float32 v = static_cast<Float32>(n->is_float ? n->real : static_cast<double>(n->integer));
            std::memcpy(valuePtr, &v, sizeof v);
            return true;
        }
        case kCFNumberFloat64Type: {
            const Float64 v = n->is_float ? n->real : static_cast<double>(n->integer);
            std::memcpy(valuePtr, &v, sizeof v);
            return true;
        }
        default:
            return false;
    }
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    // The bytes are copied, so the caller may free its buffer afterwards. A length of 0 gives an
    // empty object whose byte pointer may be null.
    if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
    auto* d = new __CFData;
    d->bytes.assign(bytes, bytes + length);
    return d;
}

const UInt8* CFDataGetBytePtr(CFDataRef d) { return d->bytes.data(); }
CFIndex CFDataGetLength(CFDataRef d) { return static_cast<CFIndex>(d->bytes.size()); }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
    if (numValues < 0 || (values == nullptr && numValues > 0)) return nullptr;
    auto* a = new __CFArray;
    if (callBacks != nullptr) a->callbacks = *callBacks;
    for (CFIndex i = 0; i < numValues; ++i) {
        // Each element is retained through the array's own callbacks. With kCFTypeArrayCallBacks,
        // every value must therefore be a non-null object from this file.
        a->items.push_back(a->callbacks.retain != nullptr ? a->callbacks.retain(nullptr, values[i]) : values[i]);
    }
    return a;
}

CFIndex CFArrayGetCount(CFArrayRef a) { return static_cast<CFIndex>(a->items.size()); }
// idx must lie in [0, count), and the element is returned without a retain.
const void* CFArrayGetValueAtIndex(CFArrayRef a, CFIndex idx) { return a->items[static_cast<std::size_t>(idx)]; }

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData) {
    // A null unit or a unit without a plugin returns kAudio_ParamError (-50) before any lookup.
    if (inUnit == nullptr || inUnit->plugin == nullptr) return kAudio_ParamError;
    AudioComponentPlugInInterface* plugin = inUnit->plugin;
    // The render method is looked up on every call. A Lookup that returns null also gives
    // kAudio_ParamError.
    AudioComponentMethod method = plugin->Lookup(kAudioUnitRenderSelect);
    if (method == nullptr) return kAudio_ParamError;
    using Render = OSStatus (*)(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                                AudioBufferList*);
    // Called through the exact render signature, with the plugin table as self, because calling
    // through the variadic AudioComponentMethod type would not match the component's definition.
    return reinterpret_cast<Render>(method)(plugin, ioActionFlags, inTimeStamp, inOutputBusNumber, inNumberFrames,
                                            ioData);
}

}  // extern "C"
