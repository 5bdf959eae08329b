/*
 * Drives a test gain plug-in through the raw CLAP tables a host would call: factory and descriptor
 * lookup, creation, activation, processing, parameter events, text conversion, state streams, port
 * configuration and extension lookup. The ClapWrapper fixture builds a fresh Registry and Host for
 * each test, then creates and initialises one instance and caches its extension tables. Its
 * helpers wrap a single-event parameter flush and a process call with one output port. TearDown
 * destroys the instance. The clap_host doubles count the callback requests, rescans and latency
 * changes the wrapper makes, and the tests read those counts back to check what the host was told.
 * Parameter ids put a parameter index above seven low bits that hold a channel number.
 */
#include "clap/wrapper.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "clap/text.h"
#include "clap_host/host.h"
#include "gain_plugin.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

namespace abi = kelv::clap::abi;
using namespace kelv::clap_host;
using gain_test::GainPlugin;

// The explicit length of 10 keeps an embedded NUL inside the second feature, and the descriptor
// test expects it stripped out to give "equalizer".
constexpr std::string_view FEATURES[] = {"audio-effect", std::string_view("equa\0lizer", 10)};
// The name also carries an embedded NUL, and url is empty. This lets the descriptor build be
// checked for NUL removal and for empty strings that stay non-null.
constexpr kelv::clap::Config CONFIG{
    .id = "test.gain",
    .name = std::string_view("Ga\0in", 5),
    .vendor = "Tests",
    .url = "",
    .version = "1.0",
    .description = "A gain.",
    .features = FEATURES,
};

// Packs the parameter index above seven channel bits. For example, TRIM at index 3 with channel 1
// gives 3<<7|1 = 385, while global parameters keep channel 0, as in 3<<7 = 384 for the first trim
// entry.
abi::clap_id id_of(gain_test::Index index, std::uint32_t channel = 0) {
    return static_cast<abi::clap_id>(index << 7 | channel);
}

// ---- entry, factory, descriptor ----

TEST(ClapEntry, FactoryIdIsMatchedExactly) {
    // The value-initialised factory serves only as an address, and entry_get_factory must return
    // that same pointer for the exact id.
    const abi::clap_plugin_factory factory{};
    EXPECT_EQ(kelv::clap::entry_get_factory(factory, "clap.plugin-factory"), &factory);
    // A trailing space, other letter case, a dropped last character, an empty id and a null id are
    // all refused, so matching is exact byte for byte.
    for (const char* id : {"clap.plugin-factory ", "CLAP.PLUGIN-FACTORY", "clap.plugin-factor", "", (const char*)nullptr}) {
        EXPECT_EQ(kelv::clap::entry_get_factory(factory, id), nullptr) << (id ? id : "null");
    }
    // The same exact comparison applies to extension ids: a shorter prefix, a longer string or
    // null does not match.
    EXPECT_TRUE(abi::is_id("clap.tail", abi::CLAP_EXT_TAIL));
    EXPECT_FALSE(abi::is_id("clap.tai", abi::CLAP_EXT_TAIL));
    EXPECT_FALSE(abi::is_id("clap.tails", abi::CLAP_EXT_TAIL));
    EXPECT_FALSE(abi::is_id(nullptr, abi::CLAP_EXT_TAIL));
}

TEST(ClapEntry, DescriptorIsBuiltOnceWithNulsRemoved) {
    kelv::clap::Registry registry{CONFIG};
    // built() shows that constructing a Registry does not yet build the descriptor.
    EXPECT_FALSE(registry.built());
    // Only index 0 exists, so index 1 gives null, and the check after it shows that the failed
    // lookup did not trigger a build.
    EXPECT_EQ(kelv::clap::factory_descriptor(registry, 1), nullptr);
    EXPECT_FALSE(registry.built());
    // entry_init can be called again after the descriptor exists, and the pointer for index 0
    // stays the same across both calls.
    EXPECT_TRUE(kelv::clap::entry_init(registry));
    const abi::clap_plugin_descriptor* d = kelv::clap::factory_descriptor(registry, 0);
    EXPECT_TRUE(kelv::clap::entry_init(registry));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kelv::clap::factory_descriptor(registry, 0), d);
    // The descriptor reports CLAP version 1.2.10.
    EXPECT_EQ(d->clap_version.major, 1u);
    EXPECT_EQ(d->clap_version.minor, 2u);
    EXPECT_EQ(d->clap_version.revision, 10u);
    EXPECT_STREQ(d->id, "test.gain");
    // The NUL inside "Ga\0in" is dropped instead of ending the string early.
    EXPECT_STREQ(d->name, "Gain");
    // url is empty in CONFIG and the manual and support urls are not set, yet all three must be
    // empty strings, never null pointers.
    for (const char* empty : {d->url, d->manual_url, d->support_url}) {
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty, "");
    }
    EXPECT_STREQ(d->features[0], "audio-effect");
    EXPECT_STREQ(d->features[1], "equalizer");
    // The feature array ends with a null entry after the two configured features.
    EXPECT_EQ(d->features[2], nullptr);
}

// Eight threads ask for the descriptor at once with no prior entry_init. All returned pointers
// must collapse to one non-null value, so the lazy build yields a single descriptor.
TEST(ClapEntry, ConcurrentCallersSeeOneDescriptor) {
    kelv::clap::Registry registry{CONFIG};
    std::vector<const abi::clap_plugin_descriptor*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own slot i, so the shared vector needs no lock.
        threads.emplace_back([&, i] { seen[i] = kelv::clap::factory_descriptor(registry, 0); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
    EXPECT_NE(seen[0], nullptr);
}

// Creation needs a non-null host of a version the wrapper accepts and an id that matches exactly.
TEST(ClapEntry, CreateChecksHostAndId) {
    kelv::clap::Registry registry{CONFIG};
    Host good;
    // A host announcing version 0.9.0 must be refused.
    Host old(Host::Options{.version = {0, 9, 0}});
    struct Case {
        const abi::clap_host* host;
        const char* id;
        bool created;
    } cases[] = {
        {good.raw(), "test.gain", true},  {good.raw(), "Test.gain", false}, {good.raw(), "test.gain2", false},
        {good.raw(), "test.gai", false},  {good.raw(), nullptr, false},      {nullptr, "test.gain", false},
        {old.raw(), "test.gain", false},
    };
    for (const Case& c : cases) {
        // Creation alone is checked here; init is not called before destroy.
        const abi::clap_plugin* p = kelv::clap::factory_create<GainPlugin>(registry, c.host, c.id);
        EXPECT_EQ(p != nullptr, c.created) << (c.id ? c.id : "null");
        if (p != nullptr) {
            // A created instance points at the registry's shared descriptor, not at a copy.
            EXPECT_EQ(p->desc, kelv::clap::factory_descriptor(registry, 0));
            p->destroy(p);
        }
    }
}

// ---- the instance ----

class ClapWrapper : public ::testing::Test {
protected:
    // ASSERT failures in SetUp stop the test before its body runs, so every test body can rely on
    // plugin and all four extension tables being non-null.
    void SetUp() override {
        plugin = kelv::clap::factory_create<GainPlugin>(registry, host.raw(), "test.gain");
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(plugin->init(plugin));
        params = ext<abi::clap_plugin_params>(abi::CLAP_EXT_PARAMS);
        state = ext<abi::clap_plugin_state>(abi::CLAP_EXT_STATE);
        ports = ext<abi::clap_plugin_audio_ports>(abi::CLAP_EXT_AUDIO_PORTS);
        configurable = ext<abi::clap_plugin_configurable_audio_ports>(abi::CLAP_EXT_CONFIGURABLE_AUDIO_PORTS);
        ASSERT_TRUE(params && state && ports && configurable);
    }
    // plugin is still null if creation failed in SetUp, hence the check before destroy.
    void TearDown() override {
        if (plugin != nullptr) plugin->destroy(plugin);
    }
    // Casts whatever get_extension returns, so the caller must pair each id with its matching
    // table type.
    template <class T>
    const T* ext(const char* id) const {
        return static_cast<const T*>(plugin->get_extension(plugin, id));
    }
    // Starts from NaN so that a failed read shows as NaN in later comparisons, while the failure
    // itself is recorded as a non-fatal expectation.
    double value(abi::clap_id id) const {
        double v = std::numeric_limits<double>::quiet_NaN();
        EXPECT_TRUE(params->get_value(plugin, id, &v)) << id;
        return v;
    }
    // Sends one param-value event at time 0 through flush with no output list. This works both
    // while inactive and while active, and the flush test shows the two cases notify the plug-in
    // differently.
    void set(abi::clap_id id, double v) {
        InputEvents events;
        events.param_value(0, id, v);
        params->flush(plugin, events.raw(), nullptr);
    }
    // Builds a process call with exactly one output port and, when in is non-null, one input port.
    // A null input means zero input ports, and steady defaults to -1.
    abi::clap_process_status run(AudioBuffers* in, AudioBuffers& out, std::uint32_t frames,
                                 const InputEvents* events = nullptr,
                                 const abi::clap_event_transport* transport = nullptr, std::int64_t steady = -1) {
        abi::clap_process p{};
        p.steady_time = steady;
        p.frames_count = frames;
        p.transport = transport;
        // Passing the same AudioBuffers as in and out gives in-place processing over shared
        // channel memory.
        p.audio_inputs = in != nullptr ? in->buffer() : nullptr;
        p.audio_inputs_count = in != nullptr ? 1 : 0;
        p.audio_outputs = out.buffer();
        p.audio_outputs_count = 1;
        p.in_events = events != nullptr ? events->raw() : nullptr;
        return plugin->process(plugin, &p);
    }
    // Reads port 0 in the given direction, recording a failed get as a non-fatal expectation.
    abi::clap_audio_port_info port(bool is_input) const {
        abi::clap_audio_port_info info{};
        EXPECT_TRUE(ports->get(plugin, 0, is_input, &info));
        return info;
    }

    // registry and host are declared before plugin, and TearDown destroys plugin while both still
    // exist.
    kelv::clap::Registry registry{CONFIG};
    Host host;
    const abi::clap_plugin* plugin = nullptr;
    const abi::clap_plugin_params* params = nullptr;
    const abi::clap_plugin_state* state = nullptr;
    const abi::clap_plugin_audio_ports* ports = nullptr;
    const abi::clap_plugin_configurable_audio_ports* configurable = nullptr;
};

TEST_F(ClapWrapper, FreshInstanceDescribesItself) {
    // init asks the host for exactly these three extensions, in this order.
    EXPECT_EQ(host.asked_extensions(), (std::vector<std::string>{"clap.params", "clap.latency", "clap.tail"}));
    for (bool is_input : {true, false}) {
        EXPECT_EQ(ports->count(plugin, is_input), 1u);
        const auto info = port(is_input);
        EXPECT_EQ(info.id, 0u);
        EXPECT_STREQ(info.name, "Main");
        EXPECT_EQ(info.flags, abi::CLAP_AUDIO_PORT_IS_MAIN);
        EXPECT_EQ(info.channel_count, 2u);
        EXPECT_STREQ(info.port_type, "stereo");
        EXPECT_EQ(info.in_place_pair, 0u);
    }
    abi::clap_audio_port_info info{};
    // Port index 1 does not exist, and a null info pointer is refused even for port 0.
    EXPECT_FALSE(ports->get(plugin, 1, true, &info));
    EXPECT_FALSE(ports->get(plugin, 0, true, nullptr));

    // The per-channel trim contributes one entry per channel.
    ASSERT_EQ(params->count(plugin), gain_test::COUNT + 1);
    // Each row gives position, id, flags, name and module. Ids follow id_of, so the two trim
    // channels sit at 384 and 385 and Delay moves to index 5 at 512.
    struct Expect {
        std::uint32_t index;
        abi::clap_id id;
        std::uint32_t flags;
        const char* name;
        const char* module;
    } expected[] = {
        {0, 0, 0x20, "Gain", "Main"},
        {1, 128, 0x10021, "Mode", "Main"},
        {2, 256, 0x31, "Bypass", ""},
        {3, 384, 0x20, "Trim 1", "Channels/Channel 1"},
        {4, 385, 0x20, "Trim 2", "Channels/Channel 2"},
        {5, 512, 0x20, "Delay", ""},
        {6, 640, 0x21, "Fail", ""},
        {7, 768, 0x8, "Seen frames", ""},
    };
    for (const Expect& e : expected) {
        abi::clap_param_info pi{};
        ASSERT_TRUE(params->get_info(plugin, e.index, &pi));
        EXPECT_EQ(pi.id, e.id);
        EXPECT_EQ(pi.flags, e.flags) << e.name;
        EXPECT_STREQ(pi.name, e.name);
        EXPECT_STREQ(pi.module, e.module);
        EXPECT_EQ(pi.cookie, nullptr);
    }
    abi::clap_param_info pi{};
    ASSERT_TRUE(params->get_info(plugin, 0, &pi));
    EXPECT_EQ(pi.min_value, -24.0);
    EXPECT_EQ(pi.max_value, 24.0);
    EXPECT_EQ(pi.default_value, 0.0);
    // With COUNT + 1 entries, index COUNT + 1 is one past the last.
    EXPECT_FALSE(params->get_info(plugin, gain_test::COUNT + 1, &pi));
    EXPECT_FALSE(params->get_info(plugin, 0, nullptr));
}

TEST_F(ClapWrapper, ActivationRules) {
    // A sample rate of zero, a negative rate, infinity and NaN are each refused before anything is
    // prepared.
    for (double rate : {0.0, -44100.0, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(plugin->activate(plugin, rate, 1, 512)) << rate;
    }
    // A fractional rate is accepted with a maximum frame count of 0. The plug-in then reports one
    // frame as its prepared size, as SEEN_FRAMES shows below.
    ASSERT_TRUE(plugin->activate(plugin, 44100.5, 1, 0));
    // A second activation while already active is refused and leaves the first settings in place.
    EXPECT_FALSE(plugin->activate(plugin, 48000.0, 1, 512));
    EXPECT_EQ(value(id_of(gain_test::SEEN_FRAMES)), 1.0);
    // The plug-in receives the rate as float, so the expected value is 44100.5 rounded to float
    // and widened back.
    EXPECT_EQ(value(id_of(gain_test::SEEN_RATE)), static_cast<double>(44100.5f));
    EXPECT_EQ(value(id_of(gain_test::SEEN_CHANNELS)), 2.0);
    plugin->deactivate(plugin);
    // Reset while inactive does nothing; the stored settings survive deactivation.
    plugin->reset(plugin);
    set(id_of(gain_test::FAIL), 1);
    EXPECT_FALSE(plugin->activate(plugin, 48000.0, 1, 64));  // the plug-in throws inside prepare
    set(id_of(gain_test::FAIL), 0);
    // After the failed attempt, clearing FAIL lets activation succeed at 768000 Hz with frame
    // counts 32 to 64.
    ASSERT_TRUE(plugin->activate(plugin, 768000.0, 32, 64));
    EXPECT_EQ(value(id_of(gain_test::SEEN_RATE)), 768000.0);
    EXPECT_EQ(value(id_of(gain_test::SEEN_FRAMES)), 64.0);
    plugin->reset(plugin);
    EXPECT_TRUE(plugin->start_processing(plugin));
    plugin->stop_processing(plugin);
}

TEST_F(ClapWrapper, ProcessBufferRules) {
    // Both buffers hold two channels of 64 frames, matching the maximum frame count of the
    // upcoming activation.
    AudioBuffers in(2, 64), out(2, 64);
    // Never prepared: refused without touching the plug-in.
    EXPECT_EQ(run(&in, out, 16), abi::CLAP_PROCESS_ERROR);
    // A null process pointer is refused outright.
    EXPECT_EQ(plugin->process(plugin, nullptr), abi::CLAP_PROCESS_ERROR);
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
    set(id_of(gain_test::GAIN), 20.0 * std::log10(2.0));  // x2

    // The gain set above is 20*log10(2) dB, about 6.02 dB, which doubles the signal, so input 0.25
    // should come out as 0.5.
    in.fill(0.25f);
    // A zero-frame block still reports CONTINUE but writes no samples.
    EXPECT_EQ(run(&in, out, 0), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(out.channel(0)[0], 0.0f);  // nothing processed
    EXPECT_EQ(run(&in, out, 65), abi::CLAP_PROCESS_ERROR);  // longer than prepared for
    // 64 frames is exactly the prepared maximum, so this block is accepted.
    ASSERT_EQ(run(&in, out, 64), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_NEAR(out.channel(1)[63], 0.5f, 1e-6f);
    EXPECT_EQ(in.channel(0)[0], 0.25f);  // input untouched

    // In place: the same buffer for input and output.
    in.fill(0.25f);
    // Input and output are the same buffer here, so the doubled result overwrites the input
    // samples.
    ASSERT_EQ(run(&in, in, 64), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_NEAR(in.channel(0)[5], 0.5f, 1e-6f);

    // No input: zeros in; one input channel: the second output starts at zero.
    out.fill(1.0f);
    // With no input port the plug-in is fed zeros, so the 1.0 fill is overwritten by 0 × 2 = 0.
    ASSERT_EQ(run(nullptr, out, 64), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(out.channel(0)[10], 0.0f);
    AudioBuffers mono(1, 64);
    mono.fill(0.25f);
    out.fill(1.0f);
    // A mono input feeds channel 0, which comes out as 0.25 × 2 = 0.5, while output channel 1 is
    // zeroed over its 1.0 fill.
    ASSERT_EQ(run(&mono, out, 64), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_NEAR(out.channel(0)[10], 0.5f, 1e-6f);
    EXPECT_EQ(out.channel(1)[10], 0.0f);

    // Channel counts that are not the configured two.
    for (std::uint32_t channels : {1u, 3u}) {
        AudioBuffers wrong(channels, 64);
        // Output buffers with 1 or 3 channels do not match the two prepared channels and make the
        // block fail.
        EXPECT_EQ(run(&in, wrong, 64), abi::CLAP_PROCESS_ERROR) << channels;
    }
    AudioBuffers zero(0, 64);
    EXPECT_EQ(run(&in, zero, 64), abi::CLAP_PROCESS_ERROR);
    AudioBuffers holed(2, 64);
    // A null pointer for one channel is refused.
    holed.pointers()[1] = nullptr;
    EXPECT_EQ(run(&in, holed, 64), abi::CLAP_PROCESS_ERROR);
    // A null channel-pointer array is refused too.
    holed.buffer()->data32 = nullptr;
    EXPECT_EQ(run(&in, holed, 64), abi::CLAP_PROCESS_ERROR);
    // No output buffers at all: nothing to do.
    abi::clap_process p{};
    // A process call with frames but zero output ports is accepted as a no-op.
    p.frames_count = 16;
    EXPECT_EQ(plugin->process(plugin, &p), abi::CLAP_PROCESS_CONTINUE);
}

TEST_F(ClapWrapper, ParameterEventsAreFilteredOneByOne) {
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
    AudioBuffers out(2, 8);
    // Builds a well-formed param-value event in space 0 with all wildcard fields at -1. The cases
    // below each break exactly one property of it.
    auto event = [](abi::clap_id id, double v) {
        abi::clap_event_param_value e{};
        e.header = {sizeof e, 0, 0, abi::CLAP_EVENT_PARAM_VALUE, 0};
        e.param_id = id;
        e.note_id = e.port_index = e.channel = e.key = -1;
        e.value = v;
        return e;
    };
    struct Case {
        const char* what;
        abi::clap_event_param_value e;
    };
    auto foreign = event(0, 6.0);
    foreign.header.space_id = 1;
    auto other_type = event(0, 6.0);
    other_type.header.type = abi::CLAP_EVENT_PARAM_MOD;
    auto short_size = event(0, 6.0);
    // A header size of 55 is smaller than the event, so the event is too short to read.
    short_size.header.size = 55;
    // Each case must be dropped on its own, without applying a value, touching a meter or
    // requesting a callback.
    const Case skipped[] = {
        {"foreign space", foreign},
        {"other type", other_type},
        {"short size", short_size},
        {"nan", event(0, std::numeric_limits<double>::quiet_NaN())},
        {"infinity", event(0, std::numeric_limits<double>::infinity())},
        {"low bits on a global parameter", event(1, 6.0)},
        {"unknown index", event(100u << 7, 6.0)},
        {"channel beyond the count", event(id_of(gain_test::TRIM, 2), 6.0)},
        {"meter", event(id_of(gain_test::SEEN_RATE), 6.0)},
    };
    for (const Case& c : skipped) {
        InputEvents events;
        // Every list starts with a null entry, which the wrapper must step over before reaching
        // the real event.
        events.add_null();
        events.add(c.e.header);
        host.reset_counters();
        // SEEN_RATE is a read-only meter, so its value is captured first to show that the meter
        // event did not overwrite it.
        const double rate = value(id_of(gain_test::SEEN_RATE));
        ASSERT_EQ(run(nullptr, out, 8, &events), abi::CLAP_PROCESS_CONTINUE);
        EXPECT_EQ(value(0), 0.0) << c.what;
        EXPECT_EQ(value(id_of(gain_test::TRIM, 1)), 0.0) << c.what;
        EXPECT_EQ(value(id_of(gain_test::SEEN_RATE)), rate) << c.what;
        // An ignored event must not make the wrapper ask the host for a main-thread callback.
        EXPECT_EQ(host.callback_requests(), 0u) << c.what;
    }
    // These events are all accepted, each passing through the conversion noted beside it.
    InputEvents events;
    events.param_value(3, 0, 1000.0);                           // above the maximum
    events.param_value(0, id_of(gain_test::BYPASS), 0.6);       // toggle snaps
    events.param_value(0, id_of(gain_test::MODE), 1.5);         // choice rounds half away
    events.param_value(0, id_of(gain_test::TRIM, 1), -3.0);     // per channel
    host.reset_counters();
    ASSERT_EQ(run(nullptr, out, 8, &events), abi::CLAP_PROCESS_CONTINUE);
    // 1000 dB is clamped to the 24 dB maximum.
    EXPECT_EQ(value(0), 24.0);
    EXPECT_EQ(value(id_of(gain_test::BYPASS)), 1.0);
    EXPECT_EQ(value(id_of(gain_test::MODE)), 2.0);
    EXPECT_EQ(value(id_of(gain_test::TRIM, 1)), -3.0);
    EXPECT_EQ(value(id_of(gain_test::TRIM, 0)), 0.0);
    // The four accepted changes in one block cause a single callback request, not one per event.
    EXPECT_EQ(host.callback_requests(), 1u);
    // Events of a zero-frame block still apply.
    InputEvents later;
    // Events reach the plug-in even when the block carries no frames.
    later.param_value(0, 0, -6.0);
    ASSERT_EQ(run(nullptr, out, 0, &later), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(value(0), -6.0);
}

TEST_F(ClapWrapper, ContextTransportAndFlushToZero) {
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
    AudioBuffers out(2, 16);
    // While playing, the 1.5 s transport time at 48000 Hz gives 1.5 × 48000 = 72000 frames, and
    // the steady time of 999 is ignored.
    const abi::clap_event_transport playing = make_transport(true, 120.0, 1.5);
    ASSERT_EQ(run(nullptr, out, 16, nullptr, &playing, 999), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(value(id_of(gain_test::SEEN_POSITION)), 72000.0);  // seconds win over steady time
    EXPECT_EQ(value(id_of(gain_test::SEEN_TEMPO)), 120.0);
    EXPECT_EQ(value(id_of(gain_test::SEEN_PLAYING)), 1.0);
    EXPECT_EQ(value(id_of(gain_test::SEEN_FTZ)), 1.0);
    // With no time in the transport, the position falls back to steady time 4096 and the tempo
    // reads -1.
    const abi::clap_event_transport stopped = make_transport(false, std::nullopt, std::nullopt);
    ASSERT_EQ(run(nullptr, out, 16, nullptr, &stopped, 4096), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(value(id_of(gain_test::SEEN_POSITION)), 4096.0);
    EXPECT_EQ(value(id_of(gain_test::SEEN_TEMPO)), -1.0);
    EXPECT_EQ(value(id_of(gain_test::SEEN_PLAYING)), 0.0);
    // With no transport and a steady time of -1, the position also reads -1.
    ASSERT_EQ(run(nullptr, out, 16, nullptr, nullptr, -1), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(value(id_of(gain_test::SEEN_POSITION)), -1.0);
#if defined(__x86_64__)
    // The caller's floating-point mode comes back, also when the plug-in throws.
    const unsigned before = _mm_getcsr() & 0x8040u;
    set(id_of(gain_test::FAIL), 1);
    // With FAIL set the plug-in throws inside processing, and the wrapper turns the exception into
    // an error status.
    EXPECT_EQ(run(nullptr, out, 16), abi::CLAP_PROCESS_ERROR);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, before);
    set(id_of(gain_test::FAIL), 0);
    EXPECT_EQ(run(nullptr, out, 16), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, before);
#endif
    // A failure while resetting is swallowed.
    set(id_of(gain_test::FAIL), 1);
    // The test passes only if the exception thrown during reset does not escape the call.
    plugin->reset(plugin);
}

TEST_F(ClapWrapper, TextConversions) {
    char text[64];
    // Gain is printed with two decimals and a dB suffix.
    ASSERT_TRUE(params->value_to_text(plugin, 0, -3.5, text, sizeof text));
    EXPECT_STREQ(text, "-3.50 dB");
    ASSERT_TRUE(params->value_to_text(plugin, id_of(gain_test::MODE), 1.0, text, sizeof text));
    EXPECT_STREQ(text, "Warm");
    ASSERT_TRUE(params->value_to_text(plugin, id_of(gain_test::BYPASS), 1.0, text, sizeof text));
    EXPECT_STREQ(text, "On");
    std::memset(text, 'x', sizeof text);
    // With a size of 1 only the terminator fits, and the next byte keeps its 'x'.
    ASSERT_TRUE(params->value_to_text(plugin, 0, 1.0, text, 1));
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'x');
    std::memset(text, 'x', sizeof text);
    // A size of 0 writes nothing, not even a terminator, yet still reports success.
    ASSERT_TRUE(params->value_to_text(plugin, 0, 1.0, text, 0));
    EXPECT_EQ(text[0], 'x');
    // A size of 4 leaves room for three characters, so "1.00 dB" is cut to "1.0".
    ASSERT_TRUE(params->value_to_text(plugin, 0, 1.0, text, 4));
    EXPECT_STREQ(text, "1.0");
    // Id 1 sets the channel bit on the global Gain parameter, so it names no parameter.
    EXPECT_FALSE(params->value_to_text(plugin, 1, 1.0, text, sizeof text));
    EXPECT_FALSE(params->value_to_text(plugin, 0, 1.0, nullptr, 8));

    // The reading itself is core's; here: the parameter chosen by id, the
    // double result as read, and text that is not UTF-8.
    struct Case {
        abi::clap_id id;
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {id_of(gain_test::BYPASS), "  ON ", 1.0},
        {id_of(gain_test::MODE), "hot", 2.0},
        {id_of(gain_test::MODE), "7.5", 7.5},
        {0, "0.1 dB", 0.1},
        {0, "1e99", 1e99},
        {0, "1e-50", 1e-50},
        {0, "1e999", std::nullopt},
        {0, "\xFF" "1", std::nullopt},
        {0, "1\xE2\x84", std::nullopt},
        {id_of(gain_test::TRIM, 1), "-2", -2.0},
        {id_of(gain_test::TRIM, 2), "-2", std::nullopt},
        {1, "1", std::nullopt},
    };
    for (const Case& c : cases) {
        // The -123 sentinel shows that a failed conversion leaves v untouched.
        double v = -123.0;
        const bool ok = params->text_to_value(plugin, c.id, c.text, &v);
        EXPECT_EQ(ok, c.value.has_value()) << c.text;
        EXPECT_EQ(v, c.value.value_or(-123.0)) << c.text;
    }
    double v = 0;
    // A null text, a null output pointer or an invalid id all fail. For example, 129 is MODE
    // (1<<7) with channel 1, and MODE has no channels.
    EXPECT_FALSE(params->text_to_value(plugin, 0, nullptr, &v));
    EXPECT_FALSE(params->text_to_value(plugin, 0, "1", nullptr));
    EXPECT_FALSE(params->get_value(plugin, 0, nullptr));
    EXPECT_FALSE(params->get_value(plugin, 129, &v));
}

TEST_F(ClapWrapper, FlushNotifiesAtOnceWhenInactiveAndLaterWhenActive) {
    // NOTIFIED counts notifications the plug-in has received, so the checks below use this
    // baseline.
    const double notified = value(id_of(gain_test::NOTIFIED));
    InputEvents in;
    in.param_value(0, 0, 3.0);
    OutputEvents out;
    // While inactive, flush applies the value and notifies the plug-in at once, without asking the
    // host for a callback.
    params->flush(plugin, in.raw(), out.raw());
    EXPECT_EQ(value(0), 3.0);
    // The output list stays empty even though flush was given one.
    EXPECT_EQ(out.size(), 0u);  // the layer never sends events
    EXPECT_EQ(value(id_of(gain_test::NOTIFIED)), notified + 1);
    EXPECT_EQ(host.callback_requests(), 0u);
    // Null event lists are accepted and notify nothing.
    params->flush(plugin, nullptr, nullptr);
    EXPECT_EQ(value(id_of(gain_test::NOTIFIED)), notified + 1);

    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
    set(0, 4.0);
    EXPECT_EQ(value(0), 4.0);
    EXPECT_EQ(value(id_of(gain_test::NOTIFIED)), notified + 1);
    // While active, the notification waits, and the wrapper asks the host for a main-thread
    // callback instead.
    EXPECT_EQ(host.callback_requests(), 1u);
    // Running the callback delivers the pending notification exactly once.
    EXPECT_TRUE(host.run_main_thread(plugin));
    EXPECT_EQ(value(id_of(gain_test::NOTIFIED)), notified + 2);
    // A further callback with nothing pending does not notify again.
    plugin->on_main_thread(plugin);  // nothing new
    EXPECT_EQ(value(id_of(gain_test::NOTIFIED)), notified + 2);
}

TEST_F(ClapWrapper, LatencyChangeIsAnnouncedOnce) {
    const auto* latency = ext<abi::clap_plugin_latency>(abi::CLAP_EXT_LATENCY);
    const auto* tail = ext<abi::clap_plugin_tail>(abi::CLAP_EXT_TAIL);
    ASSERT_TRUE(latency && tail);
    set(id_of(gain_test::DELAY), 12);
    // DELAY is set before activation, so the plug-in starts with a latency of 12 and a tail of
    // 100.
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
    EXPECT_EQ(latency->get(plugin), 12u);
    EXPECT_EQ(tail->get(plugin), 100u);
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.latency_changes(), 0u);  // activation announces nothing

    AudioBuffers out(2, 32);
    InputEvents events;
    events.param_value(0, id_of(gain_test::DELAY), 20);
    events.param_value(0, id_of(gain_test::MODE), 2);
    host.reset_counters();
    // DELAY and MODE change in one block, which leads to one request for the parameter
    // notification and a second for the latency change.
    ASSERT_EQ(run(nullptr, out, 32, &events), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(host.callback_requests(), 2u);  // parameters, then latency
    EXPECT_EQ(latency->get(plugin), 20u);
    // The tail follows the new MODE value.
    EXPECT_EQ(tail->get(plugin), 300u);
    ASSERT_EQ(run(nullptr, out, 32), abi::CLAP_PROCESS_CONTINUE);
    // A block with no new changes adds no further requests.
    EXPECT_EQ(host.callback_requests(), 2u);
    EXPECT_TRUE(host.run_main_thread(plugin));
    // The latency change reaches the host once, in the main-thread callback, and is not repeated
    // afterwards.
    EXPECT_EQ(host.latency_changes(), 1u);
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.latency_changes(), 1u);
}

TEST_F(ClapWrapper, StateStreams) {
    set(0, -7.0);
    set(id_of(gain_test::TRIM, 1), 5.0);
    MemoryOStream whole;
    ASSERT_TRUE(state->save(plugin, whole.raw()));
    const std::vector<std::uint8_t> blob = whole.bytes();
    // The blob is at least 12 bytes and begins with the four bytes "KELV".
    ASSERT_GE(blob.size(), 12u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "KELV");

    // A stream that accepts one byte per call must produce identical bytes, so saving loops until
    // the whole blob is written, making one call per byte.
    MemoryOStream bytewise(MemoryOStream::Options{.chunk = 1});
    ASSERT_TRUE(state->save(plugin, bytewise.raw()));
    EXPECT_EQ(bytewise.bytes(), blob);
    EXPECT_EQ(bytewise.calls(), blob.size());
    for (std::int64_t result : {std::int64_t{-1}, std::int64_t{0}}) {
        // A write result of -1 or 0 after 10 bytes counts as failure, so a zero result is not
        // retried.
        MemoryOStream failing(MemoryOStream::Options{.fail_after = 10, .fail_result = result});
        EXPECT_FALSE(state->save(plugin, failing.raw())) << result;
    }
    EXPECT_FALSE(state->save(plugin, nullptr));
    // A stream that claims more than it was offered is broken, not finished.
    const abi::clap_ostream boasting{nullptr, [](const abi::clap_ostream*, const void*, std::uint64_t size) {
                                         return static_cast<std::int64_t>(size + 1);
                                     }};
    EXPECT_FALSE(state->save(plugin, &boasting));

    set(0, 1.0);
    set(id_of(gain_test::TRIM, 1), 0.0);
    host.reset_counters();
    // Reading one byte per call still restores both values, followed by one value rescan.
    MemoryIStream one_byte(blob, MemoryIStream::Options{.chunk = 1});
    ASSERT_TRUE(state->load(plugin, one_byte.raw()));
    EXPECT_EQ(value(0), -7.0);
    EXPECT_EQ(value(id_of(gain_test::TRIM, 1)), 5.0);
    EXPECT_EQ(host.params_rescans(), 1u);
    EXPECT_EQ(host.last_rescan_flags(), abi::CLAP_PARAM_RESCAN_VALUES);

    // Refusals leave every value as it was and tell the host nothing.
    set(0, 2.0);
    host.reset_counters();
    std::vector<std::uint8_t> wrong_version = blob;
    // Byte 4 changed to 2 is refused as an unsupported version.
    wrong_version[4] = 2;
    std::vector<std::uint8_t> truncated(blob.begin(), blob.end() - 1);
    // This stream delivers 7 bytes per call and then fails after 20 bytes, partway through the
    // blob.
    MemoryIStream failing(blob, MemoryIStream::Options{.chunk = 7, .fail_after = 20});
    // This stream reports reading more than was asked.
    MemoryIStream over(blob, MemoryIStream::Options{.over_report = true});
    MemoryIStream bad_version(wrong_version);
    MemoryIStream short_blob(truncated);
    // An empty stream gives no data at all and must be refused.
    MemoryIStream empty(std::span<const std::uint8_t>{});
    for (const MemoryIStream* s : {&failing, &over, &bad_version, &short_blob, &empty}) {
        EXPECT_FALSE(state->load(plugin, s->raw()));
        EXPECT_EQ(value(0), 2.0);
    }
    EXPECT_FALSE(state->load(plugin, nullptr));
    // No refused load causes a rescan.
    EXPECT_EQ(host.params_rescans(), 0u);
}

TEST_F(ClapWrapper, ConfigurablePorts) {
    using Request = abi::clap_audio_port_configuration_request;
    // Each request carries no port type and no details, only direction, port and channel count.
    auto request = [](bool is_input, std::uint32_t port, std::uint32_t channels) {
        return Request{is_input, port, channels, nullptr, nullptr};
    };
    struct Case {
        const char* what;
        std::vector<Request> requests;
        bool ok;
    } cases[] = {
        {"mono output", {request(false, 0, 1)}, true},
        {"both, 8", {request(true, 0, 8), request(false, 0, 8)}, true},
        {"mixed counts", {request(true, 0, 1), request(false, 0, 2)}, false},
        {"port 1", {request(true, 1, 2)}, false},
        {"second names port 1", {request(true, 0, 2), request(false, 1, 2)}, false},
        {"zero channels", {request(true, 0, 0)}, false},
        {"beyond the bus maximum", {request(true, 0, 9)}, false},
        {"65", {request(true, 0, 65)}, false},
    };
    // Accepted configurations use port 0 only, between 1 and 8 channels, with the same count on
    // input and output whenever both are given.
    for (const Case& c : cases) {
        EXPECT_EQ(configurable->can_apply_configuration(plugin, c.requests.data(), c.requests.size()), c.ok)
            << c.what;
    }
    const Request mono = request(false, 0, 1);
    // A null request list or a count of zero is refused.
    EXPECT_FALSE(configurable->can_apply_configuration(plugin, nullptr, 1));
    EXPECT_FALSE(configurable->can_apply_configuration(plugin, &mono, 0));
    EXPECT_FALSE(configurable->apply_configuration(plugin, nullptr, 1));

    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
    // Both checking and applying a configuration are refused while active.
    EXPECT_FALSE(configurable->can_apply_configuration(plugin, &mono, 1));
    EXPECT_FALSE(configurable->apply_configuration(plugin, &mono, 1));
    plugin->deactivate(plugin);

    host.reset_counters();
    // Going mono needs a full rescan: both ports become mono, and the trim keeps one entry, so the
    // id for its second channel disappears.
    ASSERT_TRUE(configurable->apply_configuration(plugin, &mono, 1));
    EXPECT_EQ(host.last_rescan_flags(), abi::CLAP_PARAM_RESCAN_ALL);
    EXPECT_STREQ(port(true).port_type, "mono");
    EXPECT_EQ(params->count(plugin), gain_test::COUNT);
    double v;
    EXPECT_FALSE(params->get_value(plugin, id_of(gain_test::TRIM, 1), &v));

    const Request quad = request(true, 0, 4);
    // A four-channel request on the input also resizes the output, and it has no named port type.
    // The trim then holds four entries, COUNT + 3 in all.
    ASSERT_TRUE(configurable->apply_configuration(plugin, &quad, 1));
    EXPECT_EQ(port(false).channel_count, 4u);
    EXPECT_EQ(port(false).port_type, nullptr);
    EXPECT_EQ(params->count(plugin), gain_test::COUNT + 3);
    // Prepared for two channels: four are refused until the next activation.
    AudioBuffers four(4, 16);
    // The wrapper is still prepared for two channels, so a four-channel block fails until
    // reactivation prepares the plug-in for four.
    EXPECT_EQ(run(nullptr, four, 16), abi::CLAP_PROCESS_ERROR);
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
    EXPECT_EQ(value(id_of(gain_test::SEEN_CHANNELS)), 4.0);
    EXPECT_EQ(run(nullptr, four, 16), abi::CLAP_PROCESS_CONTINUE);
}

TEST_F(ClapWrapper, ExtensionLookup) {
    struct Case {
        const char* id;
        bool offered;
    } cases[] = {
        {"clap.params", true},
        {"clap.state", true},
        {"clap.latency", true},
        {"clap.tail", true},
        {"clap.audio-ports", true},
        {"clap.configurable-audio-ports/1", true},
        {"clap.configurable-audio-ports.draft1", true},
        {"clap.audio-ports-config", false},
        {"clap.note-ports", false},
        {"clap.gui", false},
        {"clap.render", false},
        {"CLAP.PARAMS", false},
        {"clap.params ", false},
        {nullptr, false},
    };
    // Only exact ids from the supported set are offered. Upper case, a trailing space, null and
    // extensions outside that set return null.
    for (const Case& c : cases) {
        EXPECT_EQ(plugin->get_extension(plugin, c.id) != nullptr, c.offered) << (c.id ? c.id : "null");
    }
    // Both spellings of the configurable-ports id give the same table.
    EXPECT_EQ(plugin->get_extension(plugin, "clap.configurable-audio-ports.draft1"),
              plugin->get_extension(plugin, "clap.configurable-audio-ports/1"));
}

TEST(ClapWrapperHost, NoHostExtensionsAndNullHost) {
    kelv::clap::Registry registry{CONFIG};
    // The host offers neither the params nor the latency extension, yet state must still save and
    // load.
    Host bare(Host::Options{.offer_params = false, .offer_latency = false});
    const abi::clap_plugin* p = kelv::clap::factory_create<GainPlugin>(registry, bare.raw(), "test.gain");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->init(p));
    const auto* state = static_cast<const abi::clap_plugin_state*>(p->get_extension(p, "clap.state"));
    MemoryOStream out;
    ASSERT_TRUE(state->save(p, out.raw()));
    MemoryIStream in(out.bytes());
    EXPECT_TRUE(state->load(p, in.raw()));
    p->on_main_thread(p);
    // Without the host's params extension, loading leads to no rescan.
    EXPECT_EQ(bare.params_rescans(), 0u);
    p->destroy(p);
}

// ---- text rules ----

TEST(ClapText, Utf8CutsNeverSplitACharacter) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a, e-acute, euro sign: 1 + 2 + 3 bytes
    // A limit past the 6-byte length keeps the whole string.
    EXPECT_EQ(kelv::clap::utf8_prefix(text, 10), 6u);
    // A limit of 5 falls inside the 3-byte euro sign at bytes 3 to 5, so the cut moves back to 3.
    EXPECT_EQ(kelv::clap::utf8_prefix(text, 5), 3u);
    // A limit of 2 would split e-acute at bytes 1 to 2, so only "a" survives.
    EXPECT_EQ(kelv::clap::utf8_prefix(text, 2), 1u);
    char out[5];
    // Five bytes leave four for text, the UTF-8 cut of four is 3, and a NUL follows.
    kelv::clap::copy_text(text, out, sizeof out);
    EXPECT_STREQ(out, "a\xC3\xA9");
}

}  // namespace
