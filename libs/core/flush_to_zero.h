#pragma once
// Scoped flush-to-zero for the audio path: denormal results become zero and
// denormal operands read as zero while the guard lives, so denormal input costs
// no more than normal input. The caller's floating-point mode comes back on
// every way out, exceptions included.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace kelv::core {

class FlushToZero {
public:
#if defined(__x86_64__) || defined(__i386__)
    FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | FTZ | DAZ); }
    ~FlushToZero() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned FTZ = 0x8000u;  // MXCSR flush-to-zero: denormal results
    static constexpr unsigned DAZ = 0x0040u;  // MXCSR denormals-are-zero: denormal operands
    unsigned saved_;
#elif defined(__aarch64__)
    // FPCR.FZ flushes denormal operands as well as results.
    FlushToZero() {
        asm volatile("mrs %0, fpcr" : "=r"(saved_));
        const std::uint64_t ftz = saved_ | (std::uint64_t{1} << 24);  // FPCR.FZ
        asm volatile("msr fpcr, %0" : : "r"(ftz));
    }
    ~FlushToZero() { asm volatile("msr fpcr, %0" : : "r"(saved_)); }

private:
    std::uint64_t saved_;
#else
    FlushToZero() = default;
#endif

public:
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;
};

}  // namespace kelv::core
