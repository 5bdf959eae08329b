// The hum recipe (fundamental 50 Hz, 32 harmonics, -24 dB, bandwidth 0.02)
// takes at least 23.5 dB off every harmonic it treats at every sample rate.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "block_runner.h"
#include "blocks/blocks/velmora.h"

namespace kelv::blocks::velmora {
namespace {

using testing::Runner;

// Amplitude at freq over the span, which holds whole cycles of it.
double level(std::span<const float> y, double freq, double sr) {
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * freq / sr);
    std::complex<double> phasor = 1.0, sum = 0.0;
    for (float v : y) {
        sum += static_cast<double>(v) * phasor;
        phasor *= step;
    }
    return 2.0 * std::abs(sum) / static_cast<double>(y.size());
}

TEST(HumRecipe, RemovesAtLeast23Point5DecibelsAtEveryTreatedHarmonic) {
    for (float sr : {44100.0f, 48000.0f, 96000.0f, 192000.0f, 768000.0f}) {
        SCOPED_TRACE(::testing::Message() << sr << " Hz");
        Runner r(INFO, {{"fundamental_hz", 50.0f}, {"harmonics", 32.0f}, {"gain_db", -24.0f}, {"bandwidth", 0.02f}},
                 sr, 1);
        // One second to settle, then a fifth of a second (ten cycles of 50 Hz) to measure.
        const auto settle = static_cast<std::size_t>(sr);
        const auto window = static_cast<std::size_t>(sr / 5.0f);
        std::vector<float> hum(settle + window);
        std::vector<std::complex<double>> osc(32), step(32);
        for (std::size_t h = 1; h <= 32; ++h) {
            osc[h - 1] = std::polar(0.02, 0.7 * static_cast<double>(h));
            step[h - 1] = std::polar(1.0, 2.0 * std::numbers::pi * 50.0 * static_cast<double>(h) / sr);
        }
        for (float& v : hum) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 32; ++k) {
                sum += osc[k].imag();
                osc[k] *= step[k];
            }
            v = static_cast<float>(sum);
        }
        const auto out = r.run_mono(hum);
        auto& block = static_cast<Velmora&>(r.block());
        int treated = 0;
        for (std::size_t h = 1; h <= 32; ++h) {
            if (block.band(h) == nullptr) continue;
            ++treated;
            const double f = 50.0 * static_cast<double>(h);
            const std::span<const float> before(hum.data() + settle, window), after(out.data() + settle, window);
            EXPECT_GE(20.0 * std::log10(level(before, f, sr) / level(after, f, sr)), 23.5) << "harmonic " << h;
        }
        EXPECT_EQ(treated, 32);
    }
}

}  // namespace
}  // namespace kelv::blocks::velmora
