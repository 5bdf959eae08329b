#pragma once
// What one run of the cascade kernel works on. Plain data only: this header is
// also included where the kernel is built for wider instruction sets.

#include <cstddef>

#include "blocks/blocks/state_limits.h"

namespace kelv::blocks::cascade {

// Samples in a frame's slot: a frame's memory always holds this many per channel.
inline constexpr std::size_t SLOT = 32;

// Lanes of one run: lane = section * channels + channel. The run reads the
// frame's channels from `in`, works in `samples` and writes `out`, whole
// slots at a time.
struct Job {
    const float* in[2];      // `channels` slots of SLOT samples, the first `frames` of them in use
    float* out[2];           // the same for the output; may be `in`
    double* samples;         // room for sample t of channel c at samples[t * channels + c]
    std::size_t frames;      // samples per channel, at most SLOT
    const double* coeffs;    // rows b0, b1, b2, a1, a2, each `stride` doubles, one value per lane
    std::size_t stride;
    double* s1;              // state per lane
    double* s2;
    std::size_t lanes;       // a multiple of the kernel's width
    bool tidy;               // first reset non-finite or absurd lanes, and flush tiny states
};


// Doubles of room the kernel may read before samples[0] and after two slots;
// they hold zeros.
inline constexpr std::size_t HEAD = 8;
inline constexpr std::size_t TAIL = 2 * 16;
inline constexpr std::size_t SAMPLES = HEAD + 2 * SLOT + TAIL;

// Peak sections from x = w0 / 2 in [0, 0.45 pi], Q and amplitude
// A = 10^(gain / 40): the section of biquad::peak_from_k, with K = tan(x) as
// the ratio of the Taylor series of sine and cosine to x^21 and x^20 (within a
// few parts in 10^15), arranged for a single division.
struct PeakJob {
    const double* x;         // `count` values each, readable up to 32 unless count is 0
    const double* q;
    const double* amplitude;
    std::size_t count;
    double* rows;            // rows b0, b1, b2, a1, a2, each `stride` doubles
    std::size_t stride;
    std::size_t channels;    // 1 or 2: section j goes to lanes j * channels + c
};

using KernelFn = void (*)(const Job&);
using PeakFn = void (*)(const PeakJob&);

struct Kernel {
    KernelFn pair = nullptr;  // two interleaved channels
    KernelFn mono = nullptr;
    PeakFn peaks = nullptr;
    std::size_t width = 1;    // doubles per vector
};

}  // namespace kelv::blocks::cascade
