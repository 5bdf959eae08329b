// Sleeping on silent input: where the layer stops running the plug-in, that it
// wakes on sound, parameter changes and loaded state, and that a tail change
// reaches the host.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "clap/wrapper.h"
#include "clap_host/host.h"
#include "core/param.h"
#include "core/plugin.h"
#include "gain_plugin.h"

namespace {

namespace abi = kelv::clap::abi;
using namespace kelv::core;
using kelv::clap_host::AudioBuffers;
using kelv::clap_host::Host;
using kelv::clap_host::InputEvents;
using kelv::clap_host::MemoryIStream;
using kelv::clap_host::MemoryOStream;

// A one-pole echo y = x + decay * y', which rings after its input stops, with
// a reported tail set by a parameter and a meter of the frames it ran.
enum RingIndex : std::size_t { DECAY, TAIL, RAN, RING_COUNT };

ParamInfo ring_entry(std::string_view id, float max, float def, Kind kind) {
    ParamInfo p;
    p.id = id;
    p.name = id;
    p.min = 0.0f;
    p.max = max;
    p.default_value = def;
    p.kind = kind;
    return p;
}

const std::array<ParamInfo, RING_COUNT> RING_TABLE{{
    ring_entry("decay", 0.9999f, 0.98f, Kind::Continuous),
    ring_entry("tail", 10000.0f, 2000.0f, Kind::Continuous),
    ring_entry("ran", 1e9f, 0.0f, Kind::Meter),
}};

constexpr Bus RING_INPUTS[] = {{"Main", Range{1, 8}}};
constexpr Bus RING_OUTPUTS[] = {{"Main", Any{}}};

class RingPlugin : public Plugin {
public:
    RingPlugin() : params_(ParamSet::with_channels(RING_TABLE, 8)) {}
    Layout layout() const override { return {RING_INPUTS, RING_OUTPUTS}; }
    ParamSet params() const override { return params_; }
    void prepare(const PrepareSettings&) override { last_.fill(0.0f); }
    void process(std::span<const std::span<float>> buffers, const ProcessContext&) override {
        const float decay = params_.at(DECAY).get();
        for (std::size_t c = 0; c < buffers.size(); ++c) {
            for (float& x : buffers[c]) x = last_[c] = x + decay * last_[c];
        }
        Param& ran = params_.at(RAN);
        ran.store_raw(0, ran.get() + static_cast<float>(buffers.empty() ? 0 : buffers[0].size()));
    }
    std::uint32_t latency_samples() const override { return 0; }
    std::uint32_t tail_samples() const override { return static_cast<std::uint32_t>(params_.at(TAIL).get()); }

private:
    ParamSet params_;
    std::array<float, 8> last_{};
};

constexpr kelv::clap::Config RING_CONFIG{
    .id = "test.ring", .name = "Ring", .vendor = "Tests", .url = "", .version = "1.0", .description = "",
    .features = {}};
constexpr kelv::clap::Config GAIN_CONFIG{
    .id = "test.gain", .name = "Gain", .vendor = "Tests", .url = "", .version = "1.0", .description = "",
    .features = {}};

abi::clap_id id_of(std::size_t index) { return static_cast<abi::clap_id>(index << 7); }

// One created, initialised and activated instance of a test plug-in.
template <class P>
class Active {
public:
    Active(const kelv::clap::Config& config, Host& host, std::uint32_t max_frames = 8192) : registry_(config) {
        plugin = kelv::clap::factory_create<P>(registry_, host.raw(), config.id.data());
        EXPECT_NE(plugin, nullptr);
        EXPECT_TRUE(plugin->init(plugin));
        params = static_cast<const abi::clap_plugin_params*>(plugin->get_extension(plugin, abi::CLAP_EXT_PARAMS));
        state = static_cast<const abi::clap_plugin_state*>(plugin->get_extension(plugin, abi::CLAP_EXT_STATE));
        EXPECT_TRUE(plugin->activate(plugin, 48000.0, 1, max_frames));
    }
    ~Active() { plugin->destroy(plugin); }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

    abi::clap_process_status run(AudioBuffers& in, AudioBuffers& out, std::uint32_t frames,
                                 const InputEvents* events = nullptr) {
        abi::clap_process p{};
        p.steady_time = -1;
        p.frames_count = frames;
        p.audio_inputs = in.buffer();
        p.audio_inputs_count = 1;
        p.audio_outputs = out.buffer();
        p.audio_outputs_count = 1;
        p.in_events = events != nullptr ? events->raw() : nullptr;
        return plugin->process(plugin, &p);
    }
    double value(std::size_t index) const {
        double v = -1.0;
        EXPECT_TRUE(params->get_value(plugin, id_of(index), &v));
        return v;
    }

    const abi::clap_plugin* plugin = nullptr;
    const abi::clap_plugin_params* params = nullptr;
    const abi::clap_plugin_state* state = nullptr;

private:
    kelv::clap::Registry registry_;
};

// Sound for frames [0, 100) and [3000, 3050), silence elsewhere, 6000 frames.
std::vector<float> bursts() {
    std::vector<float> input(6000, 0.0f);
    for (std::size_t i = 0; i < 100; ++i) input[i] = 0.25f * std::sin(0.3f * static_cast<float>(i)) + 0.3f;
    for (std::size_t i = 3000; i < 3050; ++i) input[i] = -0.5f;
    return input;
}

struct Rendered {
    std::vector<float> out;
    std::vector<abi::clap_process_status> status;  // per block
    std::vector<bool> constant;                     // per block: output marked constant
};

Rendered render_ring(const std::vector<float>& input, std::uint32_t block) {
    Host host;
    Active<RingPlugin> ring(RING_CONFIG, host);
    Rendered r;
    AudioBuffers in(2, block), out(2, block);
    for (std::size_t pos = 0; pos < input.size(); pos += block) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, input.size() - pos));
        for (std::uint32_t c = 0; c < 2; ++c) std::copy_n(input.begin() + pos, n, in.channel(c).begin());
        out.buffer()->constant_mask = ~std::uint64_t{0};  // whatever the host left there
        r.status.push_back(ring.run(in, out, n));
        r.out.insert(r.out.end(), out.channel(1).begin(), out.channel(1).begin() + n);
        const std::uint64_t mask = out.buffer()->constant_mask;
        EXPECT_TRUE(mask == 0 || mask == 3) << mask;
        r.constant.push_back(mask == 3);
    }
    return r;
}

TEST(ClapSleep, StopsWhereTheTailEndsAndWakesOnSoundWhateverTheBlockSizes) {
    const std::vector<float> input = bursts();
    const Rendered whole = render_ring(input, 6000);
    // The echo rings for the 2000 reported samples after each burst (quiet by
    // then, below -180 dBFS), then is cut to zero.
    for (std::size_t i = 100; i < 2100; ++i) ASSERT_NE(whole.out[i], 0.0f) << i;
    EXPECT_LT(std::fabs(whole.out[2099]), 0x1p-30f);
    for (std::size_t i = 2100; i < 3000; ++i) ASSERT_EQ(whole.out[i], 0.0f) << i;
    for (std::size_t i = 3050; i < 5050; ++i) ASSERT_NE(whole.out[i], 0.0f) << i;
    for (std::size_t i = 5050; i < 6000; ++i) ASSERT_EQ(whole.out[i], 0.0f) << i;
    // Woken at the second burst, the echo goes on from where it slept.
    EXPECT_EQ(whole.out[3000], -0.5f + 0.98f * whole.out[2099]);
    EXPECT_EQ(whole.status.back(), abi::CLAP_PROCESS_SLEEP);

    for (std::uint32_t block : {1u, 7u, 64u, 1000u, 2048u}) {
        const Rendered r = render_ring(input, block);
        ASSERT_EQ(r.out.size(), whole.out.size());
        for (std::size_t i = 0; i < r.out.size(); ++i) ASSERT_EQ(r.out[i], whole.out[i]) << block << " at " << i;
        for (std::size_t b = 0; b < r.status.size(); ++b) {
            const std::size_t first = b * block;
            const std::size_t last = std::min<std::size_t>(first + block, input.size()) - 1;
            // Asleep at the end of a block exactly when its last frame ends a tail or lies past one.
            const bool past_tail = (last >= 2099 && last < 3000) || last >= 5049;
            ASSERT_EQ(r.status[b], past_tail ? abi::CLAP_PROCESS_SLEEP : abi::CLAP_PROCESS_CONTINUE)
                << block << " block " << b;
            // Marked constant exactly when the whole block slept.
            const bool all_asleep = (first >= 2100 && last < 3000) || first >= 5050;
            ASSERT_EQ(r.constant[b], all_asleep) << block << " block " << b;
        }
    }
}

TEST(ClapSleep, ShortSilencesNeverStopThePlugIn) {
    // No tail at all: still 1024 silent samples before it sleeps.
    Host host;
    Active<RingPlugin> ring(RING_CONFIG, host);
    InputEvents none;
    none.param_value(0, id_of(TAIL), 0.0);
    none.param_value(0, id_of(DECAY), 0.0);
    AudioBuffers in(2, 2048), out(2, 2048);
    for (std::size_t i = 0; i < 2048; i += 2) in.channel(0)[i] = in.channel(1)[i] = 0.5f;  // every other sample 0
    EXPECT_EQ(ring.run(in, out, 2048, &none), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(ring.value(RAN), 2048.0);
    in.fill(0.0f);
    EXPECT_EQ(ring.run(in, out, 2048), abi::CLAP_PROCESS_SLEEP);
    EXPECT_EQ(ring.value(RAN), 2048.0 + 1023.0);  // the first block ended on a silent sample
}

TEST(ClapSleep, ATailReportedTooShortDoesNotCutTheRinging) {
    Host host;
    Active<RingPlugin> ring(RING_CONFIG, host);
    InputEvents setup;
    setup.param_value(0, id_of(TAIL), 0.0);
    setup.param_value(0, id_of(DECAY), 0.999);
    AudioBuffers in(2, 8192), out(2, 8192);
    std::vector<float> rendered;
    abi::clap_process_status status = abi::CLAP_PROCESS_CONTINUE;
    for (int block = 0; block < 8 && status != abi::CLAP_PROCESS_SLEEP; ++block) {
        in.fill(0.0f);
        if (block == 0) {
            for (std::size_t i = 0; i < 100; ++i) in.channel(0)[i] = in.channel(1)[i] = 0.5f;
        }
        status = ring.run(in, out, 8192, block == 0 ? &setup : nullptr);
        rendered.insert(rendered.end(), out.channel(0).begin(), out.channel(0).end());
    }
    ASSERT_EQ(status, abi::CLAP_PROCESS_SLEEP);
    // The echo decays undisturbed until it is quiet, and only then stops.
    std::size_t k = 100;
    while (k < rendered.size() && rendered[k] != 0.0f) {
        ASSERT_EQ(rendered[k], 0.999f * rendered[k - 1]) << k;
        ++k;
    }
    ASSERT_LT(k, rendered.size());
    EXPECT_GT(k, 100u + 1024u);
    EXPECT_LE(std::fabs(rendered[k - 1]), 0x1p-30f);
    EXPECT_GT(std::fabs(rendered[k - 257]), 0x1p-30f);  // stopped after 256 quiet frames, not later
}

TEST(ClapSleep, AsleepThePlugInIsNotRunUntilAParameterOrStateChanges) {
    Host host;
    Active<RingPlugin> ring(RING_CONFIG, host);
    AudioBuffers in(2, 2048), out(2, 2048);
    EXPECT_EQ(ring.run(in, out, 2048), abi::CLAP_PROCESS_SLEEP);  // 2000 frames of tail, then asleep
    EXPECT_EQ(ring.value(RAN), 2000.0);
    EXPECT_EQ(ring.run(in, out, 2048), abi::CLAP_PROCESS_SLEEP);
    EXPECT_EQ(ring.value(RAN), 2000.0);

    // A parameter change runs the plug-in through its tail again.
    InputEvents events;
    events.param_value(0, id_of(DECAY), 0.5);
    EXPECT_EQ(ring.run(in, out, 2048, &events), abi::CLAP_PROCESS_SLEEP);
    EXPECT_EQ(ring.value(RAN), 4000.0);
    // So does a longer tail set by a parameter, frame for frame.
    InputEvents longer;
    longer.param_value(0, id_of(TAIL), 4000.0);
    EXPECT_EQ(ring.run(in, out, 2048, &longer), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(ring.run(in, out, 2048), abi::CLAP_PROCESS_SLEEP);
    EXPECT_EQ(ring.value(RAN), 8000.0);

    // State loaded on the main thread wakes it as well.
    MemoryOStream saved;
    ASSERT_TRUE(ring.state->save(ring.plugin, saved.raw()));
    MemoryIStream load(saved.bytes());
    ASSERT_TRUE(ring.state->load(ring.plugin, load.raw()));
    EXPECT_EQ(ring.run(in, out, 2048), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(ring.run(in, out, 2048), abi::CLAP_PROCESS_SLEEP);
    EXPECT_EQ(ring.value(RAN), 12000.0);

    // So does a flush of parameter changes outside processing.
    ring.params->flush(ring.plugin, events.raw(), nullptr);
    EXPECT_EQ(ring.run(in, out, 2048), abi::CLAP_PROCESS_CONTINUE);
}

TEST(ClapSleep, TheHostsConstantMaskCountsForTheInput) {
    struct Case {
        const char* what;
        std::uint64_t mask;
        float first;   // the first sample of both channels
        float others;  // every later sample of both channels
        bool runs;     // whether the plug-in runs once it is past its tail
    } cases[] = {
        {"silence, unmarked", 0, 0.0f, 0.0f, false},
        {"silence, marked constant", 3, 0.0f, 0.0f, false},
        {"one value throughout, marked", 3, 0.125f, 0.125f, true},
        {"one value throughout, unmarked", 0, 0.125f, 0.125f, true},
        {"sound after the first frame, unmarked", 0, 0.0f, 0.5f, true},
        {"only channel 1 marked, channel 0 has sound", 2, 0.0f, 0.5f, true},
    };
    for (const Case& c : cases) {
        Host host;
        Active<RingPlugin> ring(RING_CONFIG, host);
        AudioBuffers silent(2, 2048), in(2, 64), out(2, 2048);
        ASSERT_EQ(ring.run(silent, out, 2048), abi::CLAP_PROCESS_SLEEP) << c.what;
        in.fill(c.others);
        in.channel(0)[0] = in.channel(1)[0] = c.first;
        in.buffer()->constant_mask = c.mask;
        const double before = ring.value(RAN);
        ring.run(in, out, 64);
        EXPECT_EQ(ring.value(RAN) > before, c.runs) << c.what;
    }
}

TEST(ClapSleep, DenormalInputCountsAsSilence) {
    Host host;
    Active<RingPlugin> ring(RING_CONFIG, host);
    AudioBuffers in(2, 2048), out(2, 2048);
    in.fill(1e-40f);
    EXPECT_EQ(ring.run(in, out, 2048), abi::CLAP_PROCESS_SLEEP);
    EXPECT_EQ(ring.value(RAN), 2000.0);
    for (float x : out.channel(0)) EXPECT_EQ(x, 0.0f);
}

TEST(ClapTail, AChangeIsToldToTheHostFromProcess) {
    Host host;
    Active<gain_test::GainPlugin> gain(GAIN_CONFIG, host, 64);
    const auto* tail = static_cast<const abi::clap_plugin_tail*>(gain.plugin->get_extension(gain.plugin, abi::CLAP_EXT_TAIL));
    ASSERT_NE(tail, nullptr);
    AudioBuffers in(2, 64), out(2, 64);
    in.fill(0.5f);
    EXPECT_EQ(gain.run(in, out, 64), abi::CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(host.tail_changes(), 0u);
    EXPECT_EQ(tail->get(gain.plugin), 100u);
    InputEvents events;
    events.param_value(0, id_of(gain_test::MODE), 2.0);
    gain.run(in, out, 64, &events);
    EXPECT_EQ(tail->get(gain.plugin), 300u);
    EXPECT_EQ(host.tail_changes(), 1u);
    gain.run(in, out, 64);
    EXPECT_EQ(host.tail_changes(), 1u);  // told once per change

    // A host without the tail extension is simply not told.
    Host bare(Host::Options{.offer_tail = false});
    Active<gain_test::GainPlugin> quiet(GAIN_CONFIG, bare, 64);
    quiet.run(in, out, 64, &events);
    EXPECT_EQ(bare.tail_changes(), 0u);
}

}  // namespace
