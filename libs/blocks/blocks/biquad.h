#pragma once
// Second-order sections: the coefficient function after the RBJ audio-EQ
// cookbook, the transposed direct form II step, and the analytic magnitude
// response of a section.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "blocks/block.h"
#include "blocks/blocks/smoother.h"

namespace kelv::blocks::biquad {

// Response types, in the order of the `type` choice of the filter block.
enum class Type : int { lowpass, highpass, bandpass, notch, peak, lowshelf, highshelf, allpass };

// One section normalised so that a0 = 1; the default passes audio through.
struct Coeffs {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

// Memory of one section on one channel.
struct State {
    float s1 = 0.0f;
    float s2 = 0.0f;
};

// Computed in double from the float inputs; each coefficient rounded to float.
// The frequency is kept within [5, 0.49 * sample_rate]; gain_db matters only
// for peak and the shelves.
Coeffs design(Type type, float freq, float q, float gain_db, float sample_rate);

// One sample through a section in transposed direct form II.
inline float tick(const Coeffs& k, State& s, float x) {
    const float y = k.b0 * x + s.s1;
    s.s1 = s.s2 + (k.b1 * x - k.a1 * y);
    s.s2 = k.b2 * x - k.a2 * y;
    return y;
}

// Sets states too small to matter to exactly 0, so decays never go denormal.
inline void flush(State& s) {
    if (std::fabs(s.s1) < 1e-20f) s.s1 = 0.0f;
    if (std::fabs(s.s2) < 1e-20f) s.s2 = 0.0f;
}

// |H| of the section at freq, evaluated exactly (in double) from its coefficients.
double magnitude(const Coeffs& k, double freq, double sample_rate);
double magnitude_db(const Coeffs& k, double freq, double sample_rate);

// The `filter` block: one section of any type, or for low-pass and high-pass
// a Butterworth cascade of up to four sections. Frequency and Q glide in the
// log2 domain, the gain in dB, stepped once per control period.

extern const BlockInfo INFO;

inline constexpr std::size_t MAX_SECTIONS = 4;

// Q of section k of a Butterworth cascade of n sections (order 2n).
float butterworth_q(std::size_t k, std::size_t n);

class Filter : public Block {
public:
    void prepare(float sample_rate, std::size_t channels) override;
    void control(std::span<const float> values) override;
    void process(Frame& frame, std::size_t offset) override;

    std::span<const Coeffs> sections() const { return {sections_.data(), count_}; }

private:
    using Sections = std::array<State, MAX_SECTIONS>;

    float sample_rate_ = 0.0f;
    float k_ = 0.0f;
    Smoother log_freq_{};
    Smoother log_q_{};
    Smoother gain_db_{};
    std::array<Coeffs, MAX_SECTIONS> sections_{};
    std::size_t count_ = 0;
    std::vector<Sections> states_;
};

}  // namespace kelv::blocks::biquad
