#pragma once
// A small CLAP host: loads a .clap library and reaches everything through its
// clap_entry, the plug-in factory and the plug-in's extensions. Used by the
// command-line host and by the tests that drive a built plug-in as a DAW does.
//
// Typical use:
//   auto lib = Library::open("velmora.clap");            // dlopen + entry init
//   Host host;                                            // the clap_host record
//   auto inst = Instance::create(*lib, host, lib->descriptor(0)->id);
//   inst->activate(48000.0, 1, 512);
//   AudioBuffers in(2, 512), out(2, 512);
//   InputEvents events;  events.param_value(0, /*id*/ 0, 440.0);
//   inst->process(in, out, 512, &events);
//   host.run_main_thread(*inst);                          // answers request_callback
//
// Nothing here throws: failures come back as std::expected / std::optional /
// false. Not thread-safe beyond what a CLAP host itself promises (the callback
// counters in Host are atomics so a plug-in may call them from any thread).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clap/abi.h"

namespace kelv::clap_host {

namespace abi = kelv::clap::abi;

// A loaded .clap library. open() dlopens it (RTLD_NOW | RTLD_LOCAL), finds the
// data symbol clap_entry, checks its version and calls init(path). The
// destructor calls deinit() and dlcloses. Move-only.
class Library {
public:
    static std::expected<Library, std::string> open(const std::string& path);
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    const abi::clap_plugin_entry& entry() const { return *entry_; }
    // get_factory("clap.plugin-factory"), looked up once at open (may be null).
    const abi::clap_plugin_factory* factory() const { return factory_; }
    std::uint32_t plugin_count() const;
    // Null when there is no factory or the index is out of range.
    const abi::clap_plugin_descriptor* descriptor(std::uint32_t index) const;
    const std::string& path() const { return path_; }

private:
    Library() = default;
    void close() noexcept;
    void* handle_ = nullptr;
    const abi::clap_plugin_entry* entry_ = nullptr;
    const abi::clap_plugin_factory* factory_ = nullptr;
    std::string path_;
};

// The clap_host record handed to plug-ins. It offers "clap.params",
// "clap.latency" and "clap.tail" (each can be withheld) and counts every call a
// plug-in makes.
// The record's address is stable: Host is neither copyable nor movable.
class Host {
public:
    struct Options {
        bool offer_params = true;   // answer get_extension("clap.params")
        bool offer_latency = true;  // answer get_extension("clap.latency")
        abi::clap_version version = abi::CLAP_VERSION_INIT;
        bool offer_tail = true;  // answer get_extension("clap.tail")
    };
    Host();
    explicit Host(Options options);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const abi::clap_host* raw() const { return &raw_; }

    // Counters of plug-in calls on the host.
    std::uint32_t callback_requests() const { return callback_requests_.load(); }
    std::uint32_t restart_requests() const { return restart_requests_.load(); }
    std::uint32_t process_requests() const { return process_requests_.load(); }
    std::uint32_t params_rescans() const { return params_rescans_.load(); }
    std::uint32_t last_rescan_flags() const { return last_rescan_flags_.load(); }
    std::uint32_t params_flush_requests() const { return flush_requests_.load(); }
    std::uint32_t latency_changes() const { return latency_changes_.load(); }
    std::uint32_t tail_changes() const { return tail_changes_.load(); }
    // Extension ids the plug-in asked for, in order (main thread only).
    const std::vector<std::string>& asked_extensions() const { return asked_; }
    void reset_counters();

    // True while a request_callback is pending (not yet answered).
    bool callback_pending() const { return pending_.load(); }
    // If a callback is pending, clears it and calls plugin->on_main_thread.
    // Returns whether it called.
    bool run_main_thread(const abi::clap_plugin* plugin);

private:
    static Host& self(const abi::clap_host* host);
    static const void* get_extension(const abi::clap_host* host, const char* id);
    static void request_restart(const abi::clap_host* host);
    static void request_process(const abi::clap_host* host);
    static void request_callback(const abi::clap_host* host);
    static void params_rescan(const abi::clap_host* host, abi::clap_param_rescan_flags flags);
    static void params_clear(const abi::clap_host* host, abi::clap_id id, abi::clap_param_clear_flags flags);
    static void params_request_flush(const abi::clap_host* host);
    static void latency_changed(const abi::clap_host* host);
    static void tail_changed(const abi::clap_host* host);

    Options options_;
    abi::clap_host raw_{};
    abi::clap_host_params params_ext_{};
    abi::clap_host_latency latency_ext_{};
    abi::clap_host_tail tail_ext_{};
    std::vector<std::string> asked_;
    std::atomic<std::uint32_t> callback_requests_{0}, restart_requests_{0}, process_requests_{0};
    std::atomic<std::uint32_t> params_rescans_{0}, last_rescan_flags_{0}, flush_requests_{0};
    std::atomic<std::uint32_t> latency_changes_{0}, tail_changes_{0};
    std::atomic<bool> pending_{false};
};

// Input event list: events are stored as copies (each with its own size) and
// handed out in insertion order. add() copies `size` bytes from the header
// (at least a header's worth is stored, zero-filled). add_null() makes get()
// return null at that index. Adding allocates; build the list before process.
class InputEvents {
public:
    InputEvents();
    InputEvents(const InputEvents&) = delete;
    InputEvents& operator=(const InputEvents&) = delete;

    void add(const abi::clap_event_header& event);
    void add_null();
    // A global CLAP_EVENT_PARAM_VALUE (note id, port, channel, key all -1).
    void param_value(std::uint32_t time, abi::clap_id id, double value);
    void clear();
    std::size_t size() const { return events_.size(); }
    const abi::clap_input_events* raw() const { return &raw_; }

private:
    static std::uint32_t size_of(const abi::clap_input_events* list);
    static const abi::clap_event_header* get(const abi::clap_input_events* list, std::uint32_t index);
    // Each event lives in its own 8-byte-aligned storage.
    std::vector<std::unique_ptr<std::uint64_t[]>> events_;
    abi::clap_input_events raw_{};
};

// Output event list: keeps a copy of every pushed event; try_push fails
// (returns false) once `capacity` events are held.
class OutputEvents {
public:
    explicit OutputEvents(std::size_t capacity = 1024);
    OutputEvents(const OutputEvents&) = delete;
    OutputEvents& operator=(const OutputEvents&) = delete;

    const abi::clap_output_events* raw() const { return &raw_; }
    std::size_t size() const { return events_.size(); }
    const abi::clap_event_header& at(std::size_t i) const;
    void clear() { events_.clear(); }

private:
    static bool try_push(const abi::clap_output_events* list, const abi::clap_event_header* event);
    std::size_t capacity_;
    std::vector<std::vector<std::uint64_t>> events_;
    abi::clap_output_events raw_{};
};

// In-memory output stream. `chunk` limits the bytes taken per write call
// (1 = one byte at a time); after `fail_after` bytes have been taken every
// further write reports `fail_result` (-1 by default; 0 to model a stream that
// stops accepting).
class MemoryOStream {
public:
    struct Options {
        std::uint64_t chunk = UINT64_MAX;
        std::uint64_t fail_after = UINT64_MAX;
        std::int64_t fail_result = -1;
    };
    MemoryOStream();
    explicit MemoryOStream(Options options);
    MemoryOStream(const MemoryOStream&) = delete;
    MemoryOStream& operator=(const MemoryOStream&) = delete;

    const abi::clap_ostream* raw() const { return &raw_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::uint32_t calls() const { return calls_; }

private:
    static std::int64_t write(const abi::clap_ostream* stream, const void* buffer, std::uint64_t size);
    Options options_;
    std::vector<std::uint8_t> bytes_;
    std::uint32_t calls_ = 0;
    abi::clap_ostream raw_{};
};

// In-memory input stream over a copy of `bytes`. `chunk` limits the bytes
// delivered per read (1 = one byte at a time); after `fail_after` bytes have
// been delivered the next read reports -1; `over_report` makes every read
// report more bytes than were asked for (a broken host).
class MemoryIStream {
public:
    struct Options {
        std::uint64_t chunk = UINT64_MAX;
        std::uint64_t fail_after = UINT64_MAX;
        bool over_report = false;
    };
    explicit MemoryIStream(std::span<const std::uint8_t> bytes);
    MemoryIStream(std::span<const std::uint8_t> bytes, Options options);
    MemoryIStream(const MemoryIStream&) = delete;
    MemoryIStream& operator=(const MemoryIStream&) = delete;

    const abi::clap_istream* raw() const { return &raw_; }
    std::uint32_t calls() const { return calls_; }
    std::uint64_t delivered() const { return pos_; }

private:
    static std::int64_t read(const abi::clap_istream* stream, void* buffer, std::uint64_t size);
    Options options_;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
    std::uint32_t calls_ = 0;
    abi::clap_istream raw_{};
};

// Channel-major 32-bit audio: `channels` buffers of `frames` samples each,
// zeroed, with the float** array and a clap_audio_buffer record over them.
class AudioBuffers {
public:
    AudioBuffers(std::uint32_t channels, std::uint32_t frames);
    AudioBuffers(const AudioBuffers&) = delete;
    AudioBuffers& operator=(const AudioBuffers&) = delete;

    std::uint32_t channels() const { return static_cast<std::uint32_t>(data_.size()); }
    std::uint32_t frames() const { return frames_; }
    std::span<float> channel(std::uint32_t c) { return {data_[c].get(), frames_}; }
    std::span<const float> channel(std::uint32_t c) const { return {data_[c].get(), frames_}; }
    float** pointers() { return pointers_.data(); }
    // The record for a clap_process, pointing at these channels.
    abi::clap_audio_buffer* buffer() { return &buffer_; }
    void fill(float value);

private:
    std::uint32_t frames_;
    std::vector<std::unique_ptr<float[]>> data_;
    std::vector<float*> pointers_;
    abi::clap_audio_buffer buffer_{};
};

// A transport event (header filled) for a clap_process.
abi::clap_event_transport make_transport(bool playing, std::optional<double> tempo,
                                         std::optional<double> seconds);

// One plug-in instance: create_plugin + init, its extensions looked up once.
// The destructor deactivates if active and destroys. Move-only.
class Instance {
public:
    static std::expected<Instance, std::string> create(const Library& library, const Host& host,
                                                       std::string_view plugin_id);
    Instance(Instance&& other) noexcept;
    Instance& operator=(Instance&& other) noexcept;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();

    const abi::clap_plugin* raw() const { return plugin_; }
    // Null when the plug-in does not offer the extension.
    const abi::clap_plugin_params* params() const { return params_; }
    const abi::clap_plugin_state* state() const { return state_; }
    const abi::clap_plugin_latency* latency_ext() const { return latency_; }
    const abi::clap_plugin_tail* tail_ext() const { return tail_; }
    const abi::clap_plugin_audio_ports* audio_ports() const { return ports_; }
    const abi::clap_plugin_configurable_audio_ports* configurable_ports() const { return configurable_; }

    bool activate(double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames);
    void deactivate();
    bool active() const { return active_; }
    bool start_processing();
    void stop_processing();
    void reset();

    // Runs one block: input and output buffers (input may be null for none),
    // optional events and transport; steady_time -1 means unknown.
    abi::clap_process_status process(AudioBuffers* input, AudioBuffers& output, std::uint32_t frames,
                                     const InputEvents* events = nullptr,
                                     const abi::clap_event_transport* transport = nullptr,
                                     std::int64_t steady_time = -1);
    // Runs a raw process record as is.
    abi::clap_process_status process(const abi::clap_process& process);

    // Convenience wrappers over the extensions (nullopt / false without them).
    std::uint32_t param_count() const;
    std::optional<abi::clap_param_info> param_info(std::uint32_t index) const;
    std::vector<abi::clap_param_info> param_infos() const;
    std::optional<double> param_value(abi::clap_id id) const;
    std::optional<std::string> value_to_text(abi::clap_id id, double value) const;
    std::optional<double> text_to_value(abi::clap_id id, const std::string& text) const;
    // Applies the events through params.flush (no output events collected).
    void flush(const InputEvents& events);
    std::optional<std::vector<std::uint8_t>> save_state() const;
    bool load_state(std::span<const std::uint8_t> bytes) const;
    std::uint32_t latency() const;
    std::uint32_t tail() const;
    // Main port channel count in the given direction; nullopt without ports.
    std::optional<std::uint32_t> port_channels(bool is_input) const;
    // Asks the plug-in to use `channels` on the main input and output port.
    bool configure_channels(std::uint32_t channels);

private:
    Instance() = default;
    void destroy() noexcept;
    const abi::clap_plugin* plugin_ = nullptr;
    const abi::clap_plugin_params* params_ = nullptr;
    const abi::clap_plugin_state* state_ = nullptr;
    const abi::clap_plugin_latency* latency_ = nullptr;
    const abi::clap_plugin_tail* tail_ = nullptr;
    const abi::clap_plugin_audio_ports* ports_ = nullptr;
    const abi::clap_plugin_configurable_audio_ports* configurable_ = nullptr;
    bool active_ = false;
    bool processing_ = false;
};

}  // namespace kelv::clap_host
