/*
 * Adapts a core::Plugin to the LV2 host callbacks. create() checks the descriptor and sample rate,
 * finds the variant by URI and builds an Instance that reads the URID map and options features;
 * connect_port() stores buffer pointers by port number; activate() prepares the plug-in and sizes
 * scratch memory; run() reads control ports, processes audio in chunks of at most max_frames_
 * through scratch, then writes latency and meter outputs. save() and restore() move parameter
 * state through the host as one atom Chunk under state_key_, and need the URID map.
 */
#include "lv2/instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include "core/flush_to_zero.h"
#include "core/state.h"

namespace kelv::lv2 {
namespace {

struct Features {
    const LV2_URID_Map* map = nullptr;
    const LV2_Options_Option* options = nullptr;
};

// Walks the NULL-terminated list, tolerating a null list and entries with a null URI; a map
// feature is kept only if its map function is set.
Features find_features(const LV2_Feature* const* features) {
    Features found;
    for (const LV2_Feature* const* f = features; f != nullptr && *f != nullptr; ++f) {
        const char* uri = (*f)->URI;
        if (uri == nullptr) continue;
        if (std::strcmp(uri, LV2_URID__map) == 0) {
            const auto* map = static_cast<const LV2_URID_Map*>((*f)->data);
            if (map != nullptr && map->map != nullptr) found.map = map;
        } else if (std::strcmp(uri, LV2_OPTIONS__options) == 0) {
            found.options = static_cast<const LV2_Options_Option*>((*f)->data);
        }
    }
    return found;
}

LV2_URID map_uri(const LV2_URID_Map& map, const char* uri) { return map.map(map.handle, uri); }

// The host's bufsz:maxBlockLength, if it gives a usable one.
std::optional<std::uint32_t> max_block_length(const Features& features) {
    if (features.map == nullptr || features.options == nullptr) return std::nullopt;
    const LV2_URID key = map_uri(*features.map, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID int_type = map_uri(*features.map, LV2_ATOM__Int);
    const LV2_URID long_type = map_uri(*features.map, LV2_ATOM__Long);
    // A key of 0 means the map gave no URID, so no option could match.
    if (key == 0) return std::nullopt;
    // The options array ends at an entry whose key and value are both zero.
    for (const LV2_Options_Option* o = features.options; o->key != 0 || o->value != nullptr; ++o) {
        if (o->key != key || o->context != LV2_OPTIONS_INSTANCE || o->value == nullptr) continue;
        std::int64_t value = 0;
        // Only a 32-bit Int or 64-bit Long of matching size is read; memcpy does not rely on the
        // value being aligned.
        if (o->type == int_type && o->size == sizeof(std::int32_t)) {
            std::int32_t v;
            std::memcpy(&v, o->value, sizeof v);
            value = v;
        } else if (o->type == long_type && o->size == sizeof(std::int64_t)) {
            std::memcpy(&value, o->value, sizeof value);
        } else {
            continue;
        }
        // Zero and negative values are skipped; larger ones are clamped to LARGEST_MAX_FRAMES.
        if (value > 0) return static_cast<std::uint32_t>(std::min<std::int64_t>(value, LARGEST_MAX_FRAMES));
    }
    return std::nullopt;
}

Instance* from(LV2_Handle handle) { return static_cast<Instance*>(handle); }

}  // namespace

// One state interface shared by every instance and handed out by extension_data().
const LV2_State_Interface Instance::STATE{&Instance::save, &Instance::restore};

Instance* Instance::create(const Config& config, const LV2_Descriptor* descriptor, double sample_rate,
                           const LV2_Feature* const* features, Make make) noexcept {
    if (descriptor == nullptr || descriptor->URI == nullptr || make == nullptr) return nullptr;
    // The sample rate must be finite and in (0, 1e7].
    if (!std::isfinite(sample_rate) || sample_rate <= 0.0 || sample_rate > 1.0e7) return nullptr;
    const Variant* variant = nullptr;
    // If several variants share the URI, the last one wins.
    for (const Variant& v : config.variants) {
        if (std::strcmp(v.uri, descriptor->URI) == 0) variant = &v;
    }
    if (variant == nullptr || variant->channels == 0) return nullptr;
    // Exceptions from make() or the constructor become nullptr, so none reach the host.
    try {
        return new Instance(config, *variant, sample_rate, features, make());
    } catch (...) {
        return nullptr;
    }
}

// params_ is built from plugin_, so plugin_ must be declared, and so initialised, before it.
Instance::Instance(const Config& config, const Variant& variant, double sample_rate,
                   const LV2_Feature* const* features, std::unique_ptr<core::Plugin> plugin)
    : plugin_(std::move(plugin)),
      params_(plugin_->params()),
      map_(variant.channels, params_.size(), false),
      sample_rate_(sample_rate) {
    std::vector<core::ParamInfo> infos;
    for (std::size_t i = 0; i < params_.size(); ++i) infos.push_back(params_.at(i).info());
    bypass_ = bypass_index(infos);
    // map_ first has no bypass port and is rebuilt once bypass_index has decided whether one
    // exists, since the layout depends on it.
    map_ = PortMap(variant.channels, params_.size(), bypass_.has_value());
    // bypass_value_ is seeded from the parameter; read_controls keeps it apart from the parameter
    // itself.
    if (bypass_) bypass_value_ = params_.at(*bypass_).get();

    params_.set_channels(variant.channels);
    // Two audio slots per channel, indexed by port number through audio_in and audio_out.
    audio_.assign(2 * std::size_t{variant.channels}, nullptr);
    controls_.assign(params_.size(), nullptr);
    slices_.resize(variant.channels);

    const Features found = find_features(features);
    // max_frames_ keeps its initial value when the host gives no usable block length.
    if (const auto max = max_block_length(found)) max_frames_ = *max;
    // Without a map the state URIDs stay unmapped, and save and restore test them against 0.
    if (found.map != nullptr) {
        state_key_ = map_uri(*found.map, std::string(config.state_key).c_str());
        chunk_type_ = map_uri(*found.map, LV2_ATOM__Chunk);
    }
}

void Instance::connect_port(LV2_Handle handle, std::uint32_t port, void* data) noexcept {
    Instance* self = from(handle);
    if (self == nullptr) return;
    const PortMap& map = self->map_;
    auto* location = static_cast<float*>(data);
    // Ports below the latency port are audio and index audio_ directly; ports from param(0) up to
    // count() are controls; other numbers are ignored.
    if (port < map.latency()) {
        self->audio_[port] = location;
    } else if (port == map.latency()) {
        self->latency_port_ = location;
    } else if (map.has_enabled() && port == map.enabled()) {
        self->enabled_port_ = location;
    } else if (port >= map.param(0) && port < map.count()) {
        self->controls_[port - map.param(0)] = location;
    }
}

void Instance::activate(LV2_Handle handle) noexcept {
    Instance* self = from(handle);
    if (self == nullptr) return;
    // Cleared first, so a prepare that throws leaves the instance inactive.
    self->active_ = false;
    try {
        const std::uint32_t channels = self->map_.channels();
        self->plugin_->prepare(core::PrepareSettings{
            .max_frames = self->max_frames_,
            .sample_rate = static_cast<float>(self->sample_rate_),
            .channels = channels,
        });
        // One zeroed block of max_frames_ floats per channel; process() splits each run() into
        // chunks that fit.
        self->scratch_.assign(std::size_t{channels} * self->max_frames_, 0.0f);
        self->position_ = 0;
        self->active_ = true;
    } catch (...) {
        // run() answers with silence until an activate succeeds.
    }
}

void Instance::deactivate(LV2_Handle handle) noexcept {
    if (Instance* self = from(handle)) self->active_ = false;
}

void Instance::cleanup(LV2_Handle handle) noexcept { delete from(handle); }

const void* Instance::extension_data(const char* uri) noexcept {
    if (uri != nullptr && std::strcmp(uri, LV2_STATE__interface) == 0) return &STATE;
    return nullptr;
}

void Instance::run(LV2_Handle handle, std::uint32_t frames) noexcept {
    Instance* self = from(handle);
    if (self == nullptr) return;
    const core::FlushToZero ftz;
    // Controls are read and written whether or not the instance is active; any exception zeroes
    // the outputs for this call.
    try {
        self->read_controls();
        if (self->active_) {
            self->process(frames);
        } else {
            self->silence(frames);
        }
        self->write_controls();
    } catch (...) {
        self->silence(frames);
    }
}

void Instance::read_controls() {
    for (std::size_t i = 0; i < controls_.size(); ++i) {
        const float* port = controls_[i];
        core::Param& param = params_.at(i);
        // Meters are outputs, and a non-finite port value is ignored, leaving the parameter as it
        // was.
        if (port == nullptr || param.info().kind == core::Kind::Meter) continue;
        const float value = *port;
        if (!std::isfinite(value)) continue;
        if (bypass_ && i == *bypass_) {
            bypass_value_ = value;
        } else {
            param.set(value);
        }
    }
    if (bypass_) {
        if (enabled_port_ != nullptr && std::isfinite(*enabled_port_)) enabled_value_ = *enabled_port_;
        // Bypass is on when the bypass port says so or the enabled port is below 0.5: bypass 0
        // with enabled 0 sets the parameter to 1.
        const bool bypassed = params_.at(*bypass_).info().conform(bypass_value_) >= 0.5f || enabled_value_ < 0.5f;
        params_.at(*bypass_).set(bypassed ? 1.0f : 0.0f);
    }
}

void Instance::write_controls() {
    // The latency port is rewritten after every run, processed or silenced.
    if (latency_port_ != nullptr) *latency_port_ = static_cast<float>(plugin_->latency_samples());
    for (std::size_t i = 0; i < controls_.size(); ++i) {
        const core::Param& param = params_.at(i);
        if (controls_[i] != nullptr && param.info().kind == core::Kind::Meter) *controls_[i] = param.get();
    }
}

void Instance::process(std::uint32_t frames) {
    const std::uint32_t channels = map_.channels();
    for (std::uint32_t done = 0; done < frames;) {
        // 1000 frames with max_frames_ 256 run as chunks of 256, 256, 256 and 232.
        const std::uint32_t n = std::min(frames - done, max_frames_);
        // Every input of the chunk is copied before any output is written, so
        // a host may hand the same buffer to any input and output.
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* chunk = scratch_.data() + std::size_t{c} * max_frames_;
            // An unconnected input is fed silence; an unconnected output is skipped.
            if (const float* in = audio_[map_.audio_in(c)]) {
                std::copy_n(in + done, n, chunk);
            } else {
                std::fill_n(chunk, n, 0.0f);
            }
            slices_[c] = std::span<float>(chunk, n);
        }
        core::ProcessContext context;
        // position_ counts frames processed since the last activate.
        context.position = static_cast<double>(position_);
        context.sample_rate = static_cast<float>(sample_rate_);
        plugin_->process(std::span<const std::span<float>>(slices_.data(), slices_.size()), context);
        for (std::uint32_t c = 0; c < channels; ++c) {
            if (float* out = audio_[map_.audio_out(c)]) std::copy_n(slices_[c].data(), n, out + done);
        }
        done += n;
        position_ += n;
    }
}

void Instance::silence(std::uint32_t frames) {
    for (std::uint32_t c = 0; c < map_.channels(); ++c) {
        if (float* out = audio_[map_.audio_out(c)]) std::fill_n(out, frames, 0.0f);
    }
}

LV2_State_Status Instance::save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state,
                                std::uint32_t /*flags*/, const LV2_Feature* const* /*features*/) noexcept {
    const Instance* self = from(handle);
    if (self == nullptr || store == nullptr) return LV2_STATE_ERR_UNKNOWN;
    // Both URIDs exist only if the host gave a URID map.
    if (self->state_key_ == 0 || self->chunk_type_ == 0) return LV2_STATE_ERR_NO_FEATURE;
    try {
        const std::vector<std::uint8_t> blob = core::state::save(self->params_);
        // The whole parameter state is stored as one Chunk of plain bytes.
        return store(state, self->state_key_, blob.data(), blob.size(), self->chunk_type_,
                     LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

LV2_State_Status Instance::restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                                   std::uint32_t /*flags*/, const LV2_Feature* const* /*features*/) noexcept {
    Instance* self = from(handle);
    if (self == nullptr || retrieve == nullptr) return LV2_STATE_ERR_UNKNOWN;
    if (self->state_key_ == 0 || self->chunk_type_ == 0) return LV2_STATE_ERR_NO_FEATURE;
    try {
        std::size_t size = 0;
        std::uint32_t type = 0;
        std::uint32_t flags = 0;
        const void* value = retrieve(state, self->state_key_, &size, &type, &flags);
        if (value == nullptr) {
            // An empty state (a preset of port values only, or a host's
            // reset) means defaults.
            for (std::size_t i = 0; i < self->params_.size(); ++i) {
                core::Param& param = self->params_.at(i);
                if (param.info().kind != core::Kind::Meter) param.set(param.info().default_value);
            }
            self->params_.notify();
            return LV2_STATE_SUCCESS;
        }
        // A value under the key that is not a Chunk is refused without being read.
        if (type != self->chunk_type_) return LV2_STATE_ERR_BAD_TYPE;
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(value), size);
        // A blob that core::state::load rejects is reported as an unknown error.
        return core::state::load(self->params_, bytes) ? LV2_STATE_SUCCESS : LV2_STATE_ERR_UNKNOWN;
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

}  // namespace kelv::lv2
