#pragma once
// Up to 32 peak sections in series on every channel, in 64-bit arithmetic,
// run by a kernel picked for the processor. Every kernel gives the same bits
// as biquad::peak_tick run section after section.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "blocks/blocks/biquad.h"
#include "blocks/blocks/cascade_job.h"
#include "blocks/frame.h"

namespace kelv::blocks::cascade {

inline constexpr std::size_t MAX_SECTIONS = 32;

// Instruction sets a kernel is built for; portable is what every processor
// of the architecture has.
enum class Path { portable, avx2, avx512 };

// The paths this processor can run, portable first.
std::span<const Path> available_paths();
// The widest available path.
Path best_path();
Kernel kernel_for(Path path);

class Cascade {
public:
    // Sizes the memory for `channels` and clears it; keeps the sections and the path.
    void prepare(std::size_t channels);
    // Runs on `path` from now on (the portable one if this processor lacks it).
    void use(Path path);
    Path path() const { return path_; }

    // Peak sections (see PeakJob) for x = pi * freq / sample_rate, Q and
    // amplitude A = 10^(gain / 40), in order; each array holds ids.size()
    // values and is readable up to MAX_SECTIONS. `ids` name the sections:
    // one whose id was in the last call keeps its memory, any other starts
    // from rest.
    void assign_peaks(std::span<const std::uint8_t> ids, const double* x, const double* q, const double* amplitude);
    // Section j as it runs.
    biquad::Coeffs section(std::size_t j) const;
    std::size_t size() const { return count_; }

    // Before the next sample: sections fed garbage (non-finite or absurd
    // state) start again from rest, and states too small to matter become 0.
    // Once per control period, so that it does not depend on frame sizes.
    void tidy() { tidy_ = true; }

    // In place on the frame's channels; channels beyond the prepared count
    // pass through.
    void process(Frame& frame);

private:
    static constexpr std::size_t STRIDE = 2 * (MAX_SECTIONS + 8);
    static constexpr std::size_t ROWS = 5;

    struct alignas(64) Group {
        std::array<double, STRIDE> s1{};
        std::array<double, STRIDE> s2{};
    };

    void remap(std::span<const std::uint8_t> ids);
    void pad_rows();
    // Sections run for 1 or 2 channels: count_ rounded up to whole vectors.
    std::size_t padded(std::size_t channels) const { return padded_[channels - 1]; }

    Path path_ = best_path();
    Kernel kernel_ = kernel_for(path_);
    bool tidy_ = false;
    std::size_t channels_ = 0;
    std::size_t count_ = 0;
    std::array<std::size_t, 2> padded_{};
    std::array<std::uint8_t, MAX_SECTIONS> ids_{};
    alignas(64) std::array<double, ROWS * STRIDE> pair_rows_{};
    alignas(64) std::array<double, ROWS * STRIDE> mono_rows_{};
    alignas(64) std::array<double, SAMPLES> samples_{};
    // The partner of a lone channel in a pair: silence in, dropped out.
    std::array<float, PERIOD> spare_{};
    // Channel pairs, then the odd channel alone.
    std::vector<Group> groups_;
};

}  // namespace kelv::blocks::cascade
