// velmora.clap as a host sees it: one 512-sample stereo block at 48 kHz
// through clap_plugin.process, at default settings and with 32 active bands.
// The library is found beside the build's own output
// (<build>/plugins/velmora/clap/velmora.clap) or through VELMORA_CLAP.
//
// Each setting also runs on subnormal input, made once before the timed loop,
// so the cost of denormals is the ratio of two results of one run. Subnormal
// input reads as silence, and after a while of it the plug-in sleeps. The
// "awake" inputs start each block with the smallest normal number, which keeps
// the plug-in running on values that decay into the subnormal range; the one
// with zeros after it costs what the subnormal one should, since subnormal
// operands read as zero while the plug-in processes.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "clap/abi.h"

namespace {

namespace abi = kelv::clap::abi;

std::string clap_path() {
    if (const char* env = std::getenv("VELMORA_CLAP")) return env;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path() / "plugins/velmora/clap/velmora.clap").string();
}

const void* no_extension(const abi::clap_host*, const char*) { return nullptr; }
void no_request(const abi::clap_host*) {}

struct Events {
    std::vector<abi::clap_event_param_value> list;
    abi::clap_input_events raw{this, &size, &get};
    static std::uint32_t size(const abi::clap_input_events* l) {
        return static_cast<std::uint32_t>(static_cast<const Events*>(l->ctx)->list.size());
    }
    static const abi::clap_event_header* get(const abi::clap_input_events* l, std::uint32_t i) {
        return &static_cast<const Events*>(l->ctx)->list[i].header;
    }
    void add(abi::clap_id id, double value) {
        abi::clap_event_param_value e{};
        e.header = {sizeof e, 0, abi::CLAP_CORE_EVENT_SPACE_ID, abi::CLAP_EVENT_PARAM_VALUE, 0};
        e.param_id = id;
        e.note_id = e.port_index = e.channel = e.key = -1;
        e.value = value;
        list.push_back(e);
    }
};

enum class Input { Noise, Subnormal, SubnormalAwake, ZeroAwake };

// One channel of input: noise, zeros, or subnormal values spread over both
// signs as a host's denormal test draws them.
std::vector<float> make_input(Input kind, std::uint32_t frames, std::mt19937& rng) {
    constexpr float tiny = std::numeric_limits<float>::min();
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::uniform_real_distribution<float> subnormal(-tiny, tiny);
    std::vector<float> ch(frames);
    for (float& x : ch) {
        if (kind == Input::Noise) {
            x = noise(rng);
        } else if (kind == Input::ZeroAwake) {
            x = 0.0f;
        } else {
            do x = subnormal(rng);
            while (x == 0.0f || std::abs(x) >= tiny);
        }
    }
    if (kind == Input::SubnormalAwake || kind == Input::ZeroAwake) ch[0] = tiny;
    return ch;
}

void run(benchmark::State& state, bool all_bands, Input kind = Input::Noise) {
    void* lib = dlopen(clap_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        state.SkipWithError("velmora.clap not found (build velmora_clap or set VELMORA_CLAP)");
        return;
    }
    const auto* entry = static_cast<const abi::clap_plugin_entry*>(dlsym(lib, "clap_entry"));
    entry->init("");
    const auto* factory = static_cast<const abi::clap_plugin_factory*>(entry->get_factory(abi::CLAP_PLUGIN_FACTORY_ID));
    abi::clap_host host{abi::CLAP_VERSION_INIT, nullptr, "bench", "", "", "1", &no_extension,
                        &no_request,            &no_request, &no_request};
    const abi::clap_plugin* plugin = factory->create_plugin(factory, &host, "corvane.velmora");
    plugin->init(plugin);
    if (all_bands) {
        Events events;
        events.add(128, 32.0);   // harmonics
        events.add(0, 100.0);    // fundamental
        events.add(384, 3.0);    // gain
        const auto* params = static_cast<const abi::clap_plugin_params*>(plugin->get_extension(plugin, "clap.params"));
        params->flush(plugin, &events.raw, nullptr);
    }
    plugin->activate(plugin, 48000.0, 1, 512);
    plugin->start_processing(plugin);

    constexpr std::uint32_t frames = 512;
    std::array<std::vector<float>, 2> in, out;
    std::mt19937 rng(1);
    for (auto& ch : in) ch = make_input(kind, frames, rng);
    for (auto& ch : out) ch.assign(frames, 0.0f);
    std::array<float*, 2> in_ptrs{in[0].data(), in[1].data()}, out_ptrs{out[0].data(), out[1].data()};
    abi::clap_audio_buffer in_buf{in_ptrs.data(), nullptr, 2, 0, 0}, out_buf{out_ptrs.data(), nullptr, 2, 0, 0};
    abi::clap_process process{};
    process.steady_time = 0;
    process.frames_count = frames;
    process.audio_inputs = &in_buf;
    process.audio_outputs = &out_buf;
    process.audio_inputs_count = 1;
    process.audio_outputs_count = 1;
    for (auto _ : state) {
        plugin->process(plugin, &process);
        process.steady_time += frames;
        benchmark::DoNotOptimize(out[0].data());
    }
    state.SetItemsProcessed(state.iterations() * frames);

    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    entry->deinit();
    dlclose(lib);
}

void BM_ClapProcessDefault(benchmark::State& state) { run(state, false); }
void BM_ClapProcessDefaultSubnormal(benchmark::State& state) { run(state, false, Input::Subnormal); }
void BM_ClapProcessDefaultSubnormalAwake(benchmark::State& state) { run(state, false, Input::SubnormalAwake); }
void BM_ClapProcessDefaultZeroAwake(benchmark::State& state) { run(state, false, Input::ZeroAwake); }
void BM_ClapProcess32Bands(benchmark::State& state) { run(state, true); }
void BM_ClapProcess32BandsSubnormal(benchmark::State& state) { run(state, true, Input::Subnormal); }
void BM_ClapProcess32BandsSubnormalAwake(benchmark::State& state) { run(state, true, Input::SubnormalAwake); }
void BM_ClapProcess32BandsZeroAwake(benchmark::State& state) { run(state, true, Input::ZeroAwake); }

BENCHMARK(BM_ClapProcessDefault);
BENCHMARK(BM_ClapProcessDefaultSubnormal);
BENCHMARK(BM_ClapProcessDefaultSubnormalAwake);
BENCHMARK(BM_ClapProcessDefaultZeroAwake);
BENCHMARK(BM_ClapProcess32Bands);
BENCHMARK(BM_ClapProcess32BandsSubnormal);
BENCHMARK(BM_ClapProcess32BandsSubnormalAwake);
BENCHMARK(BM_ClapProcess32BandsZeroAwake);

}  // namespace
