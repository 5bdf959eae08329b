#pragma once
// A memoryless waveshaper: drive, bias, one of five curves, the bias's
// constant removed after the curve, and output gain. No oversampling.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "blocks/block.h"

namespace kelv::blocks::shaper {

extern const BlockInfo INFO;

enum class Curve : int { tanh, hard, softclip, fold, tube };

// The curve applied to a driven, biased sample.
inline float shape(Curve curve, float w) {
    switch (curve) {
    case Curve::tanh:
        return std::tanh(w);
    case Curve::hard:
        return std::clamp(w, -1.0f, 1.0f);
    case Curve::softclip:
        if (w >= 1.0f) return 1.0f;
        if (w <= -1.0f) return -1.0f;
        return 1.5f * (w - w * w * w / 3.0f);
    case Curve::fold:
        return std::sin(w * 1.5707964f);
    case Curve::tube:
        if (w >= 0.0f) return 1.0f - std::exp(-w);
        return -0.8f * (1.0f - std::exp(1.25f * w));
    }
    return w;
}

class Shaper : public Block {
public:
    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;

private:
    template <Curve C>
    void run(Frame& frame, std::size_t offset) const;

    Curve curve_ = Curve::tanh;
    float bias_ = 0.0f;
    float offset_ = 0.0f;  // the curve's value at the bias
    float drive_start_ = 0.0f;
    float drive_end_ = 0.0f;
    float output_start_ = 0.0f;
    float output_end_ = 0.0f;
    bool set_ = false;
};

}  // namespace kelv::blocks::shaper
