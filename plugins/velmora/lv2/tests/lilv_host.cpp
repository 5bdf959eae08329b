/*
 * Loads the built LV2 bundle through lilv and drives one plug-in instance as a host would. World
 * sets the bundle path and loads every bundle. Instance finds a plug-in by URI and gives it URID
 * map and unmap from its own Urids table, plus an optional maxBlockLength option. It connects
 * control ports to its own float array and audio ports to fixed MAX_BLOCK buffers, then activates
 * the plug-in. Tests write controls with set, run audio through process in chosen block sizes, and
 * save or restore state with port values read from and written to that same array.
 */
#include "lilv_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/state/state.h>
#include <lv2/options/options.h>

namespace velmora::lv2::test {

namespace {
// Size of every audio buffer; process clamps block sizes to it, so no run exceeds the buffers
// connected in the constructor.
constexpr std::uint32_t MAX_BLOCK = 16384;
}

Urids::Urids() : map_{this, &Urids::do_map}, unmap_{this, &Urids::do_unmap} {}

// Linear search of the table, where a URI's id is its index plus one, so 0 is never handed out. An
// unseen URI is appended: the first URI mapped gets 1, the third distinct one gets 3.
LV2_URID Urids::do_map(LV2_URID_Map_Handle handle, const char* uri) {
    auto* self = static_cast<Urids*>(handle);
    for (std::size_t i = 0; i < self->uris_.size(); ++i) {
        if (self->uris_[i] == uri) return static_cast<LV2_URID>(i + 1);
    }
    self->uris_.emplace_back(uri);
    return static_cast<LV2_URID>(self->uris_.size());
}

const char* Urids::do_unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    auto* self = static_cast<Urids*>(handle);
    // Ids outside 1..size, including 0, unmap to null.
    return urid >= 1 && urid <= self->uris_.size() ? self->uris_[urid - 1].c_str() : nullptr;
}

World::World() : world_(lilv_world_new()) {
    LilvNode* path = lilv_new_string(world_, VELMORA_LV2_PATH);
    lilv_world_set_option(world_, LILV_OPTION_LV2_PATH, path);
    lilv_node_free(path);
    // The lv2core vocabulary, for plug-in classes, as a host's default path gives it.
    LilvNode* core = lilv_new_file_uri(world_, nullptr, "/usr/lib/lv2/core.lv2/");
    lilv_world_load_bundle(world_, core);
    lilv_node_free(core);
    lilv_world_load_all(world_);
}

World::~World() { lilv_world_free(world_); }

const LilvPlugin* World::plugin(const char* uri) const {
    Node node(lilv_new_uri(world_, uri));
    return lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node.get());
}

Instance::Instance(const World& world, const char* uri, std::optional<std::int32_t> max_block, double rate)
    : plugin_(world.plugin(uri)) {
    // With an unknown URI no instance is made, and the destructor then does nothing.
    if (plugin_ == nullptr) return;
    map_feature_ = {LV2_URID__map, urids_.map()};
    unmap_feature_ = {LV2_URID__unmap, urids_.unmap()};
    features_ = {&map_feature_, &unmap_feature_};
    if (max_block) {
        // The option points at this member, not the argument, so the value stays valid after the
        // constructor returns.
        max_block_ = *max_block;
        options_.push_back({LV2_OPTIONS_INSTANCE, 0, urids_.id(LV2_BUF_SIZE__maxBlockLength), sizeof max_block_,
                            urids_.id(LV2_ATOM__Int), &max_block_});
        // The options array ends with an all-zero entry, as the options extension expects.
        options_.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
        options_feature_ = {LV2_OPTIONS__options, options_.data()};
        features_.push_back(&options_feature_);
    }
    features_.push_back(nullptr);
    instance_ = lilv_plugin_instantiate(plugin_, rate, features_.data());
    if (instance_ == nullptr) return;

    const std::uint32_t n = lilv_plugin_get_num_ports(plugin_);
    controls_.assign(n, 0.0f);
    std::vector<float> defaults(n);
    // A port without a default reads as NaN here and starts at zero below.
    lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.data());
    Node audio(world.uri(LILV_URI_AUDIO_PORT)), input(world.uri(LILV_URI_INPUT_PORT));
    std::vector<std::uint32_t> ins, outs;
    for (std::uint32_t i = 0; i < n; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
        symbols_.emplace_back(lilv_node_as_string(lilv_port_get_symbol(plugin_, port)));
        if (lilv_port_is_a(plugin_, port, audio.get())) {
            (lilv_port_is_a(plugin_, port, input.get()) ? ins : outs).push_back(i);
        } else {
            controls_[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
            // controls_ is sized once and not resized afterwards, so these pointers stay valid;
            // set and get touch the very floats the plug-in reads in run.
            lilv_instance_connect_port(instance_, i, &controls_[i]);
        }
    }
    in_.assign(ins.size(), std::vector<float>(MAX_BLOCK));
    out_.assign(outs.size(), std::vector<float>(MAX_BLOCK));
    for (std::size_t c = 0; c < ins.size(); ++c) lilv_instance_connect_port(instance_, ins[c], in_[c].data());
    for (std::size_t c = 0; c < outs.size(); ++c) lilv_instance_connect_port(instance_, outs[c], out_[c].data());
    lilv_instance_activate(instance_);
}

Instance::~Instance() {
    if (instance_ == nullptr) return;
    lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
}

std::uint32_t Instance::port_index(std::string_view symbol) const {
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        if (symbols_[i] == symbol) return static_cast<std::uint32_t>(i);
    }
    throw std::invalid_argument("no port " + std::string(symbol));
}

void Instance::set(std::string_view symbol, float value) { controls_[port_index(symbol)] = value; }

float Instance::get(std::string_view symbol) const { return controls_[port_index(symbol)]; }

Signal Instance::process(const Signal& in, std::uint32_t block) {
    // Block 0 becomes 1, and anything above MAX_BLOCK becomes MAX_BLOCK, so 20000 runs as 16384.
    block = std::clamp<std::uint32_t>(block, 1, MAX_BLOCK);
    const std::size_t frames = in.empty() ? 0 : in[0].size();
    Signal out(in.size(), std::vector<float>(frames));
    for (std::size_t done = 0; done < frames;) {
        // The last block takes what is left: 40000 frames in blocks of 4096 run as nine full
        // blocks and one of 3136.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, frames - done));
        for (std::size_t c = 0; c < in_.size(); ++c) std::copy_n(in[c].data() + done, n, in_[c].data());
        run(n);
        for (std::size_t c = 0; c < out_.size(); ++c) std::copy_n(out_[c].data(), n, out[c].data() + done);
        done += n;
    }
    return out;
}

namespace {

// Hands lilv each control port's current value as one float atom, read straight from the control
// array.
const void* get_port(const char* symbol, void* data, std::uint32_t* size, std::uint32_t* type) {
    auto* self = static_cast<Instance*>(data);
    *size = sizeof(float);
    *type = self->urids().id(LV2_ATOM__Float);
    return &self->control(self->port_index(symbol));
}

void set_port(const char* symbol, void* data, const void* value, std::uint32_t size, std::uint32_t type) {
    auto* self = static_cast<Instance*>(data);
    // A value that is not a single float is ignored, leaving the port as it was.
    if (size != sizeof(float) || type != self->urids().id(LV2_ATOM__Float)) return;
    std::memcpy(&self->control(self->port_index(symbol)), value, sizeof(float));
}

}  // namespace

LilvState* Instance::save_state() {
    return lilv_state_new_from_instance(plugin_, instance_, urids_.map(), nullptr, nullptr, nullptr, nullptr,
                                        &get_port, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                        features_.data());
}

void Instance::restore_state(const LilvState* state) {
    // Port values come back through set_port into the control array.
    lilv_state_restore(state, instance_, &set_port, this, 0, features_.data());
}

Signal hum_signal(std::uint32_t channels, std::uint32_t frames) {
    Signal s(channels, std::vector<float>(frames));
    // A fixed seed and a linear congruential step make the noise, and so the whole signal, the
    // same on every call.
    std::uint32_t noise = 12345;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / RATE;
        double hum = 0.0;
        // Forty harmonics of 50 Hz with amplitude 0.05/h and a phase offset of 0.3h radians,
        // shared by every channel.
        for (int h = 1; h <= 40; ++h) hum += 0.05 / h * std::sin(2.0 * M_PI * 50.0 * h * t + 0.3 * h);
        for (std::uint32_t c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            // The top 24 bits of the state scaled to [0,1), centred and scaled to ±0.005.
            const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.01;
            // Each channel adds its own tone, 261.63 Hz plus 130 Hz per channel index.
            const double tone = 0.3 * std::sin(2.0 * M_PI * (261.63 + 130.0 * c) * t);
            s[c][i] = static_cast<float>(hum + tone + n);
        }
    }
    return s;
}

}  // namespace velmora::lv2::test
