#pragma once
// Linear glides across one control period: sample k of a frame that starts
// at `offset` in its period sits at (offset + k + 1) / PERIOD, which reaches
// the end value at the period's last sample.

#include <cstddef>
#include <span>

#include "blocks/frame.h"

namespace kelv::blocks {

inline float glide_position(std::size_t offset, std::size_t k) {
    return static_cast<float>(offset + k + 1) / static_cast<float>(PERIOD);
}

inline float glide_at(float start, float end, float q) { return start + (end - start) * q; }

// Multiplies samples by a gain gliding from start to end; a constant gain
// multiplies directly.
inline void apply_glide(std::span<float> samples, float start, float end, std::size_t offset) {
    if (start == end) {
        for (float& x : samples) x *= end;
        return;
    }
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] *= glide_at(start, end, glide_position(offset, k));
}

}  // namespace kelv::blocks
