/*
 * Builds a test host around one descriptor. It offers URID map and, optionally, a maximum block
 * length as features, instantiates at 48 kHz, then connects every port to buffers it owns. Tests
 * can then write inputs and controls and read outputs through the public members. The Record
 * pointer reaches the plug-in only for the span of instantiate, through ScalePlugin's static
 * pointer. The destructor calls cleanup on any handle it got.
 */
#pragma once
// A minimal LV2 host for the layer's tests: one instance of the scale
// plug-in through its LV2_Descriptor, with every port connected.

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include "lv2/entry.h"
#include "lv2/ports.h"
#include "test_plugin.h"

namespace kelv::lv2::test {

// The third field agrees with Host::channels: 1 for mono, 2 for stereo.
inline constexpr Variant VARIANTS[] = {
    {"urn:kelv:test:scale:mono", "Scale Mono", 1},
    {"urn:kelv:test:scale:stereo", "Scale Stereo", 2},
};
inline constexpr Config CONFIG{
    .vendor = "Kelv tests",
    .description = "Scales its input.",
    .plugin_class = "AmplifierPlugin",
    .state_key = "urn:kelv:test:scale:state",
    .variants = VARIANTS,
};
inline constexpr LV2_Descriptor MONO = descriptor<ScalePlugin, CONFIG>(0);
inline constexpr LV2_Descriptor STEREO = descriptor<ScalePlugin, CONFIG>(1);

struct HostOptions {
    bool map = true;
    std::int32_t max_block = 0;  // 0: no bufsz:maxBlockLength option
};

class Host {
public:
    // has_enabled is true because TABLE holds a bypass toggle, so this map matches the instance's
    // own and the indices agree.
    Host(const LV2_Descriptor& desc, HostOptions options, std::uint32_t frames, Record* record = nullptr)
        : desc_(desc), ports_(channels(desc), TABLE.size(), true) {
        std::vector<const LV2_Feature*> features;
        if (options.map) {
            // The feature points into map_, so the host must outlive the instance; copying is
            // deleted for that reason.
            map_feature_ = {LV2_URID__map, const_cast<LV2_URID_Map*>(map_.feature_data())};
            features.push_back(&map_feature_);
        }
        if (options.max_block > 0) {
            max_block_ = options.max_block;
            LV2_URID_Map* m = const_cast<LV2_URID_Map*>(map_.feature_data());
            // The value points at the member max_block_, so it stays valid after construction;
            // options_[1] stays zeroed and ends the option list.
            options_[0] = {LV2_OPTIONS_INSTANCE, 0, m->map(m->handle, LV2_BUF_SIZE__maxBlockLength),
                           sizeof max_block_, m->map(m->handle, LV2_ATOM__Int), &max_block_};
            options_feature_ = {LV2_OPTIONS__options, options_};
            features.push_back(&options_feature_);
        }
        // LV2 feature arrays end with a null pointer.
        features.push_back(nullptr);
        // Cleared right after instantiate, so instances made later record nothing unless given a
        // pointer.
        ScalePlugin::record = record;
        handle_ = desc.instantiate(&desc, 48000.0, "/nowhere/", features.data());
        ScalePlugin::record = nullptr;
        // On refusal nothing is connected and the buffers stay empty, so tests check handle()
        // first.
        if (handle_ == nullptr) return;
        const std::uint32_t ch = ports_.channels();
        in_.assign(ch, std::vector<float>(frames, 0.0f));
        out_.assign(ch, std::vector<float>(frames, 0.0f));
        for (std::uint32_t c = 0; c < ch; ++c) {
            connect(ports_.audio_in(c), in_[c].data());
            connect(ports_.audio_out(c), out_[c].data());
        }
        connect(ports_.latency(), &latency);
        // Always connected, since TABLE has a bypass toggle and so every variant has an enabled
        // port.
        connect(ports_.enabled(), &enabled);
        for (std::size_t i = 0; i < TABLE.size(); ++i) {
            // Controls start at the table defaults before the first run.
            controls[i] = TABLE[i].default_value;
            connect(ports_.param(i), &controls[i]);
        }
    }
    ~Host() {
        if (handle_ != nullptr) desc_.cleanup(handle_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Compares addresses, so any descriptor other than MONO itself, even a copy of it, counts as
    // stereo.
    static std::uint32_t channels(const LV2_Descriptor& desc) { return &desc == &MONO ? 1 : 2; }

    LV2_Handle handle() const { return handle_; }
    const PortMap& ports() const { return ports_; }
    void connect(std::uint32_t port, void* data) { desc_.connect_port(handle_, port, data); }
    void activate() { desc_.activate(handle_); }
    void run(std::uint32_t frames) { desc_.run(handle_, frames); }
    const LV2_State_Interface* state() const {
        return static_cast<const LV2_State_Interface*>(desc_.extension_data(LV2_STATE__interface));
    }
    LV2_URID urid(const char* uri) {
        auto* m = const_cast<LV2_URID_Map*>(map_.feature_data());
        return m->map(m->handle, uri);
    }

    std::vector<std::vector<float>> in_, out_;
    // Indexed in TABLE order; the PEAK slot receives the meter's output.
    std::array<float, TABLE.size()> controls{};
    // Starts at -1 so a test can tell that the instance wrote the latency port.
    float latency = -1.0f;
    float enabled = 1.0f;

private:
    const LV2_Descriptor& desc_;
    PortMap ports_;
    UridMap map_;
    LV2_Feature map_feature_{};
    LV2_Feature options_feature_{};
    std::int32_t max_block_ = 0;
    LV2_Options_Option options_[2]{};
    LV2_Handle handle_ = nullptr;
};

}  // namespace kelv::lv2::test
