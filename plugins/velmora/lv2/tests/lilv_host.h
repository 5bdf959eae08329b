#pragma once
// A test host built on lilv, the library Linux LV2 hosts use: it discovers
// the built bundle (and only it), instantiates a plug-in with the features a
// DAW passes, connects every port and runs audio through it in blocks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lilv/lilv.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

namespace velmora::lv2::test {

using Signal = std::vector<std::vector<float>>;  // channels of frames

inline constexpr const char* MONO_URI = "urn:corvane:velmora:mono";
inline constexpr const char* STEREO_URI = "urn:corvane:velmora:stereo";
inline constexpr std::uint32_t RATE = 48000;

class Urids {
public:
    Urids();
    LV2_URID_Map* map() { return &map_; }
    LV2_URID_Unmap* unmap() { return &unmap_; }
    LV2_URID id(const char* uri) { return map_.map(map_.handle, uri); }

private:
    static LV2_URID do_map(LV2_URID_Map_Handle handle, const char* uri);
    static const char* do_unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid);
    std::vector<std::string> uris_;
    LV2_URID_Map map_;
    LV2_URID_Unmap unmap_;
};

// A lilv world that sees only this build's bundle folder.
class World {
public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    LilvWorld* get() const { return world_; }
    const LilvPlugin* plugin(const char* uri) const;  // null when not found
    LilvNode* uri(const char* text) const { return lilv_new_uri(world_, text); }

private:
    LilvWorld* world_;
};

struct NodeDeleter {
    void operator()(LilvNode* n) const { lilv_node_free(n); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

class Instance {
public:
    // max_block: the bufsz:maxBlockLength option to pass, none when empty.
    Instance(const World& world, const char* uri, std::optional<std::int32_t> max_block = 16384,
             double rate = RATE);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool ok() const { return instance_ != nullptr; }
    const LilvPlugin* plugin() const { return plugin_; }
    LilvInstance* lilv() const { return instance_; }
    Urids& urids() { return urids_; }
    std::uint32_t channels() const { return static_cast<std::uint32_t>(in_.size()); }

    void set(std::string_view symbol, float value);
    float get(std::string_view symbol) const;
    std::uint32_t port_index(std::string_view symbol) const;
    float& control(std::uint32_t index) { return controls_[index]; }

    // Runs `in` through in blocks of `block` frames (at most 16384).
    Signal process(const Signal& in, std::uint32_t block);
    void run(std::uint32_t frames) { lilv_instance_run(instance_, frames); }

    // The state as lilv makes it from the instance and its control ports.
    LilvState* save_state();
    // lilv's restore: the plug-in's own restore, then the saved port values
    // into the control ports, as a host does.
    void restore_state(const LilvState* state);

private:
    const LilvPlugin* plugin_;
    Urids urids_;
    std::int32_t max_block_ = 0;
    std::vector<LV2_Options_Option> options_;
    LV2_Feature map_feature_{}, unmap_feature_{}, options_feature_{};
    std::vector<const LV2_Feature*> features_;
    LilvInstance* instance_ = nullptr;
    std::vector<float> controls_;
    std::vector<std::string> symbols_;
    std::vector<std::vector<float>> in_, out_;
};

// A recording with 50 Hz hum and its harmonics under a tone and some noise.
Signal hum_signal(std::uint32_t channels, std::uint32_t frames);

// The README's hum recipe.
inline constexpr std::pair<const char*, float> HUM_RECIPE[] = {
    {"fundamental", 50.0f}, {"harmonics", 32.0f}, {"gain", -24.0f}, {"bandwidth", 0.02f}};

}  // namespace velmora::lv2::test
