// Binds the Velmora plug-in type to the CLAP layer and exports clap_entry.

#include <cstdint>
#include <string_view>

#include "clap/abi.h"
#include "clap/wrapper.h"
#include "velmora/velmora.h"

namespace __kelv_clap_export {

namespace abi = kelv::clap::abi;
using kelv::clap::Config;
using kelv::clap::Registry;

constexpr std::string_view FEATURES[] = {"audio-effect"};

constexpr Config CONFIG{
    .id = "corvane.velmora",
    .name = "Velmora",
    .vendor = "Corvane",
    .url = "",
    .version = "0.1.0",
    .description = "A parametric equalizer with its bands on the harmonics of one fundamental. Boost, cut or tilt "
                   "the overtones of a tone, favour the odd or even harmonics, or notch the harmonics of mains hum.",
    .features = FEATURES,
};

// The one process-wide mutable item: the descriptor, built once.
constinit Registry REGISTRY{CONFIG};

bool entry_init(const char* /*plugin_path*/) { return kelv::clap::entry_init(REGISTRY); }

void entry_deinit() {}

std::uint32_t factory_count(const abi::clap_plugin_factory* /*factory*/) { return 1; }

const abi::clap_plugin_descriptor* factory_descriptor(const abi::clap_plugin_factory* /*factory*/,
                                                      std::uint32_t index) {
    return kelv::clap::factory_descriptor(REGISTRY, index);
}

const abi::clap_plugin* factory_create(const abi::clap_plugin_factory* /*factory*/, const abi::clap_host* host,
                                       const char* plugin_id) {
    return kelv::clap::factory_create<velmora::Velmora>(REGISTRY, host, plugin_id);
}

constexpr abi::clap_plugin_factory FACTORY{
    .get_plugin_count = &factory_count,
    .get_plugin_descriptor = &factory_descriptor,
    .create_plugin = &factory_create,
};

const void* entry_get_factory(const char* factory_id) { return kelv::clap::entry_get_factory(FACTORY, factory_id); }

}  // namespace __kelv_clap_export

extern "C" __attribute__((visibility("default"))) const kelv::clap::abi::clap_plugin_entry clap_entry{
    .clap_version = kelv::clap::abi::CLAP_VERSION_INIT,
    .init = &__kelv_clap_export::entry_init,
    .deinit = &__kelv_clap_export::entry_deinit,
    .get_factory = &__kelv_clap_export::entry_get_factory,
};
