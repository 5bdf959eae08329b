// Many files at once: `velmora render IN... --out-dir DIR` renders each into
// DIR under its own name, in parallel; a failed file does not stop the
// others, and the status and a last line say how many failed. And the
// progress bar, drawn on a terminal only.

#include <gtest/gtest.h>

#include <csignal>
#include <pty.h>
#include <sndfile.h>

#include "cli_test_util.h"
#include "progress.h"

namespace velmora_cli::testing {
namespace {

// Every render uses the same settings, so each batch output can be compared with its single-file
// reference.
const std::vector<std::string> EQ = {"--set", "fundamental=110 Hz", "--set", "harmonics=8", "--set", "gain=-9 dB"};

TEST(CliBatch, RendersEachFileAsAloneAndCountsTheFailures) {
    ScratchDir dir("batch");
    fs::create_directories(dir.path() / "sub");
    fs::create_directories(dir.path() / "other");
    ASSERT_TRUE(write_audio(dir / "a.wav", noise(2, 20000, 48000, 1), wav_float(2, 48000)));
    ASSERT_TRUE(write_audio(dir / "b.flac", noise(1, 15000, 44100, 2), {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 44100}));
    ASSERT_TRUE(write_audio(dir / "sub/c.aiff", noise(6, 9000, 96000, 3), {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 6, 96000}));
    // Shares the name a.wav with the top-level file and has 1 channel where that one has 2, so a
    // wrong overwrite shows in the channel count.
    ASSERT_TRUE(write_audio(dir / "other/a.wav", noise(1, 100), wav_float(1, 48000)));
    { std::ofstream(dir / "bad.wav") << "not audio"; }
    const std::vector<std::string> good = {"a.wav", "b.flac", "sub/c.aiff"};

    // Each alone, for reference.
    std::map<std::string, Audio> want;
    // References are rendered one file per run, each into the scratch folder.
    for (const auto& f : good) {
        const std::string name = fs::path(f).filename().string();
        const RunResult r = run_velmora(cat({"render", dir / f, dir / ("want-" + name)}, EQ));
        ASSERT_EQ(r.status, 0) << r.err;
        want[name] = read_ok(dir / ("want-" + name));
    }

    // Runs once with a single job and once with three, so both the serial and the parallel paths
    // are checked.
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        // The folder is cleared so that files from the previous pass cannot satisfy the checks.
        fs::remove_all(dir.path() / "out");
        std::vector<std::string> args = {"render"};
        for (const auto& f : good) args.push_back(dir / f);
        const RunResult ok = run_velmora(cat(cat(args, {"--out-dir", dir / "out", "-j", jobs}), EQ));
        ASSERT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(ok.err, "");
        EXPECT_NE(ok.out.find("3 files rendered into " + (dir / "out") + "\n"), std::string::npos) << ok.out;
        for (const auto& [name, audio] : want) EXPECT_EQ(read_ok(dir / ("out/" + name)).channels, audio.channels) << name;

        // Failures among them: unreadable, missing, and a second file of the same name.
        fs::remove_all(dir.path() / "out");
        // Six inputs: the three good ones, one that is not audio, one that does not exist, and a
        // second a.wav.
        const RunResult some = run_velmora(cat(cat(args, {dir / "bad.wav", dir / "missing.wav", dir / "other/a.wav",
                                                          "--out-dir", dir / "out", "-j", jobs}),
                                               EQ));
        // The exit status equals the number of files that failed.
        EXPECT_EQ(some.status, 3) << some.err;
        const auto lines = some.err_lines();
        // One line for each of the three failures, plus the closing count.
        ASSERT_EQ(lines.size(), 4u) << some.err;
        EXPECT_EQ(lines.back(), "velmora: 3 of 6 files failed");
        for (const char* want_line : {"bad.wav: cannot read", "missing.wav: cannot read", "is already written to"})
            EXPECT_NE(some.err.find(want_line), std::string::npos) << want_line << "\n" << some.err;
        std::set<std::string> made;
        for (const auto& e : fs::directory_iterator(dir.path() / "out")) made.insert(e.path().filename().string());
        // Failed files leave nothing behind, and the duplicate name adds no second file.
        EXPECT_EQ(made, (std::set<std::string>{"a.wav", "b.flac", "c.aiff"}));
        // Two channels shows that the first a.wav kept its place and was not replaced by the
        // 1-channel one.
        EXPECT_EQ(read_ok(dir / "out/a.wav").channels, want["a.wav"].channels);
    }

    // A type asked for outright renames the outputs to match.
    const RunResult flac = run_velmora(cat({"render", dir / "a.wav", dir / "sub/c.aiff", "--out-dir", dir / "flac",
                                            "--format", "flac"},
                                           EQ));
    ASSERT_EQ(flac.status, 0) << flac.err;
    // Asking for flac gives a.wav and c.aiff the names a.flac and c.flac.
    for (const char* name : {"a.flac", "c.flac"}) {
        auto reader = AudioReader::open(dir / (std::string("flac/") + name));
        ASSERT_TRUE(reader) << reader.error();
        EXPECT_EQ(reader->format().sndfile_format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
    }
}

TEST(CliBatch, MisusedOptionsAreRefused) {
    ScratchDir dir("batch-misuse");
    ASSERT_TRUE(write_audio(dir / "a.wav", noise(1, 1000), wav_float(1, 48000)));
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"render", dir / "a.wav", "--out-dir", dir / "out", "--save-state", dir / "s"}, "cannot go with --out-dir"},
        {{"render", dir / "a.wav", dir / "b.wav", "-j", "2"}, "--jobs goes with --out-dir"},
        {{"render", dir / "a.wav", dir / "b.wav", dir / "c.wav"}, "render takes IN and OUT"},
        {{"render", dir / "a.wav", "--out-dir", dir / "a.wav"}, "cannot make the folder"},
        {{"render", dir / "a.wav", "--out-dir", dir / "out", "-j", "0"}, "--jobs"},
        {{"render", dir / "a.wav", "--out-dir", dir / "out", "--plugin", dir / "none.clap"}, "no plug-in at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = run_velmora(c.args);
        EXPECT_NE(r.status, 0);
        const auto lines = r.err_lines();
        // Each misuse is refused with exactly one error line.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        // None of the two-output forms may have written anything.
        EXPECT_FALSE(fs::exists(dir / "b.wav"));
    }
    // The same file twice fails once, against itself in the output folder.
    const RunResult r = run_velmora({"render", dir / "a.wav", "--out-dir", dir.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the input file itself"), std::string::npos) << r.err;
}

TEST(CliBatch, AnInterruptStopsEveryRenderAndLeavesNothing) {
    ScratchDir dir("batch-stop");
    std::vector<std::string> args = {"render"};
    for (const char* f : {"a.wav", "b.wav", "c.wav"}) {
        ASSERT_TRUE(write_audio(dir / f, noise(1, 48000), wav_float(1, 48000)));
        args.push_back(dir / f);
    }
    fs::create_directories(dir.path() / "out");
    const std::string log = (fs::temp_directory_path() / ("velmora-batch-" + std::to_string(::getpid()))).string();
    // The delay test plug-in with slow=20 keeps both jobs busy long enough to be interrupted.
    const pid_t pid = spawn_velmora(cat(args, {"--out-dir", dir / "out", "-j", "2", "--plugin", DELAY_TEST_CLAP_PATH,
                                               "--set", "slow=20"}),
                                    log);
    // SIGTERM is sent only once an output file is open in the folder, so the renders are under
    // way.
    ASSERT_TRUE(wait_for_output(pid, dir.path() / "out", {}));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = slurp(log);
    fs::remove(log);
    ASSERT_TRUE(WIFEXITED(status));
    // 143 is 128 plus the number of SIGTERM; the program exits with it itself rather than being
    // killed.
    EXPECT_EQ(WEXITSTATUS(status), 143) << err;
    // Partly written outputs must be removed.
    EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
    EXPECT_EQ(err, "velmora: interrupted\n");
}

// Runs velmora with a terminal as its stdout and stderr; returns what it drew.
std::string run_on_terminal(const std::vector<std::string>& args, int& status) {
    std::vector<std::string> all = {VELMORA_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers stay valid because `all` is not changed again before execv.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    // forkpty gives the child a pseudo-terminal as its standard streams, so the program sees a
    // terminal on both outputs.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string text;
    char buf[4096];
    // stdout and stderr arrive mixed on the one master side, read until it closes.
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has gone
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    ::waitpid(pid, &status, 0);
    return text;
}

TEST(CliProgress, ALongRenderShowsABarOnATerminalAndNothingElsewhere) {
    ScratchDir dir("progress");
    // Three seconds at 48 kHz, long enough for the bar to be drawn.
    ASSERT_TRUE(write_audio(dir / "in.wav", noise(1, 3 * 48000), wav_float(1, 48000)));
    // About two seconds: the plug-in sleeps 6 ms in each of 282 blocks.
    const std::vector<std::string> slow = {"--plugin", DELAY_TEST_CLAP_PATH, "--set", "slow=6"};
    int status = -1;
    const std::string drawn = run_on_terminal(cat({"render", dir / "in.wav", dir / "out.wav"}, slow), status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << drawn;
    // "\r[#" shows the bar being redrawn in place with some progress filled in.
    for (const char* part : {"\r[#", "elapsed", "x real time", "left", "out.wav: 1 channel"})
        EXPECT_NE(drawn.find(part), std::string::npos) << part << "\n" << drawn;

    // Not a terminal: the summary only. A short render on a terminal: no bar.
    const RunResult quiet = run_velmora(cat({"render", dir / "in.wav", dir / "out.wav"}, slow));
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    // 4800 frames is 0.1 s, too short to draw a bar.
    ASSERT_TRUE(write_audio(dir / "short.wav", noise(1, 4800), wav_float(1, 48000)));
    const std::string quick = run_on_terminal({"render", dir / "short.wav", dir / "out.wav"}, status);
    EXPECT_EQ(quick.find('['), std::string::npos) << quick;
    // Nor does audio go to the terminal.
    const std::string refused = run_on_terminal({"render", dir / "in.wav", "-"}, status);
    // Audio is refused when its destination is a terminal.
    EXPECT_NE(refused.find("standard output is a terminal; redirect it or name a file"), std::string::npos) << refused;
    EXPECT_NE(WEXITSTATUS(status), 0);
}

TEST(Progress, LineShowsTheShareTheTimeTheSpeedAndWhatIsLeft) {
    // 30 s done of 120 s is 25 %, so 6 of the 24 marks are filled; 30 s in 2 s is 15× real time,
    // and the remaining 90 s at that speed take 6 s.
    EXPECT_EQ(Progress::line(30.0, 120.0, 2.0, 1, 1),
              "[######                  ]  25%  0:02 elapsed  15.0x real time  0:06 left");
    // With a total of zero there is no bar or share, only the amount done (90 s is 1:30) and the
    // file count.
    EXPECT_EQ(Progress::line(90.0, 0.0, 3.0, 2, 5), "1:30 of audio  2/5 files  0:03 elapsed  30.0x real time");
    // Nothing done yet gives a speed of 0, and the time left is shown as --:--.
    EXPECT_EQ(Progress::line(0.0, 10.0, 1.0, 0, 1), "[                        ]   0%  0:01 elapsed  0.0x real time  --:-- left");
}

}  // namespace
}  // namespace velmora_cli::testing
