#pragma once
// Counts heap allocations made by the calling program while armed, through
// a replacement of the global operator new (alloc_counter.cpp).

#include <cstddef>

namespace kelv::au::testing {

class AllocationCounter {
public:
    AllocationCounter();   // arms
    ~AllocationCounter();  // disarms
    std::size_t count() const;
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
};

}  // namespace kelv::au::testing
