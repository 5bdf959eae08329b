// Writes the bundle's Turtle from the parameter table:
//   velmora_lv2_ttl <bundle folder> <shared object file name>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lv2/turtle.h"
#include "velmora/lv2/lv2_config.h"
#include "velmora/velmora.h"

namespace {

// Checks the stream after close so that a failed final flush is reported too. Prints the path and
// returns false on failure.
bool write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) std::fprintf(stderr, "velmora_lv2_ttl: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

}  // namespace

// Exits 2 on a wrong argument count, and 1 on an invalid table or a failed write. The plug-in
// Turtle is built before the folder exists, so an invalid table creates nothing on disk.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora_lv2_ttl <bundle folder> <shared object file name>\n");
        return 2;
    }
    const std::filesystem::path bundle = argv[1];
    const auto plugin = kelv::lv2::plugin_ttl(velmora::lv2::CONFIG, velmora::Velmora::PARAMS);
    if (!plugin) {
        std::fprintf(stderr, "velmora_lv2_ttl: %s\n", plugin.error().c_str());
        return 1;
    }
    std::error_code ec;
    // A failure here is ignored through ec. It shows up as a write error below.
    std::filesystem::create_directories(bundle, ec);
    const std::string manifest = kelv::lv2::manifest_ttl(velmora::lv2::CONFIG, argv[2], velmora::lv2::PLUGIN_TTL);
    if (!write(bundle / "manifest.ttl", manifest) || !write(bundle / velmora::lv2::PLUGIN_TTL, *plugin)) return 1;
    return 0;
}
