/*
 * Checks the saved-state format of a ParamSet. state::save writes a 12-byte header (four magic
 * bytes, then a version and a record count as little-endian u32) followed by one record per
 * parameter: a u32 slot count and that many floats. Blob builds such bytes by hand, so tests can
 * compare saved output byte for byte and forge broken or unusual blobs. Counted wraps a set with a
 * hook that counts notifications, and values_of flattens every slot. Together they let each test
 * check two things: a refused load changes no value and notifies nobody, while an accepted load
 * notifies exactly once.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace {

using namespace kelv::core;
using Bytes = std::vector<std::uint8_t>;

// Labels for Choice parameters, three of them to match the 0 to 2 range the tables give those
// parameters.
constexpr std::array<std::string_view, 3> MODES = {"Both", "Odd", "Even"};

// Builds one table entry, Kind::Continuous unless told otherwise; only Choice kinds get the MODES
// labels attached.
ParamInfo make(std::string_view id, float min, float max, float def, Kind kind = Kind::Continuous) {
    ParamInfo info;
    info.id = id;
    info.min = min;
    info.max = max;
    info.default_value = def;
    info.kind = kind;
    if (kind == Kind::Choice) info.choices = MODES;
    return info;
}

// Eleven one-slot parameters, as a product table has them.
const std::array<ParamInfo, 11> ELEVEN = {
    make("f0", 20, 2000, 110),     make("stretch", 0, 1, 0.25f), make("level", -24, 24, 0),
    make("tilt", -12, 12, -3),     make("odd", -24, 24, 0),      make("even", -24, 24, 0),
    make("q", 0.5f, 20, 4),        make("count", 1, 32, 8),      make("bypass", 0, 1, 0, Kind::Toggle),
    make("mode", 0, 2, 1, Kind::Choice), make("meter", -60, 0, -60, Kind::Meter),
};

// Appends little-endian fields to a byte vector. Every setter returns the Blob, so a whole blob is
// written as one chain, as in Blob().header(2).record({5}).
struct Blob {
    Bytes bytes;
    Blob& u32(std::uint32_t v) {
        // Low byte first: a count of 11 becomes 0B 00 00 00, the layout the header check in
        // SaveLayoutAtDefaults expects.
        for (int s = 0; s < 32; s += 8) bytes.push_back(static_cast<std::uint8_t>(v >> s));
        return *this;
    }
    // Writes the float's raw bit pattern, so NaN and signed values reach the loader exactly as
    // given.
    Blob& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    Blob& magic(std::string_view m) {
        bytes.insert(bytes.end(), m.begin(), m.end());
        return *this;
    }
    // Magic, version and record count make the 12-byte header. The defaults give the accepted
    // form; tests pass other magic or versions to forge refused ones.
    Blob& header(std::uint32_t n, std::string_view m = "KELV", std::uint32_t version = 1) {
        return magic(m).u32(version).u32(n);
    }
    // The slot count is taken from the list itself, so a record whose count disagrees with its
    // values has to be written with u32 and f32 by hand, as some refused cases do.
    Blob& record(std::initializer_list<float> values) {
        u32(static_cast<std::uint32_t>(values.size()));
        for (float v : values) f32(v);
        return *this;
    }
};

// Walks parameters in table order and every slot of each, so two sets compare equal only when they
// agree slot for slot.
std::vector<float> values_of(const ParamSet& set) {
    std::vector<float> out;
    for (std::size_t i = 0; i < set.size(); ++i)
        for (std::size_t s = 0; s < set.at(i).slot_count(); ++s) out.push_back(set.at(i).get_ch(s));
    return out;
}

// The hook is installed after the set is built, so only later changes, such as a load, are
// counted.
struct Counted {
    ParamSet set;
    int notified = 0;
    explicit Counted(std::span<const ParamInfo> table, std::uint32_t channels = 1)
        : set(ParamSet::with_channels(table, channels)) {
        set.set_hook([this](const ParamSet&) { ++notified; });
    }
};

// Eleven one-slot records of eight bytes after the 12-byte header give 100 bytes. The 64 channels
// add no slots because no parameter here is per channel, and the meter is saved like the rest.
TEST(State, SaveLayoutAtDefaults) {
    const ParamSet set = ParamSet::with_channels(ELEVEN, 64);
    Blob expected;
    expected.header(11);
    for (const auto& info : ELEVEN) expected.record({info.default_value});
    const Bytes saved = state::save(set);
    ASSERT_EQ(saved.size(), 100u);
    EXPECT_EQ(saved, expected.bytes);
    EXPECT_EQ((Bytes(saved.begin(), saved.begin() + 12)),
              (Bytes{'K', 'E', 'L', 'V', 1, 0, 0, 0, 11, 0, 0, 0}));
    // f0's record: count 1, then 110.0f (0x42DC0000) little-endian.
    EXPECT_EQ((Bytes(saved.begin() + 12, saved.begin() + 20)), (Bytes{1, 0, 0, 0, 0x00, 0x00, 0xDC, 0x42}));
}

// With three channels the per-channel trim has three slots, so its record is 4 + 3 * 4 = 16 bytes
// against 8 for each one-slot record. A load that sets several values raises the hook only once.
TEST(State, RoundTripWithMultiSlotParameters) {
    ParamInfo trim = make("trim", -24, 24, 0);
    trim.per_channel = true;
    const std::array table = {make("gain", -24, 24, 0), trim, make("mode", 0, 2, 0, Kind::Choice)};
    const ParamSet source = ParamSet::with_channels(table, 3);
    source.at(0).set(-7.5f);
    source.at(1).set_ch(0, 1.5f);
    source.at(1).set_ch(2, -2.25f);
    source.at(2).set(2);
    const Bytes saved = state::save(source);
    EXPECT_EQ(saved.size(), 12u + 8 + 16 + 8);

    Counted target(table, 3);
    ASSERT_TRUE(state::load(target.set, saved));
    EXPECT_EQ(values_of(target.set), values_of(source));
    EXPECT_EQ(target.notified, 1);
}

// Every blob here must be refused: each proper prefix of a valid blob, a wrong or lowercase magic,
// versions 0 and 2, a count promising more records than follow, and slot counts too large for the
// bytes left.
TEST(State, RefusedBlobsChangeNothing) {
    ParamInfo trim = make("trim", -24, 24, 0);
    trim.per_channel = true;
    const std::array table = {make("gain", -24, 24, 0), trim};
    const Bytes valid = Blob().header(2).record({5}).record({1, 2, 3, 4}).bytes;

    std::vector<Bytes> refused;
    for (std::size_t length = 0; length < valid.size(); ++length)
        refused.emplace_back(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
    refused.push_back(Blob().header(2, "KELX").record({5}).record({1, 2, 3, 4}).bytes);
    refused.push_back(Blob().header(2, "kelv").record({5}).record({1, 2, 3, 4}).bytes);
    refused.push_back(Blob().header(2, "KELV", 2).record({5}).record({1, 2, 3, 4}).bytes);
    refused.push_back(Blob().header(2, "KELV", 0).record({5}).record({1, 2, 3, 4}).bytes);
    refused.push_back(Blob().header(3).record({5}).record({1, 2, 3, 4}).bytes);            // a record missing
    refused.push_back(Blob().header(0xFFFFFFFFu).record({5}).bytes);                         // absurd count
    // 0x40000001 slots at four bytes each is 0x100000004 bytes, a size that would read as 4 in 32
    // bits, the size of the one float that follows.
    refused.push_back(Blob().header(1).u32(0x40000001u).f32(5).bytes);                       // absurd slot count
    // The second record claims 0xFFFFFFFF slots, but only two floats follow it.
    refused.push_back(Blob().header(2).record({5}).u32(0xFFFFFFFFu).f32(1).f32(2).bytes);

    // Each blob gets a fresh target, so nothing left over from one check affects the next.
    for (const Bytes& blob : refused) {
        Counted target(table, 4);
        const std::vector<float> before = values_of(target.set);
        EXPECT_FALSE(state::load(target.set, blob)) << "length " << blob.size();
        EXPECT_EQ(values_of(target.set), before) << "length " << blob.size();
        EXPECT_EQ(target.notified, 0);
    }

    // The unaltered blob does load: gain 5, then trim's four slots 1 to 4. The refusals above
    // therefore come from the edits and not from the table.
    Counted target(table, 4);
    ASSERT_TRUE(state::load(target.set, valid));
    EXPECT_EQ(values_of(target.set), (std::vector<float>{5, 1, 2, 3, 4}));
}

TEST(State, AcceptedBlobsLoadWhatFits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ParamInfo trim = make("trim", -24, 24, 0);
    trim.per_channel = true;
    const std::array table = {make("gain", -24, 24, 3), trim, make("mode", 0, 2, 1, Kind::Choice),
                              make("on", 0, 1, 0, Kind::Toggle), make("meter", -60, 0, -60, Kind::Meter)};
    // Values before loading: gain 3, trim 0 x4, mode 1, on 0, meter -60 (set to -6 below).
    struct Case { const char* what; Bytes blob; std::vector<float> after; };
    // Conformed case: a NaN leaves gain at 3 and trim's third slot at 0, trim clamps 1000 and
    // -1000 to 24 and -24, mode 1.5 becomes 2 and the toggle 0.5 becomes 1. In the last case, {9,
    // 9} is a sixth record with no parameter to fill, and the u32 77 trails after it.
    const std::vector<Case> cases = {
        {"empty set of records", Blob().header(0).bytes, {3, 0, 0, 0, 0, 1, 0, -6}},
        {"alternative magic", Blob().header(1, "TAVO").record({-1}).bytes, {-1, 0, 0, 0, 0, 1, 0, -6}},
        {"fewer records than parameters", Blob().header(2).record({2}).record({1, 1, 1, 1}).bytes,
         {2, 1, 1, 1, 1, 1, 0, -6}},
        {"extra values for a one-slot parameter", Blob().header(1).record({4, 5, 6}).bytes, {4, 0, 0, 0, 0, 1, 0, -6}},
        {"short record for a multi-slot parameter", Blob().header(2).record({3}).record({7, 8}).bytes,
         {3, 7, 8, 0, 0, 1, 0, -6}},
        {"conformed values", Blob().header(4).record({nan}).record({1000, -1000, nan, 2}).record({1.5f}).record({0.5f}).bytes,
         {3, 24, -24, 0, 2, 2, 1, -6}},
        {"meter skipped", Blob().header(5).record({0}).record({0}).record({0}).record({1}).record({-30}).bytes,
         {0, 0, 0, 0, 0, 0, 1, -6}},
        {"records beyond the set and trailing bytes",
         Blob().header(6).record({1}).record({1}).record({2}).record({1}).record({0}).record({9, 9}).u32(77).bytes,
         {1, 1, 0, 0, 0, 2, 1, -6}},
    };
    // The meter is first moved to -6, away from its default of -60, so a load that wrote or reset
    // it would show in every case. Even the empty record set notifies once.
    for (const auto& c : cases) {
        Counted target(table, 4);
        target.set.at(4).store_raw(0, -6);
        EXPECT_TRUE(state::load(target.set, c.blob)) << c.what;
        EXPECT_EQ(values_of(target.set), c.after) << c.what;
        EXPECT_EQ(target.notified, 1) << c.what;
    }
}

// The source holds the first ten parameters at their maxima, while the meter at index 10 keeps its
// default. The blob is then altered two ways. In one, byte 8, the low byte of the record count,
// goes from 11 to 12 and a twelfth record is appended. In the other, four bytes are added after
// the last record.
TEST(State, ProductSizedBlobWithExtraRecordOrTrailingBytes) {
    const ParamSet source = ParamSet::with_channels(ELEVEN, 2);
    for (std::size_t i = 0; i < 10; ++i) source.at(i).set(ELEVEN[i].max);
    Bytes extra_record = state::save(source);
    extra_record[8] = 12;
    // Aggregate initialisation copies the saved bytes, so record can append to them.
    Blob tail{extra_record};
    tail.record({1});
    Bytes trailing = state::save(source);
    for (std::uint8_t b : {0xde, 0xad, 0xbe, 0xef}) trailing.push_back(b);

    for (const Bytes& blob : {tail.bytes, trailing}) {
        const ParamSet target = ParamSet::with_channels(ELEVEN, 2);
        ASSERT_TRUE(state::load(target, blob));
        EXPECT_EQ(values_of(target), values_of(source));
    }
}

}  // namespace
