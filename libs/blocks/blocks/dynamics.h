#pragma once
// Feed-forward compressor, limiter, gate and expander: peak or RMS detector
// with an optional high-pass, channel linking, soft knee, attack and release
// on the gain in dB, range limit, make-up gain and an optional lookahead.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "blocks/block.h"

namespace kelv::blocks::dynamics {

extern const BlockInfo INFO;

enum class Mode : int { compressor, limiter, gate, expander };

class Dynamics : public Block {
public:
    void configure(std::span<const float> values) override;
    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;
    std::uint32_t latency() const override { return static_cast<std::uint32_t>(lookahead_); }
    float meter(std::size_t index) const override { return index == 0 ? meter_ : 0.0f; }

    // Static curve: the gain change in dB (0 or negative, before the range
    // limit) for a level d dB above the threshold.
    float curve(float d) const;

private:
    float lookahead_ms_ = 0.0f;
    float sample_rate_ = 0.0f;
    float rms_coefficient_ = 0.0f;  // 10 ms averaging of the mean square
    std::size_t lookahead_ = 0;     // samples
    std::size_t channels_ = 0;
    std::vector<float> rings_;  // channels_ rings of max(lookahead_, 1) samples
    std::size_t position_ = 0;
    std::vector<float> gain_;  // dB, 0 or negative
    std::vector<float> mean_square_;
    std::vector<float> sidechain_;
    std::vector<float> level_;

    Mode mode_ = Mode::compressor;
    float threshold_ = 0.0f;
    float ratio_ = 0.0f;
    float knee_ = 0.0f;
    float attack_ = 0.0f;
    float release_ = 0.0f;
    float makeup_ = 0.0f;
    bool rms_ = false;
    float sidechain_k_ = 0.0f;
    float link_ = 0.0f;
    float range_ = 0.0f;

    float meter_ = 0.0f;
};

}  // namespace kelv::blocks::dynamics
