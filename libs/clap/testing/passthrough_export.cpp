// Binds the pass-through plug-in to the CLAP layer and exports clap_entry.

#include <cstdint>
#include <string_view>

#include "clap/abi.h"
#include "clap/testing/passthrough.h"
#include "clap/wrapper.h"

namespace __kelv_passthrough_export {

namespace abi = kelv::clap::abi;
using kelv::clap::Config;
using kelv::clap::Registry;

constexpr std::string_view FEATURES[] = {"audio-effect", "utility"};

constexpr Config CONFIG{
    .id = "kelv.passthrough",
    .name = "Passthrough",
    .vendor = "Kelv tests",
    .url = "",
    .version = "0.1.0",
    .description = "Copies its input to its output: a reference for timing hosts and tools.",
    .features = FEATURES,
};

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
    return kelv::clap::factory_create<kelv::clap::fixtures::Passthrough>(REGISTRY, host, plugin_id);
}

constexpr abi::clap_plugin_factory FACTORY{
    .get_plugin_count = &factory_count,
    .get_plugin_descriptor = &factory_descriptor,
    .create_plugin = &factory_create,
};

const void* entry_get_factory(const char* factory_id) { return kelv::clap::entry_get_factory(FACTORY, factory_id); }

}  // namespace __kelv_passthrough_export

extern "C" __attribute__((visibility("default"))) const kelv::clap::abi::clap_plugin_entry clap_entry{
    .clap_version = kelv::clap::abi::CLAP_VERSION_INIT,
    .init = &__kelv_passthrough_export::entry_init,
    .deinit = &__kelv_passthrough_export::entry_deinit,
    .get_factory = &__kelv_passthrough_export::entry_get_factory,
};
