/*
 * Implements the test host's side of the CLAP contract with dlopen/dlsym, plain records whose ctx
 * or host_data points back at the owning C++ object, and static trampolines that recover that
 * object. Library owns the loaded module and its entry and factory; Instance is built from a
 * Library and a Host and calls through the factory's plug-in record and its looked-up extensions.
 * The event lists, memory streams and audio buffers build the records that Instance passes into
 * process, flush and the state calls, and their options imitate awkward hosts. Host counts every
 * call a plug-in makes back into it, and run_main_thread answers a pending request_callback.
 */
#include "clap_host/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelv::clap_host {

// ---- Library ----

std::expected<Library, std::string> Library::open(const std::string& path) {
    Library lib;
    lib.path_ = path;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than later
    // inside a plug-in call.
    lib.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle_ == nullptr) {
        const char* error = dlerror();
        return std::unexpected("cannot load " + path + ": " + (error != nullptr ? error : "unknown error"));
    }
    // From here on, an early return destroys lib, and its close() dlcloses the handle.
    lib.entry_ = static_cast<const abi::clap_plugin_entry*>(dlsym(lib.handle_, "clap_entry"));
    if (lib.entry_ == nullptr) return std::unexpected(path + " exports no clap_entry");
    if (lib.entry_->clap_version.major < 1) return std::unexpected(path + " was built for a CLAP version before 1.0");
    if (lib.entry_->init == nullptr || lib.entry_->deinit == nullptr || lib.entry_->get_factory == nullptr) {
        return std::unexpected(path + ": clap_entry has null functions");
    }
    if (!lib.entry_->init(path.c_str())) {
        // Clearing entry_ keeps close() from calling deinit for a library whose init returned
        // false; the handle is still dlclosed when lib goes out of scope.
        lib.entry_ = nullptr;  // not initialised: no deinit
        return std::unexpected(path + ": clap_entry.init failed");
    }
    // The factory may be null; plugin_count() and descriptor() then report 0 and null.
    lib.factory_ =
        static_cast<const abi::clap_plugin_factory*>(lib.entry_->get_factory(abi::CLAP_PLUGIN_FACTORY_ID));
    return lib;
}

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      factory_(std::exchange(other.factory_, nullptr)),
      path_(std::move(other.path_)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        // The library this object already holds is deinitialised and closed before it takes the
        // other one.
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
        factory_ = std::exchange(other.factory_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

Library::~Library() { close(); }

void Library::close() noexcept {
    // deinit runs before dlclose, while the entry's code is still mapped.
    if (entry_ != nullptr) entry_->deinit();
    if (handle_ != nullptr) dlclose(handle_);
    entry_ = nullptr;
    factory_ = nullptr;
    handle_ = nullptr;
}

std::uint32_t Library::plugin_count() const {
    return factory_ != nullptr && factory_->get_plugin_count != nullptr ? factory_->get_plugin_count(factory_) : 0;
}

const abi::clap_plugin_descriptor* Library::descriptor(std::uint32_t index) const {
    if (factory_ == nullptr || factory_->get_plugin_descriptor == nullptr) return nullptr;
    return factory_->get_plugin_descriptor(factory_, index);
}

// ---- Host ----

Host::Host() : Host(Options{}) {}

Host::Host(Options options) : options_(options) {
    raw_.clap_version = options_.version;
    // host_data lets the static callbacks find this object through self(); Host is neither
    // copyable nor movable, so the pointer stays valid.
    raw_.host_data = this;
    raw_.name = "kelv host";
    raw_.vendor = "kelv";
    raw_.url = "";
    raw_.version = "1.0";
    raw_.get_extension = &Host::get_extension;
    raw_.request_restart = &Host::request_restart;
    raw_.request_process = &Host::request_process;
    raw_.request_callback = &Host::request_callback;
    // The three functions follow the record's field order: rescan, clear, request_flush.
    params_ext_ = {&Host::params_rescan, &Host::params_clear, &Host::params_request_flush};
    latency_ext_ = {&Host::latency_changed};
    tail_ext_ = {&Host::tail_changed};
}

Host& Host::self(const abi::clap_host* host) { return *static_cast<Host*>(host->host_data); }

const void* Host::get_extension(const abi::clap_host* host, const char* id) {
    if (host == nullptr || id == nullptr) return nullptr;
    Host& h = self(host);
    // Every requested id is recorded, including ids the host then withholds or does not know.
    h.asked_.emplace_back(id);
    if (h.options_.offer_params && std::strcmp(id, abi::CLAP_EXT_PARAMS) == 0) return &h.params_ext_;
    if (h.options_.offer_latency && std::strcmp(id, abi::CLAP_EXT_LATENCY) == 0) return &h.latency_ext_;
    if (h.options_.offer_tail && std::strcmp(id, abi::CLAP_EXT_TAIL) == 0) return &h.tail_ext_;
    return nullptr;
}

void Host::request_restart(const abi::clap_host* host) { ++self(host).restart_requests_; }
void Host::request_process(const abi::clap_host* host) { ++self(host).process_requests_; }

void Host::request_callback(const abi::clap_host* host) {
    Host& h = self(host);
    ++h.callback_requests_;
    // Several requests before run_main_thread collapse into one pending flag: two calls make
    // callback_requests() 2 but lead to one on_main_thread call.
    h.pending_.store(true);
}

void Host::params_rescan(const abi::clap_host* host, abi::clap_param_rescan_flags flags) {
    Host& h = self(host);
    ++h.params_rescans_;
    h.last_rescan_flags_.store(flags);
}

void Host::params_clear(const abi::clap_host*, abi::clap_id, abi::clap_param_clear_flags) {}
void Host::params_request_flush(const abi::clap_host* host) { ++self(host).flush_requests_; }
void Host::latency_changed(const abi::clap_host* host) { ++self(host).latency_changes_; }
void Host::tail_changed(const abi::clap_host* host) { ++self(host).tail_changes_; }

void Host::reset_counters() {
    // Each counter is reset on its own, so a plug-in calling back from another thread meanwhile
    // may leave some counts from before and some from after.
    callback_requests_ = 0;
    restart_requests_ = 0;
    process_requests_ = 0;
    params_rescans_ = 0;
    last_rescan_flags_ = 0;
    flush_requests_ = 0;
    latency_changes_ = 0;
    tail_changes_ = 0;
    pending_ = false;
    asked_.clear();
}

bool Host::run_main_thread(const abi::clap_plugin* plugin) {
    // exchange clears the flag and reads it in one step, so a request arriving during
    // on_main_thread stays pending for the next call.
    if (!pending_.exchange(false)) return false;
    if (plugin != nullptr && plugin->on_main_thread != nullptr) plugin->on_main_thread(plugin);
    return true;
}

// ---- events ----

InputEvents::InputEvents() { raw_ = {this, &InputEvents::size_of, &InputEvents::get}; }

void InputEvents::add(const abi::clap_event_header& event) {
    // At least a header is stored even when the event claims less. Example: size 44 gives 44
    // bytes, 6 words, 48 bytes allocated with the last 4 left zero.
    const std::size_t bytes = std::max<std::size_t>(event.size, sizeof(abi::clap_event_header));
    const std::size_t words = (bytes + 7) / 8;
    // Storage in 64-bit words keeps each event 8-byte aligned for the reinterpret_cast in get().
    auto storage = std::make_unique<std::uint64_t[]>(words);  // zeroed
    std::memcpy(storage.get(), &event, std::min<std::size_t>(event.size, bytes));
    // A size smaller than a header still yields a full header, whose size field keeps the small
    // value, so a plug-in's size check can be tested.
    if (event.size < sizeof(abi::clap_event_header)) {
        std::memcpy(storage.get(), &event, sizeof(abi::clap_event_header));
    }
    events_.push_back(std::move(storage));
}

void InputEvents::add_null() { events_.push_back(nullptr); }

void InputEvents::param_value(std::uint32_t time, abi::clap_id id, double value) {
    abi::clap_event_param_value event{};
    // Header fields in order: size, time, space id, type, flags.
    event.header = {sizeof event, time, abi::CLAP_CORE_EVENT_SPACE_ID, abi::CLAP_EVENT_PARAM_VALUE, 0};
    event.param_id = id;
    event.cookie = nullptr;
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = value;
    // The header is the event's first member, so add() copies sizeof event bytes starting at it,
    // which is the whole event.
    add(event.header);
}

void InputEvents::clear() { events_.clear(); }

std::uint32_t InputEvents::size_of(const abi::clap_input_events* list) {
    // ctx was set to this object in the constructor; the deleted copy operations keep it pointing
    // at the owner.
    return static_cast<std::uint32_t>(static_cast<const InputEvents*>(list->ctx)->events_.size());
}

const abi::clap_event_header* InputEvents::get(const abi::clap_input_events* list, std::uint32_t index) {
    const auto* self = static_cast<const InputEvents*>(list->ctx);
    // Out-of-range indices give null, and so do entries made by add_null(), whose unique_ptr is
    // empty.
    if (index >= self->events_.size()) return nullptr;
    return reinterpret_cast<const abi::clap_event_header*>(self->events_[index].get());
}

OutputEvents::OutputEvents(std::size_t capacity) : capacity_(capacity) {
    raw_ = {this, &OutputEvents::try_push};
}

const abi::clap_event_header& OutputEvents::at(std::size_t i) const {
    // vector::at throws std::out_of_range for an index past size().
    return *reinterpret_cast<const abi::clap_event_header*>(events_.at(i).data());
}

bool OutputEvents::try_push(const abi::clap_output_events* list, const abi::clap_event_header* event) {
    auto* self = static_cast<OutputEvents*>(list->ctx);
    // Null events, events smaller than a header, and pushes once capacity events are held are
    // refused without being stored.
    if (event == nullptr || event->size < sizeof(abi::clap_event_header) || self->events_.size() >= self->capacity_) {
        return false;
    }
    // The copy is rounded up to whole 8-byte words so at() can reinterpret it as an aligned
    // header.
    std::vector<std::uint64_t> copy((event->size + 7) / 8);
    std::memcpy(copy.data(), event, event->size);
    self->events_.push_back(std::move(copy));
    return true;
}

// ---- streams ----

MemoryOStream::MemoryOStream() : MemoryOStream(Options{}) {}

MemoryOStream::MemoryOStream(Options options) : options_(options) { raw_ = {this, &MemoryOStream::write}; }

std::int64_t MemoryOStream::write(const abi::clap_ostream* stream, const void* buffer, std::uint64_t size) {
    auto* self = static_cast<MemoryOStream*>(stream->ctx);
    // Calls are counted before any check, so refused and failing writes appear in calls().
    ++self->calls_;
    if (buffer == nullptr) return -1;
    // Example with chunk 3 and fail_after 5, writing 4 bytes each time: the first call takes 3,
    // the second 2, the third returns fail_result.
    if (self->bytes_.size() >= self->options_.fail_after) return self->options_.fail_result;
    // The third bound keeps the stored total from passing fail_after.
    std::uint64_t n = std::min({size, self->options_.chunk, self->options_.fail_after - self->bytes_.size()});
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    self->bytes_.insert(self->bytes_.end(), bytes, bytes + n);
    return static_cast<std::int64_t>(n);
}

MemoryIStream::MemoryIStream(std::span<const std::uint8_t> bytes) : MemoryIStream(bytes, Options{}) {}

MemoryIStream::MemoryIStream(std::span<const std::uint8_t> bytes, Options options)
    : options_(options), bytes_(bytes.begin(), bytes.end()) {
    raw_ = {this, &MemoryIStream::read};
}

std::int64_t MemoryIStream::read(const abi::clap_istream* stream, void* buffer, std::uint64_t size) {
    auto* self = static_cast<MemoryIStream*>(stream->ctx);
    ++self->calls_;
    if (buffer == nullptr) return -1;
    // After fail_after delivered bytes every read returns -1, while a stream at the end of its
    // data returns 0 instead.
    if (self->pos_ >= self->options_.fail_after) return -1;
    const std::uint64_t left = self->bytes_.size() - self->pos_;
    // Example with 4 bytes and fail_after 2: a read of 4 delivers 2, the next read returns -1.
    std::uint64_t n = std::min({size, left, self->options_.chunk, self->options_.fail_after - self->pos_});
    if (n > 0) std::memcpy(buffer, self->bytes_.data() + self->pos_, n);
    self->pos_ += n;
    // Only reads that delivered something over-report, so a read at the end of the data still
    // returns 0.
    if (self->options_.over_report && n > 0) return static_cast<std::int64_t>(size + 1);
    return static_cast<std::int64_t>(n);
}

// ---- audio ----

AudioBuffers::AudioBuffers(std::uint32_t channels, std::uint32_t frames) : frames_(frames) {
    for (std::uint32_t c = 0; c < channels; ++c) {
        // make_unique<float[]> value-initialises to zero; frames 0 still allocates one sample per
        // channel.
        data_.push_back(std::make_unique<float[]>(std::max<std::uint32_t>(frames, 1)));
        pointers_.push_back(data_.back().get());
    }
    // data32 is taken only after the loop, because push_back may move pointers_; the deleted copy
    // operations keep buffer_ pointing into this object.
    buffer_.data32 = pointers_.data();
    buffer_.data64 = nullptr;
    buffer_.channel_count = channels;
    buffer_.latency = 0;
    // A zero mask tells the plug-in that no channel holds a constant value.
    buffer_.constant_mask = 0;
}

void AudioBuffers::fill(float value) {
    for (auto& d : data_) std::fill_n(d.get(), frames_, value);
}

abi::clap_event_transport make_transport(bool playing, std::optional<double> tempo, std::optional<double> seconds) {
    abi::clap_event_transport t{};
    t.header = {sizeof t, 0, abi::CLAP_CORE_EVENT_SPACE_ID, abi::CLAP_EVENT_TRANSPORT, 0};
    // Only the fields whose flags are set carry values; the others stay zero from the
    // value-initialisation.
    if (playing) t.flags |= abi::CLAP_TRANSPORT_IS_PLAYING;
    if (tempo) {
        t.flags |= abi::CLAP_TRANSPORT_HAS_TEMPO;
        t.tempo = *tempo;
    }
    if (seconds) {
        t.flags |= abi::CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
        // The seconds become fixed-point by scaling with CLAP_SECTIME_FACTOR, and the cast
        // truncates toward zero.
        t.song_pos_seconds = static_cast<abi::clap_sectime>(*seconds * static_cast<double>(abi::CLAP_SECTIME_FACTOR));
    }
    return t;
}

// ---- Instance ----

std::expected<Instance, std::string> Instance::create(const Library& library, const Host& host,
                                                      std::string_view plugin_id) {
    const abi::clap_plugin_factory* factory = library.factory();
    if (factory == nullptr || factory->create_plugin == nullptr) {
        return std::unexpected(library.path() + " has no plug-in factory");
    }
    // The id is copied into a std::string because a string_view need not end in a NUL and
    // create_plugin takes a C string.
    const std::string id(plugin_id);
    Instance inst;
    inst.plugin_ = factory->create_plugin(factory, host.raw(), id.c_str());
    if (inst.plugin_ == nullptr) return std::unexpected("the factory cannot create plug-in " + id);
    // Returning here destroys inst, whose destructor passes the created plug-in to its destroy
    // function.
    if (inst.plugin_->init == nullptr || !inst.plugin_->init(inst.plugin_)) {
        return std::unexpected("plug-in " + id + " failed to initialise");
    }
    // Extensions are looked up once, after init; each pointer is null when the plug-in does not
    // offer it.
    auto ext = [&](const char* name) { return inst.plugin_->get_extension(inst.plugin_, name); };
    inst.params_ = static_cast<const abi::clap_plugin_params*>(ext(abi::CLAP_EXT_PARAMS));
    inst.state_ = static_cast<const abi::clap_plugin_state*>(ext(abi::CLAP_EXT_STATE));
    inst.latency_ = static_cast<const abi::clap_plugin_latency*>(ext(abi::CLAP_EXT_LATENCY));
    inst.tail_ = static_cast<const abi::clap_plugin_tail*>(ext(abi::CLAP_EXT_TAIL));
    inst.ports_ = static_cast<const abi::clap_plugin_audio_ports*>(ext(abi::CLAP_EXT_AUDIO_PORTS));
    inst.configurable_ =
        static_cast<const abi::clap_plugin_configurable_audio_ports*>(ext(abi::CLAP_EXT_CONFIGURABLE_AUDIO_PORTS));
    return inst;
}

// The members start at their defaults, so the assignment's destroy() finds a null plug-in and does
// nothing.
Instance::Instance(Instance&& other) noexcept { *this = std::move(other); }

Instance& Instance::operator=(Instance&& other) noexcept {
    if (this != &other) {
        // Any plug-in held here is stopped, deactivated and destroyed before the other one's is
        // taken over.
        destroy();
        plugin_ = std::exchange(other.plugin_, nullptr);
        params_ = other.params_;
        state_ = other.state_;
        latency_ = other.latency_;
        tail_ = other.tail_;
        ports_ = other.ports_;
        configurable_ = other.configurable_;
        active_ = std::exchange(other.active_, false);
        processing_ = std::exchange(other.processing_, false);
    }
    return *this;
}

Instance::~Instance() { destroy(); }

void Instance::destroy() noexcept {
    if (plugin_ == nullptr) return;
    // The order matters: processing stops before deactivation, and deactivation comes before
    // destroy.
    if (processing_) plugin_->stop_processing(plugin_);
    if (active_) plugin_->deactivate(plugin_);
    plugin_->destroy(plugin_);
    plugin_ = nullptr;
    active_ = processing_ = false;
}

bool Instance::activate(double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames) {
    const bool ok = plugin_->activate(plugin_, sample_rate, min_frames, max_frames);
    // active_ changes only on success, so a refused activation leaves the destructor without a
    // deactivate call.
    if (ok) active_ = true;
    return ok;
}

void Instance::deactivate() {
    // Processing is stopped first, so a deactivate never reaches a plug-in that is still
    // processing.
    if (processing_) stop_processing();
    plugin_->deactivate(plugin_);
    active_ = false;
}

bool Instance::start_processing() {
    // The plug-in's answer is stored, so a refused start leaves processing_ false and destroy()
    // skips stop_processing.
    processing_ = plugin_->start_processing(plugin_);
    return processing_;
}

void Instance::stop_processing() {
    plugin_->stop_processing(plugin_);
    processing_ = false;
}

void Instance::reset() { plugin_->reset(plugin_); }

abi::clap_process_status Instance::process(AudioBuffers* input, AudioBuffers& output, std::uint32_t frames,
                                           const InputEvents* events, const abi::clap_event_transport* transport,
                                           std::int64_t steady_time) {
    abi::clap_process p{};
    p.steady_time = steady_time;
    p.frames_count = frames;
    p.transport = transport;
    // The block has at most one input and exactly one output port; out_events is null, so events
    // the plug-in emits are not collected here.
    p.audio_inputs = input != nullptr ? input->buffer() : nullptr;
    p.audio_inputs_count = input != nullptr ? 1 : 0;
    p.audio_outputs = output.buffer();
    p.audio_outputs_count = 1;
    p.in_events = events != nullptr ? events->raw() : nullptr;
    p.out_events = nullptr;
    return process(p);
}

abi::clap_process_status Instance::process(const abi::clap_process& process) {
    return plugin_->process(plugin_, &process);
}

std::uint32_t Instance::param_count() const { return params_ != nullptr ? params_->count(plugin_) : 0; }

std::optional<abi::clap_param_info> Instance::param_info(std::uint32_t index) const {
    abi::clap_param_info info{};
    if (params_ == nullptr || !params_->get_info(plugin_, index, &info)) return std::nullopt;
    return info;
}

std::vector<abi::clap_param_info> Instance::param_infos() const {
    std::vector<abi::clap_param_info> infos;
    const std::uint32_t n = param_count();
    for (std::uint32_t i = 0; i < n; ++i) {
        // Indices the plug-in refuses are skipped, so the result can be shorter than param_count()
        // and a position need not equal its index.
        if (auto info = param_info(i)) infos.push_back(*info);
    }
    return infos;
}

std::optional<double> Instance::param_value(abi::clap_id id) const {
    double value = 0.0;
    if (params_ == nullptr || !params_->get_value(plugin_, id, &value)) return std::nullopt;
    return value;
}

std::optional<std::string> Instance::value_to_text(abi::clap_id id, double value) const {
    // The buffer starts zeroed and std::string stops at the first NUL, so the text ends at the
    // first NUL the plug-in writes.
    char text[256] = {};
    if (params_ == nullptr || !params_->value_to_text(plugin_, id, value, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

std::optional<double> Instance::text_to_value(abi::clap_id id, const std::string& text) const {
    double value = 0.0;
    if (params_ == nullptr || !params_->text_to_value(plugin_, id, text.c_str(), &value)) return std::nullopt;
    return value;
}

void Instance::flush(const InputEvents& events) {
    if (params_ != nullptr) params_->flush(plugin_, events.raw(), nullptr);
}

std::optional<std::vector<std::uint8_t>> Instance::save_state() const {
    MemoryOStream out;
    // A fresh stream with default options accepts every write, and its bytes are returned only
    // when save reports success.
    if (state_ == nullptr || !state_->save(plugin_, out.raw())) return std::nullopt;
    return out.bytes();
}

bool Instance::load_state(std::span<const std::uint8_t> bytes) const {
    // The stream holds its own copy of the bytes, which lives until this call returns.
    MemoryIStream in(bytes);
    return state_ != nullptr && state_->load(plugin_, in.raw());
}

std::uint32_t Instance::latency() const { return latency_ != nullptr ? latency_->get(plugin_) : 0; }
std::uint32_t Instance::tail() const { return tail_ != nullptr ? tail_->get(plugin_) : 0; }

std::optional<std::uint32_t> Instance::port_channels(bool is_input) const {
    abi::clap_audio_port_info info{};
    // Only port index 0 is read, whatever the port count.
    if (ports_ == nullptr || ports_->count(plugin_, is_input) == 0 || !ports_->get(plugin_, 0, is_input, &info)) {
        return std::nullopt;
    }
    return info.channel_count;
}

bool Instance::configure_channels(std::uint32_t channels) {
    if (configurable_ == nullptr) return false;
    // Each request lists is_input, port index, channel count and two null type and detail fields,
    // one for the main input port and one for the main output port.
    const abi::clap_audio_port_configuration_request requests[2] = {
        {true, 0, channels, nullptr, nullptr},
        {false, 0, channels, nullptr, nullptr},
    };
    return configurable_->apply_configuration(plugin_, requests, 2);
}

}  // namespace kelv::clap_host
