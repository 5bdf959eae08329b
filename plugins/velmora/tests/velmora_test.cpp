#include "velmora/velmora.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "core/state.h"

namespace velmora {
namespace {

using kelv::core::Kind;

std::vector<float> signal(std::size_t n, float phase) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        v[i] = 0.4f * std::sin(0.031f * t + phase) + 0.2f * std::sin(0.173f * t) + 1e-3f * std::sin(2.9f * t);
    }
    return v;
}

// Runs host blocks of varying length through the plug-in.
std::vector<std::vector<float>> run(Velmora& plugin, const std::vector<std::vector<float>>& input) {
    auto out = input;
    const std::size_t blocks[] = {512, 100, 7, 33, 1};
    std::size_t index = 0;
    for (std::size_t b = 0; index < out[0].size(); ++b) {
        const std::size_t len = std::min(blocks[b % std::size(blocks)], out[0].size() - index);
        std::vector<std::span<float>> spans;
        for (auto& ch : out) spans.emplace_back(ch.data() + index, len);
        plugin.process(spans, kelv::core::ProcessContext{.position = {}, .tempo = 120.0, .sample_rate = 48000.0f,
                                                          .playing = true});
        index += len;
    }
    return out;
}

TEST(VelmoraPlugin, ParameterTable) {
    struct Row {
        std::string_view id, name, group, unit;
        float min, max, def;
        Kind kind;
        kelv::core::Curve curve;
    };
    using C = kelv::core::Curve;
    const Row rows[] = {
        {"fundamental", "Fundamental", "Harmonics", "Hz", 20, 2000, 110, Kind::Continuous, C::Log},
        {"harmonics", "Harmonics", "Harmonics", "", 1, 32, 8, Kind::Continuous, C::Linear},
        {"first", "First", "Harmonics", "", 1, 32, 1, Kind::Continuous, C::Linear},
        {"gain", "Gain", "Shape", "dB", -24, 24, 0, Kind::Continuous, C::Linear},
        {"tilt", "Tilt", "Shape", "dB", -12, 12, 0, Kind::Continuous, C::Linear},
        {"odd", "Odd", "Shape", "dB", -24, 24, 0, Kind::Continuous, C::Linear},
        {"even", "Even", "Shape", "dB", -24, 24, 0, Kind::Continuous, C::Linear},
        {"bandwidth", "Bandwidth", "Shape", "", 0.02f, 1, 0.25f, Kind::Continuous, C::Log},
        {"stretch", "Stretch", "Shape", "", 0, 0.02f, 0, Kind::Continuous, C::Linear},
        {"mix", "Mix", "Output", "", 0, 1, 1, Kind::Continuous, C::Linear},
        {"bypass", "Bypass", "", "", 0, 1, 0, Kind::Toggle, C::Linear},
    };
    ASSERT_EQ(Velmora::PARAMS.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& p = Velmora::PARAMS[i];
        const Row& r = rows[i];
        EXPECT_EQ(p.id, r.id);
        EXPECT_EQ(p.name, r.name);
        EXPECT_EQ(p.group, r.group);
        EXPECT_EQ(p.unit, r.unit);
        EXPECT_EQ(p.min, r.min);
        EXPECT_EQ(p.max, r.max);
        EXPECT_EQ(p.default_value, r.def);
        EXPECT_EQ(p.kind, r.kind);
        EXPECT_EQ(p.curve, r.curve);
        EXPECT_TRUE(p.choices.empty());
        EXPECT_EQ(p.format, nullptr);
        EXPECT_FALSE(p.per_channel);
    }
    EXPECT_EQ(Velmora::PARAMS[8].description,
              "Inharmonicity, which moves the upper bands sharp the way a piano's strings do.");
    EXPECT_EQ(Velmora::PARAMS[10].description, "Passes the audio through unchanged.");
}

TEST(VelmoraPlugin, NewObjectShowsDefaults) {
    Velmora plugin;
    auto params = plugin.params();
    ASSERT_EQ(params.size(), 11u);
    EXPECT_EQ(params.max_channels(), 64u);
    auto shown = [&](std::size_t i) { return params.at(i).info().display(params.at(i).get()); };
    EXPECT_EQ(shown(0), "110.00 Hz");
    EXPECT_EQ(shown(1), "8.00");
    EXPECT_EQ(shown(3), "0.00 dB");
    EXPECT_EQ(shown(7), "0.25");
    EXPECT_EQ(shown(9), "1.00");
    EXPECT_EQ(shown(10), "Off");
    EXPECT_EQ(kelv::core::state::save(params).size(), 100u);
    EXPECT_FALSE(plugin.is_instrument());
}

TEST(VelmoraPlugin, LayoutAndGraphShape) {
    Velmora plugin;
    const auto layout = plugin.layout();
    ASSERT_EQ(layout.inputs.size(), 1u);
    ASSERT_EQ(layout.outputs.size(), 1u);
    EXPECT_EQ(layout.inputs[0].name, "Main");
    EXPECT_EQ(layout.outputs[0].name, "Main");
    const auto* range = std::get_if<kelv::core::Range>(&layout.inputs[0].channels);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->min, 1u);
    EXPECT_EQ(range->max, 64u);
    EXPECT_TRUE(std::holds_alternative<kelv::core::Any>(layout.outputs[0].channels));

    const auto& graph = plugin.graph();
    EXPECT_EQ(graph.param_count(), 11u);
    EXPECT_EQ(graph.values().size(), 11u);
    EXPECT_TRUE(graph.modulators().empty());
}

TEST(VelmoraPlugin, DefaultSettingsPassAudioBitForBit) {
    Velmora plugin;
    plugin.prepare({.max_frames = 512, .sample_rate = 48000.0f, .channels = 2});
    EXPECT_EQ(plugin.latency_samples(), 0u);
    EXPECT_EQ(plugin.tail_samples(), 0u);
    const std::vector<std::vector<float>> input = {signal(3000, 0.0f), signal(3000, 1.0f)};
    EXPECT_EQ(run(plugin, input), input);
}

TEST(VelmoraPlugin, ParametersShapeTheSoundAndBypassRestoresIt) {
    Velmora plugin;
    plugin.prepare({.max_frames = 512, .sample_rate = 48000.0f, .channels = 2});
    auto params = plugin.params();
    params.at(3).set(9.0f);  // gain on every band
    const std::vector<std::vector<float>> input = {signal(4000, 0.0f), signal(4000, 1.0f)};
    const auto shaped = run(plugin, input);
    EXPECT_NE(shaped, input);

    // Bypassed from the start of a fresh run: the dry signal, exactly.
    plugin.prepare({.max_frames = 512, .sample_rate = 48000.0f, .channels = 2});
    params.at(10).set(1.0f);
    EXPECT_EQ(run(plugin, input), input);

    // Half mix lies between the dry and the fully shaped signal.
    plugin.prepare({.max_frames = 512, .sample_rate = 48000.0f, .channels = 2});
    params.at(10).set(0.0f);
    params.at(9).set(0.5f);
    const auto half = run(plugin, input);
    for (std::size_t j = 0; j < input[0].size(); ++j) {
        const float expect = input[0][j] + 0.5f * (shaped[0][j] - input[0][j]);
        EXPECT_NEAR(half[0][j], expect, 1e-6f) << j;
    }
}

TEST(VelmoraPlugin, MoreChannelsThanPreparedAreLeftAlone) {
    Velmora plugin;
    plugin.prepare({.max_frames = 64, .sample_rate = 44100.0f, .channels = 1});
    plugin.params().at(3).set(-12.0f);
    std::vector<std::vector<float>> input = {signal(256, 0.0f), signal(256, 2.0f)};
    const auto out = run(plugin, input);
    EXPECT_NE(out[0], input[0]);
    EXPECT_EQ(out[1], input[1]);
}

}  // namespace
}  // namespace velmora
