#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "core/state.h"
#include "host.h"
#include "testing/alloc_counter.h"

namespace kelv::lv2::test {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

void fill_ramp(Host& host) {
    for (std::size_t c = 0; c < host.in_.size(); ++c)
        for (std::size_t i = 0; i < host.in_[c].size(); ++i)
            host.in_[c][i] = static_cast<float>(c + 1) * 0.001f * static_cast<float>(i % 500);
}

TEST(Lv2Instance, RefusesUnknownUrisAndUnusableRates) {
    LV2_Descriptor other = MONO;
    other.URI = "urn:kelv:test:scale:quad";
    const LV2_Feature* none[] = {nullptr};
    EXPECT_EQ(other.instantiate(&other, 48000.0, "/", none), nullptr);
    for (double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(MONO.instantiate(&MONO, rate, "/", none), nullptr) << rate;
    }
    // A host that passes no feature array at all still gets an instance.
    LV2_Handle h = MONO.instantiate(&MONO, 44100.0, "/", nullptr);
    ASSERT_NE(h, nullptr);
    MONO.cleanup(h);
}

// The plug-in never sees more frames than it was prepared for, however long
// the host's run() is, and every frame of the host's buffer is processed.
TEST(Lv2Instance, RunsInChunksOfThePreparedLength) {
    struct Case {
        std::int32_t host_max;
        std::uint32_t run;
        std::size_t prepared;
    };
    const Case cases[] = {
        {0, 10000, DEFAULT_MAX_FRAMES},   // no option: our own maximum
        {256, 1000, 256},                 // the host's maximum
        {256, 300, 256},                  // a host running past its own word
        {1 << 20, 70000, LARGEST_MAX_FRAMES},
        {1, 5, 1},
    };
    for (const Case& c : cases) {
        Record record;
        Host host(STEREO, {.max_block = c.host_max}, c.run, &record);
        ASSERT_NE(host.handle(), nullptr);
        host.activate();
        fill_ramp(host);
        host.controls[LEVEL] = 2.0f;
        host.run(c.run);
        EXPECT_EQ(record.prepared_frames, c.prepared) << c.host_max;
        EXPECT_LE(record.longest_block, c.prepared) << c.host_max;
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::size_t i = 0; i < c.run; ++i)
                ASSERT_EQ(host.out_[ch][i], 2.0f * host.in_[ch][i]) << c.host_max << " ch " << ch << " at " << i;
    }
}

// Hosts may hand one buffer to several ports; crossed channels must still
// come out right.
TEST(Lv2Instance, SharedBuffersAcrossInputsAndOutputs) {
    constexpr std::uint32_t N = 1000;
    Host host(STEREO, {.max_block = 128}, N);
    host.activate();
    std::vector<float> a(N), b(N);
    for (std::uint32_t i = 0; i < N; ++i) {
        a[i] = 0.25f + static_cast<float>(i) * 1e-4f;
        b[i] = -0.5f + static_cast<float>(i) * 2e-4f;
    }
    const std::vector<float> a0 = a, b0 = b;
    // in_l and out_r share a, in_r and out_l share b.
    host.connect(host.ports().audio_in(0), a.data());
    host.connect(host.ports().audio_out(1), a.data());
    host.connect(host.ports().audio_in(1), b.data());
    host.connect(host.ports().audio_out(0), b.data());
    host.controls[LEVEL] = 3.0f;
    host.run(N);
    for (std::uint32_t i = 0; i < N; ++i) {
        ASSERT_EQ(b[i], 3.0f * a0[i]) << i;  // out_l = 3 * in_l
        ASSERT_EQ(a[i], 3.0f * b0[i]) << i;  // out_r = 3 * in_r
    }
}

// A non-finite port value leaves the parameter as it was; others are
// conformed as every format does.
TEST(Lv2Instance, BadControlValues) {
    struct Step {
        float port;
        float level;
    };
    const Step steps[] = {{2.0f, 2.0f}, {NaN, 2.0f},  {INF, 2.0f},  {-INF, 2.0f},
                          {9.0f, 4.0f}, {-3.0f, 0.0f}, {0.5f, 0.5f}, {-NaN, 0.5f}};
    Host host(MONO, {}, 4);
    host.activate();
    for (const Step& s : steps) {
        host.controls[LEVEL] = s.port;
        std::fill(host.in_[0].begin(), host.in_[0].end(), 1.0f);
        host.run(4);
        EXPECT_EQ(host.out_[0][3], s.level) << "port " << s.port;
        EXPECT_EQ(host.controls[PEAK], s.level) << "meter output port";
    }
    // Choices round to a whole index; a NaN choice keeps the last.
    host.controls[MODE] = 0.7f;
    host.run(1);
    const auto* state = host.state();
    std::vector<std::uint8_t> saved;
    auto store = [](LV2_State_Handle h, std::uint32_t, const void* v, std::size_t n, std::uint32_t,
                    std::uint32_t) -> LV2_State_Status {
        auto* out = static_cast<std::vector<std::uint8_t>*>(h);
        out->assign(static_cast<const std::uint8_t*>(v), static_cast<const std::uint8_t*>(v) + n);
        return LV2_STATE_SUCCESS;
    };
    ASSERT_EQ(state->save(host.handle(), store, &saved, 0, nullptr), LV2_STATE_SUCCESS);
    const auto params = core::ParamSet::with_channels(TABLE, 8);
    ASSERT_TRUE(core::state::load(params, saved));
    EXPECT_EQ(params.at(MODE).get(), 1.0f);
    EXPECT_EQ(params.at(LEVEL).get(), 0.5f);
}

// The host's enable switch and the bypass parameter: bypassed when either says so.
TEST(Lv2Instance, HostEnableMapsOntoBypass) {
    struct Case {
        float bypass, enabled;
        bool bypassed;
    };
    const Case cases[] = {{0, 1, false}, {1, 1, true}, {0, 0, true}, {1, 0, true},
                          {0.4f, 0.6f, false}, {0.5f, 1, true}, {NaN, 0, true}, {0, NaN, true}};
    Host host(MONO, {}, 2);
    host.activate();
    host.controls[LEVEL] = 2.0f;
    for (const Case& c : cases) {
        // A NaN port keeps that port's previous value (bypass 0.5, then enabled 0).
        host.controls[BYPASS] = c.bypass;
        host.enabled = c.enabled;
        host.in_[0] = {1.0f, 1.0f};
        host.run(2);
        EXPECT_EQ(host.out_[0][1], c.bypassed ? 1.0f : 2.0f) << c.bypass << " / " << c.enabled;
    }
}

TEST(Lv2Instance, LatencyPortAndSilenceBeforeActivate) {
    Host host(MONO, {}, 8);
    std::fill(host.out_[0].begin(), host.out_[0].end(), 5.0f);
    host.in_[0].assign(8, 1.0f);
    host.run(8);  // a host that forgot activate
    for (float x : host.out_[0]) EXPECT_EQ(x, 0.0f);
    host.activate();
    host.run(0);
    EXPECT_EQ(host.latency, 7.0f);
}

struct Store {
    std::map<std::uint32_t, std::pair<std::vector<std::uint8_t>, std::uint32_t>> values;

    static LV2_State_Status store(LV2_State_Handle h, std::uint32_t key, const void* v, std::size_t n,
                                  std::uint32_t type, std::uint32_t flags) {
        if ((flags & LV2_STATE_IS_POD) == 0 || (flags & LV2_STATE_IS_PORTABLE) == 0) return LV2_STATE_ERR_BAD_FLAGS;
        auto* self = static_cast<Store*>(h);
        const auto* bytes = static_cast<const std::uint8_t*>(v);
        self->values[key] = {std::vector<std::uint8_t>(bytes, bytes + n), type};
        return LV2_STATE_SUCCESS;
    }
    static const void* retrieve(LV2_State_Handle h, std::uint32_t key, std::size_t* size, std::uint32_t* type,
                                std::uint32_t* flags) {
        auto* self = static_cast<Store*>(h);
        const auto it = self->values.find(key);
        if (it == self->values.end()) return nullptr;
        *size = it->second.first.size();
        *type = it->second.second;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        // A stored value of no bytes is still a value, not a missing one.
        static constexpr std::uint8_t NOTHING = 0;
        return it->second.first.empty() ? &NOTHING : it->second.first.data();
    }
};

// Refused restores change nothing and say why with the published status.
TEST(Lv2Instance, StateRefusals) {
    Host host(MONO, {}, 1);
    host.activate();
    const LV2_State_Interface* state = host.state();
    ASSERT_NE(state, nullptr);
    host.controls[LEVEL] = 3.0f;
    host.run(1);
    Store good;
    ASSERT_EQ(state->save(host.handle(), &Store::store, &good, 0, nullptr), LV2_STATE_SUCCESS);
    const LV2_URID key = host.urid(CONFIG.state_key.data());
    ASSERT_EQ(good.values.size(), 1u);
    const std::vector<std::uint8_t> blob = good.values.at(key).first;
    EXPECT_EQ(good.values.at(key).second, host.urid(LV2_ATOM__Chunk));

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        LV2_URID type;
        LV2_State_Status expected;
    };
    std::vector<std::uint8_t> truncated(blob.begin(), blob.end() - 2);
    std::vector<std::uint8_t> bad_magic = blob;
    bad_magic[0] = 'X';
    const Case cases[] = {
        {"wrong type", blob, host.urid(LV2_ATOM__String), LV2_STATE_ERR_BAD_TYPE},
        {"truncated", truncated, host.urid(LV2_ATOM__Chunk), LV2_STATE_ERR_UNKNOWN},
        {"not ours", bad_magic, host.urid(LV2_ATOM__Chunk), LV2_STATE_ERR_UNKNOWN},
        {"empty", {}, host.urid(LV2_ATOM__Chunk), LV2_STATE_ERR_UNKNOWN},
    };
    for (const Case& c : cases) {
        // Another value in the plug-in, then a refused restore must keep it.
        host.controls[LEVEL] = 0.25f;
        host.run(1);
        Store bad;
        bad.values[key] = {c.bytes, c.type};
        EXPECT_EQ(state->restore(host.handle(), &Store::retrieve, &bad, 0, nullptr), c.expected) << c.what;
        Store after;
        ASSERT_EQ(state->save(host.handle(), &Store::store, &after, 0, nullptr), LV2_STATE_SUCCESS);
        const auto params = core::ParamSet::with_channels(TABLE, 8);
        ASSERT_TRUE(core::state::load(params, after.values.at(key).first));
        EXPECT_EQ(params.at(LEVEL).get(), 0.25f) << c.what;
    }

    // A state without our blob (a preset of port values) means defaults.
    Store empty;
    EXPECT_EQ(state->restore(host.handle(), &Store::retrieve, &empty, 0, nullptr), LV2_STATE_SUCCESS);
    Store after;
    ASSERT_EQ(state->save(host.handle(), &Store::store, &after, 0, nullptr), LV2_STATE_SUCCESS);
    const auto params = core::ParamSet::with_channels(TABLE, 8);
    EXPECT_EQ(after.values.at(key).first, core::state::save(params));
}

TEST(Lv2Instance, StateNeedsUridMap) {
    Host host(MONO, {.map = false}, 1);
    ASSERT_NE(host.handle(), nullptr);
    Store s;
    EXPECT_EQ(host.state()->save(host.handle(), &Store::store, &s, 0, nullptr), LV2_STATE_ERR_NO_FEATURE);
    EXPECT_EQ(host.state()->restore(host.handle(), &Store::retrieve, &s, 0, nullptr), LV2_STATE_ERR_NO_FEATURE);
    EXPECT_TRUE(s.values.empty());
}

TEST(Lv2Instance, RunAllocatesNothing) {
    ASSERT_TRUE(kelv::test::allocation_counter_works());
    Host host(STEREO, {.max_block = 64}, 1000);
    host.activate();
    fill_ramp(host);
    const long n = kelv::test::allocations_in([&] {
        for (std::uint32_t frames : {1u, 63u, 64u, 65u, 1000u, 0u}) {
            host.controls[LEVEL] = static_cast<float>(frames % 3);
            host.controls[BYPASS] = static_cast<float>(frames % 2);
            host.enabled = NaN;
            host.run(frames);
        }
    });
    EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace kelv::lv2::test
