// Compares our CLAP declarations with the published CLAP headers (the 1.1
// release that Debian ships): size, alignment and every field offset of each
// record both declare, and the constants both define. Our header comes first:
// the published one defines macros with the same names as our constants.
#include "clap/abi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"
#include "clap/stream.h"

namespace {

namespace ours = kelv::clap::abi;

// Compares the size and alignment of the published global record with ours. Both checks use EXPECT
// rather than ASSERT, so one run reports every mismatch. The streamed name labels the failure. The
// last line has no semicolon, so the semicolon at the call site ends it.
#define SAME_RECORD(rec)                                   \
    EXPECT_EQ(sizeof(::rec), sizeof(ours::rec)) << #rec;   \
    EXPECT_EQ(alignof(::rec), alignof(ours::rec)) << #rec
// The offset shows where the field starts, and the size catches a field that starts at the same
// place but has a different width. A qualified member name is allowed inside sizeof. The adjacent
// string literals join into a "record.field" label.
#define SAME_FIELD(rec, field)                                                          \
    EXPECT_EQ(offsetof(::rec, field), offsetof(ours::rec, field)) << #rec "." #field;   \
    EXPECT_EQ(sizeof(::rec::field), sizeof(ours::rec::field)) << #rec "." #field

// Checks the records a host touches first: the entry, the factory reached through it, the
// descriptors the factory returns, the host record passed to create, and the plug-in record create
// returns.
TEST(ClapLayout, EntryFactoryDescriptorHostPlugin) {
    // clap_version is checked first because it is embedded in the entry, the descriptor and the
    // host records, so a mismatch here would shift the fields that follow it in all three.
    SAME_RECORD(clap_version);
    SAME_FIELD(clap_version, major);
    SAME_FIELD(clap_version, minor);
    SAME_FIELD(clap_version, revision);
    // clap_plugin_entry is the type of the RECORD that each export unit copies into clap_entry, so
    // its layout is what a host reads from the library.
    SAME_RECORD(clap_plugin_entry);
    SAME_FIELD(clap_plugin_entry, clap_version);
    SAME_FIELD(clap_plugin_entry, init);
    SAME_FIELD(clap_plugin_entry, deinit);
    SAME_FIELD(clap_plugin_entry, get_factory);
    SAME_RECORD(clap_plugin_factory);
    SAME_FIELD(clap_plugin_factory, get_plugin_count);
    SAME_FIELD(clap_plugin_factory, get_plugin_descriptor);
    SAME_FIELD(clap_plugin_factory, create_plugin);
    // The strings and the features list are compared only as pointer fields, by offset and size;
    // their contents are not checked here.
    SAME_RECORD(clap_plugin_descriptor);
    SAME_FIELD(clap_plugin_descriptor, clap_version);
    SAME_FIELD(clap_plugin_descriptor, id);
    SAME_FIELD(clap_plugin_descriptor, name);
    SAME_FIELD(clap_plugin_descriptor, vendor);
    SAME_FIELD(clap_plugin_descriptor, url);
    SAME_FIELD(clap_plugin_descriptor, manual_url);
    SAME_FIELD(clap_plugin_descriptor, support_url);
    SAME_FIELD(clap_plugin_descriptor, version);
    SAME_FIELD(clap_plugin_descriptor, description);
    SAME_FIELD(clap_plugin_descriptor, features);
    SAME_RECORD(clap_host);
    SAME_FIELD(clap_host, clap_version);
    SAME_FIELD(clap_host, host_data);
    SAME_FIELD(clap_host, name);
    SAME_FIELD(clap_host, vendor);
    SAME_FIELD(clap_host, url);
    SAME_FIELD(clap_host, version);
    SAME_FIELD(clap_host, get_extension);
    SAME_FIELD(clap_host, request_restart);
    SAME_FIELD(clap_host, request_process);
    SAME_FIELD(clap_host, request_callback);
    // Hosts reach the plug-in's routines by their position in this record, so each
    // function-pointer offset has to match.
    SAME_RECORD(clap_plugin);
    SAME_FIELD(clap_plugin, desc);
    SAME_FIELD(clap_plugin, plugin_data);
    SAME_FIELD(clap_plugin, init);
    SAME_FIELD(clap_plugin, destroy);
    SAME_FIELD(clap_plugin, activate);
    SAME_FIELD(clap_plugin, deactivate);
    SAME_FIELD(clap_plugin, start_processing);
    SAME_FIELD(clap_plugin, stop_processing);
    SAME_FIELD(clap_plugin, reset);
    SAME_FIELD(clap_plugin, process);
    SAME_FIELD(clap_plugin, get_extension);
    SAME_FIELD(clap_plugin, on_main_thread);
}

// Covers the process call's argument record, the audio buffers it points to, the event records,
// and the event and stream interfaces made of a ctx pointer plus function pointers.
TEST(ClapLayout, ProcessAndEvents) {
    SAME_RECORD(clap_process);
    SAME_FIELD(clap_process, steady_time);
    SAME_FIELD(clap_process, frames_count);
    SAME_FIELD(clap_process, transport);
    SAME_FIELD(clap_process, audio_inputs);
    SAME_FIELD(clap_process, audio_outputs);
    SAME_FIELD(clap_process, audio_inputs_count);
    SAME_FIELD(clap_process, audio_outputs_count);
    SAME_FIELD(clap_process, in_events);
    SAME_FIELD(clap_process, out_events);
    // constant_mask is the per-buffer bit mask that the sleep tests set on input and read on
    // output. Its size check catches a narrower mask declared at the same offset.
    SAME_RECORD(clap_audio_buffer);
    SAME_FIELD(clap_audio_buffer, data32);
    SAME_FIELD(clap_audio_buffer, data64);
    SAME_FIELD(clap_audio_buffer, channel_count);
    SAME_FIELD(clap_audio_buffer, latency);
    SAME_FIELD(clap_audio_buffer, constant_mask);
    SAME_RECORD(clap_event_header);
    SAME_FIELD(clap_event_header, size);
    SAME_FIELD(clap_event_header, time);
    SAME_FIELD(clap_event_header, space_id);
    SAME_FIELD(clap_event_header, type);
    SAME_FIELD(clap_event_header, flags);
    // These event records list only fields after the header. The header's own layout is covered by
    // clap_event_header, and the offset of each first listed field shows that the header takes the
    // same room in both.
    SAME_RECORD(clap_event_note);
    SAME_FIELD(clap_event_note, note_id);
    SAME_FIELD(clap_event_note, port_index);
    SAME_FIELD(clap_event_note, channel);
    SAME_FIELD(clap_event_note, key);
    SAME_FIELD(clap_event_note, velocity);
    SAME_RECORD(clap_event_param_value);
    SAME_FIELD(clap_event_param_value, header);
    SAME_FIELD(clap_event_param_value, param_id);
    SAME_FIELD(clap_event_param_value, cookie);
    SAME_FIELD(clap_event_param_value, note_id);
    SAME_FIELD(clap_event_param_value, port_index);
    SAME_FIELD(clap_event_param_value, channel);
    SAME_FIELD(clap_event_param_value, key);
    SAME_FIELD(clap_event_param_value, value);
    SAME_RECORD(clap_event_param_mod);
    SAME_FIELD(clap_event_param_mod, param_id);
    SAME_FIELD(clap_event_param_mod, amount);
    SAME_RECORD(clap_event_param_gesture);
    SAME_FIELD(clap_event_param_gesture, param_id);
    // Checking the size of every field catches any difference in width among the many position,
    // loop and tempo fields, which would otherwise show only in the total size.
    SAME_RECORD(clap_event_transport);
    SAME_FIELD(clap_event_transport, flags);
    SAME_FIELD(clap_event_transport, song_pos_beats);
    SAME_FIELD(clap_event_transport, song_pos_seconds);
    SAME_FIELD(clap_event_transport, tempo);
    SAME_FIELD(clap_event_transport, tempo_inc);
    SAME_FIELD(clap_event_transport, loop_start_beats);
    SAME_FIELD(clap_event_transport, loop_end_beats);
    SAME_FIELD(clap_event_transport, loop_start_seconds);
    SAME_FIELD(clap_event_transport, loop_end_seconds);
    SAME_FIELD(clap_event_transport, bar_start);
    SAME_FIELD(clap_event_transport, bar_number);
    SAME_FIELD(clap_event_transport, tsig_num);
    SAME_FIELD(clap_event_transport, tsig_denom);
    SAME_RECORD(clap_event_midi);
    SAME_FIELD(clap_event_midi, port_index);
    SAME_FIELD(clap_event_midi, data);
    SAME_RECORD(clap_input_events);
    SAME_FIELD(clap_input_events, ctx);
    SAME_FIELD(clap_input_events, size);
    SAME_FIELD(clap_input_events, get);
    SAME_RECORD(clap_output_events);
    SAME_FIELD(clap_output_events, ctx);
    SAME_FIELD(clap_output_events, try_push);
    // The streams are what state save and load hand to the plug-in.
    SAME_RECORD(clap_istream);
    SAME_FIELD(clap_istream, ctx);
    SAME_FIELD(clap_istream, read);
    SAME_RECORD(clap_ostream);
    SAME_FIELD(clap_ostream, ctx);
    SAME_FIELD(clap_ostream, write);
}

// For each extension, checks the plug-in's record and, where one exists, the host's record.
TEST(ClapLayout, Extensions) {
    // For name and module, the size check compares the lengths of the fixed character arrays as
    // well as where they start.
    SAME_RECORD(clap_param_info);
    SAME_FIELD(clap_param_info, id);
    SAME_FIELD(clap_param_info, flags);
    SAME_FIELD(clap_param_info, cookie);
    SAME_FIELD(clap_param_info, name);
    SAME_FIELD(clap_param_info, module);
    SAME_FIELD(clap_param_info, min_value);
    SAME_FIELD(clap_param_info, max_value);
    SAME_FIELD(clap_param_info, default_value);
    SAME_RECORD(clap_plugin_params);
    SAME_FIELD(clap_plugin_params, count);
    SAME_FIELD(clap_plugin_params, get_info);
    SAME_FIELD(clap_plugin_params, get_value);
    SAME_FIELD(clap_plugin_params, value_to_text);
    SAME_FIELD(clap_plugin_params, text_to_value);
    SAME_FIELD(clap_plugin_params, flush);
    SAME_RECORD(clap_host_params);
    SAME_FIELD(clap_host_params, rescan);
    SAME_FIELD(clap_host_params, clear);
    SAME_FIELD(clap_host_params, request_flush);
    SAME_RECORD(clap_plugin_state);
    SAME_FIELD(clap_plugin_state, save);
    SAME_FIELD(clap_plugin_state, load);
    SAME_RECORD(clap_host_state);
    SAME_FIELD(clap_host_state, mark_dirty);
    SAME_RECORD(clap_plugin_latency);
    SAME_FIELD(clap_plugin_latency, get);
    SAME_RECORD(clap_host_latency);
    SAME_FIELD(clap_host_latency, changed);
    SAME_RECORD(clap_audio_port_info);
    SAME_FIELD(clap_audio_port_info, id);
    SAME_FIELD(clap_audio_port_info, name);
    SAME_FIELD(clap_audio_port_info, flags);
    SAME_FIELD(clap_audio_port_info, channel_count);
    SAME_FIELD(clap_audio_port_info, port_type);
    SAME_FIELD(clap_audio_port_info, in_place_pair);
    SAME_RECORD(clap_plugin_audio_ports);
    SAME_FIELD(clap_plugin_audio_ports, count);
    SAME_FIELD(clap_plugin_audio_ports, get);
    SAME_RECORD(clap_host_audio_ports);
    SAME_FIELD(clap_host_audio_ports, is_rescan_flag_supported);
    SAME_FIELD(clap_host_audio_ports, rescan);
}

// Numbers are compared by value. Ids are compared with EXPECT_STREQ, which checks the text; the
// two declarations are separate arrays, so comparing their addresses would not show whether they
// match.
TEST(ClapLayout, Constants) {
    EXPECT_EQ(::CLAP_PROCESS_ERROR, ours::CLAP_PROCESS_ERROR);
    EXPECT_EQ(::CLAP_PROCESS_CONTINUE, ours::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(::CLAP_EVENT_PARAM_VALUE, ours::CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(::CLAP_EVENT_TRANSPORT, ours::CLAP_EVENT_TRANSPORT);
    EXPECT_EQ(::CLAP_CORE_EVENT_SPACE_ID, ours::CLAP_CORE_EVENT_SPACE_ID);
    // This factor scales the fixed-point times in the transport event, so a mismatch would misread
    // every position.
    EXPECT_EQ(::CLAP_SECTIME_FACTOR, ours::CLAP_SECTIME_FACTOR);
    EXPECT_EQ(::CLAP_TRANSPORT_HAS_TEMPO, ours::CLAP_TRANSPORT_HAS_TEMPO);
    EXPECT_EQ(::CLAP_TRANSPORT_HAS_SECONDS_TIMELINE, ours::CLAP_TRANSPORT_HAS_SECONDS_TIMELINE);
    EXPECT_EQ(::CLAP_TRANSPORT_IS_PLAYING, ours::CLAP_TRANSPORT_IS_PLAYING);
    EXPECT_EQ(::CLAP_PARAM_IS_STEPPED, ours::CLAP_PARAM_IS_STEPPED);
    EXPECT_EQ(::CLAP_PARAM_IS_READONLY, ours::CLAP_PARAM_IS_READONLY);
    EXPECT_EQ(::CLAP_PARAM_IS_BYPASS, ours::CLAP_PARAM_IS_BYPASS);
    EXPECT_EQ(::CLAP_PARAM_IS_AUTOMATABLE, ours::CLAP_PARAM_IS_AUTOMATABLE);
    EXPECT_EQ(::CLAP_PARAM_RESCAN_VALUES, ours::CLAP_PARAM_RESCAN_VALUES);
    EXPECT_EQ(::CLAP_PARAM_RESCAN_ALL, ours::CLAP_PARAM_RESCAN_ALL);
    EXPECT_EQ(::CLAP_AUDIO_PORT_IS_MAIN, ours::CLAP_AUDIO_PORT_IS_MAIN);
    EXPECT_STREQ(::CLAP_PLUGIN_FACTORY_ID, ours::CLAP_PLUGIN_FACTORY_ID);
    EXPECT_STREQ(::CLAP_EXT_PARAMS, ours::CLAP_EXT_PARAMS);
    EXPECT_STREQ(::CLAP_EXT_STATE, ours::CLAP_EXT_STATE);
    EXPECT_STREQ(::CLAP_EXT_LATENCY, ours::CLAP_EXT_LATENCY);
    EXPECT_STREQ(::CLAP_EXT_AUDIO_PORTS, ours::CLAP_EXT_AUDIO_PORTS);
    EXPECT_STREQ(::CLAP_PORT_MONO, ours::CLAP_PORT_MONO);
    EXPECT_STREQ(::CLAP_PORT_STEREO, ours::CLAP_PORT_STEREO);
}

}  // namespace
