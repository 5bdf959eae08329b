#pragma once
// Mid/side work on a two-channel signal: width with mid and side levels,
// encode, decode, mono and swap. Any other channel count passes through.

#include <cstddef>
#include <span>

#include "blocks/block.h"

namespace kelv::blocks::stereo {

extern const BlockInfo INFO;

enum class Mode : int { width, encode, decode, mono, swap };

class Stereo : public Block {
public:
    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;

private:
    int mode_ = 0;
    float mid_start_ = 0.0f;
    float mid_end_ = 0.0f;
    float side_start_ = 0.0f;
    float side_end_ = 0.0f;
    bool active_ = false;
    bool set_ = false;
};

}  // namespace kelv::blocks::stereo
