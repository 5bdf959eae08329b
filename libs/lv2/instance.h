#pragma once
// One LV2 plug-in instance over any kelv::core::Plugin, and the functions of
// LV2_Descriptor and the state interface that drive it.
//
// Control ports are the host's word on parameter values: run() reads each
// one every time, so after a state restore the values the host writes into
// the ports (lilv and Ardour write the saved ones) are what plays; the state
// blob saved beside them holds the same values. A non-finite port value is
// ignored and the last good one kept; others are conformed as in every format.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include "core/param.h"
#include "core/plugin.h"
#include "lv2/config.h"
#include "lv2/ports.h"

namespace kelv::lv2 {

// Block length without a host bufsz:maxBlockLength, and the most we size
// for when a host gives one; run() works in chunks of it.
inline constexpr std::uint32_t DEFAULT_MAX_FRAMES = 4096;
inline constexpr std::uint32_t LARGEST_MAX_FRAMES = 65536;

class Instance {
public:
    using Make = std::unique_ptr<core::Plugin> (*)();

    // Null when the descriptor is none of the config's variants, the rate is
    // unusable or the plug-in cannot be made.
    static Instance* create(const Config& config, const LV2_Descriptor* descriptor, double sample_rate,
                            const LV2_Feature* const* features, Make make) noexcept;

    // Threading classes as LV2 defines them: connect_port and run are
    // "Audio", activate, deactivate, cleanup and restore "Instantiation";
    // save may run beside run().
    static void connect_port(LV2_Handle handle, std::uint32_t port, void* data) noexcept;
    static void activate(LV2_Handle handle) noexcept;
    static void run(LV2_Handle handle, std::uint32_t frames) noexcept;
    static void deactivate(LV2_Handle handle) noexcept;
    static void cleanup(LV2_Handle handle) noexcept;
    static const void* extension_data(const char* uri) noexcept;

    static LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state,
                                 std::uint32_t flags, const LV2_Feature* const* features) noexcept;
    static LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                                    std::uint32_t flags, const LV2_Feature* const* features) noexcept;
    static const LV2_State_Interface STATE;

private:
    Instance(const Config& config, const Variant& variant, double sample_rate, const LV2_Feature* const* features,
             std::unique_ptr<core::Plugin> plugin);

    void read_controls();
    void write_controls();
    void process(std::uint32_t frames);
    void silence(std::uint32_t frames);

    std::unique_ptr<core::Plugin> plugin_;
    core::ParamSet params_;
    PortMap map_;
    std::optional<std::size_t> bypass_;
    std::vector<float*> audio_;     // by port index: inputs, then outputs
    std::vector<float*> controls_;  // by parameter index
    float* latency_port_ = nullptr;
    const float* enabled_port_ = nullptr;
    // Last finite values of the two ports that make up bypass.
    float bypass_value_ = 0.0f;
    float enabled_value_ = 1.0f;
    std::vector<float> scratch_;  // channels x max_frames_, sized in activate
    std::vector<std::span<float>> slices_;
    double sample_rate_;
    std::uint32_t max_frames_ = DEFAULT_MAX_FRAMES;
    std::uint64_t position_ = 0;
    bool active_ = false;
    LV2_URID state_key_ = 0;   // 0 without urid:map: no state then
    LV2_URID chunk_type_ = 0;
};

}  // namespace kelv::lv2
