#pragma once
// A first-order low-pass or high-pass with a gliding corner frequency.

#include <cstddef>
#include <span>
#include <vector>

#include "blocks/block.h"
#include "blocks/blocks/smoother.h"

namespace kelv::blocks::onepole {

extern const BlockInfo INFO;

class OnePole : public Block {
public:
    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;

    // The coefficient of the current control period.
    float coefficient() const { return g_; }

private:
    float sample_rate_ = 0.0f;
    float k_ = 0.0f;
    Smoother log_freq_{};
    float g_ = 0.0f;
    bool highpass_ = false;
    std::vector<float> z_;
};

}  // namespace kelv::blocks::onepole
