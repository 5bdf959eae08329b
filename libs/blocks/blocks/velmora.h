#pragma once
// The harmonic equalizer: up to 32 peaking bands on the harmonics of one
// fundamental, run as one cascade in increasing harmonic order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "blocks/block.h"
#include "blocks/blocks/biquad.h"
#include "blocks/blocks/cascade.h"
#include "blocks/blocks/smoother.h"
#include "blocks/blocks/tail_memo.h"

namespace kelv::blocks::velmora {

extern const BlockInfo INFO;

inline constexpr std::size_t MAX_BANDS = 32;
inline constexpr std::size_t ARG_COUNT = 17;

// What a band is designed from.
struct BandSetting {
    float freq = 0.0f;
    float q = 0.0f;
    float gain_db = 0.0f;
};

class Velmora : public Block {
public:
    Velmora();

    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;
    // Until the slowest band's ring has decayed by biquad::TAIL_DB.
    std::uint32_t tail(std::span<const float> values, float sample_rate) const override;

    // The section of harmonic h (1 to 32) in the current cascade, or null when
    // that harmonic is not in it; its response is the band's exact response.
    const biquad::Coeffs* band(std::size_t h) const;
    // The frequency, Q and gain that section was designed from, or null.
    const BandSetting* setting(std::size_t h) const;

    // Runs the cascade on another instruction set (for tests and benchmarks:
    // every path gives the same output).
    void use(cascade::Path path) { cascade_.use(path); }

private:
    std::uint32_t compute_tail(std::span<const float> values, float sample_rate) const;

    // Hosts ask for the tail after every call; the settings rarely change.
    TailMemo<ARG_COUNT + 1> tail_memo_;

    // The smoothed settings of one tick, compared bit for bit to skip
    // repeating a tick that changes nothing.
    struct Smoothed {
        std::array<float, 15> v{};
        long first = 0;
        long count = 0;
        bool operator==(const Smoothed&) const = default;
    };

    float sample_rate_ = 0.0f;
    float r_ = 0.0f;
    // log2 f0, gain, tilt, odd, even, log2 bandwidth, stretch, trims 1 to 8.
    std::array<Smoother, 15> smoothers_{};
    // log2 of the last raw fundamental and bandwidth, and of each harmonic number.
    std::array<float, 2> raw_{};
    std::array<float, 2> raw_log_{};
    std::array<float, MAX_BANDS> log2_h_{};
    Smoothed last_{};
    bool ticked_ = false;
    // The values of the last tick that changed nothing, while quiet_.
    std::array<float, ARG_COUNT> quiet_values_{};
    bool quiet_ = false;

    std::array<bool, MAX_BANDS> active_{};
    // Read back from the cascade when asked for.
    mutable std::array<biquad::Coeffs, MAX_BANDS> coeffs_{};
    mutable bool stale_ = false;
    // What each harmonic's section was last designed from (valid where active).
    std::array<float, MAX_BANDS> freq_{}, q_{}, gain_{};
    mutable std::array<BandSetting, MAX_BANDS> designed_{};
    // The design inputs of every harmonic, in harmonic order, as the cascade
    // takes them: x = pi * freq / rate, Q, and 10^(gain / 40). A run of
    // harmonics is read in place, so each is followed by MAX_BANDS slots of
    // harmless padding.
    std::array<double, 2 * MAX_BANDS> x_{}, q_wide_{};
    std::array<double, 2 * MAX_BANDS> amplitude_{};
    std::array<std::uint32_t, MAX_BANDS> amplitude_bits_{};  // the bits of the gain amplitude_ is from
    // Indices of the active bands in increasing order; the first count_ are
    // valid. Packed into order_, or else the run of harmonics from run_from_.
    const std::uint8_t* ids() const;
    std::array<std::uint8_t, MAX_BANDS> order_{};
    std::size_t run_from_ = 0;
    bool packed_ = true;
    std::size_t count_ = 0;
    cascade::Cascade cascade_;
};

}  // namespace kelv::blocks::velmora
