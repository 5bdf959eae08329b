// velmora.clap under the real-time rules: process, reset and params_flush
// (the audio-thread calls) run inside a real-time section for every
// scenario; the host's main-thread work (state loads, activation) runs
// between blocks, outside it. A violation stops the program with a report.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "clap_host/host.h"
#include "host_extremes.h"
#include "realtime/realtime.h"

namespace {

namespace abi = kelv::clap::abi;
using namespace kelv::clap_host;
using kelv::realtime::audio_thread;

// library_ is declared before instance_, so the instance is destroyed before the dlopened library
// is released.
class ClapRealtime : public ::testing::Test {
protected:
    void SetUp() override {
        auto lib = Library::open(VELMORA_CLAP_PATH);
        ASSERT_TRUE(lib.has_value()) << lib.error();
        library_ = std::make_unique<Library>(std::move(*lib));
        auto made = Instance::create(*library_, host_, "corvane.velmora");
        ASSERT_TRUE(made.has_value()) << made.error();
        instance_.emplace(std::move(*made));
        infos_ = instance_->param_infos();
        ASSERT_FALSE(infos_.empty());
    }

    // Called again by the extremes test, so an active instance is first deactivated. Input is
    // filled once, with each channel's frequency scaled by c+1, and reused for every block.
    void start(double rate, std::uint32_t channels, std::uint32_t max_frames) {
        if (instance_->active()) instance_->deactivate();
        ASSERT_TRUE(instance_->configure_channels(channels));
        ASSERT_TRUE(instance_->activate(rate, 1, max_frames));
        ASSERT_TRUE(instance_->start_processing());
        in_ = std::make_unique<AudioBuffers>(channels, max_frames);
        out_ = std::make_unique<AudioBuffers>(channels, max_frames);
        for (std::uint32_t c = 0; c < channels; ++c) {
            auto samples = in_->channel(c);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = 0.5f * std::sin(0.01f * static_cast<float>(i % 100000) * static_cast<float>(c + 1));
            }
        }
    }

    // One block as the audio thread runs it; the output must be finite.
    void block(std::uint32_t frames, const InputEvents* events = nullptr) {
        // The transport is built before entering the section; only process runs inside it.
        const auto transport = make_transport(true, 120.0, 1.0);
        const abi::clap_process_status status =
            audio_thread([&] { return instance_->process(in_.get(), *out_, frames, events, &transport, steady_); });
        steady_ += frames;
        ASSERT_EQ(status, abi::CLAP_PROCESS_CONTINUE);
        for (std::uint32_t c = 0; c < out_->channels(); ++c) {
            // Only the first frames samples were processed, so only those are checked.
            for (float y : out_->channel(c).first(frames)) ASSERT_TRUE(std::isfinite(y));
        }
    }

    // An unknown name records a failure and returns the first parameter so the test can go on.
    const abi::clap_param_info& param(std::string_view name) const {
        for (const auto& info : infos_) {
            if (name == info.name) return info;
        }
        ADD_FAILURE() << "no parameter " << name;
        return infos_.front();
    }

    Host host_;
    std::unique_ptr<Library> library_;
    std::optional<Instance> instance_;
    std::vector<abi::clap_param_info> infos_;
    std::unique_ptr<AudioBuffers> in_, out_;
    std::int64_t steady_ = 0;
};

// The section reaches into the dlopened plug-in: saving state allocates there.
TEST_F(ClapRealtime, HarnessStopsAnAllocationInsideThePlugIn) {
    start(48000.0, 2, 64);
    EXPECT_DEATH(audio_thread([&] { return instance_->save_state(); }), "real-time unsafe function");
}

TEST_F(ClapRealtime, AutomationOfEveryParameter) {
    start(48000.0, 2, 512);
    for (const auto& info : infos_) {
        for (int step = 0; step <= 16; ++step) {
            InputEvents events;  // built by the host before the block
            // x runs 0, 15/16, 2/16, ... 1; the event at time 100 mirrors the one at time 0. In
            // 1-frame blocks (every third step) the second event lies past the block's end.
            const double x = static_cast<double>(step % 2 == 0 ? step : 16 - step) / 16.0;
            events.param_value(0, info.id, info.min_value + x * (info.max_value - info.min_value));
            events.param_value(100, info.id, info.max_value - x * (info.max_value - info.min_value));
            block(step % 3 == 0 ? 1 : 256, &events);
        }
        // Restores the default with its own 64-frame block.
        InputEvents back;
        back.param_value(0, info.id, info.default_value);
        block(64, &back);
    }
}

TEST_F(ClapRealtime, BypassAndMixToggles) {
    start(44100.0, 2, 256);
    const auto& bypass = param("Bypass");
    const auto& mix = param("Mix");
    for (int step = 0; step < 64; ++step) {
        InputEvents events;
        events.param_value(0, bypass.id, step % 2);
        events.param_value(0, mix.id, (step / 2) % 2 == 0 ? 0.0 : 1.0);
        // Bypass flips every block, mix every two, and every fifth block is 7 frames.
        block(step % 5 == 0 ? 7 : 256, &events);
    }
}

TEST_F(ClapRealtime, StateLoadsBetweenBlocks) {
    start(48000.0, 2, 512);
    const std::vector<std::uint8_t> defaults = *instance_->save_state();
    InputEvents moved;
    // Every parameter moves to 80% of its range and one block applies it, so the second saved
    // state differs from the defaults.
    for (const auto& info : infos_) moved.param_value(0, info.id, info.min_value + 0.8 * (info.max_value - info.min_value));
    block(512, &moved);
    const std::vector<std::uint8_t> other = *instance_->save_state();
    for (int step = 0; step < 32; ++step) {
        ASSERT_TRUE(instance_->load_state(step % 2 == 0 ? defaults : other));  // main thread, between blocks
        // After each load, the host's pending main-thread work for the instance runs before the
        // next block.
        host_.run_main_thread(instance_->raw());
        block(step % 4 == 0 ? 1 : 512);
    }
}

TEST_F(ClapRealtime, ResetAndFlushOnTheAudioThread) {
    start(96000.0, 2, 1024);
    const auto& gain = param("Gain");
    for (int step = 0; step < 32; ++step) {
        InputEvents events;
        events.param_value(0, gain.id, step % 2 == 0 ? -24.0 : 24.0);
        // Reset on even steps and the gain flush share one section, with gain alternating -24 and
        // +24.
        audio_thread([&] {
            if (step % 2 == 0) instance_->reset();
            instance_->flush(events);
        });
        block(step % 3 == 0 ? 1 : 1024);
    }
}

TEST_F(ClapRealtime, RateBlockAndChannelExtremes) {
    for (const realtime_tests::Extreme& c : realtime_tests::EXTREMES) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.max_frames);
        // start re-activates for each extreme; the maximum Fundamental is applied, then each block
        // size runs again without events.
        start(c.rate, c.channels, c.max_frames);
        const auto& fundamental = param("Fundamental");
        for (const std::uint32_t frames : c.frames) {
            InputEvents events;
            events.param_value(0, fundamental.id, fundamental.max_value);
            block(frames, &events);
            block(frames);
        }
    }
}

}  // namespace
