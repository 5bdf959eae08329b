/*
 * Defines Velmora's fixed description: its parameter table, a graph text that binds block
 * arguments to parameter ids, and its bus layout. Prepare, process, latency and tail are forwarded
 * to the graph held in state_. params_ is built from the table and holds the current values, which
 * the graph reads on each process call together with the host tempo. prepare gives the graph its
 * sample rate and channel count before audio runs.
 */
#include "velmora/velmora.h"

#include <array>

namespace velmora {
namespace {

using kelv::core::Curve;
using kelv::core::Kind;
using kelv::core::ParamInfo;

// Sets only the listed fields. Choices, format and per-channel keep ParamInfo's defaults, which
// the tests expect to be empty, null and false.
constexpr ParamInfo param(std::string_view id, std::string_view name, std::string_view group,
                          std::string_view unit, float min, float max, float default_value, Kind kind,
                          Curve curve, std::string_view description) {
    ParamInfo info;
    info.id = id;
    info.name = name;
    info.description = description;
    info.unit = unit;
    info.group = group;
    info.min = min;
    info.max = max;
    info.default_value = default_value;
    info.kind = kind;
    info.curve = curve;
    return info;
}

// A short alias so each continuous row fits on one line.
constexpr Kind C = Kind::Continuous;

// Row order fixes each parameter's index, which the state blob and the graph's slot bindings
// depend on. Reordering rows changes saved state.
constexpr std::array<ParamInfo, 11> TABLE{
    param("fundamental", "Fundamental", "Harmonics", "Hz", 20.0f, 2000.0f, 110.0f, C, Curve::Log,
          "The pitch whose harmonics the bands follow."),
    param("harmonics", "Harmonics", "Harmonics", "", 1.0f, 32.0f, 8.0f, C, Curve::Linear,
          "How many harmonics get a band, counted from the first one affected."),
    param("first", "First", "Harmonics", "", 1.0f, 32.0f, 1.0f, C, Curve::Linear,
          "The lowest harmonic number affected. 2 leaves the fundamental alone."),
    param("gain", "Gain", "Shape", "dB", -24.0f, 24.0f, 0.0f, C, Curve::Linear,
          "Boost or cut applied to every band."),
    param("tilt", "Tilt", "Shape", "dB", -12.0f, 12.0f, 0.0f, C, Curve::Linear,
          "Extra gain for each doubling of the harmonic number. Positive brightens the overtones."),
    param("odd", "Odd", "Shape", "dB", -24.0f, 24.0f, 0.0f, C, Curve::Linear,
          "Extra gain on the odd harmonics: 1, 3, 5 and so on."),
    param("even", "Even", "Shape", "dB", -24.0f, 24.0f, 0.0f, C, Curve::Linear,
          "Extra gain on the even harmonics: 2, 4, 6 and so on."),
    param("bandwidth", "Bandwidth", "Shape", "", 0.02f, 1.0f, 0.25f, C, Curve::Log,
          "The width of each band as a fraction of the fundamental. Small is narrow and surgical."),
    param("stretch", "Stretch", "Shape", "", 0.0f, 0.02f, 0.0f, C, Curve::Linear,
          "Inharmonicity, which moves the upper bands sharp the way a piano's strings do."),
    param("mix", "Mix", "Output", "", 0.0f, 1.0f, 1.0f, C, Curve::Linear,
          "Blends the equalized signal with the dry one."),
    param("bypass", "Bypass", "", "", 0.0f, 1.0f, 0.0f, Kind::Toggle, Curve::Linear,
          "Passes the audio through unchanged."),
};

// bypass and mix name parameter ids. Each args entry maps a block argument name to the parameter
// id it reads. The test compares this text exactly.
constexpr std::string_view GRAPH_TEXT =
    R"({"bypass":"bypass","mix":"mix","chain":[{"block":"velmora","args":{"fundamental_hz":"fundamental",)"
    R"("harmonics":"harmonics","first":"first","gain_db":"gain","tilt_db_oct":"tilt","odd_db":"odd",)"
    R"("even_db":"even","bandwidth":"bandwidth","stretch":"stretch"}}]})";

// The input accepts 1 to 64 channels, and the output takes any count.
constexpr kelv::core::Bus INPUTS[] = {{"Main", kelv::core::Range{1, 64}}};
constexpr kelv::core::Bus OUTPUTS[] = {{"Main", kelv::core::Any{}}};

}  // namespace

// These views point at namespace-scope constants, so they stay valid for the whole program.
const std::span<const ParamInfo> Velmora::PARAMS = TABLE;
const std::string_view Velmora::GRAPH = GRAPH_TEXT;
const kelv::core::Layout Velmora::LAYOUT = {INPUTS, OUTPUTS};

Velmora::Velmora() : params_(kelv::core::ParamSet::with_channels(PARAMS, MAX_CHANNELS)) {}

void Velmora::prepare(const kelv::core::PrepareSettings& settings) {
    state_.graph.prepare(settings.sample_rate, settings.channels);
}

// Only the tempo is taken from the context. Position, sample rate and play state are not used
// here.
void Velmora::process(std::span<const std::span<float>> buffers, const kelv::core::ProcessContext& context) {
    state_.graph.process(params_, buffers, context.tempo);
}

std::uint32_t Velmora::latency_samples() const { return state_.graph.latency_samples(); }

// The tail is recomputed from the current parameter values on each call.
std::uint32_t Velmora::tail_samples() const { return state_.graph.tail_for(params_); }

}  // namespace velmora
