// The CLAP state stream: bytes delivered in chunks of a fuzzed size. A refused
// stream changes nothing; an accepted one leaves values in range, and what is
// saved after it reloads to the same values and the same bytes.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "clap_host/host.h"
#include "fuzz/check.h"
#include "fuzz/clap_plugin.h"

using kelv::fuzz::ClapPlugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks how the host delivers the stream: whole, or in small reads.
    const std::uint64_t chunk = data[0] < 128 ? UINT64_MAX : data[0] - 127u;
    const std::span<const std::uint8_t> blob(data + 1, size - 1);

    ClapPlugin plugin;
    const bool active = (data[0] & 1) != 0;
    if (active) KELV_REQUIRE(plugin.activate(48000.0, 256));
    const std::vector<std::uint8_t> before = plugin.save();
    const std::vector<double> values_before = plugin.values();

    if (!plugin.load(blob, chunk)) {
        KELV_REQUIRE(plugin.save() == before);
        KELV_REQUIRE(plugin.values() == values_before);
        return 0;
    }
    const std::vector<double> loaded = plugin.values();
    for (double v : loaded) KELV_REQUIRE(std::isfinite(v));
    const std::vector<std::uint8_t> saved = plugin.save();

    ClapPlugin other;
    KELV_REQUIRE(other.load(saved, chunk));
    KELV_REQUIRE(other.values() == loaded);
    KELV_REQUIRE(other.save() == saved);
    return 0;
}
