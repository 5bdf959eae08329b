/*
 * Tests the Velmora object directly, with no host. It checks the parameter table row by row, how
 * writes are clamped, the graph text and which parameter slot each block argument reads, default
 * display strings and the saved state blob, the bus layout, and audio behaviour. Audio tests call
 * prepare and then feed buffers through run(), which cuts the signal into irregular block lengths
 * so that state carried across block boundaries is exercised. Parameter positions such as 3 for
 * gain, 9 for mix and 10 for bypass follow the table's row order.
 */
#include "velmora/velmora.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/state.h"

namespace velmora {
namespace {

using kelv::core::Kind;

// A deterministic signal: two audible sines plus a faint fast one, peaking below 0.61. The phase
// moves only the first sine, so two channels made with different phases differ.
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
    // Processes a copy in place, so the input stays available for comparison. Block lengths cycle
    // 512, 100, 7, 33, 1 and are clipped at the end. For 3000 frames, four cycles cover 2612
    // frames and a last block takes the remaining 388.
    auto out = input;
    const std::size_t blocks[] = {512, 100, 7, 33, 1};
    std::size_t index = 0;
    for (std::size_t b = 0; index < out[0].size(); ++b) {
        const std::size_t len = std::min(blocks[b % std::size(blocks)], out[0].size() - index);
        std::vector<std::span<float>> spans;
        // Every channel is assumed to be as long as channel 0, since the spans are sized from it.
        for (auto& ch : out) spans.emplace_back(ch.data() + index, len);
        // Velmora::process reads only the tempo from this context.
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
    // The rows must stay in PARAMS order, because other tests and the state blob address
    // parameters by index.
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
    // Descriptions are listed in the same order as the rows above.
    const std::string_view descriptions[] = {
        "The pitch whose harmonics the bands follow.",
        "How many harmonics get a band, counted from the first one affected.",
        "The lowest harmonic number affected. 2 leaves the fundamental alone.",
        "Boost or cut applied to every band.",
        "Extra gain for each doubling of the harmonic number. Positive brightens the overtones.",
        "Extra gain on the odd harmonics: 1, 3, 5 and so on.",
        "Extra gain on the even harmonics: 2, 4, 6 and so on.",
        "The width of each band as a fraction of the fundamental. Small is narrow and surgical.",
        "Inharmonicity, which moves the upper bands sharp the way a piano's strings do.",
        "Blends the equalized signal with the dry one.",
        "Passes the audio through unchanged.",
    };
    for (std::size_t i = 0; i < std::size(descriptions); ++i) EXPECT_EQ(Velmora::PARAMS[i].description, descriptions[i]);
}

// set clamps to the table's range: 5 Hz becomes the minimum of 20. A Toggle snaps 0.7 to 1, shown
// as "On". A continuous value such as 2.5 is kept unrounded.
TEST(VelmoraPlugin, WritesAreConformedByTheTable) {
    Velmora plugin;
    auto params = plugin.params();
    params.at(0).set(5.0f);
    EXPECT_EQ(params.at(0).get(), 20.0f);
    params.at(10).set(0.7f);
    EXPECT_EQ(params.at(10).get(), 1.0f);
    EXPECT_EQ(params.at(10).info().display(params.at(10).get()), "On");
    params.at(1).set(2.5f);
    EXPECT_EQ(params.at(1).get(), 2.5f);  // the block rounds it, not the table
}

// The text must match byte for byte. The parsed graph's root is a mix node wrapping a chain of
// exactly one block.
TEST(VelmoraPlugin, GraphTextBindsEachArgumentToItsParameter) {
    EXPECT_EQ(Velmora::GRAPH,
              R"({"bypass":"bypass","mix":"mix","chain":[{"block":"velmora","args":{"fundamental_hz":"fundamental",)"
              R"("harmonics":"harmonics","first":"first","gain_db":"gain","tilt_db_oct":"tilt","odd_db":"odd",)"
              R"("even_db":"even","bandwidth":"bandwidth","stretch":"stretch"}}]})");

    Velmora plugin;
    const auto& root = plugin.graph().root();
    const auto& mix = *std::get<std::unique_ptr<kelv::blocks::MixNode>>(root.body);
    const auto& chain = std::get<kelv::blocks::Chain>(mix.inner->body);
    ASSERT_EQ(chain.nodes.size(), 1u);
    const auto& block = std::get<kelv::blocks::BlockNode>(chain.nodes[0].body);
    EXPECT_EQ(block.info->name, "velmora");
    EXPECT_TRUE(block.meters.empty());

    // Slot i holds 100 + i: each expression shows which parameter it reads.
    std::vector<float> table(11);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = 100.0f + static_cast<float>(i);
    const kelv::blocks::expr::Env env{table, 48000.0f, 120.0f};
    ASSERT_NE(mix.mix, nullptr);
    ASSERT_NE(mix.bypass, nullptr);
    EXPECT_EQ(kelv::blocks::expr::eval(*mix.mix, env), 109.0f);
    EXPECT_EQ(kelv::blocks::expr::eval(*mix.bypass, env), 110.0f);
    ASSERT_EQ(block.args.size(), 17u);
    for (std::size_t i = 0; i < block.args.size(); ++i) {
        if (i < 9) {
            ASSERT_NE(block.args[i].expression, nullptr) << i;
            EXPECT_EQ(kelv::blocks::expr::eval(*block.args[i].expression, env), 100.0f + static_cast<float>(i)) << i;
        } else {
            // The trims keep their defaults.
            EXPECT_EQ(block.args[i].expression, nullptr) << i;
            EXPECT_EQ(block.args[i].value, block.info->args[i].default_value) << i;
        }
    }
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
    // The blob: magic, version 1, count 11, then one default value per parameter.
    const auto blob = kelv::core::state::save(params);
    ASSERT_EQ(blob.size(), 100u);
    auto word = [&](std::size_t at) {
        std::uint32_t w = 0;
        for (std::size_t b = 0; b < 4; ++b) w |= static_cast<std::uint32_t>(blob[at + b]) << (8 * b);
        return w;
    };
    EXPECT_EQ(std::memcmp(blob.data(), "KELV", 4), 0);
    EXPECT_EQ(word(4), 1u);
    EXPECT_EQ(word(8), 11u);
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(word(12 + 8 * i), 1u) << i;
        const std::uint32_t bits = word(16 + 8 * i);
        float value = 0.0f;
        std::memcpy(&value, &bits, 4);
        EXPECT_EQ(value, Velmora::PARAMS[i].default_value) << i;
    }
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

// With the defaults (0 dB gains, full mix, no bypass) the output must equal the input exactly,
// with no latency or tail.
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
    // Checks channel 0 only. It relies on mix being a linear blend and on a fresh prepare
    // reproducing the first shaped run.
    for (std::size_t j = 0; j < input[0].size(); ++j) {
        const float expect = input[0][j] + 0.5f * (shaped[0][j] - input[0][j]);
        EXPECT_NEAR(half[0][j], expect, 1e-6f) << j;
    }
}

// Prepared for one channel but given two: the extra channel must come back bit for bit unchanged.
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
