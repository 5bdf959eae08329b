// What a host reads from the bundle before it loads any code.

#include <gtest/gtest.h>

#include <lv2/core/lv2.h>
#include <lv2/port-props/port-props.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>

#include "lilv_host.h"
#include "velmora/velmora.h"

namespace velmora::lv2::test {
namespace {

// Returns an empty string for a null node, so a missing value fails the comparison instead of
// crashing. The node is only read here: callers own and free it, for example through Node.
std::string str(const LilvNode* node) { return node == nullptr ? "" : lilv_node_as_string(node); }

// One row per plug-in in the bundle: its URI, the name the host must show, and the number of audio
// ports in each direction.
struct Variant {
    const char* uri;
    const char* name;
    std::uint32_t channels;
};
// A row is matched only by URI, so the order of the two rows does not matter.
constexpr Variant VARIANTS[] = {{MONO_URI, "Velmora Mono", 1}, {STEREO_URI, "Velmora Stereo", 2}};

TEST(Lv2Metadata, BundleHoldsBothLayouts) {
    World world;
    EXPECT_EQ(lilv_plugins_size(lilv_world_get_all_plugins(world.get())), 2u);
    for (const Variant& v : VARIANTS) {
        const LilvPlugin* p = world.plugin(v.uri);
        ASSERT_NE(p, nullptr) << v.uri;
        EXPECT_TRUE(lilv_plugin_verify(p)) << v.uri;
        // lilv_plugin_get_name and lilv_plugin_get_author_name return nodes the caller must free,
        // so they go into Node. The class URI below is borrowed from lilv and is passed raw.
        Node name(lilv_plugin_get_name(p));
        EXPECT_EQ(str(name.get()), v.name);
        EXPECT_EQ(str(lilv_plugin_class_get_uri(lilv_plugin_get_class(p))), LV2_CORE__ParaEQPlugin);
        Node author(lilv_plugin_get_author_name(p));
        EXPECT_EQ(str(author.get()), "Corvane");
        // Nothing required: hosts without urid:map or options (lv2apply) load it.
        LilvNodes* required = lilv_plugin_get_required_features(p);
        // The list must be freed even when it is empty, as it is expected to be.
        EXPECT_EQ(lilv_nodes_size(required), 0u);
        lilv_nodes_free(required);
        Node state(world.uri(LV2_STATE__interface)), rt(world.uri(LV2_CORE__hardRTCapable));
        EXPECT_TRUE(lilv_plugin_has_extension_data(p, state.get()));
        EXPECT_TRUE(lilv_plugin_has_feature(p, rt.get()));

        Node audio(world.uri(LV2_CORE__AudioPort)), control(world.uri(LV2_CORE__ControlPort)),
            in(world.uri(LV2_CORE__InputPort)), out(world.uri(LV2_CORE__OutputPort));
        // The nullptr ends lilv's variadic class list, so a port counts only when it is both audio
        // and input.
        EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, audio.get(), in.get(), nullptr), v.channels);
        EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, audio.get(), out.get(), nullptr), v.channels);
        // Every parameter and the host's enable switch in, the latency out.
        EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, control.get(), in.get(), nullptr),
                  Velmora::PARAMS.size() + 1);
        EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, control.get(), out.get(), nullptr), 1u);
        // lilv_plugin_get_latency_port_index is meaningful only after has_latency is true, hence
        // the ASSERT before it.
        ASSERT_TRUE(lilv_plugin_has_latency(p));
        const LilvPort* latency = lilv_plugin_get_port_by_index(p, lilv_plugin_get_latency_port_index(p));
        EXPECT_EQ(str(lilv_port_get_symbol(p, latency)), "latency");
    }
}

// Each parameter is the control port of the same id, with the table's
// name, exact range and default, unit and properties.
TEST(Lv2Metadata, ParametersAreControlPorts) {
    World world;
    // The nodes are made once for every variant and parameter, and Node frees them when the test
    // ends.
    Node hz(world.uri(LV2_UNITS__hz)), db(world.uri(LV2_UNITS__db)), unit(world.uri(LV2_UNITS__unit)),
        log(world.uri(LV2_PORT_PROPS__logarithmic)), toggled(world.uri(LV2_CORE__toggled)),
        input(world.uri(LV2_CORE__InputPort)), control(world.uri(LV2_CORE__ControlPort));
    for (const Variant& v : VARIANTS) {
        const LilvPlugin* p = world.plugin(v.uri);
        ASSERT_NE(p, nullptr);
        for (const kelv::core::ParamInfo& info : Velmora::PARAMS) {
            SCOPED_TRACE(std::string(v.uri) + " " + std::string(info.id));
            // The port symbol must equal the parameter id, so the lookup goes by symbol, not by
            // index.
            Node symbol(lilv_new_string(world.get(), std::string(info.id).c_str()));
            const LilvPort* port = lilv_plugin_get_port_by_symbol(p, symbol.get());
            ASSERT_NE(port, nullptr);
            EXPECT_TRUE(lilv_port_is_a(p, port, input.get()));
            EXPECT_TRUE(lilv_port_is_a(p, port, control.get()));
            Node name(lilv_port_get_name(p, port));
            EXPECT_EQ(str(name.get()), info.name);
            // lilv allocates each range node, so all three are freed below. The float comparison
            // is exact, so the Turtle must hold values like 0.02f in a form that reads back as the
            // very same float.
            LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
            lilv_port_get_range(p, port, &def, &min, &max);
            ASSERT_TRUE(def && min && max);
            EXPECT_EQ(lilv_node_as_float(def), info.default_value);
            EXPECT_EQ(lilv_node_as_float(min), info.min);
            EXPECT_EQ(lilv_node_as_float(max), info.max);
            lilv_node_free(def);
            lilv_node_free(min);
            lilv_node_free(max);

            LilvNodes* units = lilv_port_get_value(p, port, unit.get());
            const std::string got = units == nullptr ? "" : str(lilv_nodes_get_first(units));
            lilv_nodes_free(units);
            // Only "Hz" and "dB" map to a units URI. An empty unit, as on harmonics, must have no
            // units:unit triple at all.
            const std::string want = info.unit == "Hz" ? LV2_UNITS__hz : info.unit == "dB" ? LV2_UNITS__db : "";
            EXPECT_EQ(got, want);
            // The logarithmic property must appear on exactly the Curve::Log parameters
            // (fundamental, bandwidth), and toggled on exactly the Toggle one (bypass).
            EXPECT_EQ(lilv_port_has_property(p, port, log.get()), info.curve == kelv::core::Curve::Log);
            EXPECT_EQ(lilv_port_has_property(p, port, toggled.get()), info.kind == kelv::core::Kind::Toggle);
        }
    }
}

// The host's own bypass: a toggled input designated lv2:enabled, on by default.
TEST(Lv2Metadata, HostEnablePort) {
    World world;
    Node input(world.uri(LV2_CORE__InputPort)), enabled(world.uri(LV2_CORE__enabled)),
        toggled(world.uri(LV2_CORE__toggled));
    for (const Variant& v : VARIANTS) {
        const LilvPlugin* p = world.plugin(v.uri);
        // The port is found by its lv2:enabled designation, not its symbol, as a host finds it.
        const LilvPort* port = lilv_plugin_get_port_by_designation(p, input.get(), enabled.get());
        ASSERT_NE(port, nullptr) << v.uri;
        EXPECT_TRUE(lilv_port_has_property(p, port, toggled.get()));
        LilvNode* def = nullptr;
        // lilv accepts null for the outputs it should skip, so only the default is fetched. It
        // must be 1, so the plug-in starts enabled.
        lilv_port_get_range(p, port, &def, nullptr, nullptr);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(lilv_node_as_float(def), 1.0f);
        lilv_node_free(def);
    }
}

}  // namespace
}  // namespace velmora::lv2::test
