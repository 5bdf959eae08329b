/*
 * Adapts a core plug-in (Inner) to the CLAP C interface. The entry and factory functions build a
 * single descriptor through Registry and create a Wrapper whose embedded clap_plugin points back
 * at it through plugin_data. Host callbacks are noexcept static functions that recover the Wrapper
 * with from() and wrap throwing work in try blocks, so no exception crosses the C boundary.
 * Parameter ids pack the parameter index above 7 low bits that hold a channel, so a per-channel
 * parameter appears once for each active channel. Audio-side code only marks parameters dirty and
 * records latency in atomics, and plugin_on_main_thread later notifies listeners and reports the
 * latency to the host.
 */
#include "clap/wrapper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "clap/text.h"
#include "core/flush_to_zero.h"
#include "core/param_text.h"
#include "core/state.h"

namespace kelv::clap {

// The match holds only when the host string equals the literal including its terminator, so
// literal_len must count that terminator. For example, with literal "abc" and literal_len 4, host
// "abc" matches at i = 3, host "ab" fails at i = 2 and host "abcd" fails at i = 3.
bool abi::is_id(const char* host_string, const char* literal, std::size_t literal_len) noexcept {
    if (host_string == nullptr || literal_len == 0) return false;
    // Compare byte by byte up to the literal's terminator, never reading the
    // host string past its own terminator.
    for (std::size_t i = 0; i < literal_len; ++i) {
        if (host_string[i] != literal[i]) return false;
        // Both bytes are the terminator here, so the match holds only if this is the literal's
        // last byte.
        if (host_string[i] == '\0') return i + 1 == literal_len;
    }
    // literal_len bytes matched without either terminator, so the host string runs on past the
    // literal.
    return false;
}

namespace {

// Upper bound on channel counts, and the width of the 64-bit constant masks in process, where
// channel j is bit j.
constexpr std::uint32_t MAX_CHANNELS = 64;
// A state blob larger than this is not ours; stop reading instead of
// growing without bound on a stream that never ends.
constexpr std::size_t MAX_STATE_BYTES = std::size_t{64} << 20;

// Choices and toggles are stepped, and choices are also enums. Meters are read-only and not
// automatable. Only a toggle whose id is "bypass" is marked as the bypass parameter.
abi::clap_param_info_flags flags_for(const core::ParamInfo& info) {
    switch (info.kind) {
        case core::Kind::Continuous:
            return abi::CLAP_PARAM_IS_AUTOMATABLE;
        case core::Kind::Choice:
            return abi::CLAP_PARAM_IS_STEPPED | abi::CLAP_PARAM_IS_AUTOMATABLE | abi::CLAP_PARAM_IS_ENUM;
        case core::Kind::Toggle: {
            abi::clap_param_info_flags flags = abi::CLAP_PARAM_IS_STEPPED | abi::CLAP_PARAM_IS_AUTOMATABLE;
            if (info.id == "bypass") flags |= abi::CLAP_PARAM_IS_BYPASS;
            return flags;
        }
        case core::Kind::Meter:
            return abi::CLAP_PARAM_IS_READONLY;
    }
    // Reached only for a kind value outside the four cases, which gets no flags.
    return 0;
}

}  // namespace

// ---- descriptor, registry, entry and factory ----

std::string c_string(std::string_view text) {
    // Drops embedded NUL bytes, so the c_str() handed to the host carries the whole text instead
    // of ending early; for example "a\0b" becomes "ab".
    std::string out;
    out.reserve(text.size() + 1);
    for (char c : text) {
        if (c != '\0') out.push_back(c);
    }
    return out;
}

// Strings 0 to 5 hold id, name, vendor, url, version and description. Index 6 is an empty string
// used for both the manual and support URLs, and features start at index 7.
std::unique_ptr<Descriptor> Descriptor::create(const Config& config) {
    auto d = std::make_unique<Descriptor>();
    d->strings.reserve(7 + config.features.size());
    for (std::string_view text :
         {config.id, config.name, config.vendor, config.url, config.version, config.description, std::string_view{}}) {
        d->strings.push_back(c_string(text));
    }
    for (std::string_view feature : config.features) d->strings.push_back(c_string(feature));
    // Pointers are taken only once every string is in place.
    d->feature_ptrs.reserve(config.features.size() + 1);
    // With features {"audio-effect"}, for example, feature_ptrs becomes {strings[7].c_str(),
    // nullptr}.
    for (std::size_t i = 7; i < d->strings.size(); ++i) d->feature_ptrs.push_back(d->strings[i].c_str());
    // The host reads the features array up to this null entry.
    d->feature_ptrs.push_back(nullptr);
    d->raw = abi::clap_plugin_descriptor{
        .clap_version = abi::CLAP_VERSION_INIT,
        .id = d->strings[0].c_str(),
        .name = d->strings[1].c_str(),
        .vendor = d->strings[2].c_str(),
        .url = d->strings[3].c_str(),
        .manual_url = d->strings[6].c_str(),
        .support_url = d->strings[6].c_str(),
        .version = d->strings[4].c_str(),
        .description = d->strings[5].c_str(),
        .features = d->feature_ptrs.data(),
    };
    return d;
}

// Builds the descriptor once, however many threads call in, and also publishes it through built_
// with release ordering. If create throws, call_once leaves the flag unset, so the exception
// reaches the caller and a later call tries again.
const abi::clap_plugin_descriptor* Registry::descriptor() {
    std::call_once(once_, [this] {
        slot_ = Descriptor::create(config_);
        built_.store(slot_.get(), std::memory_order_release);
    });
    // slot_ was assigned inside the once call, so it is set here.
    return &slot_->raw;
}

// Builds the descriptor at entry time, so an allocation failure shows up as a failed init and not
// during a later factory call.
bool entry_init(Registry& registry) noexcept {
    try {
        registry.descriptor();
        return true;
    } catch (...) {
        return false;
    }
}

const void* entry_get_factory(const abi::clap_plugin_factory& factory, const char* factory_id) noexcept {
    return abi::is_id(factory_id, abi::CLAP_PLUGIN_FACTORY_ID) ? &factory : nullptr;
}

// Only one plug-in is offered, so index 0 is the only valid index.
const abi::clap_plugin_descriptor* factory_descriptor(Registry& registry, std::uint32_t index) noexcept {
    if (index != 0) return nullptr;
    try {
        return registry.descriptor();
    } catch (...) {
        return nullptr;
    }
}

// Refuses a missing host, a missing id or a host reporting major version 0. The make callback
// builds the core plug-in, and its ownership passes into the new Wrapper, which plugin_destroy
// later deletes.
const abi::clap_plugin* factory_create(Registry& registry, const abi::clap_host* host, const char* plugin_id,
                                       std::unique_ptr<Inner> (*make)()) noexcept {
    if (host == nullptr || plugin_id == nullptr || host->clap_version.major == 0) return nullptr;
    const std::string_view id = registry.config().id;
    // Comparing lengths first means memcmp never reads past plugin_id's end. For example, "abc"
    // against a configured "abcd" fails on length alone.
    if (std::strlen(plugin_id) != id.size() || std::memcmp(plugin_id, id.data(), id.size()) != 0) return nullptr;
    try {
        std::unique_ptr<Inner> plugin = make();
        const abi::clap_plugin_descriptor* desc = registry.descriptor();
        return Wrapper::create(desc, host, std::move(plugin));
    } catch (...) {
        return nullptr;
    }
}

// ---- the instance ----

const abi::clap_plugin_params Wrapper::PARAMS{
    &Wrapper::params_count,         &Wrapper::params_get_info,      &Wrapper::params_get_value,
    &Wrapper::params_value_to_text, &Wrapper::params_text_to_value, &Wrapper::params_flush,
};
// These extension tables are static and shared by all instances, and each function recovers its
// instance from the clap_plugin argument.
const abi::clap_plugin_state Wrapper::STATE{&Wrapper::state_save, &Wrapper::state_load};
const abi::clap_plugin_latency Wrapper::LATENCY{&Wrapper::latency_get};
const abi::clap_plugin_tail Wrapper::TAIL{&Wrapper::tail_get};
const abi::clap_plugin_audio_ports Wrapper::AUDIO_PORTS{&Wrapper::ports_count, &Wrapper::ports_get};
const abi::clap_plugin_configurable_audio_ports Wrapper::CONFIGURABLE_PORTS{&Wrapper::configurable_can_apply,
                                                                            &Wrapper::configurable_apply};

// plugin_data points back at this object, which is how from() turns the host's pointer into the
// Wrapper. params_ is initialized from plugin_, so plugin_ has to be declared before it for the
// initialization order to hold.
Wrapper::Wrapper(const abi::clap_plugin_descriptor* desc, const abi::clap_host* host, std::unique_ptr<Inner> plugin)
    : clap_plugin_{
          .desc = desc,
          .plugin_data = this,
          .init = &Wrapper::plugin_init,
          .destroy = &Wrapper::plugin_destroy,
          .activate = &Wrapper::plugin_activate,
          .deactivate = &Wrapper::plugin_deactivate,
          .start_processing = &Wrapper::plugin_start_processing,
          .stop_processing = &Wrapper::plugin_stop_processing,
          .reset = &Wrapper::plugin_reset,
          .process = &Wrapper::plugin_process,
          .get_extension = &Wrapper::plugin_get_extension,
          .on_main_thread = &Wrapper::plugin_on_main_thread,
      },
      host_(host),
      plugin_(std::move(plugin)),
      params_(plugin_->params()) {
    // The channel range comes from the first input bus only. Without inputs, min_channels_ and
    // max_channels_ keep their initial values.
    const core::Layout layout = plugin_->layout();
    if (!layout.inputs.empty()) {
        const auto [lo, hi] = core::channel_bounds(layout.inputs.front().channels);
        // The lower bound is forced into 1..64 and the upper bound into lower..64; for example,
        // bounds (0, 128) become 1 and 64.
        min_channels_ = std::clamp<std::uint32_t>(lo, 1, MAX_CHANNELS);
        max_channels_ = std::clamp<std::uint32_t>(hi, min_channels_, MAX_CHANNELS);
    }
    // Starts at stereo when the range allows it; for example, a range of 1..1 gives 1 and a range
    // of 4..8 gives 4.
    channels_ = std::clamp<std::uint32_t>(2, min_channels_, max_channels_);
    params_.set_channels(channels_);
    const std::uint32_t latency = plugin_->latency();
    // latency_ and reported_latency_ start equal, so plugin_on_main_thread reports nothing until
    // the plug-in's latency changes.
    latency_.store(latency);
    reported_latency_.store(latency);
    tail_.store(plugin_->tail(), std::memory_order_relaxed);
    // With room for 64 slices, process can add one slice per channel without allocating on the
    // audio thread.
    slices_.reserve(MAX_CHANNELS);
}

const abi::clap_plugin* Wrapper::create(const abi::clap_plugin_descriptor* desc, const abi::clap_host* host,
                                        std::unique_ptr<Inner> plugin) {
    // The Wrapper stays alive until the host passes the returned pointer to plugin_destroy.
    auto* wrapper = new Wrapper(desc, host, std::move(plugin));
    return &wrapper->clap_plugin_;
}

Wrapper* Wrapper::from(const abi::clap_plugin* plugin) noexcept {
    return plugin == nullptr ? nullptr : static_cast<Wrapper*>(plugin->plugin_data);
}

void Wrapper::request_callback() const {
    // The host answers a request by calling plugin_on_main_thread. A host without this function
    // pointer gets no request, so deferred notifications wait.
    if (host_ != nullptr && host_->request_callback != nullptr) host_->request_callback(host_);
}

// Splits an id into index = id >> 7 and channel = id & 127. It rejects a channel at or beyond
// channels_ for per-channel parameters, and any nonzero channel for the rest. For example, id 261
// gives index 2 and channel 5, which is valid only if parameter 2 is per-channel and channels_ is
// at least 6.
bool Wrapper::decode(abi::clap_id id, Target& target) const {
    const std::size_t index = id >> 7;
    const std::size_t channel = id & 0x7Fu;
    if (index >= params_.size()) return false;
    if (params_.at(index).info().per_channel ? channel >= channels_ : channel != 0) return false;
    target = {index, channel};
    return true;
}

// Applies each parameter-value event and returns whether any parameter changed. Other event types,
// short events, non-finite values, unknown ids and meter parameters are skipped one by one and do
// not fail the batch.
bool Wrapper::apply_events(const abi::clap_input_events* events) {
    if (events == nullptr || events->size == nullptr || events->get == nullptr) return false;
    const std::uint32_t count = events->size(events);
    bool changed = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const abi::clap_event_header* header = events->get(events, i);
        // The size check keeps the cast below from reading past a smaller event.
        if (header == nullptr || header->space_id != abi::CLAP_CORE_EVENT_SPACE_ID ||
            header->type != abi::CLAP_EVENT_PARAM_VALUE || header->size < sizeof(abi::clap_event_param_value)) {
            continue;
        }
        const auto* event = reinterpret_cast<const abi::clap_event_param_value*>(header);
        if (!std::isfinite(event->value)) continue;
        Target target{};
        if (!decode(event->param_id, target)) continue;
        core::Param& param = params_.at(target.index);
        if (param.info().kind == core::Kind::Meter) continue;
        // Values arrive as double and are stored as float.
        const auto value = static_cast<float>(event->value);
        if (param.info().per_channel) {
            param.set_ch(target.channel, value);
        } else {
            param.set(value);
        }
        changed = true;
    }
    return changed;
}

// prepared_channels_ reads 0 while preparing, and no output channel count equals 0, so process
// rejects blocks until the real count is stored at the end. If prepare throws, it stays 0.
// reported_latency_ is refreshed along with latency_, so a latency that comes out of prepare is
// not announced as a change.
void Wrapper::prepare_plugin() {
    prepared_channels_.store(0, std::memory_order_release);
    params_.set_channels(channels_);
    plugin_->prepare(core::PrepareSettings{
        .max_frames = max_frames_,
        .sample_rate = static_cast<float>(sample_rate_),
        .channels = channels_,
    });
    const std::uint32_t latency = plugin_->latency();
    latency_.store(latency);
    reported_latency_.store(latency);
    tail_.store(plugin_->tail(), std::memory_order_relaxed);
    gate_.wake();
    prepared_channels_.store(channels_, std::memory_order_release);
}

// Looks up the host's params, latency and tail extensions once. Any extension the host returns as
// null leaves its matching notification skipped later.
bool Wrapper::plugin_init(const abi::clap_plugin* plugin) noexcept {
    Wrapper* self = from(plugin);
    if (self == nullptr) return false;
    const abi::clap_host* host = self->host_;
    if (host != nullptr && host->get_extension != nullptr) {
        self->host_params_ = static_cast<const abi::clap_host_params*>(host->get_extension(host, abi::CLAP_EXT_PARAMS));
        self->host_latency_ =
            static_cast<const abi::clap_host_latency*>(host->get_extension(host, abi::CLAP_EXT_LATENCY));
        self->host_tail_ = static_cast<const abi::clap_host_tail*>(host->get_extension(host, abi::CLAP_EXT_TAIL));
    }
    return true;
}

void Wrapper::plugin_destroy(const abi::clap_plugin* plugin) noexcept {
    // Deleting a null pointer does nothing, so a null plugin is ignored.
    delete from(plugin);
}

// Refuses a second activation and any non-finite or non-positive rate. min_frames is ignored, and
// a max_frames of 0 is raised to 1. active_ is set only after prepare succeeds, so a throwing
// prepare leaves the instance inactive.
bool Wrapper::plugin_activate(const abi::clap_plugin* plugin, double sample_rate, std::uint32_t /*min_frames*/,
                              std::uint32_t max_frames) noexcept {
    Wrapper* self = from(plugin);
    if (self == nullptr || self->active_.load(std::memory_order_acquire)) return false;
    if (!std::isfinite(sample_rate) || sample_rate <= 0.0) return false;
    try {
        self->sample_rate_ = sample_rate;
        self->max_frames_ = std::max<std::uint32_t>(max_frames, 1);
        self->prepare_plugin();
    } catch (...) {
        return false;
    }
    self->active_.store(true, std::memory_order_release);
    return true;
}

void Wrapper::plugin_deactivate(const abi::clap_plugin* plugin) noexcept {
    // Only clears the flag; a later activate prepares the plug-in again.
    if (Wrapper* self = from(plugin)) self->active_.store(false);
}

bool Wrapper::plugin_start_processing(const abi::clap_plugin* /*plugin*/) noexcept { return true; }

void Wrapper::plugin_stop_processing(const abi::clap_plugin* /*plugin*/) noexcept {}

// Re-prepares with the current rate, block size and channel count. It is ignored while inactive,
// and a throwing prepare is swallowed, leaving prepared_channels_ at 0 so process returns errors
// until a later prepare succeeds.
void Wrapper::plugin_reset(const abi::clap_plugin* plugin) noexcept {
    Wrapper* self = from(plugin);
    if (self == nullptr || !self->active_.load(std::memory_order_acquire)) return;
    try {
        self->prepare_plugin();
    } catch (...) {
    }
}

abi::clap_process_status Wrapper::plugin_process(const abi::clap_plugin* plugin,
                                                 const abi::clap_process* process) noexcept {
    Wrapper* self = from(plugin);
    if (self == nullptr || process == nullptr) return abi::CLAP_PROCESS_ERROR;
    // The guard lives for the whole call, including the catch.
    const core::FlushToZero ftz;
    try {
        return self->process(*process);
    } catch (...) {
        // Emptying the slices keeps no span over the host's buffers after a failed block.
        self->slices_.clear();
        return abi::CLAP_PROCESS_ERROR;
    }
}

// Parameter events are applied before any audio, so values sent with a block take effect in that
// block. The input is then copied into the output buffers, and the plug-in runs in place on those
// buffers through the gate.
abi::clap_process_status Wrapper::process(const abi::clap_process& process) {
    if (apply_events(process.in_events)) {
        // The listener notification is deferred to plugin_on_main_thread through params_dirty_ and
        // a host callback.
        params_dirty_.store(true, std::memory_order_release);
        request_callback();
        gate_.wake();
    }
    // state_load sets wake_, and the exchange clears it, so a loaded state wakes the gate once.
    if (wake_.exchange(false, std::memory_order_acquire)) gate_.wake();
    const std::uint32_t frames = process.frames_count;
    // A zero-frame block still delivers its parameter events.
    if (frames == 0) return abi::CLAP_PROCESS_CONTINUE;
    if (process.audio_outputs == nullptr || process.audio_outputs_count == 0) return abi::CLAP_PROCESS_CONTINUE;

    abi::clap_audio_buffer& out = process.audio_outputs[0];
    if (out.data32 == nullptr) return abi::CLAP_PROCESS_ERROR;
    if (out.channel_count == 0 || out.channel_count > MAX_CHANNELS || out.channel_count != channels_) {
        return abi::CLAP_PROCESS_ERROR;
    }
    // A plug-in that was never prepared, prepared for another channel count
    // or for shorter blocks would run past its buffers.
    if (out.channel_count != prepared_channels_.load(std::memory_order_acquire) || frames > max_frames_) {
        return abi::CLAP_PROCESS_ERROR;
    }
    const abi::clap_audio_buffer* in =
        process.audio_inputs != nullptr && process.audio_inputs_count > 0 ? &process.audio_inputs[0] : nullptr;

    slices_.clear();
    std::uint64_t constant = 0;  // channels known to hold one value throughout
    for (std::uint32_t j = 0; j < out.channel_count; ++j) {
        float* dst = out.data32[j];
        if (dst == nullptr) {
            slices_.clear();
            return abi::CLAP_PROCESS_ERROR;
        }
        const float* src = nullptr;
        // Input channel j feeds output channel j, and a missing input channel or buffer makes that
        // output silent.
        if (in != nullptr && j < in->channel_count && in->data32 != nullptr) src = in->data32[j];
        if (src == nullptr) {
            std::fill_n(dst, frames, 0.0f);
            constant |= std::uint64_t{1} << j;
        } else {
            // The copy is skipped when the host processes in place, and memmove tolerates buffers
            // that overlap.
            if (src != dst) std::memmove(dst, src, std::size_t{frames} * sizeof(float));
            // A copied channel keeps its constant flag only if the host set that bit in the input
            // mask.
            constant |= in->constant_mask & (std::uint64_t{1} << j);
        }
        slices_.emplace_back(dst, frames);
    }

    core::ProcessContext context;
    context.sample_rate = static_cast<float>(sample_rate_);
    if (const abi::clap_event_transport* t = process.transport) {
        context.playing = (t->flags & abi::CLAP_TRANSPORT_IS_PLAYING) != 0;
        if ((t->flags & abi::CLAP_TRANSPORT_HAS_TEMPO) != 0) context.tempo = t->tempo;
        if ((t->flags & abi::CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0) {
            // song_pos_seconds counts CLAP_SECTIME_FACTOR units per second, so dividing by it and
            // multiplying by the rate gives samples; for example, 2 seconds at 48000 Hz gives
            // 96000.
            context.position = static_cast<double>(t->song_pos_seconds) /
                               static_cast<double>(abi::CLAP_SECTIME_FACTOR) * sample_rate_;
        }
    }
    // Without a seconds timeline, the host's steady sample counter is used. A negative steady_time
    // means the host has none, and position stays empty.
    if (!context.position && process.steady_time >= 0) context.position = static_cast<double>(process.steady_time);

    const std::size_t channels = slices_.size();
    // The gate calls back with an offset and count inside the block, and the plug-in runs on that
    // sub-range of every channel with the position shifted by the offset; for example, offset 128
    // turns position 1000 into 1128. The last lambda supplies the ring time from the plug-in's
    // current tail and latency.
    const bool all_zero = gate_.process(
        std::span<const std::span<float>>(slices_.data(), channels), frames, constant,
        [&](std::size_t offset, std::size_t count) {
            for (std::size_t c = 0; c < channels; ++c) parts_[c] = slices_[c].subspan(offset, count);
            core::ProcessContext part = context;
            if (part.position) *part.position += static_cast<double>(offset);
            plugin_->process(std::span<const std::span<float>>(parts_.data(), channels), part);
        },
        [&] { return core::SilenceGate::ring_time(plugin_->tail(), plugin_->latency()); });
    slices_.clear();
    // Sets bits 0 to channels - 1 when the gate's result is true. 64 channels need the full mask
    // because shifting a 64-bit one by 64 is undefined. For example, 2 channels give 0b11.
    out.constant_mask = all_zero ? (channels == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << channels) - 1) : 0;

    // A tail change is reported straight to the host's tail extension. A latency change only
    // requests a main-thread callback, where plugin_on_main_thread compares latency_ with
    // reported_latency_.
    const std::uint32_t tail = plugin_->tail();
    if (tail_.exchange(tail, std::memory_order_relaxed) != tail && host_tail_ != nullptr &&
        host_tail_->changed != nullptr) {
        host_tail_->changed(host_);
    }
    const std::uint32_t latency = plugin_->latency();
    if (latency_.exchange(latency) != latency) request_callback();
    return gate_.asleep() ? abi::CLAP_PROCESS_SLEEP : abi::CLAP_PROCESS_CONTINUE;
}

const void* Wrapper::plugin_get_extension(const abi::clap_plugin* /*plugin*/, const char* id) noexcept {
    if (abi::is_id(id, abi::CLAP_EXT_PARAMS)) return &PARAMS;
    if (abi::is_id(id, abi::CLAP_EXT_STATE)) return &STATE;
    if (abi::is_id(id, abi::CLAP_EXT_LATENCY)) return &LATENCY;
    if (abi::is_id(id, abi::CLAP_EXT_TAIL)) return &TAIL;
    if (abi::is_id(id, abi::CLAP_EXT_AUDIO_PORTS)) return &AUDIO_PORTS;
    if (abi::is_id(id, abi::CLAP_EXT_CONFIGURABLE_AUDIO_PORTS)) return &CONFIGURABLE_PORTS;
    // The final and compatibility ids of configurable audio ports share one table.
    if (abi::is_id(id, abi::CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT)) return &CONFIGURABLE_PORTS;
    return nullptr;
}

void Wrapper::plugin_on_main_thread(const abi::clap_plugin* plugin) noexcept {
    Wrapper* self = from(plugin);
    if (self == nullptr) return;
    try {
        // process or params_flush set params_dirty_, and exchanging it clears the flag so each
        // batch of changes is notified once.
        if (self->params_dirty_.exchange(false, std::memory_order_acq_rel)) self->params_.notify();
    } catch (...) {
    }
    const std::uint32_t current = self->latency_.load();
    // Storing the current value means the same change is not reported twice.
    const std::uint32_t previous = self->reported_latency_.exchange(current);
    const abi::clap_host* host = self->host_;
    if (previous != current && host != nullptr && self->host_latency_ != nullptr &&
        self->host_latency_->changed != nullptr) {
        self->host_latency_->changed(host);
    }
}

// ---- parameters ----

std::uint32_t Wrapper::params_count(const abi::clap_plugin* plugin) noexcept {
    const Wrapper* self = from(plugin);
    if (self == nullptr) return 0;
    // A per-channel parameter counts once per active channel. For example, three plain parameters
    // plus one per-channel parameter on stereo give 5 entries.
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < self->params_.size(); ++i) {
        count += self->params_.at(i).info().per_channel ? self->channels_ : 1;
    }
    return count;
}

// Walks the parameters, subtracting each one's entry count from index until the index lands inside
// one, and the remainder is the channel. For example, with [plain, per-channel] on stereo, index 2
// lands on parameter 1, channel 1, with id (1 << 7) | 1 = 129.
bool Wrapper::params_get_info(const abi::clap_plugin* plugin, std::uint32_t index,
                              abi::clap_param_info* info) noexcept {
    const Wrapper* self = from(plugin);
    if (self == nullptr || info == nullptr) return false;
    try {
        std::uint32_t remaining = index;
        for (std::size_t i = 0; i < self->params_.size(); ++i) {
            const core::ParamInfo& p = self->params_.at(i).info();
            const std::uint32_t entries = p.per_channel ? self->channels_ : 1;
            if (remaining >= entries) {
                remaining -= entries;
                continue;
            }
            std::string name(p.name);
            std::string module(p.group);
            if (p.per_channel) {
                const std::string n = std::to_string(remaining + 1);
                name += " " + n;
                // Channels are shown counting from 1, with a module under the group when there is
                // one; for example, group "Filter" gives "Filter/Channel 2".
                module = module.empty() ? "Channel " + n : module + "/Channel " + n;
            }
            *info = abi::clap_param_info{};
            info->id = static_cast<abi::clap_id>((i << 7) | (p.per_channel ? remaining : 0));
            info->flags = flags_for(p);
            info->cookie = nullptr;
            // Names longer than the fixed fields are cut at a whole UTF-8 character.
            copy_text(name, info->name, sizeof info->name);
            copy_text(module, info->module, sizeof info->module);
            info->min_value = p.min;
            info->max_value = p.max;
            info->default_value = p.default_value;
            return true;
        }
    } catch (...) {
    }
    // An index past the last entry, or a throw while building strings, gives false.
    return false;
}

bool Wrapper::params_get_value(const abi::clap_plugin* plugin, abi::clap_id id, double* out) noexcept {
    const Wrapper* self = from(plugin);
    Target target{};
    if (self == nullptr || out == nullptr || !self->decode(id, target)) return false;
    const core::Param& param = self->params_.at(target.index);
    *out = param.info().per_channel ? param.get_ch(target.channel) : param.get();
    return true;
}

bool Wrapper::params_value_to_text(const abi::clap_plugin* plugin, abi::clap_id id, double value, char* out,
                                   std::uint32_t capacity) noexcept {
    const Wrapper* self = from(plugin);
    Target target{};
    if (self == nullptr || out == nullptr || !self->decode(id, target)) return false;
    try {
        // The text is cut to capacity. A capacity of 0 writes nothing but still returns true.
        copy_text(self->params_.at(target.index).info().display(static_cast<float>(value)), out, capacity);
        return true;
    } catch (...) {
        return false;
    }
}

bool Wrapper::params_text_to_value(const abi::clap_plugin* plugin, abi::clap_id id, const char* text,
                                   double* out) noexcept {
    const Wrapper* self = from(plugin);
    Target target{};
    if (self == nullptr || text == nullptr || out == nullptr || !self->decode(id, target)) return false;
    // Text that is not valid UTF-8 does not read.
    const std::optional<double> value = core::parse_value(self->params_.at(target.index).info(), text);
    if (!value) return false;
    *out = *value;
    return true;
}

void Wrapper::params_flush(const abi::clap_plugin* plugin, const abi::clap_input_events* in,
                           const abi::clap_output_events* /*out*/) noexcept {
    Wrapper* self = from(plugin);
    if (self == nullptr) return;
    try {
        // Nothing changed, so there is nothing to notify.
        if (!self->apply_events(in)) return;
        // Active, flush runs on the audio thread, which owns the gate.
        self->gate_.wake();
        // While inactive, listeners are notified at once. While active, the notification is
        // deferred through params_dirty_ as process does.
        if (!self->active_.load(std::memory_order_acquire)) {
            self->params_.notify();
        } else {
            self->params_dirty_.store(true, std::memory_order_release);
            self->request_callback();
        }
    } catch (...) {
    }
}

// ---- state ----

bool Wrapper::state_save(const abi::clap_plugin* plugin, const abi::clap_ostream* stream) noexcept {
    // Loops because a stream may accept fewer bytes than offered. A write that reports zero or a
    // negative count fails the save.
    const Wrapper* self = from(plugin);
    if (self == nullptr || stream == nullptr || stream->write == nullptr) return false;
    try {
        const std::vector<std::uint8_t> blob = core::state::save(self->params_);
        std::size_t written = 0;
        while (written < blob.size()) {
            const std::uint64_t left = blob.size() - written;
            const std::int64_t n = stream->write(stream, blob.data() + written, left);
            // Reporting more than was offered is a broken stream, not progress.
            if (n <= 0 || static_cast<std::uint64_t>(n) > left) return false;
            written += static_cast<std::size_t>(n);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Reads in 4096-byte chunks until the stream returns 0, and fails on a read error, an over-long
// report or more than 64 MiB in total. Once core::state::load accepts the bytes, wake_ tells the
// next process call to wake the gate, and the host is asked to rescan parameter values.
bool Wrapper::state_load(const abi::clap_plugin* plugin, const abi::clap_istream* stream) noexcept {
    Wrapper* self = from(plugin);
    if (self == nullptr || stream == nullptr || stream->read == nullptr) return false;
    try {
        std::vector<std::uint8_t> bytes;
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            const std::int64_t n = stream->read(stream, buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0 || static_cast<std::uint64_t>(n) > buffer.size()) return false;
            // The limit is checked before inserting, so bytes never grows past it.
            if (bytes.size() + static_cast<std::size_t>(n) > MAX_STATE_BYTES) return false;
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
        }
        if (!core::state::load(self->params_, bytes)) return false;
        self->wake_.store(true, std::memory_order_release);
        const abi::clap_host* host = self->host_;
        if (host != nullptr && self->host_params_ != nullptr && self->host_params_->rescan != nullptr) {
            self->host_params_->rescan(host, abi::CLAP_PARAM_RESCAN_VALUES);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// ---- latency, tail, ports ----

std::uint32_t Wrapper::latency_get(const abi::clap_plugin* plugin) noexcept {
    const Wrapper* self = from(plugin);
    // Returns the latest value read from the plug-in, which may be newer than what
    // plugin_on_main_thread last announced.
    return self == nullptr ? 0 : self->latency_.load();
}

std::uint32_t Wrapper::tail_get(const abi::clap_plugin* plugin) noexcept {
    const Wrapper* self = from(plugin);
    return self == nullptr ? 0 : self->tail_.load(std::memory_order_relaxed);
}

// Exactly one port is offered in each direction.
std::uint32_t Wrapper::ports_count(const abi::clap_plugin* /*plugin*/, bool /*is_input*/) noexcept { return 1; }

// Describes the single main port on either side with the current channel count. Only 1 and 2
// channels get a port type, and wider layouts get none. An in_place_pair of 0 names port 0 on the
// other side.
bool Wrapper::ports_get(const abi::clap_plugin* plugin, std::uint32_t index, bool /*is_input*/,
                        abi::clap_audio_port_info* info) noexcept {
    const Wrapper* self = from(plugin);
    if (self == nullptr || index != 0 || info == nullptr) return false;
    *info = abi::clap_audio_port_info{};
    info->id = 0;
    copy_text("Main", info->name, sizeof info->name);
    info->flags = abi::CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = self->channels_;
    info->port_type = self->channels_ == 1   ? abi::CLAP_PORT_MONO
                      : self->channels_ == 2 ? abi::CLAP_PORT_STEREO
                                             : nullptr;
    info->in_place_pair = 0;
    return true;
}

// Requests are accepted only while inactive and only for port 0, with every request asking for the
// same count within min_channels_..max_channels_. For example, input and output requests both for
// 2 channels pass when the range is 1..8, while 2 and 1 fail.
bool Wrapper::check_requests(const abi::clap_audio_port_configuration_request* requests,
                             std::uint32_t count) const {
    if (requests == nullptr || count == 0) return false;
    if (active_.load(std::memory_order_acquire)) return false;
    const std::uint32_t wanted = requests[0].channel_count;
    if (requests[0].port_index != 0 || wanted < min_channels_ || wanted > max_channels_) return false;
    for (std::uint32_t i = 1; i < count; ++i) {
        if (requests[i].port_index != 0 || requests[i].channel_count != wanted) return false;
    }
    return true;
}

bool Wrapper::configurable_can_apply(const abi::clap_plugin* plugin,
                                     const abi::clap_audio_port_configuration_request* requests,
                                     std::uint32_t count) noexcept {
    const Wrapper* self = from(plugin);
    return self != nullptr && self->check_requests(requests, count);
}

bool Wrapper::configurable_apply(const abi::clap_plugin* plugin,
                                 const abi::clap_audio_port_configuration_request* requests,
                                 std::uint32_t count) noexcept {
    Wrapper* self = from(plugin);
    if (self == nullptr || !self->check_requests(requests, count)) return false;
    try {
        // Per-channel parameters gain or lose entries, so the host is asked to rescan everything.
        // process accepts the new count only after the next activate prepares the plug-in for it.
        self->channels_ = requests[0].channel_count;
        self->params_.set_channels(self->channels_);
    } catch (...) {
        return false;
    }
    const abi::clap_host* host = self->host_;
    if (host != nullptr && self->host_params_ != nullptr && self->host_params_->rescan != nullptr) {
        self->host_params_->rescan(host, abi::CLAP_PARAM_RESCAN_ALL);
    }
    return true;
}

}  // namespace kelv::clap
