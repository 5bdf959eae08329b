#pragma once
// Second-order sections: the coefficient function after the RBJ audio-EQ
// cookbook, the transposed direct form II step, and the analytic magnitude
// response of a section.
//
// Coefficients and state are 64-bit: for narrow low bands at high sample
// rates a1 and a2 sit within a few 32-bit steps of -2 and 1, which moves the
// centre and the depth of the band, and a 32-bit state adds noise far above
// the output's own rounding.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <span>
#include <vector>

#include "blocks/block.h"
#include "blocks/blocks/smoother.h"
#include "blocks/blocks/state_limits.h"

namespace kelv::blocks::biquad {

// Response types, in the order of the `type` choice of the filter block.
enum class Type : int { lowpass, highpass, bandpass, notch, peak, lowshelf, highshelf, allpass };

// One section normalised so that a0 = 1; the default passes audio through.
struct Coeffs {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
};

// Memory of one section on one channel.
struct State {
    double s1 = 0.0;
    double s2 = 0.0;
};

// The smallest Q, as the blocks' 32-bit arguments give it.
inline constexpr double MIN_Q = 0.05f;

// The section of an analogue prototype H(s) through the bilinear transform,
// prewarped so that s = j maps to freq, computed in double:
//   lowpass 1 / (s^2 + s/Q + 1)        highpass s^2 / (s^2 + s/Q + 1)
//   bandpass (s/Q) / (s^2 + s/Q + 1)   notch (s^2 + 1) / (s^2 + s/Q + 1)
//   peak (s^2 + s A/Q + 1) / (s^2 + s/(A Q) + 1), A = 10^(gain_db / 40)
//   allpass (s^2 - s/Q + 1) / (s^2 + s/Q + 1)
//   lowshelf and highshelf as in the cookbook.
// The frequency is kept within [5, 0.49 * sample_rate]; gain_db matters only
// for peak and the shelves.
Coeffs design(Type type, double freq, double q, double gain_db, double sample_rate);
// The peak section from its amplitude A = 10^(gain_db / 40) rather than its
// gain; the same bits as design(Type::peak, ...) for the same A.
Coeffs peak(double freq, double q, double amplitude, double sample_rate);
// The same from K = tan(pi * freq / sample_rate), for a frequency already
// within range. Inline, so that a loop over many bands runs as vectors.
inline Coeffs peak_from_k(double K, double q, double amplitude) {
    const double K2 = K * K;
    const double u = K / (q > MIN_Q ? q : MIN_Q);
    const double mid = 2.0 * (K2 - 1.0);
    const double a0 = 1.0 + u / amplitude + K2;
    const double a2 = 1.0 - u / amplitude + K2;
    const double b0 = 1.0 + u * amplitude + K2;
    const double b2 = 1.0 - u * amplitude + K2;
    const double inv = 1.0 / a0;
    return Coeffs{b0 * inv, mid * inv, b2 * inv, mid * inv, a2 * inv};
}

// One sample through a section in transposed direct form II. The output
// reaches the next state through one product and one difference, the shortest
// path a pipelined recursion can have.
inline double tick(const Coeffs& k, State& s, double x) {
    const double y = k.b0 * x + s.s1;
    s.s1 = (s.s2 + k.b1 * x) - k.a1 * y;
    s.s2 = k.b2 * x - k.a2 * y;
    return y;
}

// The same for a peak section, whose b1 equals a1: b1 x - a1 y is taken as
// a1 (x - y), one product fewer. The band cascade runs this.
inline double peak_tick(const Coeffs& k, State& s, double x) {
    const double y = k.b0 * x + s.s1;
    s.s1 = s.s2 + k.a1 * (x - y);
    s.s2 = k.b2 * x - k.a2 * y;
    return y;
}

// Sets states too small to matter to exactly 0, so decays end.
inline void flush(State& s) {
    if (std::fabs(s.s1) < STATE_FLOOR) s.s1 = 0.0;
    if (std::fabs(s.s2) < STATE_FLOOR) s.s2 = 0.0;
}

// False for a section fed garbage, which then starts again from rest.
inline bool sane(const State& s) { return std::fabs(s.s1) <= STATE_LIMIT && std::fabs(s.s2) <= STATE_LIMIT; }

// Samples until the slowest pole of the section decays by `decay_db`.
double ring_samples(const Coeffs& k, double decay_db);

// How far below its peak a ring is followed before it counts as ended.
inline constexpr double TAIL_DB = 100.0;

// A tail in whole samples, capped at the largest count a host can take.
inline std::uint32_t tail_from(double samples) {
    if (!(samples > 0.0)) return 0;
    if (samples >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(std::ceil(samples));
}

// A cascade's output as a sample: never NaN or infinite, and never beyond
// what any sane signal reaches.
inline float to_output(double y) {
    constexpr double limit = 1e9;
    const double clamped = y < -limit ? -limit : y > limit ? limit : y;
    return static_cast<float>(clamped == clamped ? clamped : 0.0);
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

    std::uint32_t tail(std::span<const float> values, float sample_rate) const override;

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
