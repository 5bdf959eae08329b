#pragma once
// Shared helpers of the command-line host's tests: a scratch folder, running
// the built program, and test signals.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "audio_file.h"

namespace velmora_cli::testing {

namespace fs = std::filesystem;

class ScratchDir {
public:
    explicit ScratchDir(const std::string& name)
        : path_(fs::temp_directory_path() / ("velmora-cli-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& file) const { return (path_ / file).string(); }
    const fs::path& path() const { return path_; }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.insert(e.path().filename().string());
        return names;
    }

private:
    fs::path path_;
};

struct RunResult {
    int status = -1;
    std::string out, err;
    std::vector<std::string> err_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where a run's standard input comes from and its output goes: by default
// stdout is captured; `out` sends it to a file instead, and `pipes` puts a
// pipe between the program and both files. `prefix` goes before the command
// (a shell `ulimit`, say).
struct Io {
    std::string in, out;
    bool pipes = false;
    std::string prefix;
    Io reading(std::string path) const { return with([&](Io& io) { io.in = std::move(path); }); }
    Io writing(std::string path) const { return with([&](Io& io) { io.out = std::move(path); }); }
    Io piped() const { return with([](Io& io) { io.pipes = true; }); }
    Io after(std::string shell) const { return with([&](Io& io) { io.prefix = std::move(shell); }); }

private:
    template <class F>
    Io with(F f) const {
        Io io = *this;
        f(io);
        return io;
    }
};

// Runs the built `velmora` with `args`; stdout and stderr are captured.
inline RunResult run_velmora(const std::vector<std::string>& args, const Io& io = {}) {
    static int counter = 0;
    const auto base = fs::temp_directory_path() /
                      ("velmora-cli-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::string cmd = quote(VELMORA_CLI_PATH);
    for (const auto& a : args) cmd += " " + quote(a);
    const std::string out = io.out.empty() ? base.string() + ".out" : io.out;
    if (io.pipes) {
        cmd = (io.in.empty() ? std::string("true") : "cat " + quote(io.in)) + " | " + cmd + " 2>" +
              quote(base.string() + ".err") + " | cat >" + quote(out);
        // The status is velmora's, not cat's.
        cmd = "bash -c " + quote("set -o pipefail; " + io.prefix + cmd);
    } else {
        if (!io.in.empty()) cmd += " <" + quote(io.in);
        cmd += " >" + quote(out) + " 2>" + quote(base.string() + ".err");
        if (!io.prefix.empty()) cmd = "bash -c " + quote(io.prefix + cmd);
    }
    const int rc = std::system(cmd.c_str());
    RunResult run;
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    if (io.out.empty()) run.out = slurp(base.string() + ".out");
    run.err = slurp(base.string() + ".err");
    fs::remove(base.string() + ".out");
    fs::remove(base.string() + ".err");
    return run;
}

// Starts the built `velmora` in the background, stdin from /dev/null and
// stdout and stderr into `log`; the caller waits for it.
inline pid_t spawn_velmora(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> all = {VELMORA_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits (up to 20 s) until process `pid` has a file open in `folder` other
// than those named in `except`: its output is being written.
inline bool wait_for_output(pid_t pid, const fs::path& folder, const std::set<std::string>& except) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const auto target = fs::read_symlink(e.path(), ec).string();
            if (ec || target.rfind(folder.string() + "/", 0) != 0) continue;
            if (!except.count(fs::path(target).filename().string())) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Noise at about -10 dBFS with a different seed per channel.
inline Audio noise(int channels, std::size_t frames, int sample_rate = 48000, std::uint32_t seed = 7) {
    Audio a;
    a.sample_rate = sample_rate;
    for (int c = 0; c < channels; ++c) {
        std::mt19937 rng(seed + static_cast<std::uint32_t>(c) * 101u);
        std::uniform_real_distribution<float> d(-0.3f, 0.3f);
        std::vector<float> ch(frames);
        for (auto& x : ch) x = d(rng);
        a.channels.push_back(std::move(ch));
    }
    return a;
}

// The arguments of a then those of b.
inline std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The audio of a file the test expects to read.
inline Audio read_ok(const std::string& path) {
    auto a = read_audio(path);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error());
    return a ? *a : Audio{};
}

}  // namespace velmora_cli::testing
