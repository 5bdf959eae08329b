// The measured response against the analytic one of the band design: a
// cascade of RBJ peaking sections on the harmonics, with the coefficients
// rounded to 32-bit floats as the plug-in runs them.

#include <gtest/gtest.h>

#include <cmath>

#include "blocks/blocks/biquad.h"
#include "cli_test_util.h"
#include "commands.h"

namespace velmora_cli::testing {
namespace {

namespace biquad = kelv::blocks::biquad;

struct Setting {
    float f0 = 110, harmonics = 8, first = 1, gain = 0, tilt = 0, odd = 0, even = 0, bandwidth = 0.25f, stretch = 0;
    std::vector<std::string> args() const {
        auto s = [](const char* id, float v) { return std::string(id) + "=" + std::to_string(v); };
        return {s("fundamental", f0), s("harmonics", harmonics), s("first", first), s("gain", gain), s("tilt", tilt),
                s("odd", odd),        s("even", even),           s("bandwidth", bandwidth), s("stretch", stretch)};
    }
};

// The band set of the settings: one peaking section per harmonic with a gain.
std::vector<biquad::Coeffs> bands(const Setting& s, float rate) {
    std::vector<biquad::Coeffs> out;
    const int first = static_cast<int>(std::lround(s.first));
    const int last = std::min(first + static_cast<int>(std::lround(s.harmonics)) - 1, 32);
    for (int h = first; h <= last; ++h) {
        const float fh = s.f0 * static_cast<float>(h) * std::sqrt(1.0f + s.stretch * static_cast<float>(h * h));
        if (fh >= 0.45f * rate) break;
        float g = (h % 2 ? s.odd : s.even) + s.gain + s.tilt * std::log2(static_cast<float>(h));
        if (std::fabs(g) < 0.02f) continue;
        const float q = std::clamp(fh / (s.f0 * s.bandwidth), 0.5f, 300.0f);
        g = std::clamp(g, -36.0f, 36.0f);
        out.push_back(biquad::design(biquad::Type::peak, fh, q, g, rate));
    }
    return out;
}

// |H(f)| of the cascade in exact arithmetic.
double analytic_db(const std::vector<biquad::Coeffs>& cascade, double freq, float rate) {
    double gain = 1.0;
    for (const auto& k : cascade) gain *= biquad::magnitude(k, freq, rate);
    return 20.0 * std::log10(gain);
}

// The impulse response of the cascade run in 32-bit floats, as the plug-in runs it.
std::vector<double> float_impulse_response(const std::vector<biquad::Coeffs>& cascade, std::size_t frames) {
    std::vector<biquad::State> states(cascade.size());
    std::vector<double> ir(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        float x = n == 0 ? 1.0f : 0.0f;
        for (std::size_t b = 0; b < cascade.size(); ++b) x = biquad::tick(cascade[b], states[b], x);
        ir[n] = x;
    }
    return ir;
}

// Each case is checked twice: against the exact response of the design, and
// against the same cascade run in 32-bit floats. The second must hold to 0.1 dB
// everywhere. The first holds to 0.1 dB except at the centres of deep, very
// narrow notches, where 32-bit rounding inside the recursion moves the level
// of the notch floor by up to about 1.5 dB.
TEST(CliResponse, MatchesTheAnalyticResponseAtEveryHarmonic) {
    struct Case {
        const char* what;
        Setting s;
        float rate;
        double analytic_tolerance_db;
    };
    const Case cases[] = {
        {"boost with tilt and odd lift", {110, 8, 1, 6, -3, 2, 0, 0.25f, 0}, 48000, 0.1},
        {"stretched from the second harmonic", {300, 10, 2, 4, 1.5f, 0, -5, 0.5f, 0.005f}, 44100, 0.1},
        {"high fundamental at the band limit", {2000, 32, 1, -8, 0, 3, 0, 0.1f, 0}, 48000, 0.1},
        {"cut of 12 dB on 16 harmonics of 60 Hz", {60, 16, 1, -12, 0, 0, 0, 0.1f, 0}, 96000, 0.1},
        {"hum notch, 36 dB deep and 1 Hz wide", {50, 32, 1, -24, 0, -12, -12, 0.02f, 0}, 48000, 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = open_session({VELMORA_CLAP_PATH, c.s.args(), {}});
        ASSERT_TRUE(session.has_value()) << session.error();
        ASSERT_TRUE(session->use_channels(1));
        ASSERT_TRUE(session->start(c.rate, 4096));
        auto m = measure_response(*session, c.rate);
        ASSERT_TRUE(m.has_value()) << m.error();
        ASSERT_FALSE(m->harmonics.empty());
        const auto cascade = bands(c.s, c.rate);
        const auto model = float_impulse_response(cascade, std::size_t{1} << 18);
        for (std::size_t i = 0; i < m->harmonics.size(); ++i) {
            const auto& h = m->harmonics[i];
            EXPECT_NEAR(m->gains_db[i], to_db(gain_at(model, h.freq, c.rate)), 0.1) << "harmonic " << h.number;
            EXPECT_NEAR(m->gains_db[i], analytic_db(cascade, h.freq, c.rate), c.analytic_tolerance_db)
                << "harmonic " << h.number;
        }
    }
}

TEST(CliResponse, WritesThePlotAndTheTable) {
    ScratchDir dir("response");
    const RunResult r = run_velmora({"response", "--set", "fundamental=100 Hz", "--set", "gain=-6 dB", "--set",
                               "harmonics=5", "--rate", "44100", "-o", dir / "plot.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = slurp(dir / "plot.svg");
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_NE(svg.find("Frequency (Hz)"), std::string::npos);
    // Five harmonics, each -6 dB plus a little from its neighbours' skirts.
    int rows = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        int h = 0;
        double f = 0, g = 0;
        if (std::sscanf(line.c_str(), "%d %lf Hz %lf dB", &h, &f, &g) == 3) {
            ++rows;
            EXPECT_DOUBLE_EQ(f, 100.0 * h);
            EXPECT_LT(g, -5.9);
            EXPECT_GT(g, -7.5);
        }
    }
    EXPECT_EQ(rows, 5) << r.out;
}

TEST(CliDemo, RemovesAtLeastThirtyDecibelsOfHumAtTheFirstTenHarmonics) {
    ScratchDir dir("demo");
    const RunResult r = run_velmora({"demo", dir / "out"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    for (const char* f : {"hum-before.wav", "hum-after.wav", "response.svg"})
        EXPECT_TRUE(fs::exists(dir.path() / "out" / f)) << f;
    int checked = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        int h = 0;
        double f = 0, pre = 0, post = 0, cut = 0;
        if (std::sscanf(line.c_str(), "%d %lf Hz %lf dBFS %lf dBFS %lf dB", &h, &f, &pre, &post, &cut) == 5 && h <= 10) {
            ++checked;
            EXPECT_GE(pre - post, 30.0) << line;
        }
    }
    EXPECT_EQ(checked, 10) << r.out;
    const auto before = read_audio(dir / "out/hum-before.wav");
    const auto after = read_audio(dir / "out/hum-after.wav");
    ASSERT_TRUE(before && after);
    // The cleaned file carries the notches' ringing after the recording ends.
    EXPECT_GE(after->frames(), before->frames());
}

}  // namespace
}  // namespace velmora_cli::testing
