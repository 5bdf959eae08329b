// Every instruction-set path of the band cascade gives the same bits, equal
// to biquad::peak_tick run section after section, whatever the frame sizes.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "block_runner.h"
#include "blocks/blocks/velmora.h"

namespace kelv::blocks::velmora {
namespace {

using testing::Runner;

std::vector<std::vector<float>> noise(std::size_t channels, std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<std::vector<float>> v(channels, std::vector<float>(n));
    for (auto& ch : v) {
        for (float& x : ch) x = d(gen);
    }
    return v;
}

// Settings that move every few periods: the fundamental glides, and the band
// count changes so that the last segment of the pipeline is short.
struct Step {
    float f0, harmonics, gain, bw;
};
const Step STEPS[] = {{110.0f, 32.0f, -9.0f, 0.1f}, {97.0f, 5.0f, 12.0f, 0.02f}, {300.0f, 13.0f, -24.0f, 1.0f},
                      {55.0f, 31.0f, 6.0f, 0.25f},  {1000.0f, 3.0f, 3.0f, 0.5f},  {40.0f, 32.0f, 24.0f, 0.02f}};

std::vector<std::vector<float>> render(cascade::Path path, std::size_t channels, std::size_t split) {
    Runner r(INFO, {}, 48000.0f, channels);
    static_cast<Velmora&>(r.block()).use(path);
    const auto in = noise(channels, 7 * PERIOD, 3);
    std::vector<std::vector<float>> out(channels);
    for (const Step& s : STEPS) {
        r.set("fundamental_hz", s.f0);
        r.set("harmonics", s.harmonics);
        r.set("gain_db", s.gain);
        r.set("bandwidth", s.bw);
        const auto piece = r.run(in, split);
        for (std::size_t c = 0; c < channels; ++c) out[c].insert(out[c].end(), piece[c].begin(), piece[c].end());
    }
    return out;
}

TEST(CascadePaths, EveryPathGivesTheSameBitsForAnyChannelCountAndFrameSize) {
    const auto paths = cascade::available_paths();
    ASSERT_EQ(paths.front(), cascade::Path::portable);
    for (std::size_t channels : {1u, 2u, 3u, 4u}) {
        const auto want = render(cascade::Path::portable, channels, PERIOD);
        for (cascade::Path path : paths) {
            for (std::size_t split : {std::size_t{32}, std::size_t{7}, std::size_t{1}}) {
                EXPECT_EQ(render(path, channels, split), want)
                    << "path " << static_cast<int>(path) << ", " << channels << " channels, frames of " << split;
            }
        }
    }
}

// The same output as the scalar peak step over the band coefficients, one
// section after another in 64-bit arithmetic.
TEST(CascadePaths, EqualsTheScalarPeakStep) {
    for (cascade::Path path : cascade::available_paths()) {
        Runner r(INFO, {{"fundamental_hz", 60.0f}, {"harmonics", 27.0f}, {"gain_db", -18.0f}, {"bandwidth", 0.05f}},
                 96000.0f, 2);
        auto& block = static_cast<Velmora&>(r.block());
        block.use(path);
        const auto in = noise(2, 40 * PERIOD, 4);
        const auto got = r.run(in);
        std::vector<biquad::Coeffs> sections;
        for (std::size_t h = 1; h <= MAX_BANDS; ++h) {
            if (const biquad::Coeffs* k = block.band(h)) sections.push_back(*k);
        }
        ASSERT_EQ(sections.size(), 27u);
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<biquad::State> st(sections.size());
            for (std::size_t n = 0; n < in[c].size(); ++n) {
                double x = in[c][n];
                for (std::size_t i = 0; i < sections.size(); ++i) x = biquad::peak_tick(sections[i], st[i], x);
                ASSERT_EQ(got[c][n], biquad::to_output(x)) << "path " << static_cast<int>(path) << ", sample " << n;
                if (n % PERIOD == PERIOD - 1) {
                    for (auto& s : st) biquad::flush(s);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kelv::blocks::velmora
