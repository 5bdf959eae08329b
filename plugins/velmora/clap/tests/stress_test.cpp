// Concurrency stress through the built velmora.clap: an audio thread runs
// process with events, reset and params_flush while the main thread saves and
// loads state, queries parameters and their text, answers on_main_thread and
// asks for latency, tail and ports. Run under ThreadSanitizer by scripts/tsan;
// here briefly. KELV_STRESS_SECONDS sets how long.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clap_host/host.h"

namespace {

namespace abi = kelv::clap::abi;
using namespace kelv::clap_host;

// Reads KELV_STRESS_SECONDS with atof, so a missing, unreadable or non-positive value falls back
// to 0.3 s; for example "2" gives 2 s and "abc" gives 0.3 s.
std::chrono::duration<double> stress_time() {
    const char* text = std::getenv("KELV_STRESS_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return std::chrono::duration<double>(seconds > 0.0 ? seconds : 0.3);
}

TEST(ClapStress, AudioAndMainThreadsAtOnce) {
    auto lib = Library::open(VELMORA_CLAP_PATH);
    ASSERT_TRUE(lib.has_value()) << lib.error();
    Host host;
    auto made = Instance::create(*lib, host, "corvane.velmora");
    ASSERT_TRUE(made.has_value()) << made.error();
    Instance& inst = *made;
    // One limit serves both the activation and the audio thread's random block sizes, so every
    // block stays within what activate allowed.
    constexpr std::uint32_t MAX_FRAMES = 512;
    ASSERT_TRUE(inst.activate(48000.0, 1, MAX_FRAMES));
    ASSERT_TRUE(inst.start_processing());

    const std::vector<abi::clap_param_info> infos = inst.param_infos();
    ASSERT_FALSE(infos.empty());
    // Saved before any change, so this blob holds every parameter at its default.
    const std::vector<std::uint8_t> defaults = *inst.save_state();
    // A second state with every value moved, for the main thread to swap in.
    {
        InputEvents moved;
        for (const auto& info : infos) {
            // Sets each parameter to 70 % of its range; for example, a range of 0 to 1 gives 0.7.
            moved.param_value(0, info.id, info.min_value + 0.7 * (info.max_value - info.min_value));
        }
        inst.flush(moved);
    }
    const std::vector<std::uint8_t> other = *inst.save_state();
    // The two blobs must differ, or the main thread's loads would swap in nothing new.
    ASSERT_NE(defaults, other);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0}, failures{0}, not_finite{0};
    std::thread audio([&] {
        // The fixed seed repeats the sequence of sizes and events, but the interleaving with the
        // main thread still depends on timing.
        std::mt19937 rng(7);
        AudioBuffers in(2, MAX_FRAMES), out(2, MAX_FRAMES);
        InputEvents events;
        std::size_t t = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // Block length runs from 1 to MAX_FRAMES and is never zero.
            const std::uint32_t frames = 1 + rng() % MAX_FRAMES;
            for (std::uint32_t c = 0; c < 2; ++c) {
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // t carries the phase across blocks, so the sine stays continuous whatever the
                    // block lengths.
                    in.channel(c)[i] = 0.5f * std::sin(0.05f * static_cast<float>(t + i));
                }
            }
            t += frames;
            events.clear();
            for (int e = 0; e < 3; ++e) {
                const auto& info = infos[rng() % infos.size()];
                // x steps by 1/999 from 0 to exactly 1, so the top step lands on max_value.
                const double x = static_cast<double>(rng() % 1000) / 999.0;
                // The sample offset rng() % frames always falls inside the current block.
                events.param_value(rng() % frames, info.id, info.min_value + x * (info.max_value - info.min_value));
            }
            // About one block in 16 is preceded by a reset, and another one in 16 by a flush of
            // the same events that process then receives again.
            switch (rng() % 16) {
                case 0: inst.reset(); break;
                case 1: inst.flush(events); break;
                default: break;
            }
            // Problems are counted in atomics and checked on the main thread after the join, not
            // asserted inside the audio thread.
            if (inst.process(&in, out, frames, &events) != abi::CLAP_PROCESS_CONTINUE) ++failures;
            for (std::uint32_t c = 0; c < 2; ++c) {
                for (std::uint32_t i = 0; i < frames; ++i) {
                    if (!std::isfinite(out.channel(c)[i])) ++not_finite;
                }
            }
            ++blocks;
        }
    });

    long loads = 0, refused = 0;
    const auto until = std::chrono::steady_clock::now() + stress_time();
    std::size_t k = 0;
    // Runs for the stress time and, after that, until the audio thread has done at least 50
    // blocks, so the two threads overlap even on a slow start.
    while (std::chrono::steady_clock::now() < until || blocks.load() < 50) {
        const auto& info = infos[k++ % infos.size()];
        // k has already been incremented, so the first load uses other, and the loads then
        // alternate with defaults.
        if (!inst.load_state(k % 2 == 0 ? defaults : other)) ++refused;
        ++loads;
        EXPECT_TRUE(inst.save_state().has_value());
        const std::optional<double> value = inst.param_value(info.id);
        // Even in the middle of loads, the value must exist and lie inside its published range.
        EXPECT_TRUE(value && *value >= info.min_value && *value <= info.max_value);
        const auto text = inst.value_to_text(info.id, value.value_or(info.default_value));
        EXPECT_TRUE(text.has_value());
        if (text) {
            EXPECT_TRUE(inst.text_to_value(info.id, *text).has_value()) << *text;
        }
        EXPECT_TRUE(inst.param_info(static_cast<std::uint32_t>(k % infos.size())).has_value());
        // Handles any main-thread callback the plug-in has asked for since the last pass.
        host.run_main_thread(inst.raw());
        (void)inst.latency();
        (void)inst.tail();
        EXPECT_EQ(inst.port_channels(true), 2u);
        EXPECT_EQ(inst.port_channels(false), 2u);
    }
    stop = true;
    audio.join();
    // Drains any callback left pending after the audio thread has stopped.
    host.run_main_thread(inst.raw());

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(not_finite.load(), 0);
    EXPECT_EQ(refused, 0);
    EXPECT_GT(loads, 0);
    inst.stop_processing();
}

}  // namespace
