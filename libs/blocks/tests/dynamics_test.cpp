#include "blocks/blocks/dynamics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "block_runner.h"

namespace kelv::blocks {
namespace {

using testing::Runner;
using Args = std::initializer_list<std::pair<std::string_view, float>>;

float level(float db) { return std::pow(10.0f, db / 20.0f); }

// The settled gain in dB for a constant input at `input_db`, peak detector.
double settled_gain_db(Args args, float input_db) {
    Runner r(dynamics::INFO, args, 48000.0f, 1);
    const float x = level(input_db);
    const auto out = r.run_mono(testing::constant(96000, x));
    return testing::to_db(out.back() / x);
}

// The static curve, with and without knee, in every mode.
TEST(DynamicsBlock, StaticCurve) {
    struct Case {
        float mode;
        float threshold;
        float ratio;
        float knee;
        float range;
        float input_db;
        double gain_db;
    };
    const Case cases[] = {
        {0, -18, 4, 0, 80, -6, -9.0},         // 12 dB over, 3 dB out
        {0, -18, 4, 0, 80, -18, 0.0},         // hard knee: nothing at the threshold
        {0, -18, 4, 0, 80, -30, 0.0},
        {0, -18, 4, 6, 80, -18, -0.5625},     // at the threshold, inside the knee: -0.75 * 9 / 12
        {0, -18, 4, 6, 80, -16, -1.5625},     // -0.75 * 25 / 12
        {0, -18, 4, 6, 80, -21.5, 0.0},       // below the knee
        {0, -18, 4, 6, 80, -6, -9.0},         // above the knee: the straight line
        {0, -18, 4, 0, 5, -6, -5.0},          // range
        {1, -18, 4, 0, 80, -6, -11.988},      // limiter: ratio 1000
        {1, -18, 100, 6, 80, -18, -0.74925},  // limiter in the knee: -0.999 * 9 / 12
        {3, -40, 2, 0, 80, -50, -10.0},       // expander: 1 dB more per dB below
        {3, -40, 2, 0, 80, -30, 0.0},
        {3, -40, 3, 10, 80, -42, -4.9},       // expander in the knee: -2 * 49 / 20
        {2, -40, 2, 0, 80, -42, -38.0},       // gate: ratio at least 20
        {2, -40, 2, 0, 80, -50, -80.0},       // ... down to the range
        {2, -40, 2, 0, 30, -50, -30.0},
        {2, -40, 50, 0, 80, -41, -49.0},
    };
    for (const Case& c : cases) {
        const double got = settled_gain_db({{"mode", c.mode}, {"threshold_db", c.threshold}, {"ratio", c.ratio},
                                            {"knee_db", c.knee}, {"range_db", c.range}},
                                           c.input_db);
        EXPECT_NEAR(got, c.gain_db, 2e-3) << "mode " << c.mode << " ratio " << c.ratio << " knee " << c.knee
                                          << " in " << c.input_db;
    }
}

// Inside the knee the square is formed before it is scaled, in float: the
// curve must match that rounding exactly across the knee.
TEST(DynamicsBlock, KneeRoundsLikeItsFormula) {
    for (const float mode : {0.0f, 3.0f}) {
        Runner r(dynamics::INFO, {{"mode", mode}, {"ratio", 4.0f}, {"knee_db", 6.0f}}, 48000.0f, 1);
        r.block().control(r.values());
        const auto& dyn = static_cast<const dynamics::Dynamics&>(r.block());
        for (int i = 1; i < 600; ++i) {
            const float d = -3.0f + static_cast<float>(i) * 0.01f;
            const float h = 3.0f;
            const float sq = mode == 0.0f ? (d + h) * (d + h) : (h - d) * (h - d);
            const float want = mode == 0.0f ? (1.0f / 4.0f - 1.0f) * sq / 12.0f : -(4.0f - 1.0f) * sq / 12.0f;
            ASSERT_EQ(dyn.curve(d), want) << "mode " << mode << " d " << d;
        }
    }
}

TEST(DynamicsBlock, MakeUp) {
    struct Case {
        float mode;
        float makeup;
        float automatic;
        double gain_db;  // at -30 dB in, below the threshold of -18 (ratio 4)
    };
    const Case cases[] = {
        {0, 0, 1, 6.75},   // (1 - 1/4) * 18 / 2
        {0, 3, 1, 9.75},
        {0, -2, 0, -2.0},
        {1, 0, 1, 0.0},    // only the compressor gets automatic make-up
        {3, 0, 1, 0.0},
    };
    for (const Case& c : cases) {
        const float threshold = c.mode == 3 ? -40.0f : -18.0f;
        const double got = settled_gain_db({{"mode", c.mode}, {"threshold_db", threshold}, {"knee_db", 0.0f},
                                            {"makeup_db", c.makeup}, {"auto_makeup", c.automatic}},
                                           -30.0f);
        EXPECT_NEAR(got, c.gain_db, 1e-3) << c.mode << " " << c.makeup << " " << c.automatic;
    }
    // Automatic make-up stops at 24 dB.
    EXPECT_NEAR(settled_gain_db({{"threshold_db", -80.0f}, {"ratio", 100.0f}, {"auto_makeup", 1.0f}}, -90.0f), 24.0,
                1e-3);
}

TEST(DynamicsBlock, AttackReleaseAndMeter) {
    Runner r(dynamics::INFO, {{"knee_db", 0.0f}, {"attack_ms", 1.0f}, {"release_ms", 10.0f}}, 48000.0f, 1);
    EXPECT_EQ(r.block().meter(0), 0.0f);
    r.run_mono(testing::constant(32, level(-30.0f)));
    EXPECT_EQ(r.block().meter(0), 0.0f);  // nothing to reduce
    // One sample 12 dB over: the gain moves toward -9 dB by the attack step.
    const auto out = r.run_mono(testing::constant(32, level(-6.0f)));
    const float attack = std::exp(-1.0f / (1.0f * 0.001f * 48000.0f));
    const float g1 = -9.0f + attack * 9.0f;
    EXPECT_NEAR(testing::to_db(out[0] / level(-6.0f)), g1, 1e-3);
    EXPECT_NEAR(testing::to_db(out[1] / level(-6.0f)), -9.0 + attack * attack * 9.0, 1e-3);
    const float reduction = r.block().meter(0);
    EXPECT_NEAR(reduction, 9.0f * (1.0f - std::pow(attack, 32.0f)), 1e-3f);
    EXPECT_EQ(r.block().meter(1), 0.0f);
    // Back below the threshold: the release brings it back.
    const auto back = r.run_mono(testing::constant(32, level(-30.0f)));
    const float release = std::exp(-1.0f / (48000.0f * 10.0f * 0.001f));
    EXPECT_NEAR(testing::to_db(back[0] / level(-30.0f)), -reduction * release, 1e-3);
    EXPECT_NEAR(r.block().meter(0), reduction * std::pow(release, 32.0f), 1e-3f);
}

TEST(DynamicsBlock, SilenceOpensNothingAndGatesDown) {
    // Silence reads as -180 dB: a gate at -80 dB heads for the range at the attack rate.
    Runner gate(dynamics::INFO, {{"mode", 2.0f}, {"threshold_db", -80.0f}, {"ratio", 2.0f}, {"knee_db", 0.0f}},
                48000.0f, 1);
    Frame frame(1);
    frame.set_frames(1);
    frame.channel(0)[0] = 0.0f;
    gate.block().control(gate.values());
    gate.block().process(frame, 0);
    const float attack = std::exp(-1.0f / (10.0f * 0.001f * 48000.0f));
    EXPECT_NEAR(gate.block().meter(0), 80.0f * (1.0f - attack), 1e-4f);
    // A compressor leaves silence alone.
    Runner comp(dynamics::INFO, {}, 48000.0f, 1);
    comp.run_mono(testing::constant(64, 0.0f));
    EXPECT_EQ(comp.block().meter(0), 0.0f);
}

TEST(DynamicsBlock, LinkedChannelsMoveTogether) {
    const float loud = level(-6.0f), quiet = level(-40.0f);
    for (float link : {0.0f, 1.0f, 0.5f}) {
        Runner r(dynamics::INFO, {{"knee_db", 0.0f}, {"link", link}}, 48000.0f, 2);
        const auto out = r.run({testing::constant(48000, loud), testing::constant(48000, quiet)});
        EXPECT_NEAR(testing::to_db(out[0].back() / loud), -9.0, 1e-3) << link;
        // The right channel follows the left in proportion to the link.
        const double v = quiet + link * (loud - quiet);
        const double over = testing::to_db(v) + 18.0;
        const double expected = over > 0.0 ? -0.75 * over : 0.0;
        EXPECT_NEAR(testing::to_db(out[1].back() / quiet), expected, 1e-3) << link;
    }
}

TEST(DynamicsBlock, SidechainHighPass) {
    // A constant offset drives the unfiltered detector; the high-pass sees it fade away.
    const float x = level(-6.0f);
    EXPECT_NEAR(settled_gain_db({{"knee_db", 0.0f}, {"sidechain_hpf_hz", 15.0f}}, -6.0f), -9.0, 1e-3);
    for (float detector : {0.0f, 1.0f}) {
        Runner r(dynamics::INFO, {{"knee_db", 0.0f}, {"sidechain_hpf_hz", 16.0f}, {"detector", detector}}, 48000.0f, 1);
        const auto out = r.run_mono(testing::constant(96000, x));
        EXPECT_NEAR(out.back(), x, 1e-6f) << detector;
        EXPECT_LT(out[200], x) << detector;  // the onset still gets through
    }
}

TEST(DynamicsBlock, RmsDetectorReadsLoudness) {
    // A full-scale square wave and a sine of the same peak: RMS tells them apart.
    std::vector<float> square(96000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 48) % 2 ? -0.5f : 0.5f;
    const auto sine = testing::sine(96000, 500.0, 48000.0, 0.5);
    Runner a(dynamics::INFO, {{"detector", 1.0f}, {"knee_db", 0.0f}, {"threshold_db", -30.0f}}, 48000.0f, 1);
    Runner b(dynamics::INFO, {{"detector", 1.0f}, {"knee_db", 0.0f}, {"threshold_db", -30.0f}}, 48000.0f, 1);
    a.run_mono(square);
    b.run_mono(sine);
    // Square RMS -6.02 dB, sine RMS -9.03 dB: the reductions are 0.75 of the excess.
    EXPECT_NEAR(a.block().meter(0), 0.75 * (30.0 - 6.0206), 0.05);
    EXPECT_NEAR(b.block().meter(0), 0.75 * (30.0 - 9.0309), 0.3);
}

TEST(DynamicsBlock, LookaheadDelaysTheAudio) {
    struct Case {
        float ms;
        float sample_rate;
        std::uint32_t latency;
    };
    const Case cases[] = {{0.0f, 48000.0f, 0}, {5.0f, 48000.0f, 240}, {10.0f, 44100.0f, 441}, {0.01f, 44100.0f, 0},
                          {0.0125f, 44100.0f, 1}};
    for (const Case& c : cases) {
        Runner r(dynamics::INFO, {{"lookahead_ms", c.ms}, {"threshold_db", 0.0f}}, c.sample_rate, 2);
        EXPECT_EQ(r.block().latency(), c.latency) << c.ms;
        const auto out = r.run({testing::impulse(512, 3, 0.1f), testing::impulse(512, 7, 0.2f)}, 9);
        for (std::size_t i = 0; i < 512; ++i) {
            ASSERT_FLOAT_EQ(out[0][i], i == 3 + c.latency ? 0.1f : 0.0f) << c.ms << " " << i;
            ASSERT_FLOAT_EQ(out[1][i], i == 7 + c.latency ? 0.2f : 0.0f) << c.ms << " " << i;
        }
    }
}

// The gain computed from the current input acts on the audio L samples older.
TEST(DynamicsBlock, LookaheadTurnsDownBeforeThePeak) {
    Runner r(dynamics::INFO, {{"lookahead_ms", 1.0f}, {"knee_db", 0.0f}, {"attack_ms", 0.1f}}, 48000.0f, 1);
    std::vector<float> in(480, level(-30.0f));
    for (std::size_t i = 200; i < in.size(); ++i) in[i] = level(-6.0f);
    const auto out = r.run_mono(in);
    // 48 samples of latency: by the time the loud part leaves, the gain is down.
    EXPECT_NEAR(testing::to_db(out[247] / level(-30.0f)), -9.0, 0.1);
    EXPECT_NEAR(testing::to_db(out[248] / level(-6.0f)), -9.0, 0.1);
}

TEST(DynamicsBlock, FrameWithoutChannelsStillAdvances) {
    Runner r(dynamics::INFO, {{"lookahead_ms", 0.1f}}, 48000.0f, 1);  // 5 samples
    auto& block = r.block();
    block.control(r.values());
    Frame frame(1);
    frame.set_frames(1);
    frame.channel(0)[0] = 1.0f;
    block.process(frame, 0);
    Frame empty(0);
    empty.set_frames(3);
    block.process(empty, 1);
    EXPECT_EQ(block.meter(0), 0.0f);
    // The impulse entered at position 0 and the ring has moved 4 places: it leaves next-but-one.
    frame.channel(0)[0] = 0.0f;
    block.process(frame, 4);
    EXPECT_EQ(frame.channel(0)[0], 0.0f);
    block.process(frame, 5);
    EXPECT_NEAR(frame.channel(0)[0], 1.0f, 0.5f);
}

}  // namespace
}  // namespace kelv::blocks
