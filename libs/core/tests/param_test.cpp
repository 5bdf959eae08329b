/*
 * Checks parameter records and the ParamSet that holds them. It covers how a written value is
 * conformed to its kind and range, how display turns a value into text, and which table defects
 * are refused and with what message. It also covers per-channel slots and the channel count, and
 * shows that copies of a set share one state and one hook and that concurrent readers see only
 * whole values. The last test checks channel_bounds, which turns each ChannelRule into a channel
 * range capped at 64.
 */
#include "core/param.h"
#include "core/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelv::core;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::array<std::string_view, 3> SHAPES = {"Sine", "Square", "Saw"};
constexpr std::array<std::string_view, 1> ONE_NAME = {"Only"};

// Returns the record by value and copies the id into the name, so each case can change its own
// copy freely.
ParamInfo make(std::string_view id, float min, float max, float def, Kind kind = Kind::Continuous) {
    ParamInfo info;
    info.id = id;
    info.name = id;
    info.min = min;
    info.max = max;
    info.default_value = def;
    info.kind = kind;
    return info;
}
ParamInfo continuous(std::string_view id, float min, float max, float def, std::string_view unit = "") {
    ParamInfo info = make(id, min, max, def);
    info.unit = unit;
    return info;
}
// Three names over 0 to 2 with default 1; a valid choice's max is its last index.
ParamInfo choice() {
    ParamInfo info = make("shape", 0, 2, 1, Kind::Choice);
    info.choices = SHAPES;
    return info;
}
ParamInfo toggle() { return make("on", 0, 1, 1, Kind::Toggle); }
// Marked per channel, so a set gives it one slot for each channel.
ParamInfo per_channel() {
    ParamInfo info = continuous("trim", -24, 24, 0, "dB");
    info.per_channel = true;
    return info;
}

TEST(Param, WritesAreConformed) {
    struct Case { ParamInfo info; float written; float stored; };
    // A NaN write falls back to the default (3 for gain, 1 for the choice) and infinities clamp.
    // Choices and toggles round half away from zero and then clamp, so 1.5 gives 2, -3 gives 0 and
    // 7 gives 2. Meter values are kept as written.
    const std::vector<Case> cases = {
        {continuous("gain", -24, 24, 3, "dB"), NaN, 3},
        {continuous("gain", -24, 24, 3, "dB"), 1e9f, 24},
        {continuous("gain", -24, 24, 3, "dB"), -1e9f, -24},
        {continuous("gain", -24, 24, 3, "dB"), -std::numeric_limits<float>::infinity(), -24},
        {continuous("gain", -24, 24, 3, "dB"), 1.25f, 1.25f},  // continuous values are not rounded
        {choice(), 1.5f, 2},
        {choice(), 0.49f, 0},
        {choice(), -3, 0},
        {choice(), 7, 2},
        {choice(), NaN, 1},
        {toggle(), 0.49f, 0},
        {toggle(), 0.5f, 1},
        {make("m", -60, 0, -60, Kind::Meter), -12.5f, -12.5f},
    };
    for (const auto& c : cases) {
        // With one channel, set and set_ch(0) write the same single slot.
        Param p(c.info, 1);
        p.set(c.written);
        EXPECT_EQ(p.get(), c.stored) << c.info.id << " <- " << c.written;
        p.set_ch(0, c.written);
        EXPECT_EQ(p.get(), c.stored) << c.info.id << " <- " << c.written;
    }
    EXPECT_EQ(round_half_away(2.5f), 3.0f);
    EXPECT_EQ(round_half_away(-2.5f), -3.0f);
    // 0.49999997f is the float just below 0.5; adding 0.5f and flooring would give 1, because that
    // float sum rounds to 1.0.
    EXPECT_EQ(round_half_away(0.49999997f), 0.0f);
}

TEST(Param, DisplayTexts) {
    ParamInfo formatted = continuous("f", 0, 1, 0);
    // A format function replaces the unit text, and for a choice it replaces the names as well, so
    // formatted_choice shows "low".
    formatted.format = [](float v) { return std::string(v > 0.5f ? "high" : "low"); };
    ParamInfo formatted_choice = choice();
    formatted_choice.format = formatted.format;
    const ParamInfo no_names = make("c", 0, 1, 0, Kind::Choice);

    struct Case { ParamInfo info; float value; std::string text; };
    // Continuous values show two decimals, then the unit after a space. A choice shows the name at
    // its rounded, clamped index, and NaN shows index 0 rather than the default. A choice without
    // names shows an empty string, and a toggle shows Off for NaN.
    const std::vector<Case> cases = {
        {continuous("f0", 20, 2000, 110, "Hz"), 110, "110.00 Hz"},
        {continuous("mix", 0, 1, 1), 0.25f, "0.25"},
        {continuous("gain", -24, 24, 0, "dB"), -24, "-24.00 dB"},
        {continuous("gain", -24, 24, 0, "dB"), -0.5f, "-0.50 dB"},
        {choice(), 0, "Sine"},
        {choice(), 1.5f, "Saw"},
        {choice(), 0.4f, "Sine"},
        {choice(), 7, "Saw"},
        {choice(), -2, "Sine"},
        {choice(), NaN, "Sine"},
        {choice(), 1e30f, "Saw"},
        {no_names, 0, ""},
        {toggle(), 0.49f, "Off"},
        {toggle(), 0.5f, "On"},
        {toggle(), NaN, "Off"},
        {formatted, 0.9f, "high"},
        {formatted_choice, 0, "low"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.info.display(c.value), c.text) << c.info.id << " " << c.value;
}

TEST(Param, TableDefectsAreRefusedWithTheirMessage) {
    ParamInfo log_at_zero = continuous("freq", 0, 100, 10);
    log_at_zero.curve = Curve::Log;
    ParamInfo log_choice = choice();
    log_choice.curve = Curve::Log;
    ParamInfo one_name = choice();
    one_name.choices = ONE_NAME;
    one_name.max = 1;
    ParamInfo too_wide = choice();
    too_wide.max = 3;
    ParamInfo shifted = choice();
    shifted.min = 1;
    shifted.default_value = 1;
    ParamInfo toggle_to_two = toggle();
    toggle_to_two.max = 2;

    struct Case { ParamInfo info; std::string message; };
    // A NaN bound fails the min-below-max test, because any comparison with NaN is false. Every
    // message begins with the record's id.
    const std::vector<Case> cases = {
        {continuous("a", 1, 1, 1), "a: min must be below max"},
        {continuous("a", 2, 1, 1), "a: min must be below max"},
        {continuous("a", NaN, 1, 0), "a: min must be below max"},
        {continuous("a", 0, NaN, 0), "a: min must be below max"},
        {continuous("b", 0, 1, 2), "b: default outside range"},
        {continuous("b", 0, 1, -1), "b: default outside range"},
        {continuous("b", 0, 1, NaN), "b: default outside range"},
        {log_at_zero, "freq: a log curve needs min above zero"},
        {log_choice, "shape: a log curve needs min above zero"},
        {one_name, "shape: a choice needs two or more names"},
        {too_wide, "shape: a choice runs from 0 to its last index"},
        {shifted, "shape: a choice runs from 0 to its last index"},
        {toggle_to_two, "on: a toggle runs from 0 to 1"},
    };
    for (const auto& c : cases) {
        try {
            Param p(c.info, 1);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The same defect stops a whole set.
        const std::array table = {continuous("ok", 0, 1, 0), c.info};
        // Placed second, after a good record, the defect must still stop with_channels.
        EXPECT_THROW(ParamSet::with_channels(table, 2), std::invalid_argument);
    }

    // The duplicate ids are not adjacent, so the check compares against all earlier ids.
    const std::array dup = {continuous("gain", 0, 1, 0), choice(), continuous("gain", -1, 1, 0)};
    try {
        ParamSet::with_channels(dup, 2);
        ADD_FAILURE() << "duplicate id accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "duplicate parameter id gain");
    }

    // A bad record later in the table is reported before an earlier duplicate id.
    const std::array dup_then_bad = {continuous("gain", 0, 1, 0), continuous("gain", -1, 1, 0),
                                     continuous("late", 1, 0, 0)};
    // Every record is checked before ids are compared, so the defect on the last record is
    // reported ahead of the duplicate.
    try {
        ParamSet::with_channels(dup_then_bad, 2);
        ADD_FAILURE() << "defective table accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "late: min must be below max");
    }
}

TEST(Param, ChannelSlotsAndRedirect) {
    const std::array table = {continuous("gain", -24, 24, 0, "dB"), per_channel()};
    {
        // A request for zero channels is raised to one.
        const ParamSet zero = ParamSet::with_channels(table, 0);
        EXPECT_EQ(zero.max_channels(), 1u);
        EXPECT_EQ(zero.at(1).slot_count(), 1u);
    }
    const ParamSet set = ParamSet::with_channels(table, 4);
    ASSERT_EQ(set.size(), 2u);
    Param& single = set.at(0);
    Param& multi = set.at(1);
    EXPECT_EQ(single.slot_count(), 1u);
    EXPECT_EQ(multi.slot_count(), 4u);

    // A single-slot parameter ignores the channel index: channel 5 writes and reads its only slot.
    single.set_ch(5, 6);
    EXPECT_EQ(single.get(), 6);
    EXPECT_EQ(single.get_ch(5), 6);

    multi.set(2);
    for (std::size_t ch = 0; ch < 4; ++ch) EXPECT_EQ(multi.get_ch(ch), 2) << ch;
    // Channels past the end go to the last slot, so 9 writes slot 3 and 100 reads slot 3.
    multi.set_ch(9, -3);
    EXPECT_EQ(multi.get_ch(3), -3);
    EXPECT_EQ(multi.get_ch(100), -3);
    EXPECT_EQ(multi.get_ch(2), 2);
    // get reads slot 0, which still holds 2.
    EXPECT_EQ(multi.get(), 2);
    multi.set_ch(1, 100);
    // Writes through a channel clamp as well: 100 is stored as 24.
    EXPECT_EQ(multi.get_ch(1), 24);

    struct Case { std::uint32_t requested, max, in_use; };
    // Requests clamp to between 1 and max: 0 gives 1, 1000 of 64 gives 64, and 3 of 1 gives 1.
    for (const Case c : {Case{0, 64, 1}, Case{1000, 64, 64}, Case{2, 64, 2}, Case{64, 64, 64}, Case{3, 1, 1}}) {
        ParamSet s = ParamSet::with_channels(table, c.max);
        // A new set starts with one channel in use, whatever its maximum.
        EXPECT_EQ(s.channels(), 1u);
        s.set_channels(c.requested);
        EXPECT_EQ(s.channels(), c.in_use) << c.requested << " of " << c.max;
    }
}

TEST(Param, SetIsASharedHandle) {
    const std::array table = {continuous("gain", -24, 24, 0, "dB")};
    std::optional<ParamSet> first = ParamSet::with_channels(table, 2);
    // A copy is another handle to the same state, counted by use_count, so a write through one
    // handle shows through the other.
    const ParamSet second = *first;
    EXPECT_TRUE(second.same_set(*first));
    EXPECT_EQ(second.use_count(), 2);
    first->at(0).set(5);
    EXPECT_EQ(second.at(0).get(), 5);
    first.reset();
    EXPECT_EQ(second.use_count(), 1);
    second.at(0).set(-5);
    EXPECT_EQ(second.at(0).get(), -5);
    // A second with_channels call builds new state, even from the same table.
    EXPECT_FALSE(ParamSet::with_channels(table, 2).same_set(second));
}

TEST(Param, HookIsInstalledOnceAndCalledByNotify) {
    const std::array table = {continuous("gain", -24, 24, 0, "dB")};
    const ParamSet set = ParamSet::with_channels(table, 2);
    set.notify();  // no hook: nothing happens

    int first = 0, second = 0;
    EXPECT_TRUE(set.set_hook([&](const ParamSet& s) {
        EXPECT_TRUE(s.same_set(set));
        ++first;
    }));
    // A hook is installed only once: a second set_hook returns false and keeps the first hook.
    EXPECT_FALSE(set.set_hook([&](const ParamSet&) { ++second; }));
    set.notify();
    // A temporary copy reaches the same hook, and the hook receives a set that is the same as the
    // original.
    ParamSet(set).notify();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
}

// A reader racing a writer only ever sees values that were written whole.
TEST(Param, ConcurrentReadersSeeWholeValues) {
    const std::array table = {per_channel()};
    const ParamSet set = ParamSet::with_channels(table, 8);
    constexpr std::array<float, 4> written = {1.0f, -23.999998f, 3.3333333f, -0.1f};
    set.at(0).set(written[0]);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The writer holds its own handle, so the shared state stays alive while it runs.
        const ParamSet own = set;
        for (int i = 0; i < 200'000; ++i) own.at(0).set(written[static_cast<std::size_t>(i) % written.size()]);
        done.store(true);
    });
    std::size_t reads = 0, bad = 0;
    // Reads go on until the writer is done and at least 1000 have been made, cycling through
    // channels 0 to 7, which set() writes. A torn value would be a float that is not in the
    // written list.
    while (!done.load() || reads < 1000) {
        const float v = set.at(0).get_ch(reads % 8);
        bad += std::find(written.begin(), written.end(), v) == written.end();
        ++reads;
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
}

TEST(Plugin, ChannelBounds) {
    struct Case { ChannelRule rule; std::uint32_t lo, hi; };
    // Fixed{0} counts as one channel and every bound is capped at 64. A reversed Range{6, 3} gives
    // 6 to 6, a range wholly above the cap gives 64 to 64, and Any gives 1 to 64.
    const std::vector<Case> cases = {
        {Fixed{2}, 2, 2},      {Fixed{0}, 1, 1},         {Fixed{500}, 64, 64},
        {Range{1, 8}, 1, 8},   {Range{0, 1000}, 1, 64},  {Range{6, 3}, 6, 6},
        {Range{100, 200}, 64, 64}, {Any{}, 1, 64},
    };
    for (const auto& c : cases) {
        const auto [lo, hi] = channel_bounds(c.rule);
        // The variant's index names the rule's alternative in the failure message.
        EXPECT_EQ(lo, c.lo) << c.rule.index();
        EXPECT_EQ(hi, c.hi) << c.rule.index();
    }
}

}  // namespace
