#pragma once
// Amplitude modulation by a sine or triangle LFO, with a per-channel phase
// offset (an auto-pan at 180 degrees on two channels) and a gliding depth.

#include <cstddef>
#include <span>

#include "blocks/block.h"

namespace kelv::blocks::tremolo {

extern const BlockInfo INFO;

class Tremolo : public Block {
public:
    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;

private:
    float sample_rate_ = 0.0f;
    double increment_ = 0.0;       // cycles per sample
    double phase_ = 0.0;           // cycles, at the start of the next frame
    double channel_offset_ = 0.0;  // cycles between neighbouring channels
    float depth_start_ = 0.0f;
    float depth_end_ = 0.0f;
    bool triangle_ = false;
    bool set_ = false;
};

}  // namespace kelv::blocks::tremolo
