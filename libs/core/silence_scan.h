#pragma once
// Frame masks for the silence gate. Frames are judged a chunk at a time:
// each channel is tested in a fixed-length loop the compiler turns into
// packed compares, and the result comes back as one bit per frame, so runs
// of sound and silence are found with bit counts instead of frame by frame.
//
// Audio thread only; nothing here allocates.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kelv::core::scan {

using Mask = std::uint32_t;
inline constexpr std::size_t CHUNK = 32;  // frames per mask, one bit each

// Bits [0, count) set; count <= CHUNK.
constexpr Mask first_bits(std::size_t count) { return count >= CHUNK ? ~Mask{0} : (Mask{1} << count) - 1; }

// One bit per frame of a chunk.
inline constexpr std::array<Mask, CHUNK> FRAME_BIT = [] {
    std::array<Mask, CHUNK> bits{};
    for (std::size_t f = 0; f < CHUNK; ++f) bits[f] = Mask{1} << f;
    return bits;
}();

// Bit f is set when `hit` holds for the sample at frame begin + f of any of
// `channels` channels; `data(k)` gives channel k's samples, `frames` of them.
// count <= CHUNK and begin + count <= frames.
template <class Data, class Hit>
Mask any_of(std::size_t channels, const Data& data, std::size_t frames, std::size_t begin, std::size_t count,
            const Hit& hit) {
    Mask mask = 0;
    if (frames < CHUNK) {
        // A block shorter than a chunk: not worth packing.
        for (std::size_t f = 0; f < count; ++f) {
            for (std::size_t k = 0; k < channels; ++k) {
                if (hit(data(k)[begin + f])) {
                    mask |= FRAME_BIT[f];
                    break;
                }
            }
        }
        return mask;
    }
    // A short stretch is tested as part of a whole chunk that stays inside
    // the block; the frames outside the stretch are dropped afterwards.
    const std::size_t base = begin + CHUNK <= frames ? begin : frames - CHUNK;
    const Mask keep = first_bits(count) << (begin - base);
    for (std::size_t k = 0; k < channels; ++k) {
        const float* x = data(k) + base;
        Mask bits = 0;
        // Unrolled: a loop of a few packed steps spends half its time counting.
#pragma GCC unroll 8
        for (std::size_t f = 0; f < CHUNK; ++f) bits |= FRAME_BIT[f] & (Mask{0} - Mask{hit(x[f])});
        mask |= bits & keep;
        if (mask == keep) break;  // the other channels cannot add a frame
    }
    return mask >> (begin - base);
}

// What the gate tests, sample by sample.
struct Nonzero {
    bool operator()(float x) const { return x != 0.0f; }
};
struct Loud {
    float level;
    bool operator()(float x) const { return !(std::fabs(x) <= level); }  // NaN is loud
};

}  // namespace kelv::core::scan
