/*
 * Replaces every global operator new and delete in the program so that, while armed, each
 * allocation adds one to a shared atomic count. All forms of new go through allocate, which counts
 * only when armed and then calls malloc. The throwing forms turn a null result into bad_alloc, and
 * the nothrow forms return the null. Every delete goes to free.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> armed{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t size) noexcept {
    if (armed.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero size is passed on as one byte, so new(0) still gets a distinct pointer that is not
    // null.
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

namespace alloc_counter {
void arm() { armed = true; }
void disarm() { armed = false; }
long count() { return allocations.load(); }
void clear() { allocations = 0; }
}  // namespace alloc_counter

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
