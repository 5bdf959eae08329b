#pragma once
// Counts heap allocations made while armed, through replacements of every
// form of the global operator new and delete.
//
// The replacements are definitions: include this header in exactly ONE source
// file of a test program. Other files of the same program define
// KELV_ALLOC_COUNTER_NO_OPERATORS first and get only the counter.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kelv::test {

struct AllocCounter {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<long> count{0};
};

// Counts the allocations made during its lifetime.
class CountAllocations {
public:
    CountAllocations() {
        AllocCounter::count = 0;
        AllocCounter::armed = true;
    }
    ~CountAllocations() { AllocCounter::armed = false; }
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

    long count() const { return AllocCounter::count.load(); }
};

// Runs f and returns how many allocations it made.
template <class F>
long allocations_in(F&& f) {
    CountAllocations counter;
    f();
    return counter.count();
}

namespace detail {

inline void note() {
    if (AllocCounter::armed.load(std::memory_order_relaxed)) AllocCounter::count.fetch_add(1);
}

inline void* allocate(std::size_t size) {
    note();
    if (size == 0) size = 1;
    return std::malloc(size);
}

inline void* allocate_aligned(std::size_t size, std::align_val_t align) {
    note();
    const auto a = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + a - 1) / a * a;
    return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

// Out of line so that the compiler does not pair a new-expression with free().
[[gnu::noinline]] inline void release(void* p) noexcept { std::free(p); }

}  // namespace detail
}  // namespace kelv::test

#ifndef KELV_ALLOC_COUNTER_NO_OPERATORS

void* operator new(std::size_t size) {
    if (void* p = kelv::test::detail::allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = kelv::test::detail::allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return kelv::test::detail::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return kelv::test::detail::allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = kelv::test::detail::allocate_aligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = kelv::test::detail::allocate_aligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return kelv::test::detail::allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return kelv::test::detail::allocate_aligned(size, align);
}

void operator delete(void* p) noexcept { kelv::test::detail::release(p); }
void operator delete[](void* p) noexcept { kelv::test::detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { kelv::test::detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { kelv::test::detail::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kelv::test::detail::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kelv::test::detail::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { kelv::test::detail::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { kelv::test::detail::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { kelv::test::detail::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { kelv::test::detail::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { kelv::test::detail::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { kelv::test::detail::release(p); }

#endif  // KELV_ALLOC_COUNTER_NO_OPERATORS
