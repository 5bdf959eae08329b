// `velmora render` writes a narrow boost's ringing out to its end: after a
// one-second burst at the band's centre the file goes on until the ring has
// fallen 100 dB below the file's peak.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "cli_test_util.h"

namespace velmora_cli::testing {
namespace {

TEST(CliRender, RingingIsRenderedToTheEndOfItsTail) {
    ScratchDir dir("ring");
    constexpr int RATE = 48000;
    Audio burst;
    burst.sample_rate = RATE;
    burst.channels.emplace_back(RATE);
    for (std::size_t n = 0; n < burst.channels[0].size(); ++n) {
        burst.channels[0][n] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 20.0 * static_cast<double>(n) / RATE));
    }
    ASSERT_TRUE(write_audio(dir / "burst.wav", burst, wav_float(1, RATE)));
    const RunResult r = run_velmora({"render", dir / "burst.wav", dir / "out.wav", "--set", "fundamental=20 Hz", "--set",
                                     "harmonics=1", "--set", "gain=+24 dB", "--set", "bandwidth=0.02"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = read_audio(dir / "out.wav");
    ASSERT_TRUE(out.has_value()) << out.error();
    const std::vector<float>& y = out->channels.at(0);
    // The ring of a 0.4 Hz wide boost lasts tens of seconds.
    ASSERT_GT(y.size(), burst.channels[0].size() + 10u * RATE);
    float peak = 0.0f;
    for (float v : y) peak = std::max(peak, std::fabs(v));
    float end = 0.0f;
    for (std::size_t n = y.size() - RATE / 10; n < y.size(); ++n) end = std::max(end, std::fabs(y[n]));
    EXPECT_LT(end, peak * 1e-5f) << "peak " << peak << ", end " << end << ", " << y.size() << " frames";
}

}  // namespace
}  // namespace velmora_cli::testing
