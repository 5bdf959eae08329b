// What the graph runtime costs on top of the block it runs: the product's
// graph at full wet against the velmora block driven by hand, on the same
// stereo audio at 48 kHz in 512-sample host blocks.

#include <benchmark/benchmark.h>

#include <cmath>
#include <span>
#include <vector>

#include "blocks/blocks/velmora.h"
#include "velmora/velmora.h"

namespace {

using kelv::blocks::Frame;
using kelv::blocks::PERIOD;

constexpr std::size_t CHANNELS = 2;
constexpr std::size_t HOST_BLOCK = 512;
constexpr float RATE = 48000.0f;

// Sixteen bands from 110 Hz, tilted and with the odd harmonics lifted.
constexpr float FUNDAMENTAL = 110.0f, HARMONICS = 16.0f, GAIN = 3.0f, TILT = -1.5f, ODD = 2.0f, BANDWIDTH = 0.2f;

// The first sine, at 0.0144 rad per sample, is about 110 Hz at 48 kHz and so matches FUNDAMENTAL;
// the second is near 1.6 kHz. Each channel's first sine is offset by c radians, so the channels
// differ, and the peak stays at or below 0.4.
std::vector<std::vector<float>> input() {
    std::vector<std::vector<float>> in(CHANNELS, std::vector<float>(HOST_BLOCK));
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        for (std::size_t i = 0; i < HOST_BLOCK; ++i) {
            const float t = static_cast<float>(i);
            in[c][i] = 0.3f * std::sin(0.0144f * t + static_cast<float>(c)) + 0.1f * std::sin(0.21f * t);
        }
    }
    return in;
}

// Items are frames per host block, so both benchmarks report frames per second and can be compared
// directly.
void per_block(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * HOST_BLOCK));
}

void BM_GraphVelmoraFullWet(benchmark::State& state) {
    velmora::Velmora plugin;
    auto params = plugin.params();
    // These parameter indices are the same ones written into values[] in BM_VelmoraBlockAlone, so
    // both runs apply matching settings.
    params.at(0).set(FUNDAMENTAL);
    params.at(1).set(HARMONICS);
    params.at(3).set(GAIN);
    params.at(4).set(TILT);
    params.at(5).set(ODD);
    params.at(7).set(BANDWIDTH);
    plugin.prepare({.max_frames = HOST_BLOCK, .sample_rate = RATE, .channels = CHANNELS});
    const auto in = input();
    auto work = in;
    std::vector<std::span<float>> spans;
    for (auto& ch : work) spans.emplace_back(ch);
    // A playing transport at 120 BPM is handed to every process call; the position is left at its
    // default.
    const kelv::core::ProcessContext context{.position = {}, .tempo = 120.0, .sample_rate = RATE, .playing = true};
    for (auto _ : state) {
        // The spans point into work, which process overwrites in place, so the input is copied
        // back each iteration; without it the graph would process its own output again and again.
        for (std::size_t c = 0; c < CHANNELS; ++c) std::copy(in[c].begin(), in[c].end(), work[c].begin());
        plugin.process(spans, context);
        benchmark::DoNotOptimize(work[0].data());
        benchmark::ClobberMemory();
    }
    per_block(state);
}

void BM_VelmoraBlockAlone(benchmark::State& state) {
    namespace vb = kelv::blocks::velmora;
    vb::Velmora block;
    std::vector<float> values;
    for (const auto& a : vb::INFO.args) values.push_back(a.default_value);
    values[0] = FUNDAMENTAL;
    values[1] = HARMONICS;
    values[3] = GAIN;
    values[4] = TILT;
    values[5] = ODD;
    values[7] = BANDWIDTH;
    block.prepare(RATE, CHANNELS);
    Frame frame(CHANNELS);
    const auto in = input();
    auto work = in;
    for (auto _ : state) {
        for (std::size_t c = 0; c < CHANNELS; ++c) std::copy(in[c].begin(), in[c].end(), work[c].begin());
        // Each 512-frame host block is cut into PERIOD-sized chunks, for example 16 chunks of 32,
        // with one control call per chunk as the runtime makes.
        for (std::size_t index = 0; index < HOST_BLOCK; index += PERIOD) {
            block.control(values);
            frame.set_frames(PERIOD);
            for (std::size_t c = 0; c < CHANNELS; ++c) {
                std::copy_n(work[c].data() + index, PERIOD, frame.channel(c).begin());
            }
            block.process(frame, 0);
            // The result is copied back into work so the hand-driven path does the same in-place
            // output as the graph.
            for (std::size_t c = 0; c < CHANNELS; ++c) {
                std::copy_n(frame.channel(c).begin(), PERIOD, work[c].data() + index);
            }
        }
        benchmark::DoNotOptimize(work[0].data());
        benchmark::ClobberMemory();
    }
    per_block(state);
}

BENCHMARK(BM_GraphVelmoraFullWet);
BENCHMARK(BM_VelmoraBlockAlone);

}  // namespace
