#pragma once
// A modulated delay line per channel with damped feedback, a time glide
// across each control period, cubic interpolation and a two-channel
// ping-pong. Outputs only the delayed signal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "blocks/block.h"

namespace kelv::blocks::delay {

extern const BlockInfo INFO;

// A ring of past input of one channel.
class Line {
public:
    explicit Line(std::size_t length = 0) : buffer_(length, 0.0f) {}

    std::size_t length() const { return buffer_.size(); }
    // As a fresh Line(length), reusing the memory when it is large enough.
    void reset(std::size_t length) {
        buffer_.assign(length, 0.0f);
        position_ = 0;
        damping = 0.0f;
    }
    // The input of d samples ago, Catmull-Rom interpolated; d is kept within
    // [2, length - 4]. Read before writing the current input.
    float read(float d) const;
    void write(float x) {
        buffer_[position_] = x;
        if (++position_ == buffer_.size()) position_ = 0;
    }

    float damping = 0.0f;  // state of the feedback low-pass

private:
    std::vector<float> buffer_;
    std::size_t position_ = 0;
};

class Delay : public Block {
public:
    void configure(std::span<const float> values) override;
    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;
    std::uint32_t tail(std::span<const float> values, float sample_rate) const override;

private:
    void process_normal(Frame& frame, std::size_t offset);
    void process_pingpong(Frame& frame, std::size_t offset);
    float delay_at(std::size_t offset, std::size_t k, double u) const;

    float max_ms_ = 0.0f;
    std::vector<Line> lines_;
    float sample_rate_ = 0.0f;
    float start_ = 0.0f;  // samples
    float end_ = 0.0f;
    bool target_set_ = false;
    float feedback_ = 0.0f;
    float damping_ = 0.0f;
    float depth_ = 0.0f;  // samples
    double increment_ = 0.0;
    double phase_ = 0.0;
    bool pingpong_ = false;
};

}  // namespace kelv::blocks::delay
