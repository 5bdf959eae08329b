#pragma once
// A one-pole glide stepped once per control period. Unset, it jumps to its
// first target, so a freshly prepared block starts at its settings.

#include <cmath>

#include "blocks/frame.h"

namespace kelv::blocks {

// Step size of a smoother with the given time constant, stepped every PERIOD samples.
inline float smoothing_coefficient(float sample_rate, float time_constant_s) {
    return 1.0f - std::exp(-static_cast<float>(PERIOD) / (sample_rate * time_constant_s));
}

struct Smoother {
    float value = 0.0f;
    bool set = false;

    float step(float target, float k) {
        if (!set) {
            value = target;
            set = true;
        } else {
            value = value + k * (target - value);
        }
        return value;
    }
    void reset() { *this = Smoother{}; }
};

}  // namespace kelv::blocks
