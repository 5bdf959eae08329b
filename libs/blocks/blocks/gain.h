#pragma once
// Level, polarity and, on exactly two channels, a constant-power pan, every
// change gliding linearly across one control period.

#include <cstddef>
#include <span>

#include "blocks/block.h"

namespace kelv::blocks::gain {

extern const BlockInfo INFO;

class Gain : public Block {
public:
    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;

private:
    std::size_t channels_ = 0;
    float start_ = 0.0f;
    float end_ = 0.0f;
    float left_start_ = 0.0f;
    float right_start_ = 0.0f;
    float left_end_ = 0.0f;
    float right_end_ = 0.0f;
    bool set_ = false;
};

}  // namespace kelv::blocks::gain
