#pragma once
// Frequency-domain measurements: the magnitude spectrum of an impulse
// response (FFTW), the exact response at one frequency, and the level of a
// steady sinusoid in a recording.

#include <cstddef>
#include <span>
#include <vector>

namespace velmora_cli {

// |H| on the bins 0 .. size/2 of a zero-padded real FFT.
struct Spectrum {
    double sample_rate = 0.0;
    double bin_hz = 0.0;
    std::vector<double> magnitude;
    // Linear interpolation between the two bins around `freq`.
    double at(double freq) const;
};

// The FFT size is the next power of two at or above both the response length
// and `min_size`.
Spectrum spectrum_of(std::span<const double> impulse, double sample_rate, std::size_t min_size = 1u << 18);

// |H(f)| of an impulse response, summed exactly at `freq` (no bin rounding).
double gain_at(std::span<const double> impulse, double freq, double sample_rate);

// The amplitude of a sinusoid of frequency `freq` in `signal`: a DFT at that
// exact frequency under a 4-term Blackman-Harris window, which keeps strong
// neighbours more than 90 dB away.
double tone_amplitude(std::span<const float> signal, double freq, double sample_rate);

double to_db(double gain);

}  // namespace velmora_cli
