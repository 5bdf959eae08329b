#pragma once
// The graph engine's audio block: one 32-sample slot per channel and a count
// of valid samples.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace kelv::blocks {

inline constexpr std::size_t PERIOD = 32;  // samples per control period and per frame slot

class Frame {
public:
    explicit Frame(std::size_t channels = 0) : data_(channels) {}

    // As a fresh Frame(channels), reusing the memory when it is large enough.
    void reset(std::size_t channels) {
        data_.assign(channels, std::array<float, PERIOD>{});
        frames_ = 0;
    }

    std::size_t channels() const { return data_.size(); }
    std::size_t frames() const { return frames_; }
    void set_frames(std::size_t n) { frames_ = n < PERIOD ? n : PERIOD; }

    std::span<const float> channel(std::size_t c) const { return {data_[c].data(), frames_}; }
    std::span<float> channel(std::size_t c) { return {data_[c].data(), frames_}; }

private:
    std::vector<std::array<float, PERIOD>> data_;
    std::size_t frames_ = 0;
};

}  // namespace kelv::blocks
