// Cost of the velmora block per stereo sample at 48 kHz, one control call per
// 32-sample period as the graph runtime drives it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "blocks/blocks/velmora.h"

namespace {

using kelv::blocks::ArgInfo;
using kelv::blocks::Frame;
using kelv::blocks::PERIOD;
using kelv::blocks::velmora::INFO;
using kelv::blocks::velmora::Velmora;

void run(benchmark::State& state, std::vector<float> values) {
    constexpr std::size_t channels = 2;
    constexpr std::size_t periods = 128;
    Velmora block;
    // Only prepare and control are called here, with no configure, so every setting arrives
    // through control.
    block.prepare(48000.0f, channels);
    Frame frame(channels);
    frame.set_frames(PERIOD);
    std::vector<float> input(periods * PERIOD);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    for (auto _ : state) {
        for (std::size_t p = 0; p < periods; ++p) {
            // The same values go to control before every period, so each period pays the control
            // cost.
            block.control(values);
            // Both channels copy the same slice of the sine, and the frame is refilled each
            // period, so process never reads its own output.
            for (std::size_t c = 0; c < channels; ++c) {
                const float* in = input.data() + p * PERIOD;
                for (float& x : frame.channel(c)) x = *in++;
            }
            block.process(frame, 0);
            benchmark::DoNotOptimize(frame.channel(0).data());
        }
    }
    // This gives the time per stereo sample: elapsed time over iterations times 128 periods of
    // PERIOD samples.
    state.counters["per_sample"] = benchmark::Counter(
        static_cast<double>(periods * PERIOD), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One value per INFO arg, in INFO order, so the indices below address args by their position.
std::vector<float> defaults() {
    std::vector<float> v;
    for (const ArgInfo& a : INFO.args) v.push_back(a.default_value);
    return v;
}

void BM_VelmoraDefaults(benchmark::State& state) { run(state, defaults()); }

// The fundamental, band count, gain and bandwidth match what cascade_bench sets, with a tilt
// added.
void BM_Velmora32Bands(benchmark::State& state) {
    auto v = defaults();
    v[0] = 50.0f;   // fundamental_hz
    v[1] = 32.0f;   // harmonics
    v[3] = -6.0f;   // gain_db
    v[4] = 1.0f;    // tilt_db_oct
    v[7] = 0.1f;    // bandwidth
    run(state, v);
}

BENCHMARK(BM_VelmoraDefaults);
BENCHMARK(BM_Velmora32Bands);

}  // namespace
