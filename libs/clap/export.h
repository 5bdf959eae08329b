#pragma once
// The clap_entry of a library that offers one plug-in type: its factory and
// entry routines, bound to that type and its descriptor texts. An export unit
// defines its Config and copies Entry<P, CONFIG>::RECORD into clap_entry.

#include <cstdint>

#include "clap/abi.h"
#include "clap/wrapper.h"

namespace kelv::clap {

template <class P, const Config& CONFIG>
struct Entry {
    // The one process-wide mutable item: the descriptor, built once.
    static constinit inline Registry registry{CONFIG};

    static bool init(const char* /*plugin_path*/) { return entry_init(registry); }
    static void deinit() {}
    static std::uint32_t count(const abi::clap_plugin_factory* /*factory*/) { return 1; }
    static const abi::clap_plugin_descriptor* descriptor(const abi::clap_plugin_factory* /*factory*/,
                                                         std::uint32_t index) {
        return factory_descriptor(registry, index);
    }
    static const abi::clap_plugin* create(const abi::clap_plugin_factory* /*factory*/, const abi::clap_host* host,
                                          const char* plugin_id) {
        return factory_create<P>(registry, host, plugin_id);
    }

    static constexpr abi::clap_plugin_factory FACTORY{
        .get_plugin_count = &count,
        .get_plugin_descriptor = &descriptor,
        .create_plugin = &create,
    };

    static const void* get_factory(const char* factory_id) { return entry_get_factory(FACTORY, factory_id); }

    static constexpr abi::clap_plugin_entry RECORD{
        .clap_version = abi::CLAP_VERSION_INIT,
        .init = &init,
        .deinit = &deinit,
        .get_factory = &get_factory,
    };
};

}  // namespace kelv::clap
