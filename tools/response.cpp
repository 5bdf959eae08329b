/*
 * Measures frequency response in three ways. Whole-spectrum magnitudes come from an FFTW real
 * transform of a zero-padded impulse response, and Spectrum::at reads between bins. Single
 * frequencies are measured by a direct DFT at the exact frequency, shared by gain_at (unweighted)
 * and tone_amplitude (windowed and normalised to a sinusoid's amplitude). to_db turns any of these
 * gains into decibels.
 */
#include "response.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <fftw3.h>
#include <memory>
#include <numbers>

namespace velmora_cli {

namespace {

// Memory from fftw_malloc has to go back through fftw_free, which this deleter lets unique_ptr do.
struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};

// Accumulates sum x[n] * w[n] * e^{-i 2 pi f n / sr} with a rotating phasor
// that is re-anchored on the exact angle every 1024 steps, so rounding does
// not build up over millions of samples.
template <class Sample, class Weight>
std::complex<double> dft_at(std::span<const Sample> x, double freq, double sample_rate, Weight weight) {
    // The minus sign gives the forward-transform direction, matching FFTW's convention.
    const double step = -2.0 * std::numbers::pi * freq / sample_rate;
    const std::complex<double> rot = std::polar(1.0, step);
    std::complex<double> acc{0.0, 0.0};
    std::complex<double> ph{1.0, 0.0};
    for (std::size_t n = 0; n < x.size(); ++n) {
        if ((n & 1023u) == 0) ph = std::polar(1.0, step * static_cast<double>(n));
        acc += ph * (static_cast<double>(x[n]) * weight(n));
        ph *= rot;
    }
    return acc;
}

}  // namespace

// Example: with bin_hz 0.5, 100.25 Hz lands at position 200.5 and averages bins 200 and 201.
// Frequencies below 0 read bin 0; those past the top read the last bin.
double Spectrum::at(double freq) const {
    if (magnitude.empty() || bin_hz <= 0.0) return 0.0;
    const double pos = std::clamp(freq / bin_hz, 0.0, static_cast<double>(magnitude.size() - 1));
    const auto i = static_cast<std::size_t>(pos);
    if (i + 1 >= magnitude.size()) return magnitude.back();
    const double t = pos - static_cast<double>(i);
    return magnitude[i] * (1.0 - t) + magnitude[i + 1] * t;
}

Spectrum spectrum_of(std::span<const double> impulse, double sample_rate, std::size_t min_size) {
    // Example: a 300000-sample response with the default minimum of 262144 gives n = 524288. An
    // empty response with min_size 0 gives n = 1.
    std::size_t n = 1;
    while (n < impulse.size() || n < min_size) n <<= 1;
    std::unique_ptr<double[], FftwFree> in(static_cast<double*>(fftw_malloc(sizeof(double) * n)));
    std::unique_ptr<fftw_complex[], FftwFree> out(
        static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1))));
    // The input is filled after planning, because FFTW planners other than FFTW_ESTIMATE may
    // overwrite the arrays while planning.
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
    std::fill(in.get(), in.get() + n, 0.0);
    std::copy(impulse.begin(), impulse.end(), in.get());
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    Spectrum s;
    s.sample_rate = sample_rate;
    // With 48000 Hz and n = 262144, each bin is about 0.183 Hz wide.
    s.bin_hz = sample_rate / static_cast<double>(n);
    s.magnitude.resize(n / 2 + 1);
    // There is no 1/n scaling: for an impulse response the DFT sum is the gain itself, so a unit
    // impulse reads 1 in every bin.
    for (std::size_t k = 0; k <= n / 2; ++k) s.magnitude[k] = std::hypot(out[k][0], out[k][1]);
    return s;
}

double gain_at(std::span<const double> impulse, double freq, double sample_rate) {
    // A weight of 1 leaves the plain DFT sum, evaluated at exactly `freq` instead of the nearest
    // bin.
    return std::abs(dft_at(impulse, freq, sample_rate, [](std::size_t) { return 1.0; }));
}

double tone_amplitude(std::span<const float> signal, double freq, double sample_rate) {
    const std::size_t n = signal.size();
    // The window below divides by n - 1, so fewer than two samples measure 0.
    if (n < 2) return 0.0;
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    // Spacing by n - 1 makes the window symmetric, with its ends at the first and last sample.
    const double w = 2.0 * std::numbers::pi / static_cast<double>(n - 1);
    auto window = [&](std::size_t i) {
        const double t = w * static_cast<double>(i);
        return a0 - a1 * std::cos(t) + a2 * std::cos(2.0 * t) - a3 * std::cos(3.0 * t);
    };
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += window(i);
    // A sinusoid of amplitude A gives |X| = A * sum(w) / 2.
    return 2.0 * std::abs(dft_at(signal, freq, sample_rate, window)) / sum;
}

// The floor at 1e-15 maps zero or negative gains to -300 dB instead of -inf or NaN.
double to_db(double gain) { return 20.0 * std::log10(std::max(gain, 1e-15)); }

}  // namespace velmora_cli
