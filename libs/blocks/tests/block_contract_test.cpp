// Catalogue-wide rules: order, fixed arguments, latency, tail and meters.
#include "blocks/block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks/blocks/delay.h"
#include "block_runner.h"

namespace kelv::blocks {
namespace {

// Builds an argument vector in descriptor order from each ArgInfo's default, so index i matches
// info.args[i]; tests then overwrite single slots by position, as with values[6] for the delay
// below.
std::vector<float> defaults(const BlockInfo& info) {
    std::vector<float> v;
    for (const ArgInfo& a : info.args) v.push_back(a.default_value);
    return v;
}

TEST(BlockContract, CatalogueOrderAndLookup) {
    std::string names;
    // The empty check puts no separator before the first name, giving the comma-joined list
    // compared on the next line.
    for (const BlockInfo* info : catalogue()) names += (names.empty() ? "" : ", ") + std::string(info->name);
    EXPECT_EQ(names, "gain, filter, onepole, shaper, dynamics, delay, tremolo, stereo, velmora");
    ASSERT_NE(find("filter"), nullptr);
    EXPECT_EQ(find("filter")->args[0].choices[7], "allpass");
    // Lookup is exact: changing the case, adding a space at either end, cutting the name short or
    // adding a newline all miss, as does a name not in the catalogue.
    for (const char* name : {"biquad", "Filter", " filter", "filter ", "filt", "Gain", "onepole\n"}) {
        EXPECT_EQ(find(name), nullptr) << name;
    }
}

TEST(BlockContract, OnlyMemorySizingArgumentsAreFixed) {
    std::vector<std::string> fixed;
    for (const BlockInfo* info : catalogue()) {
        for (const ArgInfo& a : info->args) {
            if (a.fixed) fixed.push_back(std::string(info->name) + "." + std::string(a.name));
        }
        // Only dynamics may expose a meter, and exactly one; every other block's meter list must
        // be empty.
        if (info->name == "dynamics") {
            ASSERT_EQ(info->meters.size(), 1u);
            EXPECT_EQ(info->meters[0], "gain_reduction_db");
        } else {
            EXPECT_TRUE(info->meters.empty()) << info->name;
        }
    }
    // The expected order follows catalogue order, then argument order, which is why dynamics comes
    // before delay.
    EXPECT_EQ(fixed, (std::vector<std::string>{"dynamics.lookahead_ms", "delay.max_ms"}));
}

// At their defaults, prepared at 48 kHz on two channels, only the delay and the
// filter have a tail, no block has latency, and every meter reads 0 before and
// after audio.
TEST(BlockContract, DefaultQueries) {
    // Each block goes through configure, prepare, control and process, in the order the runner
    // uses.
    for (const BlockInfo* info : catalogue()) {
        auto block = info->make();
        const auto values = defaults(*info);
        block->configure(values);
        block->prepare(48000.0f, 2);
        EXPECT_EQ(block->latency(), 0u) << info->name;
        if (info->name == "delay") {
            // 12000 samples is 250 ms at 48 kHz; 0.35^6 is about -54.8 dB and 0.35^7 about -63.9
            // dB, so seven repeats is the first count below -60 dB. For the filter, log10(0.9108)
            // is about -0.0406, and 5 / 0.0406 gives about 123.2, so 124 samples.
            EXPECT_EQ(block->tail(values, 48000.0f), 12000u * 7u);  // 0.35 feedback falls 60 dB in 7 repeats
        } else if (info->name == "filter") {
            // A 1 kHz Butterworth low-pass: poles of radius 0.9108 fall 100 dB in 124 samples.
            EXPECT_NEAR(block->tail(values, 48000.0f), 124u, 1u);
        } else {
            EXPECT_EQ(block->tail(values, 48000.0f), 0u) << info->name;
        }
        // The frame is never filled, so the silence check below depends on a new Frame holding
        // zeros.
        Frame frame(2);
        frame.set_frames(32);
        block->control(values);
        block->process(frame, 0);
        // Indices 0 to 3 are read on every block, even those with no meters, so meter must return
        // 0 for an index it does not have.
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(block->meter(i), 0.0f) << info->name << i;
        for (std::size_t c = 0; c < 2; ++c) {
            for (float x : frame.channel(c)) EXPECT_EQ(x, 0.0f) << info->name;  // silence stays silence
        }
    }
}

// Every block copes with the ends of every range, at the lowest sample rate and
// on a frame cut short, and produces finite output.
TEST(BlockContract, ExtremeValuesStayFinite) {
    for (const BlockInfo* info : catalogue()) {
        for (int corner = 0; corner < 3; ++corner) {
            std::vector<float> values;
            // Corner 0 sets every argument to its minimum, corner 1 to its maximum and corner 2 to
            // its default, including fixed and choice arguments.
            for (const ArgInfo& a : info->args) values.push_back(corner == 0 ? a.min : corner == 1 ? a.max : a.default_value);
            for (float sr : {8000.0f, 192000.0f}) {
                auto block = info->make();
                block->configure(values);
                block->prepare(sr, 3);
                Frame frame(3);
                // 40 periods of 32 samples is 1280 samples, long enough for feedback and envelope
                // state to build up.
                for (int period = 0; period < 40; ++period) {
                    block->control(values);
                    // With a step of 13 the frames are 13, 13 and 6 samples long, at offsets 0, 13
                    // and 26 inside each period.
                    for (std::size_t at = 0; at < 32; at += 13) {
                        frame.set_frames(std::min<std::size_t>(13, 32 - at));
                        for (std::size_t c = 0; c < 3; ++c) {
                            for (std::size_t k = 0; k < frame.frames(); ++k) {
                                // Every fifth sample is 1, the rest -0.3, scaled by the channel
                                // number, so channels differ and channel 3 peaks at 3.0.
                                frame.channel(c)[k] = (k % 5 == 0 ? 1.0f : -0.3f) * static_cast<float>(c + 1);
                            }
                        }
                        block->process(frame, at);
                        for (std::size_t c = 0; c < 3; ++c) {
                            for (float x : frame.channel(c)) ASSERT_TRUE(std::isfinite(x)) << info->name << corner << sr;
                        }
                    }
                }
                // Only meter 0 is checked after the run.
                EXPECT_TRUE(std::isfinite(block->meter(0))) << info->name;
            }
        }
    }
}

TEST(BlockContract, DelayConfigureReadsOnlyMaxTime) {
    delay::Delay block;
    std::vector<float> values = defaults(delay::INFO);
    // Slot 6 is max_ms: a 10 ms line, which is 480 samples at 48 kHz, is sized by configure and
    // prepare.
    values[6] = 10.0f;
    block.configure(values);
    block.prepare(48000.0f, 1);
    values[6] = 4000.0f;  // control never changes the line's length
    values[0] = 250.0f;
    values[1] = 0.0f;
    Frame frame(1);
    frame.set_frames(32);
    std::vector<float> out;
    for (int period = 0; period < 20; ++period) {
        // A single impulse, at the first sample of the first period; all later input is silent.
        for (std::size_t k = 0; k < 32; ++k) frame.channel(0)[k] = period == 0 && k == 0 ? 1.0f : 0.0f;
        block.control(values);
        block.process(frame, 0);
        out.insert(out.end(), frame.channel(0).begin(), frame.channel(0).end());
    }
    // The echo comes out at sample 480, which is 10 ms at 48 kHz. The 250 ms asked for through
    // control is limited by the line sized from the 10 ms given to configure, and the 4000 passed
    // to control has no effect.
    EXPECT_NEAR(out[480], 1.0f, 1e-3f);
}

}  // namespace
}  // namespace kelv::blocks
