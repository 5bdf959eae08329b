#pragma once
// Second-order sections: the coefficient function after the RBJ audio-EQ
// cookbook, the transposed direct form II step, and the analytic magnitude
// response of a section.

#include "blocks/block.h"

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

}  // namespace kelv::blocks::biquad
