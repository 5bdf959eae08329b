/*
 * Wraps one plug-in instance for the fuzz targets. The constructor initialises the entry once per
 * process, asks the factory for the plug-in, initialises it and fetches its params and state
 * extensions; KELV_REQUIRE fails the run if any step fails. Callers then activate it, save or load
 * state through in-memory streams, and read every parameter value with a range check. The
 * destructor deactivates the plug-in only if the last activate succeeded, then destroys it.
 * Copying is deleted, so destroy runs once per instance.
 */
#pragma once
// One Velmora instance reached as a CLAP host reaches it: through clap_entry
// (linked into the fuzz target), the factory and the plug-in's extensions.

#include <cstdint>
#include <span>
#include <vector>

#include "clap/abi.h"
#include "clap_host/host.h"
#include "fuzz/check.h"

extern "C" const kelv::clap::abi::clap_plugin_entry clap_entry;

namespace kelv::fuzz {

namespace abi = clap::abi;

class ClapPlugin {
public:
    ClapPlugin() {
        // A function-local static, so clap_entry.init runs once per process and every later
        // instance reuses its result.
        static const bool ready = clap_entry.init("velmora.clap");
        KELV_REQUIRE(ready);
        const auto* factory =
            static_cast<const abi::clap_plugin_factory*>(clap_entry.get_factory(abi::CLAP_PLUGIN_FACTORY_ID));
        KELV_REQUIRE(factory != nullptr);
        // host_ is declared before plugin_, so it is already built when host_.raw() is passed
        // here. It is also destroyed after the destructor body, so it outlives the plug-in.
        plugin_ = factory->create_plugin(factory, host_.raw(), "corvane.velmora");
        KELV_REQUIRE(plugin_ != nullptr && plugin_->init(plugin_));
        params_ = static_cast<const abi::clap_plugin_params*>(plugin_->get_extension(plugin_, abi::CLAP_EXT_PARAMS));
        state_ = static_cast<const abi::clap_plugin_state*>(plugin_->get_extension(plugin_, abi::CLAP_EXT_STATE));
        KELV_REQUIRE(params_ != nullptr && state_ != nullptr);
    }
    ~ClapPlugin() {
        // CLAP requires an active plug-in to be deactivated before it is destroyed.
        if (active_) plugin_->deactivate(plugin_);
        plugin_->destroy(plugin_);
    }
    ClapPlugin(const ClapPlugin&) = delete;
    ClapPlugin& operator=(const ClapPlugin&) = delete;

    const abi::clap_plugin* raw() const { return plugin_; }
    const abi::clap_plugin_params& params() const { return *params_; }
    clap_host::Host& host() { return host_; }

    bool activate(double rate, std::uint32_t max_frames) {
        // CLAP does not allow activate on a plug-in that is already active, hence the deactivate
        // first.
        if (active_) plugin_->deactivate(plugin_);
        // The minimum frame count is fixed at 1. A failed activate leaves active_ false, so
        // neither this method nor the destructor deactivates it later.
        active_ = plugin_->activate(plugin_, rate, 1, max_frames);
        return active_;
    }

    std::vector<std::uint8_t> save() const {
        clap_host::MemoryOStream out;
        KELV_REQUIRE(state_->save(plugin_, out.raw()));
        return out.bytes();
    }
    bool load(std::span<const std::uint8_t> bytes, std::uint64_t chunk = UINT64_MAX) const {
        // The chunk sets how the stream hands the bytes over, and the default UINT64_MAX delivers
        // them whole. A chunk of 0 is raised to 1.
        clap_host::MemoryIStream in(bytes, {.chunk = chunk == 0 ? 1 : chunk});
        return state_->load(plugin_, in.raw());
    }

    // Every parameter's value, in the order the plug-in lists them.
    std::vector<double> values() const {
        std::vector<double> out;
        const std::uint32_t count = params_->count(plugin_);
        for (std::uint32_t i = 0; i < count; ++i) {
            abi::clap_param_info info{};
            KELV_REQUIRE(params_->get_info(plugin_, i, &info));
            double value = 0.0;
            KELV_REQUIRE(params_->get_value(plugin_, info.id, &value));
            // A value outside its declared range fails the run here, whatever load or event put it
            // there.
            KELV_REQUIRE(value >= info.min_value && value <= info.max_value);
            out.push_back(value);
        }
        return out;
    }

private:
    clap_host::Host host_;
    const abi::clap_plugin* plugin_ = nullptr;
    const abi::clap_plugin_params* params_ = nullptr;
    const abi::clap_plugin_state* state_ = nullptr;
    // True only after the most recent activate call succeeded.
    bool active_ = false;
};

}  // namespace kelv::fuzz
