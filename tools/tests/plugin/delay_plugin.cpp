// delay_test.clap: a tiny CLAP effect for the command-line host's tests. It
// delays its input by `Delay` samples and reports that as its latency, adds
// one echo at half level `Echo` samples later and reports that as its tail,
// refuses to activate while `Refuse` is on, and sleeps `Slow` milliseconds in
// every block (so that a test can catch a render in the middle). Parameters
// take effect at activation. Built on the published CLAP records only.

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clap/abi.h"

namespace {

using namespace kelv::clap::abi;

// One row per parameter: its display name, its range and default as reported to the host, and
// whether it is a two-state toggle that conform() rounds to 0 or 1.
struct ParamDef {
    const char* name;
    double min, max, def;
    bool toggle;
};
// A row's index is also the parameter's CLAP id and its slot in Plugin::values, so this order
// fixes the indices that plugin_activate (0, 1, 2) and plugin_process (3) read directly.
constexpr ParamDef PARAMS[] = {
    {"Delay", 0, 48000, 64, false},
    {"Echo", 0, 48000, 100, false},
    {"Refuse", 0, 1, 0, true},
    {"Slow", 0, 1000, 0, false},
};
constexpr std::uint32_t PARAM_COUNT = 4;
constexpr std::uint32_t MAX_CHANNELS = 8;
// Written ahead of the values in a saved state; state_load rejects any stream that does not begin
// with these four bytes.
constexpr char STATE_MAGIC[4] = {'D', 'L', 'Y', '1'};

// Per-instance state, allocated by factory_create and freed by plugin_destroy; raw is the record
// handed to the host, and its plugin_data points back at this object.
struct Plugin {
    clap_plugin raw{};
    // Current values, kept in range by conform(); Delay and Echo are copied into delay and echo
    // only at activation, while Slow is read on every block.
    double values[PARAM_COUNT] = {PARAMS[0].def, PARAMS[1].def, PARAMS[2].def, PARAMS[3].def};
    std::uint32_t channels = 2;
    bool active = false;
    // Sample counts fixed at activation from the rounded Delay and Echo; they size the rings and
    // are what latency and tail report, zero before the first activation.
    std::uint32_t delay = 0, echo = 0;
    std::vector<std::vector<float>> lines;  // per channel ring buffer
    // Shared write position into every channel's ring; each block starts all channels from it and
    // stores where they ended.
    std::size_t pos = 0;
};

Plugin& self(const clap_plugin* p) { return *static_cast<Plugin*>(p->plugin_data); }

// Clamps to the row's range and rounds toggles, e.g. conform(2, 0.7) gives 1 and conform(0, 60000)
// gives 48000; events and loaded state both pass through here.
double conform(std::uint32_t i, double v) {
    v = std::clamp(v, PARAMS[i].min, PARAMS[i].max);
    return PARAMS[i].toggle ? std::round(v) : v;
}

// ---- params ----
std::uint32_t params_count(const clap_plugin*) { return PARAM_COUNT; }
bool params_info(const clap_plugin*, std::uint32_t i, clap_param_info* info) {
    if (i >= PARAM_COUNT || !info) return false;
    *info = {};
    info->id = i;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE | (PARAMS[i].toggle ? clap_param_info_flags{CLAP_PARAM_IS_STEPPED} : 0u);
    std::snprintf(info->name, sizeof info->name, "%s", PARAMS[i].name);
    info->min_value = PARAMS[i].min;
    info->max_value = PARAMS[i].max;
    info->default_value = PARAMS[i].def;
    return true;
}
bool params_value(const clap_plugin* p, clap_id id, double* out) {
    if (id >= PARAM_COUNT || !out) return false;
    *out = self(p).values[id];
    return true;
}
bool params_to_text(const clap_plugin*, clap_id id, double v, char* out, std::uint32_t cap) {
    if (id >= PARAM_COUNT || !out || cap == 0) return false;
    if (PARAMS[id].toggle)
        std::snprintf(out, cap, "%s", v >= 0.5 ? "On" : "Off");
    else
        std::snprintf(out, cap, "%g samples", v);
    return true;
}
// Toggles accept only the exact lowercase words "on" and "off" or the digits "1" and "0"; any
// other text fails.
bool params_from_text(const clap_plugin*, clap_id id, const char* text, double* out) {
    if (id >= PARAM_COUNT || !text || !out) return false;
    if (PARAMS[id].toggle) {
        if (!std::strcmp(text, "on") || !std::strcmp(text, "1")) return *out = 1.0, true;
        if (!std::strcmp(text, "off") || !std::strcmp(text, "0")) return *out = 0.0, true;
        return false;
    }
    // strtod reads the leading number and ignores the rest, so "64 samples" gives 64; the call
    // fails only when no number was read, and the result is not clamped here.
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end != text;
}
// Stores each core-space parameter-value event in order, so a later event for the same id wins;
// other events and unknown ids are skipped, and delay and echo are untouched until the next
// activation.
void apply(Plugin& s, const clap_input_events* in) {
    if (!in) return;
    for (std::uint32_t i = 0, n = in->size(in); i < n; ++i) {
        const clap_event_header* h = in->get(in, i);
        if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
        const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
        if (e->param_id < PARAM_COUNT) s.values[e->param_id] = conform(e->param_id, e->value);
    }
}
void params_flush(const clap_plugin* p, const clap_input_events* in, const clap_output_events*) { apply(self(p), in); }
const clap_plugin_params PARAMS_EXT{params_count, params_info, params_value, params_to_text, params_from_text,
                                    params_flush};

// ---- state ----
bool state_save(const clap_plugin* p, const clap_ostream* out) {
    // The magic, then the four values in the machine's own double layout: 4 + 4 × 8 = 36 bytes
    // where a double is 8 bytes.
    char blob[4 + sizeof(double) * PARAM_COUNT];
    std::memcpy(blob, STATE_MAGIC, 4);
    std::memcpy(blob + 4, self(p).values, sizeof(double) * PARAM_COUNT);
    std::size_t done = 0;
    // The stream may accept fewer bytes than offered, so writing resumes where it stopped; a zero
    // or negative count is failure.
    while (done < sizeof blob) {
        const auto n = out->write(out, blob + done, sizeof blob - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
// Reads the whole stream in 256-byte chunks until a zero-length read, then accepts it only if it
// is exactly the blob state_save writes.
bool state_load(const clap_plugin* p, const clap_istream* in) {
    std::string bytes;
    char buf[256];
    for (;;) {
        const auto n = in->read(in, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    // Any other length or leading bytes leave the current values untouched.
    if (bytes.size() != 4 + sizeof(double) * PARAM_COUNT || std::memcmp(bytes.data(), STATE_MAGIC, 4)) return false;
    double v[PARAM_COUNT];
    std::memcpy(v, bytes.data() + 4, sizeof v);
    // Loaded values go through conform(), so an out-of-range saved value is clamped; Delay and
    // Echo still wait for the next activation.
    for (std::uint32_t i = 0; i < PARAM_COUNT; ++i) self(p).values[i] = conform(i, v[i]);
    return true;
}
const clap_plugin_state STATE_EXT{state_save, state_load};

// ---- latency, tail, ports ----
std::uint32_t latency_get(const clap_plugin* p) { return self(p).delay; }
// Latency and tail come from the counts captured at activation, not from the current values, so
// they match what the rings actually do.
const clap_plugin_latency LATENCY_EXT{latency_get};
std::uint32_t tail_get(const clap_plugin* p) { return self(p).echo; }
const clap_plugin_tail TAIL_EXT{tail_get};

// One main port each way; the direction flag is ignored, so input and output report the same
// channel count.
std::uint32_t ports_count(const clap_plugin*, bool) { return 1; }
bool ports_get(const clap_plugin* p, std::uint32_t i, bool, clap_audio_port_info* info) {
    if (i != 0 || !info) return false;
    *info = {};
    std::snprintf(info->name, sizeof info->name, "Main");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = self(p).channels;
    info->in_place_pair = 0;
    return true;
}
const clap_plugin_audio_ports PORTS_EXT{ports_count, ports_get};

// Accepts a request set only while inactive, only for port 0, with 1 to MAX_CHANNELS channels and
// the same count in every request: input 2 with output 2 passes, input 2 with output 1 fails, and
// a null or empty set fails.
bool config_ok(const Plugin& s, const clap_audio_port_configuration_request* r, std::uint32_t n) {
    if (!r || n == 0 || s.active) return false;
    for (std::uint32_t i = 0; i < n; ++i)
        if (r[i].port_index != 0 || r[i].channel_count < 1 || r[i].channel_count > MAX_CHANNELS ||
            r[i].channel_count != r[0].channel_count)
            return false;
    return true;
}
bool config_can(const clap_plugin* p, const clap_audio_port_configuration_request* r, std::uint32_t n) {
    return config_ok(self(p), r, n);
}
// The first request stands for all, since config_ok showed they agree; the rings follow at the
// next activation.
bool config_apply(const clap_plugin* p, const clap_audio_port_configuration_request* r, std::uint32_t n) {
    if (!config_ok(self(p), r, n)) return false;
    self(p).channels = r[0].channel_count;
    return true;
}
const clap_plugin_configurable_audio_ports CONFIG_EXT{config_can, config_apply};

// ---- plug-in ----
bool plugin_init(const clap_plugin*) { return true; }
void plugin_destroy(const clap_plugin* p) { delete &self(p); }
// Fails when already active, when the rate is not positive (NaN fails too, as the test is
// negated), or while Refuse is on; only then are counts and rings rebuilt.
bool plugin_activate(const clap_plugin* p, double rate, std::uint32_t, std::uint32_t) {
    auto& s = self(p);
    if (s.active || !(rate > 0.0) || s.values[2] >= 0.5) return false;
    s.delay = static_cast<std::uint32_t>(std::lround(s.values[0]));
    s.echo = static_cast<std::uint32_t>(std::lround(s.values[1]));
    // Each ring holds delay + echo + 1 samples so both reads find a slot: Delay 64 and Echo 100
    // give 165 zeroed samples per channel.
    s.lines.assign(s.channels, std::vector<float>(s.delay + s.echo + 1, 0.0f));
    s.pos = 0;
    s.active = true;
    return true;
}
void plugin_deactivate(const clap_plugin* p) { self(p).active = false; }
bool plugin_start(const clap_plugin*) { return true; }
void plugin_stop(const clap_plugin*) {}
// Zeroes the history but keeps pos, which is harmless since every slot now holds zero.
void plugin_reset(const clap_plugin* p) {
    for (auto& l : self(p).lines) std::fill(l.begin(), l.end(), 0.0f);
}
clap_process_status plugin_process(const clap_plugin* p, const clap_process* pr) {
    // The sleep precedes this block's events, so a Slow change sent in a block first affects the
    // next block.
    if (self(p).values[3] > 0.0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(self(p).values[3]));
    auto& s = self(p);
    apply(s, pr->in_events);
    // The output must carry exactly the configured channel count, because the rings were sized for
    // it; a missing output port fails too.
    if (pr->audio_outputs_count < 1 || pr->audio_outputs[0].channel_count != s.channels) return CLAP_PROCESS_ERROR;
    const std::size_t len = s.delay + s.echo + 1;
    std::size_t pos = s.pos;
    for (std::uint32_t c = 0; c < s.channels; ++c) {
        const float* in = pr->audio_inputs_count > 0 && c < pr->audio_inputs[0].channel_count
                              ? pr->audio_inputs[0].data32[c]
                              : nullptr;
        float* out = pr->audio_outputs[0].data32[c];
        auto& line = s.lines[c];
        // Every channel restarts from the stored position and advances by the same frame count, so
        // the rings stay aligned and the position left after the last channel is right for all.
        pos = s.pos;
        for (std::uint32_t i = 0; i < pr->frames_count; ++i) {
            // Missing input ports or channels read as silence; writing before reading means that
            // with Delay 0 the delayed read returns this very sample.
            line[pos] = in ? in[i] : 0.0f;
            // len − delay slots ahead of the write slot is the sample written delay samples ago:
            // with len 165, pos 0 and Delay 64 that is slot 101.
            const float d = line[(pos + len - s.delay) % len];
            // delay + echo samples ago is always the oldest slot, pos + 1 modulo len; with len 165
            // and pos 0 it is slot 1.
            const float e = line[(pos + len - s.delay - s.echo) % len];
            // With Echo 0 the echo read lands on the delayed slot, so without this branch the
            // output would be 1.5 times the delayed input.
            out[i] = s.echo > 0 ? d + 0.5f * e : d;
            pos = (pos + 1) % len;
        }
    }
    s.pos = pos;
    return CLAP_PROCESS_CONTINUE;
}
// Compares the id with each supported extension and returns the matching static table, or null for
// any other id.
const void* plugin_extension(const clap_plugin*, const char* id) {
    if (!id) return nullptr;
    const std::string s = id;
    if (s == CLAP_EXT_PARAMS) return &PARAMS_EXT;
    if (s == CLAP_EXT_STATE) return &STATE_EXT;
    if (s == CLAP_EXT_LATENCY) return &LATENCY_EXT;
    if (s == CLAP_EXT_TAIL) return &TAIL_EXT;
    if (s == CLAP_EXT_AUDIO_PORTS) return &PORTS_EXT;
    if (s == CLAP_EXT_CONFIGURABLE_AUDIO_PORTS) return &CONFIG_EXT;
    return nullptr;
}
void plugin_main_thread(const clap_plugin*) {}

const char* const FEATURES[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, nullptr};
const clap_plugin_descriptor DESCRIPTOR{CLAP_VERSION_INIT, "test.delay", "Delay Test", "test", "", "", "", "1.0",
                                        "Delays by its latency and adds one echo as its tail.", FEATURES};

std::uint32_t factory_count(const clap_plugin_factory*) { return 1; }
const clap_plugin_descriptor* factory_descriptor(const clap_plugin_factory*, std::uint32_t i) {
    return i == 0 ? &DESCRIPTOR : nullptr;
}
const clap_plugin* factory_create(const clap_plugin_factory*, const clap_host* host, const char* id) {
    if (!host || !id || std::strcmp(id, DESCRIPTOR.id)) return nullptr;
    auto* s = new Plugin;
    // Field order follows the clap_plugin record: descriptor, then plugin_data (the new Plugin,
    // which self() relies on), then the callbacks.
    s->raw = {&DESCRIPTOR,       s,          plugin_init,  plugin_destroy,  plugin_activate,   plugin_deactivate,
              plugin_start,      plugin_stop, plugin_reset, plugin_process, plugin_extension, plugin_main_thread};
    return &s->raw;
}
const clap_plugin_factory FACTORY{factory_count, factory_descriptor, factory_create};

bool entry_init(const char*) { return true; }
void entry_deinit() {}
const void* entry_factory(const char* id) {
    return id && !std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? &FACTORY : nullptr;
}

}  // namespace

// The symbol a CLAP host looks up in the library; it must stay exported and unmangled for the
// library to load.
extern "C" __attribute__((visibility("default"))) const kelv::clap::abi::clap_plugin_entry clap_entry{
    kelv::clap::abi::CLAP_VERSION_INIT, entry_init, entry_deinit, entry_factory};
