/*
 * Replaces every global form of operator new and delete. Each allocating form goes through
 * allocate or allocate_aligned, which call note before taking memory from malloc or aligned_alloc;
 * each delete form frees through release. note counts only while armed is set. CountAllocations
 * clears the count and then arms, and its destructor disarms without clearing, so its count stays
 * readable after the scope ends. allocation_counter_works runs one probe armed and again disarmed
 * to show that the count moves only when armed.
 */
#include "testing/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace kelv::test {
namespace {

std::atomic<bool> armed{false};
// Every thread that allocates reaches these through note, hence atomics.
std::atomic<long> counted{0};

// Relaxed ordering, since only the running total is read back.
void note() {
    if (armed.load(std::memory_order_relaxed)) counted.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) noexcept {
    note();
    // A zero-byte request still takes one byte, so operator new(0) gets a non-null pointer and
    // allocate_or_throw does not throw where malloc(0) could return null.
    return std::malloc(size == 0 ? 1 : size);
}

// Rounds the size up to a multiple of the alignment: 300 bytes at 256 become (300 + 255) / 256 *
// 256 = 512. A zero size rounds to 0 and is given one whole unit, 256.
void* allocate_aligned(std::size_t size, std::align_val_t align) noexcept {
    note();
    const auto a = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + a - 1) / a * a;  // aligned_alloc wants a multiple
    return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

// The throwing forms of new must not return null, so a null result becomes std::bad_alloc; the
// nothrow forms call allocate directly and pass the null on.
void* allocate_or_throw(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned_or_throw(std::size_t size, std::align_val_t align) {
    if (void* p = allocate_aligned(size, align)) return p;
    throw std::bad_alloc();
}

// Out of line so that the compiler does not pair a new-expression with free().
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

// Over-aligned: where 64 exceeds the default new alignment, make_unique<Wide> goes through the
// align_val_t form, so the probe also reaches the aligned path.
struct alignas(64) Wide {
    unsigned char bytes[64];
};

// Keeps the probes' allocations observable, so that they are not elided.
void* volatile sink = nullptr;

}  // namespace

void arm_allocations() { armed.store(true); }
void disarm_allocations() { armed.store(false); }
// Only zeroes the count and leaves armed as it was; CountAllocations pairs it with
// arm_allocations.
void clear_allocations() { counted.store(0); }
long allocations() { return counted.load(); }

CountAllocations::CountAllocations() {
    clear_allocations();
    arm_allocations();
}
CountAllocations::~CountAllocations() { disarm_allocations(); }
long CountAllocations::count() const { return allocations(); }

// The probe makes three new-expressions: plain, array and over-aligned. Armed, at least three must
// be seen, since more may be counted; disarmed after a clear, exactly zero. The function ends
// disarmed, because allocations_in's counter disarms when its scope ends.
bool allocation_counter_works() {
    const auto probe = [] {
        auto one = std::make_unique<int>(1);
        sink = one.get();
        auto many = std::make_unique<int[]>(3);
        sink = many.get();
        auto wide = std::make_unique<Wide>();
        sink = wide.get();
    };
    const long armed_count = allocations_in(probe);
    clear_allocations();
    probe();
    const long disarmed_count = allocations();
    return armed_count >= 3 && disarmed_count == 0;
}

}  // namespace kelv::test

using kelv::test::allocate;
using kelv::test::allocate_aligned;
using kelv::test::allocate_aligned_or_throw;
using kelv::test::allocate_or_throw;
using kelv::test::release;

// An array allocation counts once, however many elements it holds.
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
// The nothrow forms return null instead of throwing when memory runs out.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned_or_throw(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned_or_throw(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}

// Every delete form, whether sized, aligned or nothrow, ignores the extra arguments; memory from
// malloc and from aligned_alloc both go back through free.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
