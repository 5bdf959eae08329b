#pragma once
// What one run of the cascade kernel works on. Plain data only: this header is
// also included where the kernel is built for wider instruction sets.

#include <cstddef>

#include "blocks/blocks/state_limits.h"

namespace kelv::blocks::cascade {

// Lanes of one run: lane = section * channels + channel.
struct Job {
    double* samples;         // sample t of channel c at samples[t * channels + c]
    std::size_t frames;      // samples per channel, at most PERIOD
    const double* coeffs;    // rows b0, b1, b2, a1, a2, each `stride` doubles, one value per lane
    std::size_t stride;
    double* s1;              // state per lane
    double* s2;
    std::size_t lanes;       // a multiple of the kernel's width
    bool tidy;               // first reset non-finite or absurd lanes, and flush tiny states
};


// Doubles of room the kernel may read before samples[0] and after the last frame.
inline constexpr std::size_t HEAD = 8;
inline constexpr std::size_t TAIL = 2 * 16;

using KernelFn = void (*)(const Job&);

struct Kernel {
    KernelFn pair = nullptr;  // two interleaved channels
    KernelFn mono = nullptr;
    std::size_t width = 1;    // doubles per vector
};

}  // namespace kelv::blocks::cascade
