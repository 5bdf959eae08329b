// The silence gate alone on 2 channels of 512 frames, beside the gate written
// frame by frame. The plug-in it runs does nothing, so only the gate's own
// scans are timed: its output is its input, quiet on silent input.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "core/silence_gate.h"
#include "core/tests/silence_gate_reference.h"

namespace {

using kelv::core::SilenceGate;
using kelv::core::testing::ReferenceGate;

constexpr std::size_t FRAMES = 512;
constexpr std::size_t CHANNELS = 2;

enum class Input {
    Noise,
    ZeroAwake,   // one tiny sample starts every block: awake over silence
    ZeroAsleep,  // silence long enough to sleep
    Alternate,   // every other sample zero: the most runs a block can hold
};

template <class Gate>
void run(benchmark::State& state, Input kind) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<std::vector<float>> buffers(CHANNELS, std::vector<float>(FRAMES, 0.0f));
    for (std::vector<float>& b : buffers) {
        if (kind == Input::Noise) {
            for (float& x : b) x = noise(rng);
        } else if (kind == Input::Alternate) {
            for (std::size_t f = 0; f < FRAMES; f += 2) b[f] = noise(rng);
        } else if (kind == Input::ZeroAwake) {
            b[0] = std::numeric_limits<float>::min();
        }
    }
    std::vector<std::span<float>> slices(buffers.begin(), buffers.end());
    const std::span<const std::span<float>> channels(slices);
    // One second at 48 kHz: a sleep is reached only through a run of silence.
    const std::uint64_t ring = SilenceGate::ring_time(48000, 0);

    Gate gate;
    const auto block = [&] {
        return gate.process(
            channels, FRAMES, 0, [](std::size_t offset, std::size_t count) { benchmark::DoNotOptimize(offset + count); },
            [&] { return ring; });
    };
    if (kind == Input::ZeroAsleep) {
        while (!gate.asleep()) block();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(block());
        benchmark::ClobberMemory();
    }
    if ((kind == Input::ZeroAsleep) != gate.asleep()) state.SkipWithError("the gate is not in the state timed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FRAMES));
}

void BM_SilenceGateNoise(benchmark::State& state) { run<SilenceGate>(state, Input::Noise); }
void BM_SilenceGateNoiseReference(benchmark::State& state) { run<ReferenceGate>(state, Input::Noise); }
void BM_SilenceGateZeroAwake(benchmark::State& state) { run<SilenceGate>(state, Input::ZeroAwake); }
void BM_SilenceGateZeroAwakeReference(benchmark::State& state) { run<ReferenceGate>(state, Input::ZeroAwake); }
void BM_SilenceGateZeroAsleep(benchmark::State& state) { run<SilenceGate>(state, Input::ZeroAsleep); }
void BM_SilenceGateZeroAsleepReference(benchmark::State& state) { run<ReferenceGate>(state, Input::ZeroAsleep); }
void BM_SilenceGateAlternate(benchmark::State& state) { run<SilenceGate>(state, Input::Alternate); }
void BM_SilenceGateAlternateReference(benchmark::State& state) { run<ReferenceGate>(state, Input::Alternate); }

}  // namespace

BENCHMARK(BM_SilenceGateNoise);
BENCHMARK(BM_SilenceGateNoiseReference);
BENCHMARK(BM_SilenceGateZeroAwake);
BENCHMARK(BM_SilenceGateZeroAwakeReference);
BENCHMARK(BM_SilenceGateZeroAsleep);
BENCHMARK(BM_SilenceGateZeroAsleepReference);
BENCHMARK(BM_SilenceGateAlternate);
BENCHMARK(BM_SilenceGateAlternateReference);
