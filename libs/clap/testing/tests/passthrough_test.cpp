// passthrough.clap is a reference only while its output is its input: a
// plug-in that changed the audio would no longer be one that does nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "clap_host/host.h"

namespace {

using namespace kelv::clap_host;

// Each channel count gets a fresh instance. The block sizes are the maximum, a single frame, and
// an odd count.
TEST(Passthrough, OutputIsInputAtEveryChannelCountAndBlockSize) {
    auto lib = Library::open(PASSTHROUGH_CLAP_PATH);
    ASSERT_TRUE(lib.has_value()) << lib.error();
    ASSERT_EQ(lib->plugin_count(), 1u);
    Host host;
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    constexpr std::uint32_t MAX_FRAMES = 512;
    for (const std::uint32_t channels : {1u, 2u, 6u}) {
        auto made = Instance::create(*lib, host, lib->descriptor(0)->id);
        ASSERT_TRUE(made.has_value()) << made.error();
        Instance& inst = *made;
        ASSERT_TRUE(inst.configure_channels(channels));
        // Activates at 48000 Hz for blocks of 1 to MAX_FRAMES frames, after the channel count has
        // been set.
        ASSERT_TRUE(inst.activate(48000.0, 1, MAX_FRAMES));
        ASSERT_TRUE(inst.start_processing());
        for (const std::uint32_t frames : {MAX_FRAMES, 1u, 37u}) {
            AudioBuffers in(channels, frames), out(channels, frames);
            for (std::uint32_t c = 0; c < channels; ++c)
                for (float& x : in.channel(c)) x = noise(rng);
            // Only an error fails here; continue and sleep are both accepted.
            ASSERT_NE(inst.process(&in, out, frames), kelv::clap::abi::CLAP_PROCESS_ERROR);
            // The comparison is exact because the output must be the input copied unchanged, not
            // computed again.
            for (std::uint32_t c = 0; c < channels; ++c)
                for (std::uint32_t i = 0; i < frames; ++i)
                    ASSERT_EQ(out.channel(c)[i], in.channel(c)[i])
                        << channels << " channels, " << frames << " frames, channel " << c << " frame " << i;
        }
    }
}

}  // namespace
