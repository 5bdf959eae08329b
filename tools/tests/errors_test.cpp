// Bad input: one line on stderr naming the problem, a non-zero status, and
// no output file (nor a temporary one) left behind.

#include <gtest/gtest.h>
#include <sndfile.h>

#include "cli_test_util.h"

namespace velmora_cli::testing {
namespace {

// One row of the table: a label for the trace, the command line to run, and a fragment that the
// single stderr line must contain.
struct BadCase {
    const char* what;
    std::vector<std::string> args;  // "@x" is replaced by the scratch path of x
    const char* message;            // part of the one line on stderr
};

// Every case must exit non-zero, print exactly one stderr line that starts with "velmora: " and
// holds the case's fragment, and leave the scratch folder listing exactly as it was before any
// case ran.
TEST(CliBadInput, FailsWithOneLineAndLeavesNoOutput) {
    ScratchDir dir("errors");
    // A valid stereo float file at 48 kHz, used as the input wherever the failure comes from
    // somewhere other than the audio.
    ASSERT_TRUE(write_audio(dir / "in.wav", noise(2, 4000), wav_float(2, 48000)));
    // 65 channels, one more than the top of the 1 to 64 range that the expected message quotes.
    ASSERT_TRUE(write_audio(dir / "wide.wav", noise(65, 100), {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 65, 48000}));
    // Nine channels is a count that the delay test plug-in is expected to refuse, as its case's
    // message shows.
    ASSERT_TRUE(write_audio(dir / "nine.wav", noise(9, 100), wav_float(9, 48000)));
    {
        // Each temporary stream is closed at the end of its own statement, so all three files are
        // complete before the first run.
        std::ofstream(dir / "text.wav") << "this is not audio\n";
        std::ofstream(dir / "bad.state") << "KELV but not a state blob";
        std::ofstream(dir / "text.clap") << "not a library\n";
    }
    // Names that are never created, such as nope.wav, none.state, none.clap and no/such/..., drive
    // the missing-file and unwritable paths. DELAY_TEST_CLAP_PATH has no "@", so it passes through
    // unchanged.
    const BadCase cases[] = {
        {"missing input", {"render", "@nope.wav", "@out.wav"}, "cannot read '"},
        {"input that is not audio", {"render", "@text.wav", "@out.wav"}, "cannot read '"},
        {"too many channels", {"render", "@wide.wav", "@out.wav"}, "has 65 channels; 1 to 64"},
        {"unknown parameter", {"render", "@in.wav", "@out.wav", "--set", "wobble=3"}, "unknown parameter 'wobble'"},
        {"value the plug-in cannot read", {"render", "@in.wav", "@out.wav", "--set", "fundamental=loud"},
         "the plug-in cannot read 'loud' as a value of Fundamental"},
        {"value out of range", {"render", "@in.wav", "@out.wav", "--set", "gain=40 dB"}, "outside its range"},
        {"setting without a value", {"render", "@in.wav", "@out.wav", "--set", "gain"}, "expected ID=VALUE"},
        {"rejected state", {"render", "@in.wav", "@out.wav", "--state", "@bad.state"}, "rejected the state"},
        {"missing state", {"render", "@in.wav", "@out.wav", "--state", "@none.state"}, "cannot read '"},
        {"not a CLAP plug-in", {"render", "@in.wav", "@out.wav", "--plugin", "@text.clap"}, "is not a CLAP plug-in"},
        {"no plug-in there", {"render", "@in.wav", "@out.wav", "--plugin", "@none.clap"}, "no plug-in at '"},
        {"plug-in that refuses to activate",
         {"render", "@in.wav", "@out.wav", "--plugin", DELAY_TEST_CLAP_PATH, "--set", "refuse=on"},
         "the plug-in failed to activate at 48000 Hz"},
        {"channel count the plug-in cannot take", {"render", "@nine.wav", "@out.wav", "--plugin", DELAY_TEST_CLAP_PATH},
         "the plug-in cannot process 9 channels"},
        {"bad block size", {"render", "@in.wav", "@out.wav", "--block", "0"}, "--block '0'"},
        {"unwritable output", {"render", "@in.wav", "@no/such/folder/out.wav"}, "cannot write '"},
        {"unwritable state", {"render", "@in.wav", "@out.wav", "--save-state", "@no/such/s.state"}, "cannot write '"},
        {"response with an unknown parameter", {"response", "--set", "wobble=1", "-o", "@out.svg"}, "unknown parameter"},
        {"response of a rejected state", {"response", "--state", "@bad.state", "-o", "@out.svg"}, "rejected the state"},
        {"params of something else", {"params", "--plugin", "@text.wav"}, "is not a CLAP plug-in"},
    };
    // Taken after the fixtures are written, so any output or temporary file that a failing run
    // leaves behind shows up as a difference.
    const auto before = dir.entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        // A rfind at position 0 is a starts-with test: "@out.wav" becomes dir / "out.wav", while
        // "wobble=3" is passed as it is.
        for (const auto& a : c.args) args.push_back(a.rfind('@', 0) == 0 ? dir / a.substr(1) : a);
        const RunResult r = run_velmora(args);
        EXPECT_NE(r.status, 0);
        const auto lines = r.err_lines();
        // An ASSERT inside the loop returns from the whole test, so a case with zero or several
        // stderr lines also skips every later case.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("velmora: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        // Checked after every case rather than once at the end, so the trace names the run that
        // left a file behind.
        EXPECT_EQ(dir.entries(), before) << "a file was left behind";
    }
}

}  // namespace
}  // namespace velmora_cli::testing
