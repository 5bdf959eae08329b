/*
 * Compiles JSON graph descriptions with spec::from_str and Graph::from_spec against the test block
 * set, prepares the graph and drives Graph::process with a parameter set whose order matches IDS.
 * Most tests read results through Probe blocks found by a depth-first walk of the node tree. Their
 * event log shows how process is cut into 32-sample control periods, and their recorded argument
 * arrays show how bound expressions are conformed, rounded and refreshed. Other tests check output
 * samples directly: mix glides, bypass, channel selection, latency alignment, branch gains,
 * modulators, tail, meters, and that process makes no heap allocation.
 */
#include "blocks/graph.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "blocks/blocks/velmora.h"
#include "test_blocks.h"
#include "testing/alloc_counter.h"

namespace kelv::blocks {
namespace {

using testing::Event;
using testing::Probe;

// Parameters stored as NaN are expected to fall back to defaults or unity, as the cases below
// show.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// p: anything, m: a mix amount, b: a bypass, level: a meter target.
constexpr std::string_view IDS[] = {"p", "m", "b", "level"};
// The order matches IDS, so params.at(0) is p, 1 is m, 2 is b and 3 is level; level's 0 to 10
// range is what clamps the meter test's 50 to 10.
const core::ParamInfo PARAM_TABLE[] = {
    {.id = "p", .name = "P", .description = "", .unit = "", .group = "", .choices = {}, .min = -1e6f,
     .max = 1e6f, .default_value = 0.0f},
    {.id = "m", .name = "M", .description = "", .unit = "", .group = "", .choices = {}, .min = 0.0f,
     .max = 1.0f, .default_value = 1.0f},
    {.id = "b", .name = "B", .description = "", .unit = "", .group = "", .choices = {}, .min = 0.0f,
     .max = 1.0f, .default_value = 0.0f},
    {.id = "level", .name = "Level", .description = "", .unit = "", .group = "", .choices = {}, .min = 0.0f,
     .max = 10.0f, .default_value = 0.0f},
};

core::ParamSet make_params() { return core::ParamSet::with_channels(PARAM_TABLE, 2); }

// Throws the reader's or the compiler's message, so a bad description fails the test with its
// reason.
Graph compile(std::string_view text) {
    auto spec = spec::from_str(text);
    if (!spec) throw std::runtime_error(spec.error());
    auto graph = Graph::from_spec(*spec, IDS, testing::TEST_BLOCKS);
    if (!graph) throw std::runtime_error(graph.error());
    return std::move(*graph);
}

// Every block of the tree, depth first.
void collect(const Node& node, std::vector<Block*>& out) {
    if (const auto* b = std::get_if<BlockNode>(&node.body)) out.push_back(b->block.get());
    if (const auto* c = std::get_if<Chain>(&node.body)) {
        for (const Node& n : c->nodes) collect(n, out);
    }
    if (const auto* p = std::get_if<Parallel>(&node.body)) {
        for (const Branch& b : p->branches) collect(*b.node, out);
    }
    // A mix node wraps one inner node through its unique_ptr; body alternatives not checked here
    // add no blocks.
    if (const auto* m = std::get_if<std::unique_ptr<MixNode>>(&node.body)) collect(*(*m)->inner, out);
}

// Returns the index-th Probe in depth-first order. The post-increment compares before counting, so
// index 0 is the first probe found; too few probes throws.
Probe& probe(const Graph& graph, std::size_t index = 0) {
    std::vector<Block*> blocks;
    collect(graph.root(), blocks);
    std::size_t seen = 0;
    for (Block* b : blocks) {
        if (auto* p = dynamic_cast<Probe*>(b)) {
            if (seen++ == index) return *p;
        }
    }
    throw std::runtime_error("no probe");
}

// Audio of several channels with a helper to hand it to Graph::process.
struct Audio {
    std::vector<std::vector<float>> data;

    Audio(std::size_t channels, std::size_t frames, float value = 0.0f)
        : data(channels, std::vector<float>(frames, value)) {}

    // The spans view data, so process works in place and results are read back from data; nullopt
    // passes no host tempo.
    void run(Graph& graph, const core::ParamSet& params, std::optional<double> tempo = std::nullopt) {
        std::vector<std::span<float>> spans;
        for (auto& ch : data) spans.emplace_back(ch);
        graph.process(params, spans, tempo);
    }
};

// Values from 0.25 to 1.21, repeating every 97 samples and never zero, so any shift or scaling
// shows in every sample.
std::vector<float> ramp_input(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.25f + 0.01f * static_cast<float>(i % 97);
    return v;
}

// Weight of the target at sample p of a 32-sample glide, 0.03125 being 1/32; from 1 toward 0, p =
// 0 gives 0.96875 and p = 31 gives 0.
float ramp_weight(float prev, float target, std::size_t p) {
    return prev + static_cast<float>(p + 1) * 0.03125f * (target - prev);
}

TEST(GraphRuntime, HostBlocksAreCutAtControlPeriods) {
    auto params = make_params();
    Graph graph = compile(R"j({"block":"probe"})j");
    graph.prepare(48000.0f, 2);
    Probe& pr = probe(graph);
    Audio audio(2, 100);

    audio.run(graph, params);
    // 100 frames: a control call before each of three full periods, then the first 4 samples of a
    // fourth.
    const std::vector<Event> first = {{'c'}, {'p', 0, 32}, {'c'}, {'p', 0, 32}, {'c'}, {'p', 0, 32},
                                      {'c'}, {'p', 0, 4}};
    EXPECT_EQ(pr.events(), first);
    // 100 mod 32 = 4 samples into the open period.
    EXPECT_EQ(graph.phase(), 4u);

    pr.clear_events();
    audio.run(graph, params);
    // The next call finishes that period with 28 frames and no control call, then runs 32 + 32 +
    // 8, leaving the phase at 8.
    const std::vector<Event> second = {{'p', 4, 28}, {'c'}, {'p', 0, 32}, {'c'}, {'p', 0, 32}, {'c'}, {'p', 0, 8}};
    EXPECT_EQ(pr.events(), second);

    // A new prepare starts a fresh period.
    graph.prepare(48000.0f, 2);
    pr.clear_events();
    Audio small(2, 5);
    small.run(graph, params);
    // After prepare the phase is 0, so even a 5-frame call starts with a control call.
    EXPECT_EQ(pr.events(), (std::vector<Event>{{'c'}, {'p', 0, 5}}));
}

TEST(GraphRuntime, EmptyCallsTouchOnlyTempoAndMeters) {
    auto params = make_params();
    Graph graph = compile(R"j({"block":"probe","args":{"x":"p"},"meters":{"level":"level"}})j");
    graph.prepare(48000.0f, 1);
    Probe& pr = probe(graph);
    params.at(0).set(3.0f);
    Audio one(1, 32);
    one.run(graph, params);
    // The meter bound to level reports 3, the value p gave to x.
    EXPECT_EQ(params.at(3).get(), 3.0f);

    // No buffers: nothing at all changes.
    params.at(3).set(0.0f);
    pr.clear_events();
    // An empty span list skips everything: bpm stays at its 120 default and the meter is not
    // rewritten.
    graph.process(params, {}, 150.0);
    EXPECT_EQ(graph.bpm(), 120.0f);
    EXPECT_EQ(params.at(3).get(), 0.0f);

    // Zero frames: tempo and meters only.
    Audio empty(1, 0);
    // Zero-frame buffers still take the tempo and rewrite the meter, but no block is called. The
    // phase stays 0 because the earlier 32 frames closed a full period.
    empty.run(graph, params, 150.0);
    EXPECT_EQ(graph.bpm(), 150.0f);
    EXPECT_EQ(params.at(3).get(), 3.0f);
    EXPECT_TRUE(pr.events().empty());
    EXPECT_EQ(graph.phase(), 0u);
}

TEST(GraphRuntime, ProcessBeforePrepareLeavesAudioAlone) {
    auto params = make_params();
    Graph graph = compile(R"j({"block":"velmora","args":{"gain_db":12}})j");
    Audio audio(2, 100, 0.5f);
    // Without prepare, process is expected to leave samples, tempo and phase untouched.
    audio.run(graph, params, 140.0);
    for (const auto& ch : audio.data) {
        for (float x : ch) EXPECT_EQ(x, 0.5f);
    }
    EXPECT_EQ(graph.bpm(), 120.0f);
    EXPECT_EQ(graph.phase(), 0u);
}

TEST(GraphRuntime, TempoAndPrepareLimits) {
    auto params = make_params();
    Graph graph = compile(R"j({"block":"probe","args":{"x":"rate / 10","c":"bpm / 100"}})j");
    // Before any prepare the graph reports 48000 Hz and one channel.
    EXPECT_EQ(graph.rate(), 48000.0f);
    EXPECT_EQ(graph.channels(), 1u);
    // A rate of 4000 is raised to 8000 and zero channels to one, and the probe is prepared with
    // those values.
    graph.prepare(4000.0f, 0);
    EXPECT_EQ(graph.rate(), 8000.0f);
    EXPECT_EQ(graph.channels(), 1u);
    EXPECT_EQ(probe(graph).rate, 8000.0f);
    EXPECT_EQ(probe(graph).prepared_channels, 1u);
    // A NaN rate leaves the previous 8000 in place.
    graph.prepare(NaN, 3);
    EXPECT_EQ(graph.rate(), 8000.0f);

    struct Case {
        std::optional<double> tempo;
        float bpm;
    };
    // No tempo, 10 or infinity all give 120, even right after 140.5 was accepted, while 20 is
    // kept; x = rate / 10 stays 800 throughout.
    for (const Case& c : {Case{std::nullopt, 120.0f}, Case{10.0, 120.0f}, Case{140.5, 140.5f},
                          Case{std::numeric_limits<double>::infinity(), 120.0f}, Case{20.0, 20.0f}}) {
        Audio audio(1, 32);
        audio.run(graph, params, c.tempo);
        EXPECT_EQ(graph.bpm(), c.bpm);
        EXPECT_EQ(probe(graph).controls.back()[0], 800.0f);
        // The choice argument receives bpm / 100, clamped and rounded.
        EXPECT_EQ(probe(graph).controls.back()[1], std::round(std::min(c.bpm / 100.0f, 2.0f)));
    }
}

TEST(GraphRuntime, ArgumentsAreConformedBeforeControl) {
    auto params = make_params();
    Graph graph = compile(R"j({"block":"probe","args":{"x":"p","c":"p","f":42}})j");
    graph.prepare(48000.0f, 1);
    Probe& pr = probe(graph);
    // configure saw the constant f and the defaults of the bound arguments.
    EXPECT_EQ(pr.configured, (std::vector<float>{7.0f, 0.0f, 42.0f}));

    struct Case {
        float p, x, c;
    };
    // NaN p gives x its default 7 and c its default 0, and 5000 clamps x to 1000 and c to 2. For
    // c, 0.5 and 1.5 round up to 1 and 2, 0.49 rounds to 0, -1 clamps to 0, and 2.5 clamps to 2.
    for (const Case& c : {Case{NaN, 7.0f, 0.0f}, Case{5000.0f, 1000.0f, 2.0f}, Case{1.5f, 1.5f, 2.0f},
                          Case{0.5f, 0.5f, 1.0f}, Case{0.49f, 0.49f, 0.0f}, Case{-1.0f, -1.0f, 0.0f},
                          Case{2.5f, 2.5f, 2.0f}}) {
        params.at(0).store_raw(0, c.p);
        Audio audio(1, 32);
        audio.run(graph, params);
        EXPECT_EQ(pr.controls.back()[0], c.x) << c.p;
        EXPECT_EQ(pr.controls.back()[1], c.c) << c.p;
        EXPECT_EQ(pr.controls.back()[2], 42.0f);
    }
}

// Ticks whose values repeat reuse the arguments of the last; any change of a
// parameter, the tempo or the rate must still come through.
TEST(GraphRuntime, ArgumentsFollowEveryChangeAfterRepeatedTicks) {
    auto params = make_params();
    Graph graph = compile(R"j({"block":"probe","args":{"x":"p + rate / 1000","c":"bpm / 100"}})j");
    graph.prepare(48000.0f, 1);
    Probe& pr = probe(graph);
    struct Step {
        float p;
        double tempo;
        float rate;  // 0: no prepare before this step
        float x, c;
    };
    // x = p + rate / 1000 and c = round(bpm / 100). So 2 + 48 = 50 and -48 + 48 = 0, 60 bpm rounds
    // 0.6 up to 1, and after preparing at 96000, x becomes -48 + 96 = 48.
    const Step steps[] = {
        {2.0f, 120.0, 0.0f, 50.0f, 1.0f},   {2.0f, 120.0, 0.0f, 50.0f, 1.0f},
        {-48.0f, 120.0, 0.0f, 0.0f, 1.0f},  {-48.0f, 60.0, 0.0f, 0.0f, 1.0f},
        {-48.0f, 200.0, 0.0f, 0.0f, 2.0f},  {-48.0f, 200.0, 96000.0f, 48.0f, 2.0f},
        {-48.0f, 200.0, 0.0f, 48.0f, 2.0f},
    };
    for (const Step& s : steps) {
        if (s.rate > 0.0f) graph.prepare(s.rate, 1);
        params.at(0).store_raw(0, s.p);
        // Four control periods per step, so several ticks in a row repeat the same values.
        Audio audio(1, 4 * 32);
        audio.run(graph, params, s.tempo);
        EXPECT_EQ(pr.controls.back()[0], s.x) << s.p << " " << s.tempo << " " << s.rate;
        EXPECT_EQ(pr.controls.back()[1], s.c) << s.p << " " << s.tempo << " " << s.rate;
    }
}

TEST(GraphRuntime, ConstantChoicesAreRoundedAndAbsentArgumentsAreDefaults) {
    auto params = make_params();
    Graph graph = compile(R"j({"block":"probe","args":{"c":1.5}})j");
    for (int round = 0; round < 2; ++round) {  // the same after a second prepare
        graph.prepare(48000.0f, 1);
        Audio audio(1, 64);
        audio.run(graph, params);
        // 64 frames make two control calls, and the record holds just those two after the second
        // prepare too.
        ASSERT_EQ(probe(graph).controls.size(), 2u);
        for (const auto& values : probe(graph).controls) {
            // c = 1.5 is rounded to 2, and the unbound x and f take their defaults 7 and 5.
            EXPECT_EQ(values, (std::array<float, 3>{7.0f, 2.0f, 5.0f}));
        }
    }
}

TEST(GraphRuntime, ChannelsBeyondTheBuffersAreSilentAndExtraBuffersUntouched) {
    auto params = make_params();
    // swap exchanges channels 0 and 1, as the three-buffer check below shows.
    Graph graph = compile(R"j({"block":"swap"})j");
    graph.prepare(48000.0f, 2);

    Audio one(1, 40, 0.5f);
    one.run(graph, params);
    for (float x : one.data[0]) EXPECT_EQ(x, 0.0f);  // channel 1 of the frame was silence

    Audio three(3, 40);
    three.data[0].assign(40, 1.0f);
    three.data[1].assign(40, 2.0f);
    three.data[2].assign(40, 3.0f);
    // The third buffer lies beyond the two prepared channels and must come back unchanged.
    three.run(graph, params);
    for (std::size_t j = 0; j < 40; ++j) {
        EXPECT_EQ(three.data[0][j], 2.0f);
        EXPECT_EQ(three.data[1][j], 1.0f);
        EXPECT_EQ(three.data[2][j], 3.0f);
    }
}

TEST(GraphRuntime, TinyOutputSamplesAreFlushed) {
    auto params = make_params();
    Graph graph = compile(R"j({"chain":[]})j");
    graph.prepare(48000.0f, 1);
    Audio audio(1, 4);
    audio.data[0] = {1e-31f, -9e-31f, 1e-29f, -2e-30f};
    audio.run(graph, params);
    // 1e-31 and -9e-31 become zero while 1e-29 and -2e-30 pass, so the threshold lies between
    // 9e-31 and 2e-30.
    EXPECT_EQ(audio.data[0], (std::vector<float>{0.0f, 0.0f, 1e-29f, -2e-30f}));
    // The flushed -9e-31 must become +0, not -0.
    EXPECT_FALSE(std::signbit(audio.data[0][1]));
}

TEST(GraphRuntime, MixGlidesLinearlyOverOnePeriod) {
    auto params = make_params();
    Graph graph = compile(R"j({"block":"scale","args":{"k":-1},"mix":"m"})j");
    graph.prepare(48000.0f, 1);
    // The first tick starts at its target: fully wet at once.
    Audio audio(1, 32, 1.0f);
    audio.run(graph, params);
    for (float x : audio.data[0]) EXPECT_EQ(x, -1.0f);

    // With m going from 1 to 0, sample j is 1 + w·(-2). At j = 0, w = 0.96875 gives -0.9375; at j
    // = 31, w = 0 gives exactly the dry 1.
    params.at(1).set(0.0f);
    Audio fade(1, 64, 1.0f);
    fade.run(graph, params);
    for (std::size_t j = 0; j < 32; ++j) {
        const float w = ramp_weight(1.0f, 0.0f, j);
        EXPECT_EQ(fade.data[0][j], 1.0f + w * (-1.0f - 1.0f)) << j;
    }
    EXPECT_EQ(fade.data[0][31], 1.0f);
    for (std::size_t j = 32; j < 64; ++j) EXPECT_EQ(fade.data[0][j], 1.0f);

    // Half way back, cut into odd pieces: the ramp follows the period position.
    params.at(1).set(0.5f);
    // 7 + 25 frames make exactly one period, so b continues the ramp from position 7.
    Audio a(1, 7, 1.0f), b(1, 25, 1.0f);
    a.run(graph, params);
    b.run(graph, params);
    for (std::size_t j = 0; j < 32; ++j) {
        const float got = j < 7 ? a.data[0][j] : b.data[0][j - 7];
        EXPECT_EQ(got, 1.0f + ramp_weight(0.0f, 0.5f, j) * -2.0f) << j;
    }
}

TEST(GraphRuntime, FullWetMixIsExactlyTheInnerOutput) {
    auto params = make_params();
    Graph graph = compile(R"j({"block":"scale","args":{"k":0.3},"mix":1})j");
    graph.prepare(48000.0f, 1);
    Audio audio(1, 500);
    audio.data[0] = ramp_input(500);
    const auto input = audio.data[0];
    audio.run(graph, params);
    // A constant mix of 1 must give the inner output bit for bit, with no dry blend.
    for (std::size_t j = 0; j < input.size(); ++j) EXPECT_EQ(audio.data[0][j], input[j] * 0.3f) << j;
}

TEST(GraphRuntime, BypassThresholdAndNaN) {
    struct Case {
        float b;
        bool bypassed;
    };
    // Bypass is on for b ≥ 0.5 and for NaN.
    for (const Case& c : {Case{0.5f, true}, Case{0.49f, false}, Case{NaN, true}, Case{1.0f, true}, Case{0.0f, false}}) {
        auto params = make_params();
        Graph graph = compile(R"j({"chain":[{"block":"scale","args":{"k":-1}},{"block":"probe"}],"bypass":"b"})j");
        graph.prepare(48000.0f, 1);
        params.at(2).store_raw(0, c.b);
        Audio audio(1, 64, 1.0f);
        audio.run(graph, params);
        // scale by -1 makes a processed sample -1, while a bypassed one keeps 1.
        for (float x : audio.data[0]) EXPECT_EQ(x, c.bypassed ? 1.0f : -1.0f) << c.b;
        // A fully dry node does not run its inner node at all.
        const bool processed = !probe(graph).events().empty() && probe(graph).events()[1].kind == 'p';
        EXPECT_EQ(processed, !c.bypassed) << c.b;
    }
}

TEST(GraphRuntime, BypassedNodeIsDelayedByItsLatency) {
    auto params = make_params();
    Graph graph = compile(R"j({"chain":[{"block":"late"},{"block":"scale","args":{"k":-1}}],"bypass":1})j");
    graph.prepare(48000.0f, 1);
    // late adds 64 samples of latency, which the graph reports.
    EXPECT_EQ(graph.latency_samples(), 64u);
    Audio audio(1, 200);
    audio.data[0] = ramp_input(200);
    const auto input = audio.data[0];
    audio.run(graph, params);
    // A fully bypassed node still delays the dry signal by its 64-sample latency: zeros first,
    // then the input shifted.
    for (std::size_t j = 0; j < 200; ++j) EXPECT_EQ(audio.data[0][j], j < 64 ? 0.0f : input[j - 64]) << j;
}

TEST(GraphRuntime, OnlySelectsChannelsAndTheRestCarryDelayedDry) {
    auto params = make_params();
    Graph graph = compile(R"j({"chain":[{"block":"late"},{"block":"scale","args":{"k":-1}}],"only":[0]})j");
    graph.prepare(48000.0f, 2);
    Audio audio(2, 150);
    audio.data[0] = ramp_input(150);
    audio.data[1] = ramp_input(150);
    const auto input = audio.data[0];
    audio.run(graph, params);
    for (std::size_t j = 0; j < 150; ++j) {
        // Channel 0 is delayed and negated. Channel 1 is left out by only, yet carries the dry
        // signal delayed by the same 64 samples to stay aligned.
        const float delayed = j < 64 ? 0.0f : input[j - 64];
        EXPECT_EQ(audio.data[0][j], -delayed) << j;
        EXPECT_EQ(audio.data[1][j], delayed) << j;
    }
}

TEST(GraphRuntime, ParallelBranchesLineUp) {
    auto params = make_params();
    Graph graph = compile(R"j({"parallel":[{"node":{"block":"late"}},{"node":{"chain":[]}}]})j");
    graph.prepare(48000.0f, 2);
    EXPECT_EQ(graph.latency_samples(), 64u);
    Audio audio(2, 160);
    audio.data[0][0] = 1.0f;
    audio.data[1][10] = 0.5f;
    audio.run(graph, params);
    for (std::size_t j = 0; j < 160; ++j) {
        // The direct branch is delayed to match late, and the two branches are summed. The impulse
        // of 1 at sample 0 therefore arrives twice at 64 as 2, and 0.5 at 10 gives 1 at 74.
        EXPECT_EQ(audio.data[0][j], j == 64 ? 2.0f : 0.0f) << j;
        EXPECT_EQ(audio.data[1][j], j == 74 ? 1.0f : 0.0f) << j;
    }
}

TEST(GraphRuntime, BranchGainIsClampedAndNaNIsUnity) {
    struct Case {
        float db;
        float gain;
    };
    // Branch gain_db is clamped to -96 and 48 dB, and NaN gives unity.
    for (const Case& c : {Case{-200.0f, db_to_gain(-96.0f)}, Case{NaN, 1.0f}, Case{100.0f, db_to_gain(48.0f)},
                          Case{-6.0f, db_to_gain(-6.0f)}}) {
        auto params = make_params();
        Graph graph = compile(R"j({"parallel":[{"node":{"chain":[]},"gain_db":"p"}]})j");
        graph.prepare(48000.0f, 1);
        params.at(0).store_raw(0, c.db);
        Audio audio(1, 32, 1.0f);
        audio.run(graph, params);
        for (float x : audio.data[0]) EXPECT_EQ(x, c.gain) << c.db;
    }
}

TEST(GraphRuntime, BranchGainGlides) {
    auto params = make_params();
    Graph graph = compile(R"j({"parallel":[{"node":{"chain":[]},"gain_db":"p"}]})j");
    graph.prepare(48000.0f, 1);
    Audio first(1, 32, 1.0f);
    // The first tick sets the branch gain straight to 1 at 0 dB.
    first.run(graph, params);
    params.at(0).set(-6.0f);
    Audio second(1, 32, 1.0f);
    second.run(graph, params);
    for (std::size_t j = 0; j < 32; ++j) {
        // The step to -6 dB glides from 1 over one period, following ramp_weight.
        EXPECT_EQ(second.data[0][j], 0.0f + 1.0f * ramp_weight(1.0f, db_to_gain(-6.0f), j)) << j;
    }
}

TEST(GraphRuntime, ChainAddsLatencies) {
    Graph graph = compile(R"j({"chain":[{"block":"late"},{"parallel":[{"node":{"block":"late"}},{"node":{"chain":[{"block":"late"},{"block":"late"}]}}]}],"mix":0.5})j");
    graph.prepare(48000.0f, 1);
    // Chain latencies add and a parallel takes its slowest branch: 64 + max(64, 128) = 192; the
    // mix adds none.
    EXPECT_EQ(graph.latency_samples(), 64u * 3);
}

// Modulator outputs per tick, read through a probe bound to the modulator.
std::vector<float> modulator_run(std::string_view mods, float sample_rate, std::size_t ticks,
                                 std::string_view read = "lfo") {
    // Builds a description with the given modulators and one probe whose x reads the expression
    // read. It then runs all ticks in one call and returns x from each control call.
    auto params = make_params();
    std::string text = std::string(R"j({"modulators":)j") + std::string(mods) + R"j(,"block":"probe","args":{"x":")j" +
                       std::string(read) + R"j("}})j";
    Graph graph = compile(text);
    graph.prepare(sample_rate, 1);
    Audio audio(1, 32 * ticks);
    audio.run(graph, params);
    std::vector<float> out;
    for (const auto& c : probe(graph).controls) out.push_back(c[0]);
    return out;
}

TEST(GraphRuntime, ModulatorShapes) {
    // Rate 100 at 12800 Hz advances a quarter cycle per tick.
    EXPECT_EQ(modulator_run(R"j([{"id":"lfo","shape":"saw","rate":100}])j", 12800.0f, 5),
              (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, -1.0f}));
    EXPECT_EQ(modulator_run(R"j([{"id":"lfo","shape":"triangle","rate":100}])j", 12800.0f, 5),
              (std::vector<float>{-1.0f, 0.0f, 1.0f, 0.0f, -1.0f}));
    // Square is 1 for the first half of the cycle and -1 for the second.
    EXPECT_EQ(modulator_run(R"j([{"id":"lfo","shape":"square","rate":100}])j", 12800.0f, 5),
              (std::vector<float>{1.0f, 1.0f, -1.0f, -1.0f, 1.0f}));
    const auto sine = modulator_run(R"j([{"id":"lfo","rate":100}])j", 12800.0f, 3);
    EXPECT_EQ(sine[0], 0.0f);
    // The sine is sin(2π·phase), starting at 0.
    EXPECT_EQ(sine[1], std::sin(0.25f * 6.2831855f));
    EXPECT_EQ(sine[2], std::sin(0.5f * 6.2831855f));
    // The fastest rate at 12800 Hz is half a cycle per tick: square alternates.
    EXPECT_EQ(modulator_run(R"j([{"id":"lfo","shape":"square","rate":200}])j", 12800.0f, 4),
              (std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f}));
}

TEST(GraphRuntime, ModulatorRatesAreClampedAndNaNIsOneHertz) {
    auto params = make_params();
    Graph graph = compile(R"j({"modulators":[{"id":"lfo","shape":"saw","rate":"p"}],"block":"probe"})j");
    struct Case {
        float p;
        float hz;
    };
    // The rate is clamped to between 0.001 and 200 Hz, and NaN means 1 Hz. After one tick at 48000
    // Hz the phase is hz × 32 / 48000, e.g. 3 Hz gives 0.002.
    for (const Case& c : {Case{0.0f, 0.001f}, Case{NaN, 1.0f}, Case{750.0f, 200.0f}, Case{3.0f, 3.0f}}) {
        // Preparing in each case restarts the phase at 0.
        graph.prepare(48000.0f, 1);
        params.at(0).store_raw(0, c.p);
        Audio audio(1, 32);
        audio.run(graph, params);
        EXPECT_EQ(graph.modulators()[0].phase, c.hz * 32.0f / 48000.0f) << c.p;
    }
}

TEST(GraphRuntime, ModulatorsReadEarlierModulatorsOfTheSameTick) {
    const auto out = modulator_run(R"j([{"id":"a","shape":"saw","rate":100},{"id":"lfo","shape":"saw","rate":"100 + 100 * a"}])j",
                                   12800.0f, 3, "a + 10 * lfo");
    // Tick 0: a = -1 and lfo runs at rate 0 → 0.001; tick 1: a = -0.5.
    EXPECT_EQ(out[0], -1.0f + 10.0f * -1.0f);
    // At 0.001 Hz, one 32-sample tick at 12800 Hz advances the phase by 2.5e-6, so lfo then reads
    // just above -1.
    const float lfo_phase = 0.001f * 32.0f / 12800.0f;
    EXPECT_EQ(out[1], -0.5f + 10.0f * (2.0f * lfo_phase - 1.0f));
}

// Maps a 32-bit state to [-1, 1): 0 gives -1 and 2^31 gives 0.
float expected_held(std::uint32_t state) { return static_cast<float>(state) * 0x1p-32f * 2.0f - 1.0f; }

TEST(GraphRuntime, RandomModulatorsHaveOwnSeedsAndRepeatAfterPrepare) {
    auto params = make_params();
    Graph graph = compile(
        R"j({"modulators":[{"id":"r1","shape":"random","rate":200},{"id":"r2","shape":"random","rate":200}],)j"
        R"j("parallel":[{"node":{"block":"probe","args":{"x":"r1"}}},{"node":{"block":"probe","args":{"x":"r2"}}}]})j");
    auto run = [&] {
        graph.prepare(12800.0f, 1);  // half a cycle per tick: a new value every other tick
        Audio audio(1, 32 * 8);
        audio.run(graph, params);
        std::vector<std::vector<float>> out(2);
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& c : probe(graph, i).controls) out[i].push_back(c[0]);
        }
        return out;
    };
    const auto first = run();
    const auto again = run();
    EXPECT_EQ(first, again);
    // The same sequence repeats after each prepare, yet differs between the two modulators.
    EXPECT_NE(first[0], first[1]);

    // The generator: seeded with (k + 1) * 0x9E3779B9, one value per wrap, shown a tick later.
    std::uint32_t s = xorshift32(0x9E3779B9u | 1u);
    std::vector<float> expect;
    float held = expected_held(s);
    // Each value is held for two ticks, and a new state is drawn after every odd tick.
    for (int t = 0; t < 8; ++t) {
        expect.push_back(std::clamp(held, -1000.0f, 1000.0f));
        if (t % 2 == 1) {
            s = xorshift32(s);
            held = expected_held(s);
        }
    }
    EXPECT_EQ(first[0], expect);
    // Pins the generator's output for input 1 at 270369.
    EXPECT_EQ(xorshift32(1), 270369u);
    EXPECT_EQ(graph.modulators()[1].state != graph.modulators()[0].state, true);
}

TEST(GraphRuntime, TailFollowsTheCurrentParameters) {
    auto params = make_params();
    Graph chain = compile(R"j({"chain":[{"block":"probe","args":{"x":"p"}},{"block":"probe","args":{"x":"p * 2"}}],"mix":0.5})j");
    Graph parallel = compile(R"j({"parallel":[{"node":{"block":"probe","args":{"x":"p"}}},{"node":{"block":"probe","args":{"x":300}}}]})j");
    chain.prepare(48000.0f, 1);
    parallel.prepare(48000.0f, 1);
    params.at(0).set(100.0f);
    // tail_for reads the tail without processing, and the probes report x as their tail. The chain
    // adds its probes' tails (100 + 200), and the parallel takes the larger of max(100, 300).
    EXPECT_EQ(chain.tail_for(params), 300u);  // read without processing
    EXPECT_EQ(parallel.tail_for(params), 300u);
    params.at(0).set(600.0f);
    // At p = 600 the second probe's 1200 is clamped to x's maximum of 1000, so the chain reports
    // 1600 and the parallel 600.
    EXPECT_EQ(chain.tail_for(params), 600u + 1000u);  // the second argument is clamped
    EXPECT_EQ(parallel.tail_for(params), 600u);
    params.at(0).store_raw(0, NaN);
    // NaN p gives x its default 7, so the 300 branch wins.
    EXPECT_EQ(parallel.tail_for(params), 300u);  // NaN → default 7, then the larger branch
}

TEST(GraphRuntime, MetersAreWrittenClampedAfterEachCall) {
    auto params = make_params();
    Graph graph = compile(R"j({"chain":[{"block":"probe","args":{"x":"p"},"meters":{"level":"level"}}],"mix":0.5})j");
    graph.prepare(48000.0f, 1);
    params.at(0).set(4.5f);
    Audio audio(1, 10);
    audio.run(graph, params);
    // The meter is written even after a 10-frame call, short of a full period.
    EXPECT_EQ(params.at(3).get(), 4.5f);
    params.at(0).set(50.0f);
    Audio more(1, 40);
    more.run(graph, params);
    // 50 is clamped to level's maximum of 10.
    EXPECT_EQ(params.at(3).get(), 10.0f);
}

// A volatile sink for the pointer, so the allocation in the counter check below is not optimized
// away.
int* volatile escape = nullptr;

TEST(GraphRuntime, ProcessDoesNotAllocate) {
    auto params = make_params();
    // This graph combines modulators, mix, bypass, only, branch gains, latency and meters, so many
    // runtime paths run inside the counted section.
    Graph graph = compile(
        R"j({"modulators":[{"id":"lfo","rate":"p + 1"},{"id":"rnd","shape":"random","rate":50}],)j"
        R"j("mix":"m","bypass":"b","only":[0,1],"parallel":[)j"
        R"j({"node":{"chain":[{"block":"velmora","args":{"gain_db":"6 * lfo","fundamental_hz":"note(45 + rnd)"}},{"block":"late"}]},"gain_db":"p"},)j"
        R"j({"node":{"block":"probe","args":{"x":"sync(1)"},"meters":{"level":"level"}},"gain_db":-3}]})j");
    graph.prepare(48000.0f, 2);
    params.at(1).set(0.7f);
    Audio audio(2, 1000);
    audio.data[0] = ramp_input(1000);
    std::vector<std::span<float>> spans;
    for (auto& ch : audio.data) spans.emplace_back(ch);
    // Compile and prepare happen outside the counted lambda; only four 1000-frame process calls
    // and one tail_for are counted.
    const long count = kelv::test::allocations_in([&] {
        for (int i = 0; i < 4; ++i) graph.process(params, spans, 128.0);
        (void)graph.tail_for(params);
    });
    EXPECT_EQ(count, 0);
    // The counter does see allocations.
    EXPECT_GT(kelv::test::allocations_in([] { escape = std::make_unique<int>(1).get(); }), 0);
}

}  // namespace
}  // namespace kelv::blocks
