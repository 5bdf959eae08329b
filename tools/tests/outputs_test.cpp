// Where a render's output goes: a symbolic link's target is written and the
// link kept, a pipe or "-" is written straight through, the input itself is
// refused; truncated inputs, interrupts and kills leave nothing behind; a
// state file is measured before it is read.

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>

#include "cli_test_util.h"
#include "output_file.h"

namespace velmora_cli::testing {
namespace {

// The same settings are used in every render, so each output can be compared sample for sample
// with want.wav.
const std::vector<std::string> EQ = {"--set", "fundamental=220 Hz", "--set", "harmonics=12", "--set", "gain=+9 dB"};

// lstat looks at the link itself; stat would follow the link and never report one.
bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Everything written into the FIFO at `path` until its writer closes it
// (or 20 s pass).
std::string drain_fifo(const std::string& path) {
    // With O_NONBLOCK, open returns at once even before the render has opened the FIFO for
    // writing. A read then returns 0 until a writer appears, which the loop treats as "not yet".
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    std::string bytes;
    if (fd < 0) return bytes;
    // Bounds the wait if the render never opens or never closes the pipe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or error just loops back to check the deadline again.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
        if (n == 0 && !bytes.empty()) break;  // the writer has gone
        // A read of 0 with nothing received yet means no writer has connected; the short sleep
        // keeps this from spinning.
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    // Whatever arrived before the deadline is returned, so a cut-off stream fails later when it is
    // decoded.
    return bytes;
}

// Every link, whether to an existing file, to a missing file, or to another link, must stay a link
// while its final target gets the output. A FIFO must receive the WAV bytes and remain a FIFO.
TEST(CliOutputs, ALinkIsFollowedAndAPipeWrittenThroughNeitherReplaced) {
    ScratchDir dir("outputs");
    fs::create_directories(dir.path() / "real");
    ASSERT_TRUE(write_audio(dir / "in.wav", noise(2, 6000), wav_float(2, 48000)));
    // The reference render goes to a plain file; every later output must carry the same samples.
    ASSERT_EQ(run_velmora(cat({"render", dir / "in.wav", dir / "want.wav"}, EQ)).status, 0);
    const Audio want = read_ok(dir / "want.wav");

    // A link to an existing file and one to a file still to be made.
    { std::ofstream(dir / "real/old.wav") << "old"; }
    // The relative target "real/old.wav" resolves from the link's own folder. dangling.wav points
    // by absolute path to a file not yet made, and chain.wav points to link.wav.
    fs::create_symlink("real/old.wav", dir / "link.wav");
    fs::create_symlink(dir / "real/new.wav", dir / "dangling.wav");
    fs::create_symlink("link.wav", dir / "chain.wav");
    for (const char* link : {"link.wav", "dangling.wav", "chain.wav"}) {
        SCOPED_TRACE(link);
        const RunResult r = run_velmora(cat({"render", dir / "in.wav", dir / link}, EQ));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(is_symlink(dir / link));
        // The path still reads back as want through the link, so the target was written and the
        // link was not replaced by a regular file.
        EXPECT_EQ(read_ok(dir / link).channels, want.channels);
    }
    // No temporary or replacement file may appear next to the links.
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"chain.wav", "dangling.wav", "in.wav", "link.wav", "real", "want.wav"}));
    // The "old" text is overwritten; chain.wav also reaches this file through link.wav.
    EXPECT_EQ(read_ok(dir / "real/old.wav").channels, want.channels);
    // Created through the dangling link.
    EXPECT_EQ(read_ok(dir / "real/new.wav").channels, want.channels);

    // A named pipe gets a WAV stream and stays a pipe.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::string streamed;
    // The reader is started first, so the render has someone on the other end of the pipe; the
    // join waits until the whole stream is in `streamed`.
    std::thread reader([&] { streamed = drain_fifo(dir / "fifo"); });
    const RunResult r = run_velmora(cat({"render", dir / "in.wav", dir / "fifo"}, EQ));
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
    // The path must still be a FIFO, not a regular file put in its place.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    { std::ofstream(dir / "from_fifo.wav", std::ios::binary) << streamed; }
    EXPECT_EQ(read_ok(dir / "from_fifo.wav").channels, want.channels);

    // The state goes through a link the same way.
    fs::create_symlink("real/state.bin", dir / "state-link");
    ASSERT_EQ(run_velmora(cat({"render", dir / "in.wav", dir / "x.wav", "--save-state", dir / "state-link"}, EQ)).status, 0);
    EXPECT_TRUE(is_symlink(dir / "state-link"));
    EXPECT_TRUE(fs::is_regular_file(dir / "real/state.bin"));
    // And a response plot can go to standard output.
    const RunResult svg = run_velmora({"response", "-o", "-"});
    ASSERT_EQ(svg.status, 0) << svg.err;
    EXPECT_EQ(svg.out.rfind("<svg", 0), 0u) << svg.out.substr(0, 80);
    // find_last_not_of("\n") points at the final '>', and 5 characters back is the start of
    // "</svg>". Equality with "</svg>\n" therefore requires exactly one trailing newline.
    EXPECT_EQ(svg.out.substr(svg.out.find_last_not_of("\n") - 5), "</svg>\n");
    // So can the state, alone.
    const RunResult state = run_velmora(cat({"render", dir / "in.wav", dir / "y.wav", "--save-state", "-"}, EQ));
    ASSERT_EQ(state.status, 0) << state.err;
    // The same EQ settings as the render through state-link, and the bytes must be identical.
    EXPECT_EQ(state.out, slurp(dir / "real/state.bin"));
    // The render summary moves to stderr, out of the state's way.
    EXPECT_NE(state.err.find("y.wav: 2 channels"), std::string::npos) << state.err;
}

// Each refusal must leave in.wav byte for byte intact and create no file.
TEST(CliOutputs, TheInputItselfIsRefused) {
    ScratchDir dir("itself");
    ASSERT_TRUE(write_audio(dir / "in.wav", noise(1, 3000), wav_float(1, 48000)));
    // A relative link, so the alias names the same file under a different path.
    fs::create_symlink("in.wav", dir / "alias.wav");
    const std::string original = slurp(dir / "in.wav");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"render", dir / "in.wav", dir / "in.wav"}, "is the input file itself; name another output"},
        {{"render", dir / "in.wav", dir / "alias.wav"}, "is the input file itself; name another output"},
        {{"render", dir / "alias.wav", (dir.path() / "." / "in.wav").string()}, "is the input file itself"},
        {{"render", dir / "in.wav", dir / "out.wav", "--save-state", dir / "in.wav"},
         "is the input file itself; name another state file"},
        {{"render", dir / "in.wav", dir / "out.wav", "--save-state", dir / "out.wav"}, "both name"},
    };
    for (const auto& c : cases) {
        // Element 2 is the output path, used as the trace label.
        SCOPED_TRACE(c.args[2]);
        const RunResult r = run_velmora(c.args);
        EXPECT_NE(r.status, 0);
        const auto lines = r.err_lines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        EXPECT_EQ(slurp(dir / "in.wav"), original);
        // The listing must stay at the two fixtures: no out.wav and no part file.
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"alias.wav", "in.wav"}));
    }
}

// One stream case: the input's format and channel count, extra arguments for the command line, and
// the format the output must have.
struct StreamCase {
    const char* what;
    int format;
    int channels;
    std::vector<std::string> extra;
    int out_format;  // what the stream holds
    // Frames per channel at 44100 Hz unless a case sets more.
    std::size_t frames = 30000;
};

// Each case renders once to a plain file as the reference, then twice with "-" for both input and
// output: once with redirected files and once through pipes. The samples must match exactly.
TEST(CliStreams, StandardInputAndOutputGiveTheSamplesOfAFileRender) {
    const StreamCase cases[] = {
        {"float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, {}, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"six 24-bit channels", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 6, {}, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {"8-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, {}, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"WAV to FLAC", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, {"--format", "flac"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"AIFF to WAV", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, {"--format", "WAV"}, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        // Longer than the part of a pipe kept for libsndfile's seeks; FLAC frames end with the stream.
        {"long FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 4096 * 60},
        {"long WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, {}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 300000},
    };
    ScratchDir dir("streams");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir / "in.audio", file = dir / "file.audio";
        ASSERT_TRUE(write_audio(in, noise(c.channels, c.frames, 44100), {c.format, c.channels, 44100}));
        // The reference uses --block random while the streamed renders use the default, so
        // matching samples also show that the block option leaves the output unchanged.
        const RunResult f = run_velmora(cat(cat({"render", in, file, "--block", "random"}, EQ), c.extra));
        ASSERT_EQ(f.status, 0) << f.err;
        const Audio want = read_ok(file);
        for (bool pipes : {false, true}) {
            SCOPED_TRACE(pipes ? "through pipes" : "redirected files");
            const std::string out = dir / "streamed.audio";
            const RunResult s = run_velmora(cat(cat({"render", "-", "-"}, EQ), c.extra), pipes ? Io{}.reading(in).writing(out).piped() : Io{}.reading(in).writing(out));
            ASSERT_EQ(s.status, 0) << s.err;
            auto reader = AudioReader::open(out);
            ASSERT_TRUE(reader) << reader.error();
            // The container and encoding of what was streamed must be exactly the expected pair;
            // for example, a 24-bit WAV asked for as flac must give FLAC with 24-bit samples.
            EXPECT_EQ(reader->format().sndfile_format, c.out_format);
            const Audio got = read_ok(out);
            EXPECT_EQ(got.sample_rate, 44100);
            EXPECT_EQ(got.channels, want.channels);
            // The summary goes to stderr, out of the audio's way.
            EXPECT_NE(s.err.find("standard output: "), std::string::npos) << s.err;
        }
    }
}

// Standard output is a pipe here. A format that cannot be streamed, an unknown format, or "-" used
// for both audio and state must each give one line that names a way out.
TEST(CliStreams, FormatsThatCannotStreamAreRefusedWithAWayOut) {
    ScratchDir dir("nostream");
    ASSERT_TRUE(write_audio(dir / "in.aiff", noise(2, 3000), {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 48000}));
    ASSERT_TRUE(write_audio(dir / "in.wav", noise(2, 3000), wav_float(2, 48000)));
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"render", dir / "in.aiff", "-"}, "cannot be written as a stream; choose --format wav"},
        {{"render", dir / "in.wav", "-", "--format", "aiff"}, "cannot be written as a stream"},
        {{"render", dir / "in.wav", "-", "--format", "mp3"}, "--format 'mp3': expected wav, aiff or flac"},
        {{"render", dir / "in.wav", "-", "--save-state", "-"}, "both name '-'"},
    };
    for (const auto& c : cases) {
        // The last argument differs in most cases and serves as the trace label.
        SCOPED_TRACE(c.args.back());
        const RunResult r = run_velmora(c.args, Io{}.writing(dir / "piped").piped());
        EXPECT_NE(r.status, 0);
        const auto lines = r.err_lines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    }
}

// Writes `seconds` of noise, then cuts the file so it holds only `keep` of them.
void truncated_file(const std::string& path, int format, double seconds, double keep) {
    constexpr int RATE = 8000;
    ASSERT_TRUE(write_audio(path, noise(1, static_cast<std::size_t>(seconds * RATE), RATE), {format, 1, RATE}));
    const auto size = fs::file_size(path);
    fs::resize_file(path, size - static_cast<std::uintmax_t>((seconds - keep) * RATE * 2));
}

TEST(CliInputs, ATruncatedFileFailsAndLeavesNothing) {
    ScratchDir dir("truncated");
    truncated_file(dir / "cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2.0, 1.0);
    truncated_file(dir / "cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2.0, 1.0);
    truncated_file(dir / "cut.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 3.0, 0.5);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Io io;
        const char* message;
    };
    // Each message must give both the length present and the length the header announces, and the
    // path as given, including '-' for standard input.
    const Case cases[] = {
        {"WAV", {"render", dir / "cut.wav", dir / "out.wav"}, {}, "cut.wav' ends after 1.00 s of the 2.00 s its header announces"},
        {"AIFF", {"render", dir / "cut.aiff", dir / "out.wav"}, {}, "ends after 1.00 s of the 2.00 s its header announces"},
        {"RF64", {"render", dir / "cut.rf64", dir / "out.wav"}, {}, "ends after 0.50 s of the 3.00 s its header announces"},
        {"WAV through a pipe", {"render", "-", dir / "out.wav"}, Io{}.reading(dir / "cut.wav").piped(),
         "'-' ends after 1.00 s of the 2.00 s its header announces"},
        {"WAV as standard input", {"render", "-", dir / "out.wav"}, Io{}.reading(dir / "cut.wav"),
         "'-' ends after 1.00 s of the 2.00 s"},
        {"detect", {"detect", dir / "cut.wav"}, {}, "ends after 1.00 s of the 2.00 s"},
    };
    // Snapshot taken after the three cut files exist; no case may add to it.
    const auto before = dir.entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_velmora(c.args, c.io);
        EXPECT_NE(r.status, 0);
        const auto lines = r.err_lines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        EXPECT_EQ(dir.entries(), before);
    }
}

// The FLAC file is cut in half. Standard output is a redirected regular file, and it must end up
// at zero bytes once the input fails partway.
TEST(CliInputs, AFileThatFailsHalfWayLeavesARedirectedOutputEmpty) {
    ScratchDir dir("halfway");
    constexpr int RATE = 8000;
    ASSERT_TRUE(write_audio(dir / "in.flac", noise(1, 4 * RATE, RATE), {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, RATE}));
    fs::resize_file(dir / "in.flac", fs::file_size(dir / "in.flac") / 2);
    // The FLAC input's error must name in.flac in its single line.
    const RunResult r = run_velmora({"render", dir / "in.flac", "-", "--format", "wav"}, Io{}.writing(dir / "out.wav"));
    EXPECT_NE(r.status, 0);
    const auto lines = r.err_lines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("in.flac"), std::string::npos) << lines[0];
    EXPECT_EQ(fs::file_size(dir / "out.wav"), 0u);
}

// Each signal is sent to a render writing a plain file and one writing through a link. The output,
// the state and any temporary file must all be gone afterwards, including inside real/.
TEST(CliSignals, AStoppedOrKilledRenderLeavesNothingAndSaysWhy) {
    struct Case {
        int signal;
        int status;  // -1: killed
    };
    // Exit statuses are 128 plus the signal number: SIGINT 2 gives 130, SIGTERM 15 gives 143, and
    // SIGHUP 1 gives 129. SIGKILL cannot be caught, so only death by signal is checked.
    const Case cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGKILL, -1}};
    ScratchDir dir("signals");
    ASSERT_TRUE(write_audio(dir / "in.wav", noise(2, 48000), wav_float(2, 48000)));
    fs::create_directories(dir.path() / "real");
    // The link's target lives in real/, which must stay empty whichever signal arrives.
    fs::create_symlink("real/out.wav", dir / "link.wav");
    const auto before = dir.entries();
    for (const auto& c : cases) {
        for (const char* out : {"out.wav", "link.wav"}) {
            SCOPED_TRACE(std::to_string(c.signal) + " " + out);
            // Stderr goes to a log outside the scratch folder so the listing comparison is not
            // disturbed; the pid in its name keeps parallel test processes apart.
            const std::string log = (fs::temp_directory_path() / ("velmora-signal-" + std::to_string(::getpid()))).string();
            const pid_t pid = spawn_velmora({"render", dir / "in.wav", dir / out, "--save-state", dir / "s.state",
                                             "--plugin", DELAY_TEST_CLAP_PATH, "--set", "slow=20"},
                                            log);
            ASSERT_GT(pid, 0);
            // The signal is sent only after this wait, so it arrives while the render is under
            // way. EXPECT rather than ASSERT means a failed wait still sends the signal and reaps
            // the child.
            EXPECT_TRUE(wait_for_output(pid, dir.path(), {"in.wav"}));
            ::kill(pid, c.signal);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            const std::string err = slurp(log);
            fs::remove(log);
            if (c.status < 0) {
                EXPECT_TRUE(WIFSIGNALED(status));
            } else {
                ASSERT_TRUE(WIFEXITED(status)) << err;
                EXPECT_EQ(WEXITSTATUS(status), c.status) << err;
                // The message names the output path as given, link included.
                EXPECT_EQ(err, "velmora: interrupted; '" + (dir / out) + "' was not written\n");
            }
            EXPECT_EQ(dir.entries(), before);
            EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
        }
    }
}

// Every case must fail with "is larger than 64 MiB" and create no output, whether the state's size
// is known up front or not.
TEST(CliState, AFileTooLargeForAStateIsRefusedUnread) {
    ScratchDir dir("bigstate");
    ASSERT_TRUE(write_audio(dir / "in.wav", noise(1, 3000), wav_float(1, 48000)));
    { std::ofstream(dir / "huge.state"); }
    fs::resize_file(dir / "huge.state", (std::uintmax_t{64} << 20) + 1);  // sparse: costs no disk
    // Today's reader would fill memory from an endless device; a cap on the
    // address space keeps a regression from taking the machine with it.
#if defined(__SANITIZE_ADDRESS__)
    const std::string cap;
#else
    // ulimit -v counts KiB, so this caps the address space near 3.8 GiB. Under AddressSanitizer
    // the prefix stays empty, since its large virtual reservations would not fit under such a cap.
    const std::string cap = "ulimit -v 4000000; ";
#endif
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Io io;
    };
    // A sparse regular file whose size is known in advance, /dev/zero named directly, and
    // /dev/zero piped into standard input all go past the limit.
    const Case cases[] = {
        {"sparse file", {"render", dir / "in.wav", dir / "out.wav", "--state", dir / "huge.state"}, {}},
        {"endless device", {"render", dir / "in.wav", dir / "out.wav", "--state", "/dev/zero"}, Io{}.after(cap)},
        {"pipe", {"params", "--state", "-"}, Io{}.reading("/dev/zero").piped().after(cap)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_velmora(c.args, c.io);
        EXPECT_NE(r.status, 0);
        const auto lines = r.err_lines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find("is larger than 64 MiB"), std::string::npos) << lines[0];
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
}

TEST(OutputFile, WithoutNamelessFilesAPartFileIsUsedAndStaleOnesAreCleared) {
    ScratchDir dir("fallback");
    // A part file of a process that is gone, one of a live process (this
    // one's parent), and a file that only looks alike.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string stale = ".out.wav.part-" + std::to_string(gone) + "-abcdef";
    // The parent of this test process is alive throughout, so this part file must survive.
    const std::string live = ".out.wav.part-" + std::to_string(::getppid()) + "-abcdef";
    // The third name lacks the pid and suffix of the part files above, so it must never be treated
    // as one.
    for (const auto& name : {stale, live, std::string(".out.wav.part-notmine")}) std::ofstream(dir / name) << "x";

    // With nameless files disallowed, a named part file is created, and creating it clears the
    // stale one.
    auto file = OutputFile::create(dir / "out.wav", {.binary = true, .allow_nameless = false});
    ASSERT_TRUE(file) << file.error();
    EXPECT_FALSE(fs::exists(dir / stale));
    EXPECT_TRUE(fs::exists(dir / live));
    // live, notmine and the new part file; stale is gone and out.wav does not exist yet.
    EXPECT_EQ(dir.entries().size(), 3u);  // live, notmine and ours
    ASSERT_TRUE(file->write_all(std::span<const char>("abc", 3)));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(slurp(dir / "out.wav"), "abc");
    // After commit the part file is gone and only out.wav has been added.
    EXPECT_EQ(dir.entries(), (std::set<std::string>{live, ".out.wav.part-notmine", "out.wav"}));

    // Dropped without a commit, nothing stays; with O_TMPFILE nothing is named at all.
    for (bool nameless : {false, true}) {
        // Dropped at the end of each pass without a commit.
        auto dropped = OutputFile::create(dir / "other.wav", {.binary = true, .allow_nameless = nameless});
        ASSERT_TRUE(dropped);
        // A nameless file adds no entry, while a named part file adds one.
        EXPECT_EQ(dir.entries().size(), nameless ? 3u : 4u);
    }
    EXPECT_FALSE(fs::exists(dir / "other.wav"));
    // Dropping removed the named part file, leaving the three entries from before.
    EXPECT_EQ(dir.entries().size(), 3u);
}

}  // namespace
}  // namespace velmora_cli::testing
