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
#include <unistd.h>
#include <vector>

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

// Runs the built `velmora` with `args`; stdout and stderr are captured.
inline RunResult run_velmora(const std::vector<std::string>& args) {
    static int counter = 0;
    const auto base = fs::temp_directory_path() /
                      ("velmora-cli-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::string cmd = quote(VELMORA_CLI_PATH);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote(base.string() + ".out") + " 2>" + quote(base.string() + ".err");
    const int rc = std::system(cmd.c_str());
    RunResult run;
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    run.out = slurp(base.string() + ".out");
    run.err = slurp(base.string() + ".err");
    fs::remove(base.string() + ".out");
    fs::remove(base.string() + ".err");
    return run;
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

}  // namespace velmora_cli::testing
