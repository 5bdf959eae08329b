/*
 * Replaces the global plain and array new and delete with malloc and free so that, while an
 * AllocationCounter is alive, each call to these replacements adds one to a shared tally. The
 * constructor zeroes and arms the tally, the destructor disarms it, and count reads it.
 */
#include "au/tests/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<std::size_t> allocations{0};

void* allocate(std::size_t size) {
    if (armed.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request asks malloc for one byte, so new still returns a distinct non-null
    // pointer.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kelv::au::testing {

AllocationCounter::AllocationCounter() {
    allocations.store(0);
    armed.store(true);
}
AllocationCounter::~AllocationCounter() { armed.store(false); }
std::size_t AllocationCounter::count() const { return allocations.load(); }

}  // namespace kelv::au::testing
