/*
 * Declares the CLAP records and constants that let this layer and a host call each other through
 * plain C function pointers. The host starts at clap_plugin_entry, asks it for a
 * clap_plugin_factory and gets a clap_plugin from the factory. It then drives that plugin through
 * its lifecycle callbacks and asks for extension tables by string id via get_extension, on either
 * side, matched with is_id. Each block of audio arrives as a clap_process carrying audio buffers,
 * input and output event lists, and an optional transport. Parameters, state, latency, tail and
 * audio ports are optional extension tables, each found under one of the published id strings at
 * the end.
 */
#pragma once
// Our own declarations of the published CLAP 1.2 records, function signatures
// and constants this layer exchanges with hosts. Names, field order and types
// are the published ones, so the layouts match the published interface.
// The records live in a namespace so that they never collide with another
// declaration of the same interface in one program.

#include <cstddef>
#include <cstdint>

namespace kelv::clap::abi {

extern "C" {

using clap_id = std::uint32_t;
using clap_process_status = std::int32_t;
using clap_beattime = std::int64_t;
using clap_sectime = std::int64_t;
using clap_param_info_flags = std::uint32_t;
using clap_param_rescan_flags = std::uint32_t;
using clap_param_clear_flags = std::uint32_t;

struct clap_version {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t revision;
};

inline constexpr std::uint32_t CLAP_VERSION_MAJOR = 1;
inline constexpr std::uint32_t CLAP_VERSION_MINOR = 2;
inline constexpr std::uint32_t CLAP_VERSION_REVISION = 10;
// The version record written into the entry and into every descriptor, so the host can check which
// interface revision the plugin was built against.
inline constexpr clap_version CLAP_VERSION_INIT{CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};

inline constexpr std::uint32_t CLAP_NAME_SIZE = 256;
inline constexpr std::uint32_t CLAP_PATH_SIZE = 1024;
// All bits set marks "no id", for example an audio port with no in-place partner.
inline constexpr clap_id CLAP_INVALID_ID = 0xFFFFFFFFu;
inline constexpr std::uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;
// Beat positions are fixed-point: the value in beats times 2^31. For example, 1.5 beats is stored
// as 1.5 * 2147483648 = 3221225472.
inline constexpr std::int64_t CLAP_BEATTIME_FACTOR = std::int64_t{1} << 31;
// Seconds use the same 2^31 fixed-point scale as beats.
inline constexpr std::int64_t CLAP_SECTIME_FACTOR = std::int64_t{1} << 31;

// Forward declarations let the factory and entry records name these types before they are defined.
struct clap_plugin_descriptor;
struct clap_plugin;
struct clap_host;
struct clap_process;

using clap_version_t = clap_version;

// The host calls init with the plugin's path, then get_factory with CLAP_PLUGIN_FACTORY_ID, and
// calls deinit last, after every plugin it created is gone.
struct clap_plugin_entry {
    clap_version_t clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)(void);
    const void* (*get_factory)(const char* factory_id);
};

// Descriptors are indexed from 0 to get_plugin_count() - 1; create_plugin takes a descriptor's id
// and returns a plugin that is not yet initialised.
struct clap_plugin_factory {
    std::uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
    const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory, std::uint32_t index);
    const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                        const char* plugin_id);
};

struct clap_plugin_descriptor {
    clap_version_t clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    // Null-terminated array of feature strings such as CLAP_PLUGIN_FEATURE_AUDIO_EFFECT.
    const char* const* features;
};

struct clap_host {
    clap_version_t clap_version;
    // Opaque to the plugin; only the host reads it.
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    // Returns null when the host does not offer the named extension.
    const void* (*get_extension)(const clap_host* host, const char* extension_id);
    void (*request_restart)(const clap_host* host);
    void (*request_process)(const clap_host* host);
    void (*request_callback)(const clap_host* host);
};

// Each callback receives this record back, and plugin_data is where the plugin finds its own
// object. The expected order is init, activate, start_processing, repeated process calls,
// stop_processing, deactivate, destroy.
struct clap_plugin {
    const clap_plugin_descriptor* desc;
    void* plugin_data;
    bool (*init)(const clap_plugin* plugin);
    void (*destroy)(const clap_plugin* plugin);
    // frames_count in every later process call stays within the min and max given here.
    bool (*activate)(const clap_plugin* plugin, double sample_rate, std::uint32_t min_frames_count,
                     std::uint32_t max_frames_count);
    void (*deactivate)(const clap_plugin* plugin);
    bool (*start_processing)(const clap_plugin* plugin);
    void (*stop_processing)(const clap_plugin* plugin);
    void (*reset)(const clap_plugin* plugin);
    clap_process_status (*process)(const clap_plugin* plugin, const clap_process* process);
    const void* (*get_extension)(const clap_plugin* plugin, const char* id);
    void (*on_main_thread)(const clap_plugin* plugin);
};

// ---- events ----

struct clap_event_header {
    // Byte size of the whole event record, header included, so a reader can check it before
    // casting to a concrete event type.
    std::uint32_t size;
    // Sample offset of the event inside the current block.
    std::uint32_t time;
    // Only events in CLAP_CORE_EVENT_SPACE_ID use the type numbers below; events in other spaces
    // reuse the same numbers for other meanings.
    std::uint16_t space_id;
    std::uint16_t type;
    std::uint32_t flags;
};

enum : std::uint16_t {
    CLAP_EVENT_NOTE_ON = 0,
    CLAP_EVENT_NOTE_OFF = 1,
    CLAP_EVENT_NOTE_CHOKE = 2,
    CLAP_EVENT_NOTE_END = 3,
    CLAP_EVENT_NOTE_EXPRESSION = 4,
    // A value event carries a clap_event_param_value, while a modulation event carries a
    // clap_event_param_mod with an offset amount.
    CLAP_EVENT_PARAM_VALUE = 5,
    CLAP_EVENT_PARAM_MOD = 6,
    CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
    CLAP_EVENT_PARAM_GESTURE_END = 8,
    CLAP_EVENT_TRANSPORT = 9,
    CLAP_EVENT_MIDI = 10,
    CLAP_EVENT_MIDI_SYSEX = 11,
    CLAP_EVENT_MIDI2 = 12,
};

enum : std::uint32_t {
    CLAP_EVENT_IS_LIVE = 1u << 0,
    CLAP_EVENT_DONT_RECORD = 1u << 1,
};

struct clap_event_note {
    clap_event_header header;
    std::int32_t note_id;
    std::int16_t port_index;
    std::int16_t channel;
    std::int16_t key;
    double velocity;
};

struct clap_event_param_value {
    clap_event_header header;
    clap_id param_id;
    // Echoes the cookie from clap_param_info so the receiver can skip looking the parameter up by
    // id.
    void* cookie;
    std::int32_t note_id;
    std::int16_t port_index;
    std::int16_t channel;
    std::int16_t key;
    double value;
};

struct clap_event_param_mod {
    clap_event_header header;
    clap_id param_id;
    void* cookie;
    std::int32_t note_id;
    std::int16_t port_index;
    std::int16_t channel;
    std::int16_t key;
    double amount;
};

struct clap_event_param_gesture {
    clap_event_header header;
    clap_id param_id;
};

// Each flag says whether the matching fields of clap_event_transport hold valid data.
enum : std::uint32_t {
    CLAP_TRANSPORT_HAS_TEMPO = 1u << 0,
    CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1u << 1,
    CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1u << 2,
    CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1u << 3,
    CLAP_TRANSPORT_IS_PLAYING = 1u << 4,
    CLAP_TRANSPORT_IS_RECORDING = 1u << 5,
    CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1u << 6,
    CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1u << 7,
};

struct clap_event_transport {
    clap_event_header header;
    std::uint32_t flags;
    clap_beattime song_pos_beats;
    clap_sectime song_pos_seconds;
    double tempo;
    double tempo_inc;
    clap_beattime loop_start_beats;
    clap_beattime loop_end_beats;
    clap_sectime loop_start_seconds;
    clap_sectime loop_end_seconds;
    clap_beattime bar_start;
    std::int32_t bar_number;
    std::uint16_t tsig_num;
    std::uint16_t tsig_denom;
};

struct clap_event_midi {
    clap_event_header header;
    std::uint16_t port_index;
    // The status byte and up to two data bytes of a short MIDI message.
    std::uint8_t data[3];
};

// Events are read by index through the host's functions; ctx belongs to the host.
struct clap_input_events {
    void* ctx;
    std::uint32_t (*size)(const clap_input_events* list);
    const clap_event_header* (*get)(const clap_input_events* list, std::uint32_t index);
};

struct clap_output_events {
    void* ctx;
    // Returns false when the host cannot take the event.
    bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

// ---- processing ----

struct clap_audio_buffer {
    // The plugin reads data32 or data64, and each points to one sample array per channel.
    float** data32;
    double** data64;
    std::uint32_t channel_count;
    std::uint32_t latency;
    // Bit i set means every sample of channel i has the same value in this block.
    std::uint64_t constant_mask;
};

enum : clap_process_status {
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    // The return values of clap_plugin::process; TAIL and SLEEP tell the host whether it may stop
    // calling process when the input goes quiet.
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4,
};

struct clap_process {
    std::int64_t steady_time;
    std::uint32_t frames_count;
    // Null when the host has no transport to report.
    const clap_event_transport* transport;
    const clap_audio_buffer* audio_inputs;
    clap_audio_buffer* audio_outputs;
    std::uint32_t audio_inputs_count;
    std::uint32_t audio_outputs_count;
    const clap_input_events* in_events;
    const clap_output_events* out_events;
};

// ---- streams ----

struct clap_istream {
    void* ctx;
    // Returns the number of bytes read, 0 at end of stream, or a negative value on error.
    std::int64_t (*read)(const clap_istream* stream, void* buffer, std::uint64_t size);
};

struct clap_ostream {
    void* ctx;
    // May write fewer bytes than asked, so callers loop until done; a negative result signals an
    // error.
    std::int64_t (*write)(const clap_ostream* stream, const void* buffer, std::uint64_t size);
};

// ---- parameters ----

enum : clap_param_info_flags {
    CLAP_PARAM_IS_STEPPED = 1u << 0,
    CLAP_PARAM_IS_PERIODIC = 1u << 1,
    CLAP_PARAM_IS_HIDDEN = 1u << 2,
    CLAP_PARAM_IS_READONLY = 1u << 3,
    CLAP_PARAM_IS_BYPASS = 1u << 4,
    CLAP_PARAM_IS_AUTOMATABLE = 1u << 5,
    CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1u << 6,
    CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1u << 7,
    CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1u << 8,
    CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1u << 9,
    CLAP_PARAM_IS_MODULATABLE = 1u << 10,
    CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID = 1u << 11,
    CLAP_PARAM_IS_MODULATABLE_PER_KEY = 1u << 12,
    CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL = 1u << 13,
    CLAP_PARAM_IS_MODULATABLE_PER_PORT = 1u << 14,
    // Changes to this parameter must be handled in process or flush rather than only stored.
    CLAP_PARAM_REQUIRES_PROCESS = 1u << 15,
    CLAP_PARAM_IS_ENUM = 1u << 16,
};

enum : clap_param_rescan_flags {
    CLAP_PARAM_RESCAN_VALUES = 1u << 0,
    CLAP_PARAM_RESCAN_TEXT = 1u << 1,
    CLAP_PARAM_RESCAN_INFO = 1u << 2,
    CLAP_PARAM_RESCAN_ALL = 1u << 3,
};

enum : clap_param_clear_flags {
    CLAP_PARAM_CLEAR_ALL = 1u << 0,
    CLAP_PARAM_CLEAR_AUTOMATIONS = 1u << 1,
    CLAP_PARAM_CLEAR_MODULATIONS = 1u << 2,
};

struct clap_param_info {
    clap_id id;
    clap_param_info_flags flags;
    void* cookie;
    // Fixed-size, NUL-terminated buffers filled by the plugin, so text longer than CLAP_NAME_SIZE
    // - 1 bytes must be cut.
    char name[CLAP_NAME_SIZE];
    char module[CLAP_PATH_SIZE];
    double min_value;
    double max_value;
    double default_value;
};

struct clap_plugin_params {
    std::uint32_t (*count)(const clap_plugin* plugin);
    bool (*get_info)(const clap_plugin* plugin, std::uint32_t param_index, clap_param_info* param_info);
    bool (*get_value)(const clap_plugin* plugin, clap_id param_id, double* out_value);
    bool (*value_to_text)(const clap_plugin* plugin, clap_id param_id, double value, char* out_buffer,
                          std::uint32_t out_buffer_capacity);
    bool (*text_to_value)(const clap_plugin* plugin, clap_id param_id, const char* param_value_text,
                          double* out_value);
    // Lets the host deliver parameter events while process is not being called.
    void (*flush)(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
};

struct clap_host_params {
    void (*rescan)(const clap_host* host, clap_param_rescan_flags flags);
    void (*clear)(const clap_host* host, clap_id param_id, clap_param_clear_flags flags);
    void (*request_flush)(const clap_host* host);
};

// ---- state, latency, tail ----

struct clap_plugin_state {
    bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
    bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

struct clap_host_state {
    void (*mark_dirty)(const clap_host* host);
};

struct clap_plugin_latency {
    std::uint32_t (*get)(const clap_plugin* plugin);
};

struct clap_host_latency {
    void (*changed)(const clap_host* host);
};

struct clap_plugin_tail {
    std::uint32_t (*get)(const clap_plugin* plugin);
};

struct clap_host_tail {
    void (*changed)(const clap_host* host);
};

// ---- audio ports ----

enum : std::uint32_t {
    CLAP_AUDIO_PORT_IS_MAIN = 1u << 0,
    CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1u << 1,
    CLAP_AUDIO_PORT_PREFERS_64BITS = 1u << 2,
    CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1u << 3,
};

struct clap_audio_port_info {
    clap_id id;
    char name[CLAP_NAME_SIZE];
    std::uint32_t flags;
    std::uint32_t channel_count;
    const char* port_type;
    // Id of the output port that may share buffers with this input, or CLAP_INVALID_ID.
    clap_id in_place_pair;
};

struct clap_plugin_audio_ports {
    std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
    bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_audio_port_info* info);
};

struct clap_host_audio_ports {
    bool (*is_rescan_flag_supported)(const clap_host* host, std::uint32_t flag);
    void (*rescan)(const clap_host* host, std::uint32_t flags);
};

// One requested channel layout for one port; port_details depends on port_type.
struct clap_audio_port_configuration_request {
    bool is_input;
    std::uint32_t port_index;
    std::uint32_t channel_count;
    const char* port_type;
    const void* port_details;
};

struct clap_plugin_configurable_audio_ports {
    // Checks a whole set of requests without changing anything; apply_configuration then commits
    // the same set.
    bool (*can_apply_configuration)(const clap_plugin* plugin,
                                    const clap_audio_port_configuration_request* requests,
                                    std::uint32_t request_count);
    bool (*apply_configuration)(const clap_plugin* plugin, const clap_audio_port_configuration_request* requests,
                                std::uint32_t request_count);
};

using clap_plugin_entry_t = clap_plugin_entry;
using clap_plugin_factory_t = clap_plugin_factory;
using clap_plugin_descriptor_t = clap_plugin_descriptor;
using clap_host_t = clap_host;
using clap_plugin_t = clap_plugin;
using clap_event_header_t = clap_event_header;
using clap_event_note_t = clap_event_note;
using clap_event_param_value_t = clap_event_param_value;
using clap_event_param_mod_t = clap_event_param_mod;
using clap_event_param_gesture_t = clap_event_param_gesture;
using clap_event_transport_t = clap_event_transport;
using clap_event_midi_t = clap_event_midi;
using clap_input_events_t = clap_input_events;
using clap_output_events_t = clap_output_events;
using clap_audio_buffer_t = clap_audio_buffer;
using clap_process_t = clap_process;
using clap_istream_t = clap_istream;
using clap_ostream_t = clap_ostream;
using clap_param_info_t = clap_param_info;
using clap_plugin_params_t = clap_plugin_params;
using clap_host_params_t = clap_host_params;
using clap_plugin_state_t = clap_plugin_state;
using clap_host_state_t = clap_host_state;
using clap_plugin_latency_t = clap_plugin_latency;
using clap_host_latency_t = clap_host_latency;
using clap_plugin_tail_t = clap_plugin_tail;
using clap_host_tail_t = clap_host_tail;
using clap_audio_port_info_t = clap_audio_port_info;
using clap_plugin_audio_ports_t = clap_plugin_audio_ports;
using clap_host_audio_ports_t = clap_host_audio_ports;
using clap_audio_port_configuration_request_t = clap_audio_port_configuration_request;
using clap_plugin_configurable_audio_ports_t = clap_plugin_configurable_audio_ports;

}  // extern "C"

// ---- published texts ----

inline constexpr char CLAP_PLUGIN_FACTORY_ID[] = "clap.plugin-factory";
inline constexpr char CLAP_EXT_PARAMS[] = "clap.params";
inline constexpr char CLAP_EXT_STATE[] = "clap.state";
inline constexpr char CLAP_EXT_LATENCY[] = "clap.latency";
inline constexpr char CLAP_EXT_TAIL[] = "clap.tail";
inline constexpr char CLAP_EXT_AUDIO_PORTS[] = "clap.audio-ports";
// Two id strings are declared for the configurable audio ports table, and a host may ask for
// either one.
inline constexpr char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS[] = "clap.configurable-audio-ports/1";
inline constexpr char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT[] = "clap.configurable-audio-ports.draft1";
inline constexpr char CLAP_EXT_AUDIO_PORTS_CONFIG[] = "clap.audio-ports-config";
inline constexpr char CLAP_EXT_NOTE_PORTS[] = "clap.note-ports";
inline constexpr char CLAP_EXT_GUI[] = "clap.gui";
inline constexpr char CLAP_EXT_RENDER[] = "clap.render";
inline constexpr char CLAP_EXT_TIMER_SUPPORT[] = "clap.timer-support";
inline constexpr char CLAP_EXT_THREAD_POOL[] = "clap.thread-pool";
inline constexpr char CLAP_PORT_MONO[] = "mono";
inline constexpr char CLAP_PORT_STEREO[] = "stereo";
inline constexpr char CLAP_PORT_SURROUND[] = "surround";
inline constexpr char CLAP_PORT_AMBISONIC[] = "ambisonic";
inline constexpr char CLAP_PLUGIN_FEATURE_AUDIO_EFFECT[] = "audio-effect";

// True when the host string (may be null) equals the literal: the literal's
// length includes its terminating NUL, which is compared too.
bool is_id(const char* host_string, const char* literal, std::size_t literal_len) noexcept;

// N is deduced from the literal's array type, so it counts the terminating NUL. For example,
// "clap.params" has 11 characters and N is 12, so a host string "clap.params.x" fails at its
// twelfth byte, which is '.' rather than NUL.
template <std::size_t N>
bool is_id(const char* host_string, const char (&literal)[N]) noexcept {
    return is_id(host_string, literal, N);
}

}  // namespace kelv::clap::abi
