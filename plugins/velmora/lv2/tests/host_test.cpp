// The built bundle driven through lilv as a DAW drives it: audio against the
// plug-in run directly, control ports, latency, state, real-time behaviour.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <lv2/state/state.h>

#include "core/state.h"
#include "lilv_host.h"
#include "testing/alloc_counter.h"
#include "velmora/velmora.h"

namespace velmora::lv2::test {
namespace {

using Setting = std::pair<std::string, float>;
using Settings = std::vector<Setting>;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

Settings hum_recipe() {
    Settings s;
    for (const auto& [id, value] : HUM_RECIPE) s.emplace_back(id, value);
    return s;
}

std::size_t param_index(std::string_view id) {
    for (std::size_t i = 0; i < Velmora::PARAMS.size(); ++i)
        if (Velmora::PARAMS[i].id == id) return i;
    throw std::invalid_argument(std::string(id));
}

// The plug-in itself, with no host layer, in blocks of 4096.
Signal direct(const Signal& in, const Settings& settings) {
    Velmora plugin;
    for (const auto& [id, value] : settings) plugin.params().at(param_index(id)).set(value);
    const auto channels = static_cast<std::uint32_t>(in.size());
    plugin.prepare({.max_frames = 4096, .sample_rate = RATE, .channels = channels});
    Signal out = in;
    for (std::size_t done = 0; done < out[0].size(); done += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, out[0].size() - done);
        std::vector<std::span<float>> spans;
        for (auto& ch : out) spans.emplace_back(ch.data() + done, n);
        kelv::core::ProcessContext context;
        context.sample_rate = RATE;
        plugin.process(spans, context);
    }
    return out;
}

// Index of the first differing sample, or -1.
long first_difference(const Signal& a, const Signal& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t c = 0; c < a.size(); ++c) {
        if (a[c].size() != b[c].size()) return 0;
        for (std::size_t i = 0; i < a[c].size(); ++i)
            if (std::memcmp(&a[c][i], &b[c][i], sizeof(float)) != 0) return static_cast<long>(i);
    }
    return -1;
}

// The output is the plug-in's own, bit for bit, whatever the host's block
// size and whether or not it gives bufsz:maxBlockLength.
TEST(Lv2Host, BlockSizesOneTo16384MatchThePluginItself) {
    World world;
    struct Host {
        std::optional<std::int32_t> max_block;
        std::vector<std::uint32_t> blocks;
    };
    const Host hosts[] = {
        {16384, {1, 2, 3, 31, 64, 100, 512, 1000, 4096, 4097, 8192, 16384}},
        {std::nullopt, {1, 17, 4096, 4097, 16384}},  // chunks of the layer's own maximum
        {256, {1000, 16384}},                        // a host running past its own word
    };
    for (const char* uri : {MONO_URI, STEREO_URI}) {
        const std::uint32_t channels = uri == MONO_URI ? 1 : 2;
        const Signal in = hum_signal(channels, 40000);
        const Signal want = direct(in, hum_recipe());
        for (const Host& host : hosts) {
            for (std::uint32_t block : host.blocks) {
                Instance inst(world, uri, host.max_block);
                ASSERT_TRUE(inst.ok());
                for (const auto& [id, value] : hum_recipe()) inst.set(id, value);
                EXPECT_EQ(first_difference(inst.process(in, block), want), -1)
                    << uri << " block " << block << " max " << host.max_block.value_or(0);
            }
        }
    }
}

// A bad port value sounds exactly like the value every format turns it into:
// non-finite keeps the last good value, out of range is clamped.
TEST(Lv2Host, BadControlValues) {
    struct Case {
        const char* id;
        float bad;
        float same_as;
    };
    const Case cases[] = {
        {"fundamental", NaN, 50.0f}, {"fundamental", INF, 50.0f},  {"fundamental", -INF, 50.0f},
        {"fundamental", 1e9f, 2000.0f}, {"fundamental", -5.0f, 20.0f}, {"harmonics", 1000.0f, 32.0f},
        {"gain", -100.0f, -24.0f},   {"bandwidth", 0.0f, 0.02f},    {"mix", NaN, 1.0f},
        {"bypass", 0.3f, 0.0f},      {"bypass", 7.0f, 1.0f},        {"bypass", NaN, 0.0f},
        {"enabled", NaN, 1.0f},      {"enabled", 0.2f, 0.0f},
    };
    World world;
    const Signal in = hum_signal(2, 6000);
    const Signal first(in.size(), std::vector<float>(in[0].begin(), in[0].begin() + 3000));
    for (const Case& c : cases) {
        // The recipe for a while, then the value under test.
        auto render = [&](float value) {
            Instance inst(world, STEREO_URI);
            for (const auto& [id, v] : hum_recipe()) inst.set(id, v);
            Signal a(2), b(2);
            for (std::size_t ch = 0; ch < 2; ++ch) {
                a[ch].assign(in[ch].begin(), in[ch].begin() + 3000);
                b[ch].assign(in[ch].begin() + 3000, in[ch].end());
            }
            Signal out = inst.process(a, 256);
            inst.set(c.id, value);
            const Signal rest = inst.process(b, 256);
            for (std::size_t ch = 0; ch < 2; ++ch) out[ch].insert(out[ch].end(), rest[ch].begin(), rest[ch].end());
            return out;
        };
        const Signal bad = render(c.bad);
        for (const auto& ch : bad)
            for (float x : ch) ASSERT_TRUE(std::isfinite(x)) << c.id << " " << c.bad;
        EXPECT_EQ(first_difference(bad, render(c.same_as)), -1) << c.id << " = " << c.bad;
    }
}

TEST(Lv2Host, LatencyPortReportsThePluginsLatency) {
    World world;
    Velmora reference;
    reference.prepare({.max_frames = 4096, .sample_rate = RATE, .channels = 2});
    Instance inst(world, STEREO_URI);
    ASSERT_TRUE(inst.ok());
    inst.set("latency", -1.0f);
    inst.run(0);
    EXPECT_EQ(inst.get("latency"), static_cast<float>(reference.latency_samples()));
    EXPECT_EQ(lilv_plugin_get_latency_port_index(inst.plugin()), inst.port_index("latency"));
}

struct StateDeleter {
    void operator()(LilvState* s) const { lilv_state_free(s); }
};
using State = std::unique_ptr<LilvState, StateDeleter>;

std::string to_string(World& world, Instance& inst, const LilvState* state) {
    char* text = lilv_state_to_string(world.get(), inst.urids().map(), inst.urids().unmap(), state,
                                      "urn:velmora:test:state", nullptr);
    std::string out = text == nullptr ? "" : text;
    lilv_free(text);
    return out;
}

// A session saves, closes and opens again: the saved text comes back byte
// for byte, the ports hold the saved values and the sound is the same.
TEST(Lv2Host, StateSavesAndRestoresExactly) {
    World world;
    const Settings settings = {{"fundamental", 60.0f}, {"harmonics", 17.5f}, {"first", 2.0f},
                               {"gain", -13.25f},      {"tilt", 3.0f},       {"odd", -6.0f},
                               {"even", 1.5f},         {"bandwidth", 0.05f}, {"stretch", 0.001f},
                               {"mix", 0.75f}};
    const Signal in = hum_signal(2, 8000);

    Instance first(world, STEREO_URI);
    ASSERT_TRUE(first.ok());
    for (const auto& [id, value] : settings) first.set(id, value);
    first.run(0);  // the ports take effect in run
    State saved(first.save_state());
    ASSERT_NE(saved, nullptr);
    const std::string text = to_string(world, first, saved.get());
    ASSERT_NE(text.find("urn:corvane:velmora:state"), std::string::npos) << text;

    // The blob is the one every format saves.
    Velmora reference;
    for (const auto& [id, value] : settings) reference.params().at(param_index(id)).set(value);
    const std::vector<std::uint8_t> blob = kelv::core::state::save(reference.params());

    Instance second(world, STEREO_URI);
    ASSERT_TRUE(second.ok());
    second.set("gain", 12.0f);  // a different session before the restore
    second.run(0);
    State loaded(lilv_state_new_from_string(world.get(), second.urids().map(), text.c_str()));
    ASSERT_NE(loaded, nullptr);
    second.restore_state(loaded.get());
    for (const auto& [id, value] : settings) EXPECT_EQ(second.get(id), value) << id;
    second.run(0);
    State resaved(second.save_state());
    EXPECT_EQ(to_string(world, second, resaved.get()), text);

    // The stored blob itself, as the state extension hands it over.
    struct Capture {
        std::vector<std::uint8_t> bytes;
    } capture;
    const auto* iface = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(second.lilv(), LV2_STATE__interface));
    ASSERT_NE(iface, nullptr);
    auto store = [](LV2_State_Handle h, std::uint32_t, const void* v, std::size_t n, std::uint32_t,
                    std::uint32_t) -> LV2_State_Status {
        auto* c = static_cast<Capture*>(h);
        c->bytes.assign(static_cast<const std::uint8_t*>(v), static_cast<const std::uint8_t*>(v) + n);
        return LV2_STATE_SUCCESS;
    };
    ASSERT_EQ(iface->save(lilv_instance_get_handle(second.lilv()), store, &capture, 0, nullptr), LV2_STATE_SUCCESS);
    EXPECT_EQ(capture.bytes, blob);

    Instance fresh(world, STEREO_URI);
    for (const auto& [id, value] : settings) fresh.set(id, value);
    EXPECT_EQ(first_difference(second.process(in, 512), fresh.process(in, 512)), -1);

    // The plug-in's own restore takes the whole blob, before any port value
    // arrives: a save straight after it gives the same blob.
    Instance third(world, STEREO_URI);
    third.run(0);
    lilv_state_restore(loaded.get(), third.lilv(), nullptr, nullptr, 0, nullptr);
    capture.bytes.clear();
    ASSERT_EQ(iface->save(lilv_instance_get_handle(third.lilv()), store, &capture, 0, nullptr), LV2_STATE_SUCCESS);
    EXPECT_EQ(capture.bytes, blob);
}

// The host's enable switch off is saved as bypass and comes back as it was.
TEST(Lv2Host, StateWithTheHostsBypass) {
    World world;
    Instance first(world, MONO_URI);
    first.set("enabled", 0.0f);
    first.run(0);
    State saved(first.save_state());
    const std::string text = to_string(world, first, saved.get());

    Instance second(world, MONO_URI);
    State loaded(lilv_state_new_from_string(world.get(), second.urids().map(), text.c_str()));
    second.restore_state(loaded.get());
    EXPECT_EQ(second.get("enabled"), 0.0f);
    EXPECT_EQ(second.get("bypass"), 0.0f);
    const Signal in = hum_signal(1, 4000);
    EXPECT_EQ(first_difference(second.process(in, 512), in), -1) << "bypassed output is the input";
    State resaved(second.save_state());
    EXPECT_EQ(to_string(world, second, resaved.get()), text);
}

TEST(Lv2Host, RunAllocatesNothing) {
    ASSERT_TRUE(kelv::test::allocation_counter_works());
    World world;
    for (const char* uri : {MONO_URI, STEREO_URI}) {
        Instance inst(world, uri, 1024);
        ASSERT_TRUE(inst.ok());
        inst.run(1024);  // first run outside the count
        const long n = kelv::test::allocations_in([&] {
            for (std::uint32_t i = 0; i < 64; ++i) {
                inst.set("fundamental", 20.0f + 30.0f * static_cast<float>(i));
                inst.set("harmonics", static_cast<float>(1 + i % 32));
                inst.set("bandwidth", i % 3 == 0 ? NaN : 0.02f + 0.01f * static_cast<float>(i % 7));
                inst.set("bypass", static_cast<float>(i % 5 == 0));
                inst.set("enabled", static_cast<float>(i % 7 != 0));
                inst.run(i % 2 == 0 ? 1024 : 1 + i);
            }
        });
        EXPECT_EQ(n, 0) << uri;
    }
}

}  // namespace
}  // namespace velmora::lv2::test
