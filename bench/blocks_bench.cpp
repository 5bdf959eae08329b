// Cost of each catalogue block per stereo sample at 48 kHz, one control call
// per 32-sample period as the graph runtime drives it. The per_sample counter
// is the time for one sample of both channels.

#include <benchmark/benchmark.h>

#include <cmath>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/block.h"

namespace {

using kelv::blocks::ArgInfo;
using kelv::blocks::BlockInfo;
using kelv::blocks::Frame;
using kelv::blocks::PERIOD;

using Args = std::initializer_list<std::pair<std::string_view, float>>;

void run(benchmark::State& state, std::string_view name, Args args) {
    constexpr std::size_t channels = 2;
    constexpr std::size_t periods = 128;
    const BlockInfo* info = kelv::blocks::find(name);
    if (info == nullptr) {
        state.SkipWithError("no such block");
        return;
    }
    std::vector<float> values;
    // Every arg starts at its catalogue default, in catalogue order, so a benchmark needs to name
    // only the args it changes.
    for (const ArgInfo& a : info->args) values.push_back(a.default_value);
    // Overrides are matched by name; a name that matches no arg changes nothing, and a name that
    // matches several sets each of them.
    for (const auto& [arg, value] : args) {
        for (std::size_t i = 0; i < info->args.size(); ++i) {
            if (info->args[i].name == arg) values[i] = value;
        }
    }
    auto block = info->make();
    // configure receives the full arg vector once, before prepare at 48 kHz stereo; control later
    // receives the same vector every period.
    block->configure(values);
    block->prepare(48000.0f, channels);
    Frame frame(channels);
    frame.set_frames(PERIOD);
    std::vector<float> input(periods * PERIOD);
    // A sine of amplitude 0.5 at 0.01 rad per sample repeats about every 628 samples, near 76 Hz
    // at 48 kHz, so each period hands the block a different slice of a continuous wave.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    for (auto _ : state) {
        // Each timed iteration covers 128 periods, for example 4096 samples per channel when
        // PERIOD is 32.
        for (std::size_t p = 0; p < periods; ++p) {
            // control runs every period even though the values never change, so its per-period
            // cost is counted as the runtime would pay it.
            block->control(values);
            for (std::size_t c = 0; c < channels; ++c) {
                // Both channels read the same slice of input, so the two channels carry identical
                // signals.
                const float* in = input.data() + p * PERIOD;
                for (float& x : frame.channel(c)) x = *in++;
            }
            // process works in place on the frame; the next period refills the frame from input,
            // so the block never reads its own output back.
            block->process(frame, 0);
            benchmark::DoNotOptimize(frame.channel(0).data());
        }
    }
    // With both flags the counter becomes elapsed time divided by iterations times 4096, which is
    // the time per stereo sample; for example, 409.6 µs per iteration gives 100 ns.
    state.counters["per_sample"] = benchmark::Counter(
        static_cast<double>(periods * PERIOD), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Each benchmark overrides only the args it names and leaves the rest at their defaults.
void BM_Gain(benchmark::State& s) { run(s, "gain", {{"gain_db", -3.0f}, {"pan", 0.3f}}); }
void BM_Filter12(benchmark::State& s) { run(s, "filter", {{"type", 4.0f}, {"gain_db", 6.0f}}); }
void BM_Filter48(benchmark::State& s) { run(s, "filter", {{"slope", 3.0f}}); }
void BM_OnePole(benchmark::State& s) { run(s, "onepole", {}); }
void BM_ShaperTanh(benchmark::State& s) { run(s, "shaper", {{"drive_db", 12.0f}}); }
void BM_ShaperTube(benchmark::State& s) { run(s, "shaper", {{"curve", 4.0f}, {"drive_db", 12.0f}, {"bias", 0.2f}}); }
void BM_DynamicsPeak(benchmark::State& s) { run(s, "dynamics", {{"threshold_db", -30.0f}}); }
void BM_DynamicsRmsLookahead(benchmark::State& s) {
    run(s, "dynamics", {{"threshold_db", -30.0f}, {"detector", 1.0f}, {"sidechain_hpf_hz", 100.0f}, {"lookahead_ms", 5.0f}});
}
void BM_Delay(benchmark::State& s) { run(s, "delay", {{"mod_depth_ms", 2.0f}}); }
void BM_DelayPingPong(benchmark::State& s) { run(s, "delay", {{"mode", 1.0f}, {"mod_depth_ms", 2.0f}}); }
void BM_TremoloSine(benchmark::State& s) { run(s, "tremolo", {{"stereo_phase", 180.0f}}); }
void BM_TremoloTriangle(benchmark::State& s) { run(s, "tremolo", {{"shape", 1.0f}}); }
void BM_StereoWidth(benchmark::State& s) { run(s, "stereo", {{"width", 1.5f}}); }
void BM_StereoEncode(benchmark::State& s) { run(s, "stereo", {{"mode", 1.0f}}); }

BENCHMARK(BM_Gain);
BENCHMARK(BM_Filter12);
BENCHMARK(BM_Filter48);
BENCHMARK(BM_OnePole);
BENCHMARK(BM_ShaperTanh);
BENCHMARK(BM_ShaperTube);
BENCHMARK(BM_DynamicsPeak);
BENCHMARK(BM_DynamicsRmsLookahead);
BENCHMARK(BM_Delay);
BENCHMARK(BM_DelayPingPong);
BENCHMARK(BM_TremoloSine);
BENCHMARK(BM_TremoloTriangle);
BENCHMARK(BM_StereoWidth);
BENCHMARK(BM_StereoEncode);

}  // namespace
