// The CLAP test host: loads the built velmora.clap with dlopen and drives
// instances the way a DAW does, through clap_entry only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "clap_host/host.h"
#include "testing/alloc_counter.h"

namespace {

namespace abi = kelv::clap::abi;
using namespace kelv::clap_host;

// create_plugin accepts only this exact id; it refuses case changes, prefixes and extensions of
// it.
constexpr const char* ID = "corvane.velmora";
// Each parameter id is its index times 128, in the order of param_infos; ids off that grid are
// refused.
constexpr abi::clap_id FUNDAMENTAL = 0, HARMONICS = 128, FIRST = 256, GAIN = 384, TILT = 512, ODD = 640,
                       EVEN = 768, BANDWIDTH = 896, STRETCH = 1024, MIX = 1152, BYPASS = 1280;

// The library is opened once for the whole suite. Each test gets a new instance from the factory
// with its own Host, plus the bytes of that instance's default state.
class ClapHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto lib = Library::open(VELMORA_CLAP_PATH);
        ASSERT_TRUE(lib.has_value()) << lib.error();
        // Kept on the heap so it outlives every test's Instance and is released only in
        // TearDownTestSuite.
        library = new Library(std::move(*lib));
    }
    static void TearDownTestSuite() {
        delete library;
        library = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(library, nullptr);
        auto inst = Instance::create(*library, host, ID);
        ASSERT_TRUE(inst.has_value()) << inst.error();
        instance.emplace(std::move(*inst));
        // Saved before the test changes anything, so tests can return the instance to its defaults
        // with load_state.
        fresh_state = instance->save_state();
    }
    const abi::clap_plugin* plugin() const { return instance->raw(); }

    static Library* library;
    Host host;
    std::optional<Instance> instance;
    std::optional<std::vector<std::uint8_t>> fresh_state;
};
Library* ClapHost::library = nullptr;

// Uniform noise in [-0.5, 0.5); the same seed gives the same samples, so a reference render and
// its replays see identical input.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Renders `input` (the same on every channel, scaled per channel) in blocks of
// the given sizes (cycled), with a transport; returns the output channels.
std::vector<std::vector<float>> render(Instance& inst, const std::vector<float>& input, std::uint32_t channels,
                                       const std::vector<std::uint32_t>& sizes, std::uint32_t max_block) {
    std::vector<std::vector<float>> out(channels, std::vector<float>(input.size()));
    AudioBuffers in(channels, max_block), o(channels, max_block);
    std::size_t pos = 0, k = 0;
    while (pos < input.size()) {
        // Takes the next size in the cycled plan, cut at the end of the input; for example, 100
        // samples with sizes {32} give blocks of 32, 32, 32 and 4. A zero in the plan gives an
        // empty block, and pos does not move.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(sizes[k++ % sizes.size()], input.size() - pos));
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Channel c is scaled by 1 − 0.25c, so channel 0 gets ×1, channel 1 ×0.75 and channel
            // 2 ×0.5.
            for (std::uint32_t i = 0; i < n; ++i) in.channel(c)[i] = input[pos + i] * (1.0f - 0.25f * c);
        }
        // The transport plays at 120 bpm with its position in seconds taken as pos / 48000, and
        // the steady time passed is pos, so it moves on with the samples.
        const auto transport = make_transport(true, 120.0, static_cast<double>(pos) / 48000.0);
        EXPECT_EQ(inst.process(&in, o, n, nullptr, &transport, static_cast<std::int64_t>(pos)),
                  abi::CLAP_PROCESS_CONTINUE);
        for (std::uint32_t c = 0; c < channels; ++c) std::copy_n(o.channel(c).data(), n, out[c].begin() + pos);
        pos += n;
    }
    return out;
}

// Like render, with parameter events at given sample positions; a block
// always ends where an event is due so that the event starts the next one.
std::vector<float> render_with_events(Instance& inst, const std::vector<float>& input,
                                      const std::map<std::size_t, std::vector<std::pair<abi::clap_id, double>>>& at,
                                      const std::vector<std::uint32_t>& sizes, std::uint32_t max_block) {
    std::vector<float> out(input.size());
    AudioBuffers in(2, max_block), o(2, max_block);
    std::size_t pos = 0, k = 0;
    while (pos < input.size()) {
        std::size_t n = std::min<std::size_t>(sizes[k++ % sizes.size()], input.size() - pos);
        // upper_bound finds the first event strictly after pos. An event at pos itself therefore
        // never cuts a block to zero length, while a later one ends the block on it. For example,
        // sizes {2027} with an event at 4096 give blocks 0–2027 and 2027–4096.
        const auto next = at.upper_bound(pos);
        if (next != at.end()) n = std::min(n, next->first - pos);
        InputEvents events;
        // Events due at pos go at offset 0 of the block that starts there.
        if (const auto here = at.find(pos); here != at.end()) {
            for (const auto& [id, v] : here->second) events.param_value(0, id, v);
        }
        for (std::uint32_t c = 0; c < 2; ++c) std::copy_n(input.begin() + pos, n, in.channel(c).begin());
        const auto transport = make_transport(true, 90.0, static_cast<double>(pos) / 48000.0);
        EXPECT_EQ(inst.process(&in, o, static_cast<std::uint32_t>(n), &events, &transport, static_cast<std::int64_t>(pos)),
                  abi::CLAP_PROCESS_CONTINUE);
        // Only the second channel is returned; both channels carry the same input.
        std::copy_n(o.channel(1).data(), n, out.begin() + pos);
        pos += n;
    }
    return out;
}

// ---- entry and factory ----

TEST_F(ClapHost, EntryFactoryAndDescriptor) {
    const abi::clap_plugin_entry& entry = library->entry();
    EXPECT_EQ(entry.clap_version.major, 1u);
    EXPECT_EQ(entry.clap_version.minor, 2u);
    EXPECT_EQ(entry.clap_version.revision, 10u);
    // The extra init is balanced by the deinit on the next line.
    EXPECT_TRUE(entry.init(VELMORA_CLAP_PATH));  // repeated init is harmless
    entry.deinit();
    EXPECT_EQ(entry.get_factory("clap.plugin-factory"), library->factory());
    // Lookup is an exact match: a trailing space, upper case, another factory id and null all give
    // null.
    for (const char* id : {"clap.plugin-factory ", "CLAP.PLUGIN-FACTORY", "clap.preset-discovery-factory/2",
                           (const char*)nullptr}) {
        EXPECT_EQ(entry.get_factory(id), nullptr);
    }
    const abi::clap_plugin_factory* f = library->factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->get_plugin_count(f), 1u);
    // Index 1 is past the single plug-in, so it gives null.
    EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
    const abi::clap_plugin_descriptor* d = f->get_plugin_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    // Repeated calls give the same pointer, so the descriptor does not change between calls.
    EXPECT_EQ(f->get_plugin_descriptor(f, 0), d);
    EXPECT_STREQ(d->id, "corvane.velmora");
    EXPECT_STREQ(d->name, "Velmora");
    EXPECT_STREQ(d->vendor, "Corvane");
    EXPECT_STREQ(d->version, "0.1.0");
    EXPECT_STREQ(d->description,
                 "A parametric equalizer with its bands on the harmonics of one fundamental. Boost, cut or tilt the "
                 "overtones of a tone, favour the odd or even harmonics, or notch the harmonics of mains hum.");
    for (const char* empty : {d->url, d->manual_url, d->support_url}) {
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty, "");
    }
    EXPECT_STREQ(d->features[0], "audio-effect");
    EXPECT_EQ(d->features[1], nullptr);

    // A host that reports CLAP 0.1.0 gets no plug-in, even with the right id.
    Host old(Host::Options{.version = {0, 1, 0}});
    EXPECT_EQ(f->create_plugin(f, old.raw(), ID), nullptr);
    for (const char* id : {"Corvane.velmora", "corvane.velmoraX", "corvane.velmor", "", (const char*)nullptr}) {
        EXPECT_EQ(f->create_plugin(f, host.raw(), id), nullptr) << (id ? id : "null");
    }
    // A null host is refused as well.
    EXPECT_EQ(f->create_plugin(f, nullptr, ID), nullptr);
}

TEST_F(ClapHost, FreshInstance) {
    EXPECT_EQ(instance->port_channels(true), 2u);
    EXPECT_EQ(instance->port_channels(false), 2u);
    abi::clap_audio_port_info info{};
    ASSERT_TRUE(instance->audio_ports()->get(plugin(), 0, false, &info));
    EXPECT_STREQ(info.name, "Main");
    EXPECT_STREQ(info.port_type, "stereo");
    const auto infos = instance->param_infos();
    ASSERT_EQ(infos.size(), 11u);
    const char* names[] = {"Fundamental", "Harmonics", "First", "Gain", "Tilt", "Odd",
                           "Even",        "Bandwidth", "Stretch", "Mix", "Bypass"};
    for (std::size_t i = 0; i < infos.size(); ++i) {
        // Ids follow the 128 grid in index order: 0, 128, …, 1280.
        EXPECT_EQ(infos[i].id, i * 128);
        EXPECT_STREQ(infos[i].name, names[i]);
        // Every parameter has flags 0x20 except Bypass, at index 10, which has 0x31.
        EXPECT_EQ(infos[i].flags, i == 10 ? 0x31u : 0x20u) << names[i];
        // A new instance starts each parameter at its published default.
        EXPECT_EQ(instance->param_value(infos[i].id), infos[i].default_value);
    }
    EXPECT_STREQ(infos[0].module, "Harmonics");
    EXPECT_EQ(infos[0].min_value, 20.0);
    EXPECT_EQ(infos[0].max_value, 2000.0);
    // The minimum is the float 0.02 widened to double, which differs slightly from the double
    // literal 0.02.
    EXPECT_EQ(infos[7].min_value, static_cast<double>(0.02f));
    struct Text {
        abi::clap_id id;
        const char* text;
    } texts[] = {{FUNDAMENTAL, "110.00 Hz"}, {HARMONICS, "8.00"}, {GAIN, "0.00 dB"},
                 {BANDWIDTH, "0.25"},        {MIX, "1.00"},        {BYPASS, "Off"}};
    for (const Text& t : texts) EXPECT_EQ(instance->value_to_text(t.id, *instance->param_value(t.id)), t.text);
    EXPECT_EQ(instance->latency(), 0u);
}

TEST_F(ClapHost, ValueAndTextRoundTrips) {
    // Parsing ignores surrounding spaces and letter case for Bypass, takes a unit with or without
    // a space, and takes exponent notation. It refuses empty text, unknown words and "yes".
    struct Case {
        abi::clap_id id;
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {BYPASS, " ON ", 1.0},        {BYPASS, "False", 0.0},       {BYPASS, "yes", std::nullopt},
        {FUNDAMENTAL, "440 Hz", 440.0}, {FUNDAMENTAL, "1e3Hz", 1000.0}, {FUNDAMENTAL, "", std::nullopt},
        {GAIN, "-3.5dB", -3.5},       {MIX, "0.5", 0.5},             {GAIN, "loud", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(instance->text_to_value(c.id, c.text), c.value) << c.text;
    // Every parameter: the shown text of a value reads back as that value (to the shown precision).
    for (const auto& info : instance->param_infos()) {
        for (double v : {info.min_value, info.default_value, info.max_value}) {
            const auto text = instance->value_to_text(info.id, v);
            ASSERT_TRUE(text.has_value());
            const auto back = instance->text_to_value(info.id, *text);
            ASSERT_TRUE(back.has_value()) << *text;
            // Text has two decimals, so rounding moves a value by at most 0.005; the 1e-9 relative
            // term covers large values such as 2000.
            EXPECT_NEAR(*back, v, 0.005 + 1e-9 * std::fabs(v)) << *text;
        }
    }
    char small[4];
    // A 4-byte buffer holds "110" and its terminator. The text is cut to fit and the call still
    // reports success.
    EXPECT_TRUE(instance->params()->value_to_text(plugin(), FUNDAMENTAL, 110.0, small, sizeof small));
    EXPECT_STREQ(small, "110");
}

TEST_F(ClapHost, SampleRatesFromOneKilohertzTo768) {
    const std::vector<float> input = noise(4096, 1);
    InputEvents events;
    events.param_value(0, GAIN, 6.0);
    events.param_value(0, HARMONICS, 32.0);
    // flush sets the parameters before the first activation; they stay in force across each
    // activate and deactivate below.
    instance->flush(events);
    for (double rate : {1000.0, 8000.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 384000.0,
                        768000.0, 44099.5, 12345.678}) {
        // Covers 1 kHz to 768 kHz plus two non-integer rates; the output of each must be finite
        // and below 100 in magnitude.
        ASSERT_TRUE(instance->activate(rate, 1, 512)) << rate;
        const auto out = render(*instance, input, 2, {512}, 512);
        for (const auto& ch : out) {
            for (float x : ch) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) < 100.0f) << rate;
        }
        instance->deactivate();
    }
}

TEST_F(ClapHost, OutputDoesNotDependOnBlockSizes) {
    InputEvents events;
    for (auto [id, v] : {std::pair{FUNDAMENTAL, 220.0}, {HARMONICS, 12.0}, {GAIN, 6.0}, {TILT, -3.0},
                         {ODD, 4.0}, {BANDWIDTH, 0.1}, {STRETCH, 0.001}, {MIX, 0.8}}) {
        events.param_value(0, id, v);
    }
    instance->flush(events);
    const std::vector<float> input = noise(48000, 2);
    // The activation's maximum of 16384 lets the {16384} plan run whole blocks.
    ASSERT_TRUE(instance->activate(48000.0, 1, 16384));
    const auto reference = render(*instance, input, 2, {32}, 16384);
    std::mt19937 rng(3);
    std::vector<std::uint32_t> random_sizes(200);
    // Sizes run from 0 to 3000, so this plan includes empty blocks.
    for (auto& n : random_sizes) n = std::uniform_int_distribution<std::uint32_t>(0, 3000)(rng);
    const std::vector<std::vector<std::uint32_t>> plans = {{1}, {17}, {2027}, {16384}, random_sizes};
    for (const auto& plan : plans) {
        // reset clears the processing history between plans, so each one starts as the reference
        // did.
        instance->reset();
        // The output must match the reference exactly, sample for sample.
        EXPECT_EQ(render(*instance, input, 2, plan, 16384), reference) << "first block size " << plan[0];
    }
    double difference = 0;
    // Mean absolute difference from the input on channel 0; it must exceed 1e-3, which rules out a
    // plain pass-through.
    for (std::size_t i = 0; i < input.size(); ++i) difference += std::fabs(reference[0][i] - input[i]);
    EXPECT_GT(difference / input.size(), 1e-3);  // the bands do something
}

TEST_F(ClapHost, EventsOnControlBoundariesGiveTheSameOutputForAnyBlockSizes) {
    // Events take effect for the whole block they arrive with; arriving on a
    // 32-sample boundary, they meet the same control tick whatever the blocks.
    const std::map<std::size_t, std::vector<std::pair<abi::clap_id, double>>> at = {
        {0, {{HARMONICS, 16.0}, {FUNDAMENTAL, 150.0}}},
        {4096, {{GAIN, 9.0}, {ODD, -6.0}}},
        {9600, {{FUNDAMENTAL, 310.0}, {BYPASS, 1.0}}},
        {12800, {{BYPASS, 0.0}, {MIX, 0.5}, {TILT, 4.0}}},
        {20000, {{HARMONICS, 32.0}, {BANDWIDTH, 0.03}}},
    };
    const std::vector<float> input = noise(30000, 8);
    ASSERT_TRUE(instance->activate(48000.0, 1, 4096));
    const auto reference = render_with_events(*instance, input, at, {32}, 4096);
    std::mt19937 rng(9);
    std::vector<std::uint32_t> random_sizes(300);
    // Sizes run from 1 to 4096, the activation's maximum.
    for (auto& n : random_sizes) n = std::uniform_int_distribution<std::uint32_t>(1, 4096)(rng);
    for (const auto& plan : std::vector<std::vector<std::uint32_t>>{{1}, {17}, {2027}, random_sizes}) {
        // reset() keeps the parameter values: start again from the same ones.
        ASSERT_TRUE(instance->load_state(*fresh_state));
        instance->reset();
        EXPECT_EQ(render_with_events(*instance, input, at, plan, 4096), reference) << "first block " << plan[0];
    }
    // The last event, at 20000, set Harmonics to 32.
    EXPECT_EQ(instance->param_value(HARMONICS), 32.0);
}

TEST_F(ClapHost, DefaultSettingsPassTheSignalBitForBit) {
    std::vector<float> input = noise(20000, 4);
    input[5] = 1e-40f;  // a denormal comes back flushed to zero
    ASSERT_TRUE(instance->activate(44100.0, 1, 1024));
    // Cycling 1024, 77 and 333 makes block edges fall at uneven places in the input.
    const auto out = render(*instance, input, 2, {1024, 77, 333}, 1024);
    EXPECT_EQ(out[0][5], 0.0f);
    input[5] = 0.0f;
    for (std::size_t i = 0; i < input.size(); ++i) {
        // memcmp compares bit patterns, which is stricter than ==: a sign change on zero, for
        // example, would fail here.
        ASSERT_EQ(std::memcmp(&out[0][i], &input[i], sizeof(float)), 0) << i;
    }
    // render fed channel 1 the input times 0.75, and the defaults must return that product
    // unchanged.
    const float scaled = input[100] * 0.75f;
    EXPECT_EQ(out[1][100], scaled);
}

TEST_F(ClapHost, ParameterEventsInBlocks) {
    ASSERT_TRUE(instance->activate(48000.0, 1, 256));
    instance->start_processing();
    AudioBuffers in(2, 256), out(2, 256);
    in.fill(0.1f);
    InputEvents events;
    events.param_value(100, GAIN, 100.0);     // clamps to 24
    events.param_value(5, BYPASS, 0.6);       // snaps to 1
    events.param_value(0, FUNDAMENTAL, 5.0);  // clamps to 20
    events.param_value(0, 1, 3.0);            // low bits on a global parameter: skipped
    // The header's fields are size, time, space id, type and flags; this event carries space id 7,
    // and MIX stays at 1.0 below.
    abi::clap_event_param_value foreign{};
    foreign.header = {sizeof foreign, 0, 7, abi::CLAP_EVENT_PARAM_VALUE, 0};
    foreign.param_id = MIX;
    foreign.value = 0.1;
    events.add(foreign.header);
    // The counters start from zero, so the count below covers only this block.
    host.reset_counters();
    EXPECT_EQ(instance->process(&in, out, 256, &events), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(instance->param_value(GAIN), 24.0);
    EXPECT_EQ(instance->param_value(BYPASS), 1.0);
    EXPECT_EQ(instance->param_value(FUNDAMENTAL), 20.0);
    EXPECT_EQ(instance->param_value(MIX), 1.0);
    // The block asks the host for exactly one main-thread callback.
    EXPECT_EQ(host.callback_requests(), 1u);
    // The first pass runs the pending callback; the second finds none left.
    EXPECT_TRUE(host.run_main_thread(plugin()));
    EXPECT_FALSE(host.run_main_thread(plugin()));
    instance->stop_processing();
}

TEST_F(ClapHost, StateSaveLoadAndStreams) {
    auto fresh = instance->save_state();
    ASSERT_TRUE(fresh.has_value());
    // A default state blob is 100 bytes.
    EXPECT_EQ(fresh->size(), 100u);
    InputEvents events;
    events.param_value(0, FUNDAMENTAL, 60.0);
    events.param_value(0, TILT, -5.5);
    events.param_value(0, BYPASS, 1.0);
    instance->flush(events);
    const auto saved = *instance->save_state();

    MemoryIStream one_byte(*fresh, MemoryIStream::Options{.chunk = 1});
    host.reset_counters();
    ASSERT_TRUE(instance->state()->load(plugin(), one_byte.raw()));
    // With one byte per read, the 100 bytes take 100 reads plus one last read that returns no more
    // data.
    EXPECT_EQ(one_byte.calls(), 101u);
    EXPECT_EQ(instance->param_value(FUNDAMENTAL), 110.0);
    // A load asks the host for exactly one parameter rescan.
    EXPECT_EQ(host.params_rescans(), 1u);
    ASSERT_TRUE(instance->load_state(saved));
    EXPECT_EQ(instance->save_state(), saved);  // save, load, save again: same bytes
    EXPECT_EQ(instance->param_value(TILT), -5.5);

    MemoryIStream failing(*fresh, MemoryIStream::Options{.chunk = 9, .fail_after = 50});
    MemoryIStream over(*fresh, MemoryIStream::Options{.over_report = true});
    // A stream that fails after 50 bytes, the over_report stream and a null stream are all
    // refused, and the state stays as saved, as the check below confirms.
    EXPECT_FALSE(instance->state()->load(plugin(), failing.raw()));
    EXPECT_FALSE(instance->state()->load(plugin(), over.raw()));
    EXPECT_FALSE(instance->state()->load(plugin(), nullptr));
    EXPECT_EQ(instance->save_state(), saved);

    // Writing one byte per call still yields the complete blob.
    MemoryOStream bytewise(MemoryOStream::Options{.chunk = 1});
    ASSERT_TRUE(instance->state()->save(plugin(), bytewise.raw()));
    EXPECT_EQ(bytewise.bytes(), saved);
    // A stream that fails after 40 bytes makes save report failure, and so does a null stream.
    MemoryOStream broken(MemoryOStream::Options{.fail_after = 40});
    EXPECT_FALSE(instance->state()->save(plugin(), broken.raw()));
    EXPECT_FALSE(instance->state()->save(plugin(), nullptr));

    // Random bytes, and random damage to a good blob: refused with nothing
    // changed, or accepted with every value inside its range.
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        // Even rounds damage about one byte in 20 of the good blob; odd rounds use fully random
        // bytes, from 0 to 159 of them. Every third round also cuts the bytes to a random shorter
        // length, so round 0 is a damaged and shortened good blob.
        std::vector<std::uint8_t> bytes = round % 2 == 0 ? saved : std::vector<std::uint8_t>(rng() % 160);
        for (auto& b : bytes) {
            if (round % 2 == 1 || rng() % 20 == 0) b = static_cast<std::uint8_t>(rng());
        }
        if (round % 3 == 0 && !bytes.empty()) bytes.resize(rng() % bytes.size());
        // Loading the good blob first lets a refusal be checked against known bytes.
        ASSERT_TRUE(instance->load_state(saved));
        if (!instance->load_state(bytes)) {
            EXPECT_EQ(instance->save_state(), saved);
        } else {
            for (const auto& info : instance->param_infos()) {
                const double v = *instance->param_value(info.id);
                EXPECT_TRUE(v >= info.min_value && v <= info.max_value) << info.name << " " << v;
            }
        }
    }
}

TEST_F(ClapHost, BadInputGetsThePublishedFailure) {
    const auto* params = instance->params();
    double v = 0;
    char text[32];
    abi::clap_param_info info{};
    // Index 11 is one past the eleven parameters.
    EXPECT_FALSE(params->get_info(plugin(), 11, &info));
    EXPECT_FALSE(params->get_info(plugin(), 0, nullptr));
    // Ids off the 128 grid (1 and 129), the first id past the last parameter (1408) and the
    // largest id are all refused by every call.
    for (abi::clap_id id : {1u, 11u * 128u, 0xFFFFFFFFu, 129u}) {
        EXPECT_FALSE(params->get_value(plugin(), id, &v)) << id;
        EXPECT_FALSE(params->value_to_text(plugin(), id, 1.0, text, sizeof text)) << id;
        EXPECT_FALSE(params->text_to_value(plugin(), id, "1", &v)) << id;
    }
    EXPECT_FALSE(params->get_value(plugin(), 0, nullptr));
    EXPECT_FALSE(params->text_to_value(plugin(), 0, nullptr, &v));
    EXPECT_FALSE(params->value_to_text(plugin(), 0, 1.0, nullptr, 8));
    // flush with null event lists must return without effect.
    params->flush(plugin(), nullptr, nullptr);
    // The instance offers clap.tail, and gives null for a null id, clap.gui, clap.note-ports and
    // clap.audio-ports-config.
    EXPECT_EQ(plugin()->get_extension(plugin(), nullptr), nullptr);
    EXPECT_EQ(plugin()->get_extension(plugin(), "clap.gui"), nullptr);
    EXPECT_EQ(plugin()->get_extension(plugin(), "clap.note-ports"), nullptr);
    EXPECT_EQ(plugin()->get_extension(plugin(), "clap.audio-ports-config"), nullptr);
    EXPECT_NE(plugin()->get_extension(plugin(), "clap.tail"), nullptr);
    EXPECT_FALSE(instance->configurable_ports()->apply_configuration(plugin(), nullptr, 1));
    EXPECT_FALSE(instance->audio_ports()->get(plugin(), 0, true, nullptr));

    // A sample rate of zero, a negative rate, infinity or NaN is refused.
    for (double rate : {0.0, -44100.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(instance->activate(rate, 1, 256));
    }
    ASSERT_TRUE(instance->activate(48000.0, 1, 256));
    // activate is refused while the instance is already active.
    EXPECT_FALSE(plugin()->activate(plugin(), 48000.0, 1, 256));
    // A null process record returns an error.
    EXPECT_EQ(plugin()->process(plugin(), nullptr), abi::CLAP_PROCESS_ERROR);
    AudioBuffers in(2, 256);
    // Output buffers of 1, 3 or 65 channels do not match the stereo ports and give an error.
    for (std::uint32_t channels : {1u, 3u, 65u}) {
        AudioBuffers out(channels, 64);
        EXPECT_EQ(instance->process(&in, out, 64), abi::CLAP_PROCESS_ERROR) << channels;
    }
    AudioBuffers out(2, 300);
    EXPECT_EQ(instance->process(&in, out, 300), abi::CLAP_PROCESS_ERROR);  // longer than the activation's maximum
    // A null channel pointer in an otherwise valid buffer also gives an error.
    out.pointers()[0] = nullptr;
    EXPECT_EQ(instance->process(&in, out, 64), abi::CLAP_PROCESS_ERROR);
    // An event list that is all junk changes nothing.
    AudioBuffers good(2, 64);
    InputEvents junk;
    junk.add_null();
    abi::clap_event_param_value e{};
    // A size of 40 is smaller than the event struct, so the event is ignored even though its
    // value, 30, is valid.
    e.header = {40, 0, 0, abi::CLAP_EVENT_PARAM_VALUE, 0};  // short
    e.value = 30.0;
    e.param_id = FUNDAMENTAL;
    junk.add(e.header);
    e.header.size = sizeof e;
    // A full-size event whose value is NaN is ignored too.
    e.value = std::numeric_limits<double>::quiet_NaN();
    junk.add(e.header);
    host.reset_counters();
    in.fill(0.25f);  // sound, so that the plug-in has no reason to sleep
    EXPECT_EQ(instance->process(&in, good, 64, &junk), abi::CLAP_PROCESS_CONTINUE);
    // None of the three entries reached Fundamental, and no callback was requested.
    EXPECT_EQ(instance->param_value(FUNDAMENTAL), 110.0);
    EXPECT_EQ(host.callback_requests(), 0u);
}

TEST_F(ClapHost, OutOfOrderCallsDoNotCrash) {
    AudioBuffers in(2, 64), out(2, 64);
    EXPECT_EQ(instance->process(&in, out, 64), abi::CLAP_PROCESS_ERROR);  // before any activation
    // reset, deactivate, stop_processing and on_main_thread before any activation must do nothing
    // harmful.
    instance->reset();
    plugin()->deactivate(plugin());
    plugin()->stop_processing(plugin());
    plugin()->on_main_thread(plugin());
    ASSERT_TRUE(instance->activate(48000.0, 64, 64));
    instance->deactivate();
    in.fill(0.25f);
    EXPECT_EQ(instance->process(&in, out, 64), abi::CLAP_PROCESS_CONTINUE);  // after deactivation: still prepared
    instance->reset();
    ASSERT_TRUE(instance->activate(48000.0, 64, 64));
    // Destroyed while active by a careless host: plugin_destroy does not need deactivation.
    const abi::clap_plugin* p = library->factory()->create_plugin(library->factory(), host.raw(), ID);
    ASSERT_NE(p, nullptr);
    // init runs before activate, as a host is expected to do, and the instance is then destroyed
    // while still active.
    p->init(p);
    ASSERT_TRUE(p->activate(p, 48000.0, 1, 64));
    p->destroy(p);
}

TEST_F(ClapHost, PortsConfigurationAndMono) {
    // Changing the channel count asks the host for a full parameter rescan.
    EXPECT_TRUE(instance->configure_channels(1));
    EXPECT_EQ(host.last_rescan_flags(), abi::CLAP_PARAM_RESCAN_ALL);
    abi::clap_audio_port_info info{};
    ASSERT_TRUE(instance->audio_ports()->get(plugin(), 0, true, &info));
    EXPECT_STREQ(info.port_type, "mono");
    // 65 and 0 channels are refused, and configuring is refused while the instance is active.
    EXPECT_FALSE(instance->configure_channels(65));
    EXPECT_FALSE(instance->configure_channels(0));
    ASSERT_TRUE(instance->activate(48000.0, 1, 128));
    EXPECT_FALSE(instance->configure_channels(2));
    AudioBuffers in(1, 128), out(1, 128);
    in.fill(0.5f);
    EXPECT_EQ(instance->process(&in, out, 128), abi::CLAP_PROCESS_CONTINUE);
    // At the defaults, mono passes the signal unchanged, up to the last sample of the block.
    EXPECT_EQ(out.channel(0)[127], 0.5f);
    instance->deactivate();
    EXPECT_TRUE(instance->configure_channels(64));
    ASSERT_TRUE(instance->audio_ports()->get(plugin(), 0, false, &info));
    // With 64 channels the port has no type string, and its count is 64.
    EXPECT_EQ(info.port_type, nullptr);
    EXPECT_EQ(info.channel_count, 64u);
    ASSERT_TRUE(instance->activate(96000.0, 1, 128));
    AudioBuffers wide_in(64, 128), wide_out(64, 128);
    wide_in.fill(0.25f);
    EXPECT_EQ(instance->process(&wide_in, wide_out, 128), abi::CLAP_PROCESS_CONTINUE);
    // The last of the 64 channels also passes unchanged at the defaults.
    EXPECT_EQ(wide_out.channel(63)[127], 0.25f);
}

TEST_F(ClapHost, LatencyTailAndMainThreadCallbacks) {
    ASSERT_TRUE(instance->activate(48000.0, 1, 512));
    EXPECT_EQ(instance->latency(), 0u);
    // The tail at the defaults, for comparison with the narrowest band at the lowest fundamental
    // below.
    const std::uint32_t tail_default = instance->tail();
    AudioBuffers in(2, 512), out(2, 512);
    in.fill(0.25f);
    InputEvents events;
    events.param_value(0, BANDWIDTH, 0.02);
    events.param_value(0, FUNDAMENTAL, 20.0);
    EXPECT_EQ(instance->process(&in, out, 512, &events), abi::CLAP_PROCESS_CONTINUE);
    std::printf("[ host ] tail at defaults %u samples, narrowest band at 20 Hz %u samples, latency %u\n",
                tail_default, instance->tail(), instance->latency());
    // At least one main-thread callback is pending after the block.
    EXPECT_TRUE(host.run_main_thread(plugin()));
    // The latency stays 0, so the host is never told it changed.
    EXPECT_EQ(host.latency_changes(), 0u);  // the latency did not change
}

TEST_F(ClapHost, SleepsOnSilenceOnceTheReportedTailHasRunOut) {
    struct Case {
        const char* what;
        double gain;  // dB on the bands
    } cases[] = {{"defaults", 0.0}, {"+12 dB bands", 12.0}, {"-12 dB bands", -12.0}};
    for (const Case& c : cases) {
        ASSERT_TRUE(instance->activate(48000.0, 1, 512)) << c.what;
        AudioBuffers in(2, 512), out(2, 512);
        const std::vector<float> input = noise(512, 11);
        for (std::uint32_t ch = 0; ch < 2; ++ch) std::copy(input.begin(), input.end(), in.channel(ch).begin());
        InputEvents events;
        events.param_value(0, GAIN, c.gain);
        EXPECT_EQ(instance->process(&in, out, 512, &events), abi::CLAP_PROCESS_CONTINUE) << c.what;
        // Silence: asleep once the reported tail (or a short minimum) has run
        // out and the output is quiet, then zero output marked constant.
        in.fill(0.0f);
        // Bounded by the reported tail plus 30 s: a tail reported too short only delays the sleep.
        const std::uint64_t bound = std::uint64_t{instance->tail()} + instance->latency() + 30 * 48000;
        abi::clap_process_status status = abi::CLAP_PROCESS_CONTINUE;
        for (std::uint64_t done = 0; done < bound && status != abi::CLAP_PROCESS_SLEEP; done += 512) {
            status = instance->process(&in, out, 512);
        }
        EXPECT_EQ(status, abi::CLAP_PROCESS_SLEEP) << c.what;
        EXPECT_EQ(instance->process(&in, out, 512), abi::CLAP_PROCESS_SLEEP) << c.what;
        // A constant_mask of 3 sets the bits for both channels, marking each output channel as
        // constant.
        EXPECT_EQ(out.buffer()->constant_mask, 3u) << c.what;
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            for (float x : out.channel(ch)) ASSERT_EQ(x, 0.0f) << c.what;
        }
        // Sound wakes it at once.
        for (std::uint32_t ch = 0; ch < 2; ++ch) std::copy(input.begin(), input.end(), in.channel(ch).begin());
        EXPECT_EQ(instance->process(&in, out, 512), abi::CLAP_PROCESS_CONTINUE) << c.what;
        // Once awake, the output is no longer marked constant.
        EXPECT_EQ(out.buffer()->constant_mask, 0u) << c.what;
        EXPECT_NE(out.channel(0)[0], 0.0f) << c.what;
        instance->deactivate();
    }
}

TEST_F(ClapHost, ProcessAllocatesNothing) {
    ASSERT_TRUE(instance->activate(48000.0, 1, 2048));
    AudioBuffers in(2, 2048), out(2, 2048);
    const std::vector<float> input = noise(2048, 6);
    std::copy(input.begin(), input.end(), in.channel(0).begin());
    InputEvents events;
    events.param_value(0, HARMONICS, 32.0);
    events.param_value(0, GAIN, -6.0);
    events.param_value(0, FUNDAMENTAL, 97.0);
    const auto transport = make_transport(true, 133.0, 2.0);
    // Sanity: the counter sees allocations made inside the plug-in library.
    MemoryOStream warm(MemoryOStream::Options{.fail_after = 0});
    // The count and save calls allocate inside the plug-in, so a count above zero shows the
    // counter sees that library's allocations.
    kelv::test::clear_allocations();
    kelv::test::arm_allocations();
    auto state = instance->params()->count(instance->raw());
    // The blob is built inside the plug-in library; the stream refuses it
    // without allocating here.
    MemoryOStream sink(MemoryOStream::Options{.fail_after = 0});
    instance->state()->save(instance->raw(), sink.raw());
    kelv::test::disarm_allocations();
    ASSERT_GT(kelv::test::allocations(), 0);
    kelv::test::clear_allocations();
    kelv::test::arm_allocations();
    // Block lengths include 0, 1 and odd sizes, each with events and a transport.
    for (std::uint32_t frames : {2048u, 1u, 17u, 32u, 0u, 1000u}) {
        instance->process(&in, out, frames, &events, &transport, 1000);
    }
    kelv::test::disarm_allocations();
    EXPECT_EQ(kelv::test::allocations(), 0);
    // count reports the eleven parameters.
    EXPECT_EQ(state, 11u);
    // A reset comes on the audio thread too: it prepares again into the same memory.
    kelv::test::clear_allocations();
    kelv::test::arm_allocations();
    instance->reset();
    instance->process(&in, out, 2048, &events, &transport, 1000);
    kelv::test::disarm_allocations();
    EXPECT_EQ(kelv::test::allocations(), 0);
}

// Times are printed, not checked.
TEST_F(ClapHost, TimePerBlock) {
    ASSERT_TRUE(instance->activate(48000.0, 1, 512));
    AudioBuffers in(2, 512), out(2, 512);
    const std::vector<float> input = noise(512, 7);
    for (std::uint32_t c = 0; c < 2; ++c) std::copy(input.begin(), input.end(), in.channel(c).begin());
    auto measure = [&](const char* what) {
        // 200 unmeasured blocks run before the timing starts.
        for (int i = 0; i < 200; ++i) instance->process(&in, out, 512);
        const int blocks = 4000;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i) instance->process(&in, out, 512);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / blocks;
        // The real-time factor is block duration over time per block. A 512-sample block lasts
        // about 10666.7 µs at 48 kHz, so 10.67 µs per block prints about 1000x.
        std::printf("[ host ] %s: %.2f us per 512-sample stereo block at 48 kHz (%.0fx real time)\n", what, us,
                    512.0 / 48000.0 * 1e6 / us);
    };
    measure("default settings");
    InputEvents events;
    events.param_value(0, HARMONICS, 32.0);
    events.param_value(0, FUNDAMENTAL, 100.0);
    events.param_value(0, GAIN, 3.0);
    // One block applies the new settings before the second measurement.
    instance->process(&in, out, 512, &events);
    measure("32 active bands");
}

}  // namespace
