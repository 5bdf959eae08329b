// The tail a block reports covers its ringing: after a burst at the band
// centre, the output a tail's length after the burst has fallen 100 dB below
// its peak, and half a tail after the burst it has not (the estimate is not
// wildly long).

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "block_runner.h"
#include "blocks/blocks/biquad.h"
#include "blocks/blocks/velmora.h"
#include "blocks/graph.h"
#include "core/param.h"

namespace kelv::blocks {
namespace {

using testing::Runner;

// One configuration to check: the block's info, the argument overrides, the sample rate, and the
// burst frequency in Hz, chosen at the centre of the boosted or cut band.
struct Case {
    const char* what;
    const BlockInfo& info;
    std::initializer_list<std::pair<std::string_view, float>> args;
    float sample_rate;
    double burst_hz;
};

TEST(RingTail, CoversTheRingAfterABurst) {
    const Case cases[] = {
        {"one narrow boost at 20 Hz", velmora::INFO,
         {{"fundamental_hz", 20.0f}, {"harmonics", 1.0f}, {"gain_db", 24.0f}, {"bandwidth", 0.02f}}, 48000.0f, 20.0},
        {"36 dB on the fifth of 32 bands", velmora::INFO,
         {{"fundamental_hz", 100.0f}, {"harmonics", 32.0f}, {"gain_db", 12.0f}, {"trim_5_db", 24.0f},
          {"bandwidth", 0.1f}},
         96000.0f, 500.0},
        {"cuts only", velmora::INFO, {{"fundamental_hz", 60.0f}, {"harmonics", 8.0f}, {"gain_db", -24.0f}},
         44100.0f, 60.0},
        {"filter peak", biquad::INFO, {{"type", 4.0f}, {"freq", 20.0f}, {"q", 10.0f}, {"gain_db", 24.0f}}, 48000.0f,
         20.0},
        {"filter 48 dB/oct low-pass", biquad::INFO, {{"type", 0.0f}, {"freq", 40.0f}, {"slope", 3.0f}}, 48000.0f,
         40.0},
    };
    // Each case builds its own runner, so no state carries from one block to the next;
    // SCOPED_TRACE tags any failure with the case's description.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runner r(c.info, c.args, c.sample_rate, 1);
        // The tail is asked for with the runner's resolved argument values and rate. It must be
        // above zero, or the two checks below could not tell a real ring from silence.
        const std::uint32_t tail = r.block().tail(r.values(), c.sample_rate);
        ASSERT_GT(tail, 0u);
        // The burst lasts sample_rate samples, which is one second at any rate: 48000 samples at
        // 48 kHz or 96000 at 96 kHz.
        const auto burst = static_cast<std::size_t>(c.sample_rate);  // one second
        auto in = testing::sine(burst, c.burst_hz, c.sample_rate, 0.5);
        // Silence follows the burst for the tail's length plus PERIOD samples, so some output
        // still lies beyond burst + tail for the check below.
        in.resize(burst + tail + PERIOD, 0.0f);
        const auto out = r.run_mono(in);
        double peak = 0.0;
        for (float x : out) peak = std::max(peak, static_cast<double>(std::fabs(x)));
        // 1e-5 of the peak is 100 dB down, since 20·log10(1e-5) = -100; a peak of 0.8 gives a
        // floor of 8e-6.
        const double floor = peak * 1e-5;
        // Everything from one tail after the burst's end must sit under the floor, so the reported
        // tail is long enough.
        EXPECT_LT(testing::peak(out, burst + tail), floor) << "tail " << tail;
        double half = 0.0;
        // The window starts half a tail after the burst and spans at most 4800 samples, cut at the
        // output's end. With a tail of 96000 at 48 kHz, it runs from sample 96000 to 100800.
        const std::size_t half_end = std::min(out.size(), burst + tail / 2 + 4800);
        for (std::size_t n = burst + tail / 2; n < half_end; ++n) {
            half = std::max(half, static_cast<double>(std::fabs(out[n])));
        }
        // Something in that window must still be above the floor, so the tail is less than about
        // twice what the ring needs.
        EXPECT_GT(half, floor) << "tail " << tail;
    }
}

// A block with every band at default, or with only a 0.01 dB boost, is expected to report a tail
// of exactly zero.
TEST(RingTail, NothingActiveRingsNotAtAll) {
    // A freshly made block is asked with the values a default runner resolves, so nothing
    // remembered from an earlier call can affect the answer.
    EXPECT_EQ(velmora::INFO.make()->tail(Runner(velmora::INFO, {}, 48000.0f, 1).values(), 48000.0f), 0u);
    Runner flat(velmora::INFO, {{"gain_db", 0.01f}}, 48000.0f, 1);
    EXPECT_EQ(flat.block().tail(flat.values(), 48000.0f), 0u);
}

// The tail is remembered between questions: each answer must still be the one
// for the settings and rate asked with, also when two threads ask at once.
TEST(RingTail, EachAnswerFitsItsQuestion) {
    struct Question {
        float fundamental, bandwidth, rate;
    };
    // The first and last questions are the same, so a repeat after three others must give the same
    // answer. The second, third and fourth each change only the rate, the bandwidth or the
    // fundamental.
    const Question questions[] = {{50.0f, 0.02f, 48000.0f}, {50.0f, 0.02f, 96000.0f}, {50.0f, 0.5f, 48000.0f},
                                  {200.0f, 0.02f, 48000.0f}, {50.0f, 0.02f, 48000.0f}};
    std::vector<std::vector<float>> values;
    std::vector<std::uint32_t> expected;
    for (const Question& q : questions) {
        Runner r(velmora::INFO, {{"fundamental_hz", q.fundamental}, {"harmonics", 8.0f}, {"gain_db", 12.0f},
                                 {"bandwidth", q.bandwidth}},
                 q.rate, 1);
        // The values are copied out because the runner is destroyed at the end of each pass.
        values.emplace_back(r.values().begin(), r.values().end());
        // A fresh block has nothing remembered.
        expected.push_back(velmora::INFO.make()->tail(values.back(), q.rate));
    }
    // Each single change must move the answer; otherwise a remembered answer from an earlier
    // question could pass unnoticed.
    ASSERT_NE(expected[0], expected[1]);
    ASSERT_NE(expected[0], expected[2]);
    ASSERT_NE(expected[0], expected[3]);

    // One block answers every question, so whatever it remembers is shared by both threads below.
    const auto block = velmora::INFO.make();
    // Asks every question in turn, starting at index first and wrapping, and counts the answers
    // that differ from a fresh block's. With first = 2 the order is 2, 3, 4, 0, 1.
    auto ask = [&](std::size_t first, int rounds) {
        int wrong = 0;
        for (int n = 0; n < rounds; ++n) {
            for (std::size_t k = 0; k < std::size(questions); ++k) {
                const std::size_t i = (k + first) % std::size(questions);
                if (block->tail(values[i], questions[i].rate) != expected[i]) ++wrong;
            }
        }
        return wrong;
    };
    // One thread first, so a failure here points at a stale remembered answer rather than at the
    // two threads racing.
    EXPECT_EQ(ask(0, 2), 0);
    int other = 0;
    // The second thread starts two questions further on, so the two threads mostly ask different
    // questions at the same moment.
    std::thread t([&] { other = ask(2, 2000); });
    const int here = ask(0, 2000);
    // The thread is joined before other is read, so its count is complete.
    t.join();
    EXPECT_EQ(here, 0);
    EXPECT_EQ(other, 0);
}

// A graph's tail is its blocks' ring, unless its mix node is all dry.
TEST(RingTail, GraphReportsTheRingUnlessBypassed) {
    // The order of IDS matches the table below, so params.at(0) is mix and params.at(1) is bypass.
    constexpr std::string_view IDS[] = {"mix", "bypass"};
    const core::ParamInfo table[] = {
        {.id = "mix", .name = "Mix", .description = "", .unit = "", .group = "", .choices = {}, .min = 0.0f,
         .max = 1.0f, .default_value = 1.0f},
        {.id = "bypass", .name = "Bypass", .description = "", .unit = "", .group = "", .choices = {}, .min = 0.0f,
         .max = 1.0f, .default_value = 0.0f},
    };
    // The graph's mix and bypass keys name those two parameters, and its chain holds one velmora
    // block with the same arguments as the runner below.
    auto graph = Graph::from_str(
        R"({"mix":"mix","bypass":"bypass","chain":[{"block":"velmora","args":{"harmonics":1,"gain_db":24,"bandwidth":0.02}}]})",
        IDS);
    ASSERT_TRUE(graph.has_value()) << graph.error();
    graph->prepare(48000.0f, 1);
    auto params = core::ParamSet::with_channels(table, 1);
    Runner alone(velmora::INFO, {{"harmonics", 1.0f}, {"gain_db", 24.0f}, {"bandwidth", 0.02f}}, 48000.0f, 1);
    const std::uint32_t ring = alone.block().tail(alone.values(), 48000.0f);
    // The ring must last more than one second at 48 kHz, so a zero or tiny answer from the graph
    // cannot pass by chance.
    ASSERT_GT(ring, 48000u);
    EXPECT_EQ(graph->tail_for(params), ring);
    // A partial mix of 0.3 still lets the wet path through, so the ring stays.
    params.at(0).set(0.3f);
    EXPECT_EQ(graph->tail_for(params), ring);
    // A mix of 0 is all dry, so nothing rings.
    params.at(0).set(0.0f);
    EXPECT_EQ(graph->tail_for(params), 0u);
    params.at(0).set(1.0f);
    // With the mix back at 1, bypass set to 1 also gives no tail.
    params.at(1).set(1.0f);
    EXPECT_EQ(graph->tail_for(params), 0u);
}

}  // namespace
}  // namespace kelv::blocks
