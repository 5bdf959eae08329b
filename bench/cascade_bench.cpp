// The band kernel against its reference, in one run: a naive scalar cascade of
// 32 float sections in transposed direct form II, and the product at 32 active
// bands, stereo, 48 kHz, through its graph in 512-sample host blocks, static
// and with the fundamental gliding to a new target every host block. The
// per_band counter is the time per band, per sample and per channel.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "blocks/blocks/biquad.h"
#include "blocks/blocks/velmora.h"
#include "velmora/velmora.h"

namespace {

namespace vb = kelv::blocks::velmora;
namespace biquad = kelv::blocks::biquad;
namespace cascade = kelv::blocks::cascade;
using kelv::blocks::Frame;
using kelv::blocks::PERIOD;

constexpr std::size_t CHANNELS = 2;
constexpr std::size_t BANDS = 32;
constexpr std::size_t HOST_BLOCK = 512;
constexpr float RATE = 48000.0f;
constexpr float FUNDAMENTAL = 50.0f, GAIN = -6.0f, BANDWIDTH = 0.1f;

std::vector<std::vector<float>> input() {
    std::vector<std::vector<float>> in(CHANNELS, std::vector<float>(HOST_BLOCK));
    std::uint32_t x = 1;
    for (auto& ch : in) {
        for (float& v : ch) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<float>(x >> 8) * 0x1p-24f - 0.5f;
        }
    }
    return in;
}

void per_band(benchmark::State& state) {
    state.counters["per_band"] = benchmark::Counter(static_cast<double>(HOST_BLOCK * BANDS * CHANNELS),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// The reference: 32-bit coefficients and state, one sample through all
// sections before the next.
struct FloatSection {
    float b0, b1, b2, a1, a2;
};
struct FloatState {
    float s1 = 0.0f, s2 = 0.0f;
};

void BM_Cascade32_NaiveFloat(benchmark::State& state) {
    std::array<FloatSection, BANDS> k{};
    for (std::size_t h = 1; h <= BANDS; ++h) {
        const float f = FUNDAMENTAL * static_cast<float>(h);
        const biquad::Coeffs c = biquad::design(biquad::Type::peak, f, static_cast<float>(h) / BANDWIDTH, GAIN, RATE);
        k[h - 1] = {static_cast<float>(c.b0), static_cast<float>(c.b1), static_cast<float>(c.b2),
                    static_cast<float>(c.a1), static_cast<float>(c.a2)};
    }
    std::array<std::array<FloatState, BANDS>, CHANNELS> s{};
    const auto in = input();
    auto work = in;
    for (auto _ : state) {
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            for (std::size_t i = 0; i < HOST_BLOCK; ++i) {
                float x = in[c][i];
                for (std::size_t b = 0; b < BANDS; ++b) {
                    const FloatSection& q = k[b];
                    FloatState& m = s[c][b];
                    const float y = q.b0 * x + m.s1;
                    m.s1 = m.s2 + (q.b1 * x - q.a1 * y);
                    m.s2 = q.b2 * x - q.a2 * y;
                    x = y;
                }
                work[c][i] = x;
            }
        }
        benchmark::DoNotOptimize(work[0].data());
        benchmark::ClobberMemory();
    }
    per_band(state);
}

// The product at the settings every benchmark here uses, prepared.
void prepare_32_bands(velmora::Velmora& plugin) {
    auto params = plugin.params();
    params.at(0).set(FUNDAMENTAL);
    params.at(1).set(static_cast<float>(BANDS));
    params.at(3).set(GAIN);
    params.at(7).set(BANDWIDTH);
    plugin.prepare({.max_frames = HOST_BLOCK, .sample_rate = RATE, .channels = CHANNELS});
}

// The product through its graph; `glide` moves the fundamental between two
// targets, one per host block, so every band is redesigned at every tick.
void product(benchmark::State& state, bool glide) {
    velmora::Velmora plugin;
    auto params = plugin.params();
    prepare_32_bands(plugin);
    const auto in = input();
    auto work = in;
    std::vector<std::span<float>> spans;
    for (auto& ch : work) spans.emplace_back(ch);
    const kelv::core::ProcessContext context{.position = {}, .tempo = 120.0, .sample_rate = RATE, .playing = true};
    bool up = false;
    for (auto _ : state) {
        if (glide) {
            up = !up;
            params.at(0).set(up ? FUNDAMENTAL * 1.1f : FUNDAMENTAL);
        }
        for (std::size_t c = 0; c < CHANNELS; ++c) std::copy(in[c].begin(), in[c].end(), work[c].begin());
        plugin.process(spans, context);
        benchmark::DoNotOptimize(work[0].data());
        benchmark::ClobberMemory();
    }
    per_band(state);
}

void BM_Velmora32_Static(benchmark::State& state) { product(state, false); }
void BM_Velmora32_Gliding(benchmark::State& state) { product(state, true); }

// The block alone on each instruction set this processor has (0 portable,
// 1 AVX2, 2 AVX-512), static.
void BM_Velmora32_BlockPath(benchmark::State& state) {
    const auto path = static_cast<cascade::Path>(state.range(0));
    const auto paths = cascade::available_paths();
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        state.SkipWithError("this processor lacks the path");
        return;
    }
    vb::Velmora block;
    std::vector<float> values;
    for (const auto& a : vb::INFO.args) values.push_back(a.default_value);
    values[0] = FUNDAMENTAL;
    values[1] = static_cast<float>(BANDS);
    values[3] = GAIN;
    values[7] = BANDWIDTH;
    block.prepare(RATE, CHANNELS);
    block.use(path);
    Frame frame(CHANNELS);
    const auto in = input();
    for (auto _ : state) {
        for (std::size_t start = 0; start < HOST_BLOCK; start += PERIOD) {
            block.control(values);
            frame.set_frames(PERIOD);
            for (std::size_t c = 0; c < CHANNELS; ++c) std::copy_n(in[c].begin() + start, PERIOD, frame.channel(c).begin());
            block.process(frame, 0);
            benchmark::DoNotOptimize(frame.channel(0).data());
        }
    }
    per_band(state);
}

// What a host layer pays to ask the product for its tail after a process call.
void BM_Velmora32_TailQuery(benchmark::State& state) {
    velmora::Velmora plugin;
    prepare_32_bands(plugin);
    for (auto _ : state) benchmark::DoNotOptimize(plugin.tail_samples());
}

BENCHMARK(BM_Cascade32_NaiveFloat);
BENCHMARK(BM_Velmora32_TailQuery);
BENCHMARK(BM_Velmora32_Static);
BENCHMARK(BM_Velmora32_Gliding);
BENCHMARK(BM_Velmora32_BlockPath)->DenseRange(0, 2);

}  // namespace
