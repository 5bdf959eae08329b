#pragma once
// Helpers shared by the layer's source files: reaching the instance from a
// selector's first argument, keeping exceptions from reaching the host, and
// copying records in and out of untyped property data.

#include <cstring>
#include <new>
#include <type_traits>

#include "au/wrapper.h"

namespace kelv::au::detail {

inline Instance& as_instance(void* self) { return *static_cast<Instance*>(self); }

// Runs a selector body; nothing thrown inside reaches the host.
template <class Body>
OSStatus shielded(void* self, OSStatus failure, Body&& body) noexcept {
    if (self == nullptr) return kAudio_ParamError;
    try {
        return body(as_instance(self));
    } catch (const std::bad_alloc&) {
        return kAudio_MemFullError;
    } catch (...) {
        return failure;
    }
}

// A selector a host calls from its main or another non-render thread: the
// listeners first hear what render noticed since the last such call.
template <class Body>
OSStatus from_host(void* self, OSStatus failure, Body&& body) noexcept {
    return shielded(self, failure, [&](Instance& instance) -> OSStatus {
        instance.tell_noticed();
        return body(instance);
    });
}

template <class T>
T take(const void* data) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

template <class T>
void put(void* data, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(data, &value, sizeof(T));
}

// A new class-info dictionary of the instance, owned by the caller.
CFDictionaryRef class_info(Instance& instance);

inline AudioBuffer* buffer_at(AudioBufferList* list, std::size_t i) { return &list->mBuffers[0] + i; }

inline void set_param(Instance& instance, const Decoded& decoded, float value) {
    core::Param& param = instance.params.at(decoded.index);
    if (decoded.per_channel) {
        param.set_ch(decoded.channel, value);
    } else {
        param.set(value);
    }
}

// The plug-in's latency and tail after it prepared or processed; a changed
// tail is told to the listeners later, from another thread.
inline void refresh_latency_and_tail(Instance& instance) {
    const std::uint32_t tail = instance.plugin->tail();
    if (instance.tail.exchange(tail, std::memory_order_relaxed) != tail) {
        instance.tail_changed.store(true, std::memory_order_release);
    }
    instance.latency.store(instance.plugin->latency(), std::memory_order_relaxed);
}

}  // namespace kelv::au::detail
