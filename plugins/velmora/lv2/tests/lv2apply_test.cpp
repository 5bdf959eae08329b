// Debian's command-line LV2 tools on the built bundle: lv2info shows what a
// host reads, and lv2apply renders the README's hum recipe exactly as the
// velmora command does.

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "lilv_host.h"

namespace velmora::lv2::test {
namespace {

namespace fs = std::filesystem;

#ifdef VELMORA_CLI_PATH
constexpr const char* VELMORA_CLI = VELMORA_CLI_PATH;
#else
constexpr const char* VELMORA_CLI = "";
#endif

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command line with LV2_PATH set to the build's bundle folder;
// returns its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
    const std::string line = "LV2_PATH=" + quote(VELMORA_LV2_PATH) + " " + command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    return {pclose(pipe), out};
}

void write_wav(const fs::path& path, const Signal& s, int subtype) {
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = static_cast<int>(s.size());
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < s[0].size(); ++i)
        for (const auto& ch : s) interleaved.push_back(ch[i]);
    EXPECT_EQ(sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(s[0].size())),
              static_cast<sf_count_t>(s[0].size()));
    sf_close(f);
}

Signal read_wav(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    Signal s(static_cast<std::size_t>(info.channels), std::vector<float>(static_cast<std::size_t>(info.frames)));
    for (std::size_t i = 0; i < s[0].size(); ++i)
        for (std::size_t c = 0; c < s.size(); ++c) s[c][i] = interleaved[i * s.size() + c];
    return s;
}

fs::path temp_dir(const std::string& name) {
    const fs::path dir = fs::path(testing::TempDir()) / ("velmora_lv2_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(Lv2Tools, Lv2infoShowsPortsRangesAndProperties) {
    if (std::string(LV2INFO_PATH).empty()) GTEST_SKIP() << "lv2info (lilv-utils) is not installed";
    const auto [status, out] = run(quote(LV2INFO_PATH) + " " + STEREO_URI);
    ASSERT_EQ(status, 0) << out;
    for (const char* part : {"Name:              Velmora Stereo", "Has latency:       yes",
                             "Extension Data:    http://lv2plug.in/ns/ext/state#interface",
                             "Symbol:      fundamental", "Minimum:     20.000000", "Maximum:     2000.000000",
                             "Default:     110.000000", "port-props#logarithmic", "Symbol:      bypass",
                             "lv2core#toggled", "Designation: http://lv2plug.in/ns/lv2core#enabled",
                             "lv2core#reportsLatency", "Symbol:      in_l", "Symbol:      out_r"}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    }
    // lv2info prints no units; its Turtle dump (-p) has them.
    const fs::path dir = temp_dir("lv2info");
    const auto [dump_status, dump_out] = run(quote(LV2INFO_PATH) + " -p " + quote(dir / "dump.ttl") + " " + MONO_URI);
    ASSERT_EQ(dump_status, 0) << dump_out;
    std::stringstream dump;
    dump << std::ifstream(dir / "dump.ttl").rdbuf();
    for (const char* unit : {"units#hz", "units#db"})
        EXPECT_NE(dump.str().find(unit), std::string::npos) << unit << "\n" << dump.str();
}

// The README's recipe through lv2apply and through `velmora render` on the
// same 32-bit float file. lv2apply writes as many frames as it reads and no
// tail, and does not compensate latency; `velmora render` drops the first
// `latency` frames and adds the tail. So lv2apply's frame L + n is compared
// with velmora's frame n, over every frame both have. Float files keep the
// comparison exact: for 24-bit files the two writers round differently.
TEST(Lv2Tools, Lv2applyMatchesVelmoraRenderBitForBit) {
    if (std::string(VELMORA_CLI).empty()) {
        GTEST_SKIP() << "no velmora command in this build, or a sanitizer build lv2apply cannot load";
    }
    if (std::string(LV2APPLY_PATH).empty()) GTEST_SKIP() << "lv2apply (lilv-utils) is not installed";
    World world;
    for (const char* uri : {MONO_URI, STEREO_URI}) {
        const std::uint32_t channels = uri == std::string(MONO_URI) ? 1 : 2;
        const fs::path dir = temp_dir(channels == 1 ? "apply_mono" : "apply_stereo");
        write_wav(dir / "in.wav", hum_signal(channels, 3 * RATE), SF_FORMAT_FLOAT);

        std::string velmora = quote(VELMORA_CLI) + " render -q " + quote(dir / "in.wav") + " " +
                              quote(dir / "velmora.wav");
        std::string apply = quote(LV2APPLY_PATH) + " -i " + quote(dir / "in.wav") + " -o " + quote(dir / "lv2.wav");
        for (const auto& [id, value] : HUM_RECIPE) {
            char number[32];
            std::snprintf(number, sizeof number, "%g", static_cast<double>(value));
            velmora += std::string(" --set ") + id + "=" + number;
            apply += std::string(" -c ") + id + " " + number;
        }
        apply += std::string(" ") + uri;
        const auto [v_status, v_out] = run(velmora);
        ASSERT_EQ(v_status, 0) << velmora << "\n" << v_out;
        const auto [a_status, a_out] = run(apply);
        ASSERT_EQ(a_status, 0) << apply << "\n" << a_out;

        const Signal ours = read_wav(dir / "velmora.wav");
        const Signal theirs = read_wav(dir / "lv2.wav");
        ASSERT_EQ(ours.size(), channels);
        ASSERT_EQ(theirs.size(), channels);
        Instance inst(world, uri);
        inst.run(0);
        const auto latency = static_cast<std::size_t>(inst.get("latency"));
        ASSERT_GT(theirs[0].size(), latency);
        const std::size_t overlap = std::min(ours[0].size(), theirs[0].size() - latency);
        EXPECT_EQ(overlap, 3 * RATE - latency);
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < overlap; ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(theirs[c][latency + i]), std::bit_cast<std::uint32_t>(ours[c][i]))
                    << uri << " channel " << c << " frame " << i;
            }
        }
    }
}

}  // namespace
}  // namespace velmora::lv2::test
