#pragma once
// The CLAP host layer, generic over any kelv::core::Plugin: the entry and
// factory routines, the descriptor built once per loaded library, and the
// Wrapper that is one plug-in instance as a CLAP host sees it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clap/abi.h"
#include "core/param.h"
#include "core/plugin.h"
#include "core/silence_gate.h"

namespace kelv::clap {

// The layer's type-erased face of a plug-in object; slots in the order of
// the plug-in contract.
class Inner {
public:
    virtual ~Inner() = default;
    virtual core::Layout layout() const = 0;
    virtual core::ParamSet params() const = 0;
    virtual void prepare(const core::PrepareSettings& settings) = 0;
    virtual void process(std::span<const std::span<float>> buffers, const core::ProcessContext& context) = 0;
    virtual std::uint32_t latency() const = 0;
    virtual std::uint32_t tail() const = 0;
};

template <class P>
class InnerOf final : public Inner {
public:
    InnerOf() = default;
    core::Layout layout() const override { return plugin_.layout(); }
    core::ParamSet params() const override { return plugin_.params(); }
    void prepare(const core::PrepareSettings& settings) override { plugin_.prepare(settings); }
    void process(std::span<const std::span<float>> buffers, const core::ProcessContext& context) override {
        plugin_.process(buffers, context);
    }
    std::uint32_t latency() const override { return plugin_.latency_samples(); }
    std::uint32_t tail() const override { return plugin_.tail_samples(); }

private:
    P plugin_;
};

// Descriptor texts supplied by a plug-in: length-counted, not NUL-terminated.
struct Config {
    std::string_view id;
    std::string_view name;
    std::string_view vendor;
    std::string_view url;
    std::string_view version;
    std::string_view description;
    std::span<const std::string_view> features;
};

// The text with every NUL byte removed, as an owned NUL-terminated string.
std::string c_string(std::string_view text);

struct Descriptor {
    std::vector<std::string> strings;  // id, name, vendor, url, version, description, "", features...
    std::vector<const char*> feature_ptrs;
    abi::clap_plugin_descriptor raw{};

    // Heap-allocated so that `raw` and the strings never move.
    static std::unique_ptr<Descriptor> create(const Config& config);
};

// The configuration and its descriptor, built at most once per loaded library.
class Registry {
public:
    explicit constexpr Registry(const Config& config) : config_(config) {}
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    const Config& config() const { return config_; }
    // Builds the descriptor on first use; concurrent callers wait for it.
    const abi::clap_plugin_descriptor* descriptor();
    bool built() const { return built_.load(std::memory_order_acquire) != nullptr; }

private:
    const Config& config_;
    std::once_flag once_;
    std::unique_ptr<Descriptor> slot_;
    std::atomic<const Descriptor*> built_{nullptr};
};

// Generic entry and factory routines; the per-plug-in export unit binds them.
bool entry_init(Registry& registry) noexcept;
const void* entry_get_factory(const abi::clap_plugin_factory& factory, const char* factory_id) noexcept;
const abi::clap_plugin_descriptor* factory_descriptor(Registry& registry, std::uint32_t index) noexcept;
// Checks host and id, then hands a plug-in object made by `make` to Wrapper::create.
const abi::clap_plugin* factory_create(Registry& registry, const abi::clap_host* host, const char* plugin_id,
                                       std::unique_ptr<Inner> (*make)()) noexcept;

template <class P>
std::unique_ptr<Inner> make_inner() {
    return std::make_unique<InnerOf<P>>();
}

template <class P>
const abi::clap_plugin* factory_create(Registry& registry, const abi::clap_host* host,
                                       const char* plugin_id) noexcept {
    return factory_create(registry, host, plugin_id, &make_inner<P>);
}

// One plug-in instance. The clap_plugin record comes first; plugin_data
// points back at the wrapper.
class Wrapper {
public:
    static const abi::clap_plugin* create(const abi::clap_plugin_descriptor* desc, const abi::clap_host* host,
                                          std::unique_ptr<Inner> plugin);

    // The published records offered through get_extension.
    static const abi::clap_plugin_params PARAMS;
    static const abi::clap_plugin_state STATE;
    static const abi::clap_plugin_latency LATENCY;
    static const abi::clap_plugin_tail TAIL;
    static const abi::clap_plugin_audio_ports AUDIO_PORTS;
    static const abi::clap_plugin_configurable_audio_ports CONFIGURABLE_PORTS;

    // The clap_plugin functions.
    static bool plugin_init(const abi::clap_plugin* plugin) noexcept;
    static void plugin_destroy(const abi::clap_plugin* plugin) noexcept;
    static bool plugin_activate(const abi::clap_plugin* plugin, double sample_rate, std::uint32_t min_frames,
                                std::uint32_t max_frames) noexcept;
    static void plugin_deactivate(const abi::clap_plugin* plugin) noexcept;
    static bool plugin_start_processing(const abi::clap_plugin* plugin) noexcept;
    static void plugin_stop_processing(const abi::clap_plugin* plugin) noexcept;
    static void plugin_reset(const abi::clap_plugin* plugin) noexcept;
    static abi::clap_process_status plugin_process(const abi::clap_plugin* plugin,
                                                   const abi::clap_process* process) noexcept;
    static const void* plugin_get_extension(const abi::clap_plugin* plugin, const char* id) noexcept;
    static void plugin_on_main_thread(const abi::clap_plugin* plugin) noexcept;

    // The extension functions.
    static std::uint32_t params_count(const abi::clap_plugin* plugin) noexcept;
    static bool params_get_info(const abi::clap_plugin* plugin, std::uint32_t index,
                                abi::clap_param_info* info) noexcept;
    static bool params_get_value(const abi::clap_plugin* plugin, abi::clap_id id, double* out) noexcept;
    static bool params_value_to_text(const abi::clap_plugin* plugin, abi::clap_id id, double value, char* out,
                                     std::uint32_t capacity) noexcept;
    static bool params_text_to_value(const abi::clap_plugin* plugin, abi::clap_id id, const char* text,
                                     double* out) noexcept;
    static void params_flush(const abi::clap_plugin* plugin, const abi::clap_input_events* in,
                             const abi::clap_output_events* out) noexcept;
    static bool state_save(const abi::clap_plugin* plugin, const abi::clap_ostream* stream) noexcept;
    static bool state_load(const abi::clap_plugin* plugin, const abi::clap_istream* stream) noexcept;
    static std::uint32_t latency_get(const abi::clap_plugin* plugin) noexcept;
    static std::uint32_t tail_get(const abi::clap_plugin* plugin) noexcept;
    static std::uint32_t ports_count(const abi::clap_plugin* plugin, bool is_input) noexcept;
    static bool ports_get(const abi::clap_plugin* plugin, std::uint32_t index, bool is_input,
                          abi::clap_audio_port_info* info) noexcept;
    static bool configurable_can_apply(const abi::clap_plugin* plugin,
                                       const abi::clap_audio_port_configuration_request* requests,
                                       std::uint32_t count) noexcept;
    static bool configurable_apply(const abi::clap_plugin* plugin,
                                   const abi::clap_audio_port_configuration_request* requests,
                                   std::uint32_t count) noexcept;

private:
    struct Target {
        std::size_t index;
        std::size_t channel;
    };

    Wrapper(const abi::clap_plugin_descriptor* desc, const abi::clap_host* host, std::unique_ptr<Inner> plugin);
    static Wrapper* from(const abi::clap_plugin* plugin) noexcept;

    bool decode(abi::clap_id id, Target& target) const;
    bool apply_events(const abi::clap_input_events* events);
    bool check_requests(const abi::clap_audio_port_configuration_request* requests, std::uint32_t count) const;
    void prepare_plugin();
    void request_callback() const;
    abi::clap_process_status process(const abi::clap_process& process);

    abi::clap_plugin clap_plugin_;
    const abi::clap_host* host_;
    std::unique_ptr<Inner> plugin_;
    std::vector<std::span<float>> slices_;
    std::array<std::span<float>, 64> parts_{};  // a stretch of each slice, for one run
    core::ParamSet params_;
    std::uint32_t min_channels_ = 1;
    std::uint32_t max_channels_ = 64;
    std::uint32_t channels_ = 2;
    double sample_rate_ = 48000.0;
    std::uint32_t max_frames_ = 4096;
    std::atomic<bool> active_{false};
    std::atomic<std::uint32_t> prepared_channels_{0};  // channels of the last prepare, 0 before any
    std::atomic<std::uint32_t> latency_{0};
    std::atomic<std::uint32_t> reported_latency_{0};
    // Written while processing, read by the host from its main thread.
    std::atomic<std::uint32_t> tail_{0};
    std::atomic<bool> params_dirty_{false};
    // Audio thread only: where the plug-in sleeps on silent input.
    core::SilenceGate gate_;
    // Set when the main thread changed parameter values; the audio thread wakes the gate.
    std::atomic<bool> wake_{false};
    const abi::clap_host_params* host_params_ = nullptr;
    const abi::clap_host_latency* host_latency_ = nullptr;
    const abi::clap_host_tail* host_tail_ = nullptr;
};

}  // namespace kelv::clap
