// Hum that finds itself: `velmora detect` on recordings with music over hum
// slightly off the nominal mains frequency, and fundamental=auto in render
// against a fixed 50 or 60 Hz.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "cli_test_util.h"
#include "demo_signal.h"
#include "hum.h"
#include "response.h"

namespace velmora_cli::testing {
namespace {

// Every generated recording here is 10 s at 48 kHz unless a test picks its own rate.
constexpr int RATE = 48000;
constexpr double SECONDS = 10.0;
// The level is read where the filters have settled and the chord sustains.
constexpr double FROM = 2.0, TO = 9.5;
// The number of harmonics, counting the fundamental, whose reduction worst_reduction measures.
constexpr int CHECKED = 10;

// The README's hum recipe. Gain alone cuts 24 dB at most; odd and even add 12.
const std::vector<std::string> RECIPE = {"--set", "harmonics=32", "--set", "gain=-24", "--set", "odd=-12",
                                         "--set", "even=-12",     "--set", "bandwidth=0.02"};

// This is a text search, not a JSON parser: it finds the first `"name": ` and parses the number
// after it. The +4 skips the two quotes, the colon and the space. When the field is missing it
// returns NaN, which fails every NEAR, GE and EQ check that uses it.
double json_field(const std::string& json, const std::string& name) {
    const auto at = json.find("\"" + name + "\": ");
    if (at == std::string::npos) return NAN;
    return std::stod(json.substr(at + name.size() + 4));
}

// The smallest reduction over the first harmonics of `hum_hz`, in dB.
double worst_reduction(const Audio& before, const Audio& after, double hum_hz) {
    // Window bounds in samples, applied the same way to the input and the rendered output; only
    // channel 0 is measured.
    const auto a = static_cast<std::size_t>(FROM * RATE), b = static_cast<std::size_t>(TO * RATE);
    // Starts far above any real dB difference, so the first harmonic's value always replaces it.
    double worst = 1e9;
    for (int k = 1; k <= CHECKED; ++k) {
        const std::span<const float> x(before.channels[0].data() + a, b - a), y(after.channels[0].data() + a, b - a);
        // Before minus after in dB is positive when the level fell. Taking the minimum over k =
        // 1..10 keeps the weakest cut; for hum at 50 Hz that covers 50, 100, ..., 500 Hz.
        worst = std::min(worst, to_db(tone_amplitude(x, k * hum_hz, RATE)) - to_db(tone_amplitude(y, k * hum_hz, RATE)));
    }
    return worst;
}

// Two of the four frequencies lie off the nominal 50 and 60 Hz, and two sit on or near them. Each
// one is detected from a file, from a pipe, and with text output.
TEST(CliHum, DetectsTheFundamentalWithinAHundredthOfAHertz) {
    ScratchDir dir("hum-detect");
    for (double hz : {49.73, 50.00, 59.94, 60.20}) {
        SCOPED_TRACE(hz);
        const std::string in = dir / "hum.wav";
        // This test writes 24-bit PCM, while the render test below writes float.
        ASSERT_TRUE(write_audio(in, make_hum_recording(RATE, SECONDS, 2, hz).audio, wav_pcm24(2, RATE)));
        const RunResult r = run_velmora({"detect", in, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(json_field(r.out, "fundamental_hz"), hz, 0.01) << r.out;
        EXPECT_GE(json_field(r.out, "harmonics"), 20) << r.out;
        // An exact text match, so it also fixes the field order and the two-decimal format of
        // presence.
        EXPECT_NE(r.out.find("\"presence\": 1.00, \"confidence\": \"high\""), std::string::npos) << r.out;
        // "-" reads the same file through a pipe on standard input; the result must equal the file
        // read exactly, not merely be close.
        const RunResult piped = run_velmora({"detect", "-", "--json"}, Io{}.reading(in).piped());
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(json_field(piped.out, "fundamental_hz"), json_field(r.out, "fundamental_hz"));
        const RunResult text = run_velmora({"detect", in});
        ASSERT_EQ(text.status, 0) << text.err;
        char shown[32];
        // The text report rounds to two decimals, so 49.73 must appear as "hum at 49.73 Hz".
        std::snprintf(shown, sizeof shown, "hum at %.2f Hz", hz);
        EXPECT_NE(text.out.find(shown), std::string::npos) << text.out;
    }
}

TEST(CliHum, AutoFundamentalRemovesTheHumWhereTheNominalOneMissesIt) {
    ScratchDir dir("hum-auto");
    for (double hz : {49.73, 50.00, 59.94, 60.20}) {
        SCOPED_TRACE(hz);
        // 49.73 and 50.00 map to 50 Hz, while 59.94 and 60.20 map to 60 Hz.
        const double nominal = hz < 55.0 ? 50.0 : 60.0;
        const std::string in = dir / "hum.wav";
        const HumRecording rec = make_hum_recording(RATE, SECONDS, 2, hz);
        ASSERT_TRUE(write_audio(in, rec.audio, wav_float(2, RATE)));
        // Renders with the fundamental found from the file; the frequency found must be reported
        // on stderr.
        std::vector<std::string> autoset = {"render", in, dir / "auto.wav", "--set", "fundamental=auto"};
        autoset.insert(autoset.end(), RECIPE.begin(), RECIPE.end());
        const RunResult a = run_velmora(autoset);
        ASSERT_EQ(a.status, 0) << a.err;
        char said[64];
        std::snprintf(said, sizeof said, "hum at %.2f Hz", hz);
        EXPECT_NE(a.err.find(said), std::string::npos) << a.err;
        std::vector<std::string> fixedset = {"render", in, dir / "fixed.wav", "--set",
                                             "fundamental=" + std::to_string(static_cast<int>(nominal))};
        fixedset.insert(fixedset.end(), RECIPE.begin(), RECIPE.end());
        const RunResult f = run_velmora(fixedset);
        ASSERT_EQ(f.status, 0) << f.err;

        const auto after_auto = read_audio(dir / "auto.wav"), after_fixed = read_audio(dir / "fixed.wav");
        ASSERT_TRUE(after_auto && after_fixed);
        const double with_auto = worst_reduction(rec.audio, *after_auto, hz);
        const double with_fixed = worst_reduction(rec.audio, *after_fixed, hz);
        // Printed to stdout for inspection only; no assertion depends on it.
        std::printf("hum %.2f Hz: worst of the first %d harmonics %.1f dB with auto, %.1f dB at %.0f Hz\n", hz, CHECKED,
                    with_auto, with_fixed, nominal);
        // With auto, each of the first 10 harmonics must drop by at least 30 dB between 2 s and
        // 9.5 s.
        EXPECT_GE(with_auto, 30.0);
        // Only when the hum is more than 0.05 Hz from nominal, as with 49.73, 59.94 (0.06 off) and
        // 60.20, must the fixed render fall at least 6 dB short. At 50.00 the two renders are not
        // compared.
        if (std::fabs(hz - nominal) > 0.05) {
            EXPECT_LT(with_fixed, with_auto - 6.0);
        }
    }
}

// The recording's chord without its hum: the notes and their partials.
Audio chord_of(const HumRecording& rec) {
    // The copy keeps the sample rate and channel count, and the loop overwrites every sample.
    Audio chord = rec.audio;
    const double sr = rec.audio.sample_rate;
    for (std::size_t i = 0; i < chord.frames(); ++i) {
        double m = 0.0;
        for (double note : rec.notes_hz)
            for (int k = 1; k <= 5; ++k) m += 0.08 / k * std::sin(2.0 * std::numbers::pi * note * k * static_cast<double>(i) / sr + k);
        // The same sample goes into every channel.
        for (auto& ch : chord.channels) ch[i] = static_cast<float>(m);
    }
    return chord;
}

// Each case must fail with a single stderr line, and no render may leave out.wav behind.
TEST(CliHum, RecordingsWithoutHumAreSaidToHaveNone) {
    ScratchDir dir("hum-none");
    // Five seconds of noise as a file with no harmonic series at all.
    ASSERT_TRUE(write_audio(dir / "noise.wav", noise(1, 5 * RATE), wav_float(1, RATE)));
    // A quarter second, 12000 frames, which the detector is expected to call too short.
    ASSERT_TRUE(write_audio(dir / "short.wav", noise(1, RATE / 4), wav_float(1, RATE)));
    // C4 and G4 share C2 (65.41 Hz) as a root, whose first three harmonics are absent.
    const HumRecording rec = make_hum_recording(RATE, 5.0, 1, 50.0);
    // The chord is rebuilt from rec.notes_hz with no hum added.
    ASSERT_TRUE(write_audio(dir / "chord.wav", chord_of(rec), wav_float(1, RATE)));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    // The chord file is checked twice. Within the default window it yields "no hum found". Widened
    // to 40 to 70 Hz, its 65.41 Hz root is found and then rejected because its lowest harmonics
    // are missing.
    const Case cases[] = {
        {"noise", {"detect", dir / "noise.wav"}, "no hum found (no harmonic series near 50 or 60 Hz"},
        {"a chord", {"detect", dir / "chord.wav"}, "no hum found"},
        {"a chord, looked for widely", {"detect", dir / "chord.wav", "--min-hz", "40", "--max-hz", "70"},
         "the series at 65.41 Hz lacks its first 3 harmonics: music, not hum"},
        {"too short", {"detect", dir / "short.wav"}, "too short to find hum in"},
        {"missing file", {"detect", dir / "none.wav"}, "cannot read '"},
        {"bad range", {"detect", dir / "noise.wav", "--min-hz", "80", "--max-hz", "70"}, "expected 1 <= min < max"},
        {"half a range", {"detect", dir / "noise.wav", "--min-hz", "45"}, "requires --max-hz"},
        {"render of noise", {"render", dir / "noise.wav", dir / "out.wav", "--set", "fundamental=auto"},
         "no hum found"},
        {"auto on another parameter", {"render", dir / "noise.wav", dir / "out.wav", "--set", "gain=auto"},
         "only the fundamental can be found"},
        {"auto from a pipe", {"render", "-", dir / "out.wav", "--set", "fundamental=auto"}, "name a file, not '-'"},
        {"auto outside render", {"params", "--set", "fundamental=auto"}, "use it with render"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_velmora(c.args);
        EXPECT_NE(r.status, 0);
        const auto lines = r.err_lines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        // Checked after every case, since several render cases name out.wav as their output.
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
}

// Calls detect_hum in this process instead of running the program.
TEST(HumDetect, HumThatComesAndGoesIsLessSure) {
    // Hum for the first 3 of 10 seconds, then the chord alone.
    const HumRecording rec = make_hum_recording(RATE, SECONDS, 1, 60.2);
    const Audio chord = chord_of(rec);
    std::vector<float> mono = rec.audio.channels[0];
    // Samples from 3 × 48000 = 144000 onward are replaced by the chord alone, so hum is present in
    // 30 % of the file.
    std::copy(chord.channels[0].begin() + 3 * RATE, chord.channels[0].end(), mono.begin() + 3 * RATE);
    auto brief = detect_hum(mono, RATE);
    ASSERT_TRUE(brief) << brief.error();
    EXPECT_NEAR(brief->fundamental_hz, 60.2, 0.01);
    // The frequency is still found within 0.01 Hz, but presence must be 0.5 or less.
    EXPECT_LE(brief->presence, 0.5);
    EXPECT_NE(brief->confidence, "high");
    auto steady = detect_hum(rec.audio.channels[0], RATE);
    ASSERT_TRUE(steady) << steady.error();
    // Exact equality: hum present throughout must give a presence of exactly 1.0.
    EXPECT_EQ(steady->presence, 1.0);
    EXPECT_EQ(steady->confidence, "high");
}

TEST(HumDetect, HoldsOnLongRecordingsUnderNoise) {
    // Two minutes at 44.1 kHz with noise at -15 dBFS over music and hum:
    // segments spread over the file, and the answer still within a hundredth.
    constexpr int rate = 44100;
    const HumRecording rec = make_hum_recording(rate, 120.0, 1, 59.94);
    // Noise of the same length and rate as the recording, so it can be added sample by sample.
    const Audio hiss = noise(1, rec.audio.frames(), rate);
    std::vector<float> mono = rec.audio.channels[0];
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] += 0.6f * hiss.channels[0][i];
    auto hum = detect_hum(mono, rate);
    ASSERT_TRUE(hum) << hum.error();
    EXPECT_NEAR(hum->fundamental_hz, 59.94, 0.01);
    // At least 10 harmonics must still be counted under the noise.
    EXPECT_GE(hum->harmonics, 10);
}

}  // namespace
}  // namespace velmora_cli::testing
