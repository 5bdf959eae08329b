#pragma once
// The harmonic equalizer: up to 32 peaking bands on the harmonics of one
// fundamental, run as one cascade in increasing harmonic order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "blocks/block.h"
#include "blocks/blocks/biquad.h"
#include "blocks/blocks/smoother.h"

namespace kelv::blocks::velmora {

extern const BlockInfo INFO;

inline constexpr std::size_t MAX_BANDS = 32;

// The memory of every band on one channel.
using Bands = std::array<biquad::State, MAX_BANDS>;

class Velmora : public Block {
public:
    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;

    // The section of harmonic h (1 to 32) in the current cascade, or null when
    // that harmonic is not in it.
    const biquad::Coeffs* band(std::size_t h) const;

private:
    void clear_inactive(Bands& st) const;

    float sample_rate_ = 0.0f;
    float r_ = 0.0f;
    // log2 f0, gain, tilt, odd, even, log2 bandwidth, stretch, trims 1 to 8.
    std::array<Smoother, 15> smoothers_{};
    std::array<bool, MAX_BANDS> active_{};
    std::array<biquad::Coeffs, MAX_BANDS> coeffs_{};
    // The frequency, Q and gain each section was last designed from.
    struct Design {
        float f = 0.0f;
        float q = 0.0f;
        float g = 0.0f;
        bool set = false;  // false until designed after a prepare

        // Bit for bit, so that only an identical design is skipped.
        bool matches(float f2, float q2, float g2) const;
    };
    std::array<Design, MAX_BANDS> designed_{};
    // Indices of the active bands in increasing order; the first count_ are valid.
    std::array<std::uint8_t, MAX_BANDS> order_{};
    std::size_t count_ = 0;
    std::vector<Bands> states_;
};

}  // namespace kelv::blocks::velmora
