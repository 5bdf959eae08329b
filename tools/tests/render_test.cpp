// `velmora render` end to end: bypass is transparent in every supported
// container, channels are independent, the block size does not change the
// result, latency is compensated and the tail rendered, state files round-trip.

#include <algorithm>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "cli_test_util.h"

namespace velmora_cli::testing {
namespace {

// Settings that make the default plug-in change the signal audibly; the channel test relies on
// them to see a difference, and the bypass test adds them to show that bypass overrides them.
const std::vector<std::string> EQ = {"--set", "fundamental=220 Hz", "--set", "harmonics=12", "--set", "gain=+9 dB",
                                     "--set", "tilt=-2 dB",         "--set", "bandwidth=0.1"};

// Returns 0 when the file cannot be opened, so a missing output fails the format comparison
// instead of crashing.
int format_of(const std::string& path) {
    auto r = AudioReader::open(path);
    return r ? r->format().sndfile_format : 0;
}

// One bypass run: the container and sample format to write and expect back, a channel count, and
// the text passed to --block.
struct BypassCase {
    const char* file;
    int format;
    int channels;
    const char* block;
};

TEST(CliRender, BypassReturnsTheInputSampleForSample) {
    const BypassCase cases[] = {
        {"mono16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, "512"},
        {"stereo_float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, "random"},
        {"six24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 6, "random"},
        {"stereo16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, "1"},
        {"six24.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 6, "4096"},
    };
    ScratchDir dir("bypass");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = dir / c.file, out = dir / (std::string("out_") + c.file);
        ASSERT_TRUE(write_audio(in, noise(c.channels, 6000, 44100), {c.format, c.channels, 44100}));
        const RunResult r = run_velmora(cat({"render", in, out, "--set", "bypass=on", "--block", c.block}, EQ));
        ASSERT_EQ(r.status, 0) << r.err;
        // The output keeps the input's container and sample format rather than taking a default.
        EXPECT_EQ(format_of(out), c.format);
        // Both sides are read back from files in the same format, so they carry the same
        // quantisation and can be compared exactly.
        const Audio a = read_ok(in), b = read_ok(out);
        EXPECT_EQ(b.sample_rate, 44100);
        ASSERT_EQ(b.channels.size(), a.channels.size());
        // Vector equality also compares lengths, so any frames appended under bypass would fail
        // here too.
        for (std::size_t ch = 0; ch < a.channels.size(); ++ch) EXPECT_EQ(a.channels[ch], b.channels[ch]) << ch;
    }
}

TEST(CliRender, EachChannelIsProcessedAloneAndBlockSizesDoNotMatter) {
    ScratchDir dir("channels");
    for (int channels : {1, 2, 6}) {
        SCOPED_TRACE(channels);
        const Audio multi = noise(channels, 20000);
        const std::string in = dir / "multi.wav";
        ASSERT_TRUE(write_audio(in, multi, wav_float(channels, 48000)));
        // The multichannel run uses random blocks while each mono run below uses 333-frame blocks,
        // so one equality checks both channel independence and block-size independence.
        const RunResult r = run_velmora(cat({"render", in, dir / "multi_out.wav", "--block", "random"}, EQ));
        ASSERT_EQ(r.status, 0) << r.err;
        const Audio out = read_ok(dir / "multi_out.wav");
        ASSERT_EQ(out.channels.size(), static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            Audio mono;
            mono.sample_rate = 48000;
            mono.channels = {multi.channels[static_cast<std::size_t>(c)]};
            ASSERT_TRUE(write_audio(dir / "mono.wav", mono, wav_float(1, 48000)));
            const RunResult m = run_velmora(cat({"render", dir / "mono.wav", dir / "mono_out.wav", "--block", "333"}, EQ));
            ASSERT_EQ(m.status, 0) << m.err;
            const Audio mo = read_ok(dir / "mono_out.wav");
            EXPECT_EQ(mo.channels[0], out.channels[static_cast<std::size_t>(c)]) << "channel " << c;
            // The equalizer did act: a 9 dB boost on the harmonics is far from the input.
            double diff = 0.0;
            // Only overlapping frames are compared, since the output may run past the input by its
            // tail.
            for (std::size_t i = 0; i < std::min(mo.frames(), mono.frames()); ++i)
                diff = std::max(diff, std::fabs(double(mo.channels[0][i]) - mono.channels[0][i]));
            EXPECT_GT(diff, 0.01);
        }
    }
}

TEST(CliRender, LatencyIsCompensatedAndTheTailRendered) {
    struct Case {
        int delay, echo;
        const char* block;
    };
    // Delay, echo and block: latency with a tail, the same under random blocks, a 5000-sample
    // latency far longer than a 512-frame block with no tail, and a 7000-sample tail with no
    // latency.
    const Case cases[] = {{100, 300, "64"}, {100, 300, "random"}, {5000, 0, "512"}, {0, 7000, "random:100"}};
    ScratchDir dir("latency");
    const Audio in = noise(2, 9000);
    ASSERT_TRUE(write_audio(dir / "in.wav", in, wav_float(2, 48000)));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay) + "/" + std::to_string(c.echo) + "/" + c.block);
        const RunResult r = run_velmora({"render", dir / "in.wav", dir / "out.wav", "--plugin", DELAY_TEST_CLAP_PATH, "--set",
                                   "delay=" + std::to_string(c.delay), "--set", "echo=" + std::to_string(c.echo),
                                   "--block", c.block});
        ASSERT_EQ(r.status, 0) << r.err;
        // The command must print the plug-in's reported latency and tail on standard output.
        EXPECT_NE(r.out.find("latency " + std::to_string(c.delay) + " and tail " + std::to_string(c.echo)),
                  std::string::npos)
            << r.out;
        const Audio out = read_ok(dir / "out.wav");
        // Latency is removed and the tail appended: 9000 input frames with Delay 100 and Echo 300
        // give 9300 frames, not 9400.
        ASSERT_EQ(out.frames(), in.frames() + static_cast<std::size_t>(c.echo));
        for (std::size_t ch = 0; ch < 2; ++ch) {
            for (std::size_t n = 0; n < out.frames(); ++n) {
                const float x = n < in.frames() ? in.channels[ch][n] : 0.0f;
                const std::size_t e = static_cast<std::size_t>(c.echo);
                // The echo term is the input echo frames earlier, or silence before the start:
                // with Echo 300, frame 9100 holds only 0.5 × input frame 8800.
                const float echo = n >= e && n - e < in.frames() ? in.channels[ch][n - e] : 0.0f;
                // This is the same float expression the plug-in computes, so an exact comparison
                // holds; with Echo 0 the output must be the input unchanged.
                const float want = c.echo > 0 ? x + 0.5f * echo : x;
                ASSERT_EQ(out.channels[ch][n], want) << "channel " << ch << " frame " << n;
            }
        }
    }
}

TEST(CliRender, StateSavedByOneRunRestoresInTheNext) {
    ScratchDir dir("state");
    ASSERT_TRUE(write_audio(dir / "in.wav", noise(2, 12000), wav_float(2, 48000)));
    // The first run sets the equalizer and saves the state; the second passes no --set, so
    // identical audio shows that everything came from the state file.
    const RunResult first = run_velmora(cat({"render", dir / "in.wav", dir / "a.wav", "--save-state", dir / "s.state"}, EQ));
    ASSERT_EQ(first.status, 0) << first.err;
    const RunResult second = run_velmora({"render", dir / "in.wav", dir / "b.wav", "--state", dir / "s.state"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(read_ok(dir / "a.wav").channels, read_ok(dir / "b.wav").channels);

    // The restored values are the plug-in's, and --set still overrides them.
    const RunResult params = run_velmora({"params", "--json", "--state", dir / "s.state", "--set", "harmonics=3"});
    ASSERT_EQ(params.status, 0) << params.err;
    // Fundamental shows 220 from the state file against its default of 110.
    EXPECT_NE(params.out.find("\"name\": \"Fundamental\", \"module\": \"Harmonics\", \"min\": 20, \"max\": 2000, "
                              "\"default\": 110, \"value\": 220"),
              std::string::npos)
        << params.out;
    EXPECT_NE(params.out.find("\"value_text\": \"9.00 dB\""), std::string::npos);
    // Harmonics shows 3, not the saved 12, so --set is applied after the state.
    EXPECT_NE(params.out.find("\"value\": 3, \"unit\": \"\""), std::string::npos);

    // The same for a plug-in with its own state format.
    ASSERT_EQ(run_velmora({"params", "--plugin", DELAY_TEST_CLAP_PATH, "--set", "echo=77"}).status, 0);
    const RunResult saved = run_velmora({"render", dir / "in.wav", dir / "c.wav", "--plugin", DELAY_TEST_CLAP_PATH, "--set",
                                   "echo=77", "--save-state", dir / "d.state"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    const RunResult restored = run_velmora({"render", dir / "in.wav", dir / "e.wav", "--plugin", DELAY_TEST_CLAP_PATH,
                                      "--state", dir / "d.state"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    // The restoring run sets nothing, so only the restored Echo of 77 can make the output 77
    // frames longer than the 12000-frame input.
    EXPECT_EQ(read_ok(dir / "e.wav").frames(), 12000u + 77u);
}

TEST(CliRender, OutputTakesTheContainerItsNameAsksFor) {
    ScratchDir dir("containers");
    ASSERT_TRUE(write_audio(dir / "in.wav", noise(2, 3000), wav_float(2, 48000)));
    // The format follows the extension: FLAC gets 24-bit PCM, AIFF 32-bit float, and an
    // unrecognised extension such as .raw falls back to float WAV.
    ASSERT_EQ(run_velmora({"render", dir / "in.wav", dir / "out.flac", "--set", "bypass=on"}).status, 0);
    EXPECT_EQ(format_of(dir / "out.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    ASSERT_EQ(run_velmora({"render", dir / "in.wav", dir / "out.aiff", "--set", "bypass=on"}).status, 0);
    EXPECT_EQ(format_of(dir / "out.aiff"), SF_FORMAT_AIFF | SF_FORMAT_FLOAT);
    ASSERT_EQ(run_velmora({"render", dir / "in.wav", dir / "out.raw", "--set", "bypass=on"}).status, 0);
    EXPECT_EQ(format_of(dir / "out.raw"), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

TEST(CliParams, ListsEveryParameterWithRangeDefaultUnitAndValue) {
    // A unit written without a space and a toggle word in capitals must both be accepted.
    const RunResult r = run_velmora({"params", "--set", "fundamental=1e3Hz", "--set", "bypass=ON"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* want : {"Fundamental", "20.00 Hz .. 2000.00 Hz", "110.00 Hz", "1000.00 Hz", "Bypass", "Off .. On",
                             "1280", "-24.00 dB .. 24.00 dB"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    const RunResult j = run_velmora({"params", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    // With --json the whole output is a single JSON object.
    EXPECT_EQ(j.out.front(), '{');
    EXPECT_NE(j.out.find("\"name\": \"Bypass\", \"module\": \"\", \"min\": 0, \"max\": 1, \"default\": 0, \"value\": 0"),
              std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"bypass\": true"), std::string::npos);
}

}  // namespace
}  // namespace velmora_cli::testing
