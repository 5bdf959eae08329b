#pragma once
// Counts heap allocations made while armed, through replacements of every
// form of the global operator new and delete (alloc_counter.cpp).
//
// The replacements are part of the test program, so allocations made inside
// shared libraries it links or loads with dlopen are counted as well.

#include <utility>

namespace kelv::test {

// The switch itself, for tests that arm and disarm around several steps.
void arm_allocations();
void disarm_allocations();
void clear_allocations();
long allocations();

// Clears the count and arms for its lifetime.
class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

    long count() const;
};

// Runs f and returns how many allocations it made.
template <class F>
long allocations_in(F&& f) {
    CountAllocations counter;
    std::forward<F>(f)();
    return counter.count();
}

// True when the counter registers plain, array and over-aligned
// new-expressions while armed and nothing while disarmed: a test asserting
// "no allocation" can first prove it would have seen one.
bool allocation_counter_works();

}  // namespace kelv::test
