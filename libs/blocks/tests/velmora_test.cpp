#include "blocks/blocks/velmora.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string_view>
#include <vector>

namespace kelv::blocks::velmora {
namespace {

using biquad::Coeffs;
using biquad::Type;

enum : std::size_t { F0, HARMONICS, FIRST, GAIN, TILT, ODD, EVEN, BW, STRETCH, TRIM_1 };

std::vector<float> defaults() {
    std::vector<float> v;
    for (const ArgInfo& a : INFO.args) v.push_back(a.default_value);
    return v;
}

// Runs one channel-set of signals through the block, one control call per period.
void run(Velmora& b, const std::vector<float>& values, std::vector<std::vector<float>>& signals) {
    Frame frame(signals.size());
    const std::size_t n = signals.front().size();
    for (std::size_t start = 0; start < n; start += PERIOD) {
        b.control(values);
        frame.set_frames(std::min(PERIOD, n - start));
        for (std::size_t c = 0; c < signals.size(); ++c) {
            auto ch = frame.channel(c);
            std::copy_n(signals[c].begin() + static_cast<std::ptrdiff_t>(start), ch.size(), ch.begin());
        }
        b.process(frame, 0);
        for (std::size_t c = 0; c < signals.size(); ++c) {
            auto ch = frame.channel(c);
            std::copy(ch.begin(), ch.end(), signals[c].begin() + static_cast<std::ptrdiff_t>(start));
        }
    }
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// Amplitude of the component at freq over a window holding whole cycles of it.
double amplitude(std::span<const float> y, double freq, double sr) {
    std::complex<double> sum = 0.0;
    const double w = 2.0 * std::numbers::pi * freq / sr;
    for (std::size_t n = 0; n < y.size(); ++n) sum += double{y[n]} * std::polar(1.0, -w * static_cast<double>(n));
    return 2.0 * std::abs(sum) / static_cast<double>(y.size());
}

// Centre frequency, Q and gain of a peaking section, read back from its coefficients.
struct Peak {
    double freq, q, gain_db;
};
Peak read_peak(const Coeffs& k, double sr) {
    const double sum = double{k.b0} + double{k.b2};   // 2 / a0
    const double a0 = 2.0 / sum;
    const double w0 = std::acos(-double{k.a1} / sum);
    const double alpha_a = (double{k.b0} - double{k.b2}) / sum;  // alpha * A
    const double alpha_over_a = 1.0 - double{k.a2} * a0;         // alpha / A
    const double alpha = std::sqrt(alpha_a * alpha_over_a);
    return {w0 * sr / (2.0 * std::numbers::pi), std::sin(w0) / (2.0 * alpha),
            20.0 * std::log10(alpha_a / alpha_over_a)};
}

std::vector<int> active_bands(const Velmora& b) {
    std::vector<int> out;
    for (int h = 1; h <= 32; ++h) {
        if (b.band(static_cast<std::size_t>(h)) != nullptr) out.push_back(h);
    }
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int h = from; h <= to; ++h) out.push_back(h);
    return out;
}

TEST(Velmora, DefaultsPassAudioThroughBitForBit) {
    Velmora b;
    b.prepare(48000.0f, 2);
    std::vector<std::vector<float>> sig{noise(1000, 1), noise(1000, 2)};
    const auto in = sig;
    run(b, defaults(), sig);
    EXPECT_EQ(sig, in);
    EXPECT_TRUE(active_bands(b).empty());
}

TEST(Velmora, UnpreparedBlockPassesThrough) {
    Velmora b;
    auto v = defaults();
    v[GAIN] = 12.0f;
    std::vector<std::vector<float>> sig{noise(100, 3)};
    const auto in = sig;
    run(b, v, sig);
    EXPECT_EQ(sig, in);
}

// The magnitude through the block at a harmonic equals the product of the
// sections' responses, with the sections designed from the expected band layout.
// One steady sine at a time (float rounding in the cascade would blur a weak
// component of a mixture), measured after settling over whole cycles.
TEST(Velmora, SteadyResponseMatchesTheCascade) {
    struct Case {
        float f0;
        int harmonics;
        float bw, gain_db, sr, settle_s;
        std::vector<int> probes;
    };
    const Case cases[] = {
        {110.0f, 8, 0.25f, -12.0f, 48000.0f, 0.5f, range(1, 8)},
        {50.0f, 32, 0.1f, -12.0f, 48000.0f, 1.0f, {1, 2, 3, 7, 16, 29, 32}},
        {60.0f, 32, 0.02f, 6.0f, 44100.0f, 4.0f, {1, 2, 6, 11, 32}},
    };
    for (const Case& c : cases) {
        auto v = defaults();
        v[F0] = c.f0;
        v[HARMONICS] = static_cast<float>(c.harmonics);
        v[BW] = c.bw;
        v[GAIN] = c.gain_db;
        std::vector<Coeffs> sections;
        for (int h = 1; h <= c.harmonics; ++h) {
            const float f = c.f0 * static_cast<float>(h);
            const float q = std::min(f / (c.f0 * c.bw), 300.0f);
            sections.push_back(biquad::design(Type::peak, f, q, c.gain_db, c.sr));
        }
        const auto settle = static_cast<std::size_t>(c.settle_s * c.sr);
        const auto window = static_cast<std::size_t>(0.2f * c.sr);  // whole cycles of every harmonic
        for (int h : c.probes) {
            const double f = static_cast<double>(c.f0) * h;
            Velmora b;
            b.prepare(c.sr, 1);
            std::vector<std::vector<float>> sig{std::vector<float>(settle + window)};
            for (std::size_t n = 0; n < sig[0].size(); ++n) {
                sig[0][n] = static_cast<float>(std::sin(2.0 * std::numbers::pi * f * static_cast<double>(n) / c.sr));
            }
            run(b, v, sig);
            ASSERT_EQ(active_bands(b), range(1, c.harmonics));
            double want_db = 0.0;
            for (const Coeffs& k : sections) want_db += biquad::magnitude_db(k, f, c.sr);
            const std::span<const float> measured(sig[0].data() + settle, window);
            const double got_db = 20.0 * std::log10(amplitude(measured, f, c.sr));
            EXPECT_NEAR(got_db, want_db, 0.01) << "f0 " << c.f0 << " harmonic " << h;
        }
    }
}

TEST(Velmora, WorkedExampleBandLayout) {
    Velmora b;
    b.prepare(48000.0f, 1);
    auto v = defaults();
    v[GAIN] = -12.0f;
    b.control(v);
    for (int h = 1; h <= 8; ++h) {
        const Peak p = read_peak(*b.band(static_cast<std::size_t>(h)), 48000.0);
        EXPECT_NEAR(p.freq, 110.0 * h, 0.05 * h) << h;
        EXPECT_NEAR(p.q, 4.0 * h, 0.01 * h) << h;
        EXPECT_NEAR(p.gain_db, -12.0, 1e-3) << h;
    }
}

// Active harmonics for a few layouts: rounding of first and harmonics, and the 45% limit.
TEST(Velmora, BandSelection) {
    struct Case {
        float f0, harmonics, first, sr;
        std::vector<int> want;
    };
    const Case cases[] = {
        {110.0f, 1.5f, 1.0f, 48000.0f, {1, 2}},
        {110.0f, 1.49f, 1.0f, 48000.0f, {1}},
        {110.0f, 2.0f, 2.5f, 48000.0f, {3, 4}},
        {110.0f, 8.0f, 2.0f, 48000.0f, range(2, 9)},
        {110.0f, 32.0f, 20.0f, 48000.0f, range(20, 32)},
        {110.0f, 32.0f, 32.0f, 48000.0f, {32}},
        {2000.0f, 32.0f, 1.0f, 48000.0f, range(1, 10)},
        {2000.0f, 32.0f, 1.0f, 44100.0f, range(1, 9)},
        {2000.0f, 32.0f, 1.0f, 96000.0f, range(1, 21)},
        {2000.0f, 32.0f, 11.0f, 48000.0f, {}},
    };
    for (const Case& c : cases) {
        Velmora b;
        b.prepare(c.sr, 1);
        auto v = defaults();
        v[F0] = c.f0;
        v[HARMONICS] = c.harmonics;
        v[FIRST] = c.first;
        v[GAIN] = 3.0f;
        b.control(v);
        EXPECT_EQ(active_bands(b), c.want) << c.f0 << " Hz, harmonics " << c.harmonics << ", first " << c.first
                                           << ", " << c.sr << " Hz";
    }
}

TEST(Velmora, LimitFollowsTheSampleRateOfEachPrepare) {
    Velmora b;
    auto v = defaults();
    v[F0] = 2000.0f;
    v[HARMONICS] = 32.0f;
    v[GAIN] = 3.0f;
    const std::pair<float, int> rates[] = {{48000.0f, 10}, {96000.0f, 21}, {44100.0f, 9}};
    for (auto [sr, top] : rates) {
        b.prepare(sr, 1);
        b.control(v);
        EXPECT_EQ(active_bands(b), range(1, top)) << sr;
    }
}

// Gains per harmonic: lifts, tilt, trims by harmonic number, the 0.02 dB skip and the 36 dB clamp.
TEST(Velmora, BandGains) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, float>> set;
        std::vector<std::pair<int, double>> want;  // harmonic, gain in dB; others inactive
    };
    std::vector<std::pair<int, double>> tilted;
    for (int h = 2; h <= 32; ++h) tilted.emplace_back(h, 3.0 * std::log2(h));
    const Case cases[] = {
        {"trims act by harmonic number",
         {{FIRST, 3.0f}, {HARMONICS, 6.0f}, {TRIM_1, 12.0f}, {TRIM_1 + 1, 12.0f}, {TRIM_1 + 2, 6.0f}},
         {{3, 6.0}}},
        {"tilt is 0 at the fundamental and 5 octaves' worth at 32",
         {{HARMONICS, 32.0f}, {TILT, 3.0f}, {F0, 100.0f}}, tilted},
        {"odd and even lifts", {{HARMONICS, 4.0f}, {ODD, 2.0f}, {EVEN, -5.0f}},
         {{1, 2.0}, {2, -5.0}, {3, 2.0}, {4, -5.0}}},
        {"gains under 0.02 dB are skipped",
         {{HARMONICS, 3.0f}, {TRIM_1, 0.019f}, {TRIM_1 + 1, 0.021f}, {TRIM_1 + 2, -0.019f}}, {{2, 0.021}}},
        {"gains are clamped to 36 dB",
         {{HARMONICS, 8.0f}, {GAIN, 24.0f}, {EVEN, 24.0f}, {TILT, 12.0f}},
         {{1, 24.0}, {2, 36.0}, {3, 36.0}, {4, 36.0}, {5, 36.0}, {6, 36.0}, {7, 36.0}, {8, 36.0}}},
        {"gains are clamped to -36 dB",
         {{HARMONICS, 2.0f}, {GAIN, -24.0f}, {ODD, -24.0f}, {TILT, -12.0f}, {TRIM_1 + 1, -24.0f}},
         {{1, -36.0}, {2, -36.0}}},
    };
    for (const Case& c : cases) {
        Velmora b;
        b.prepare(48000.0f, 1);
        auto v = defaults();
        for (auto [i, x] : c.set) v[i] = x;
        b.control(v);
        std::vector<int> want_bands;
        for (auto [h, g] : c.want) {
            want_bands.push_back(h);
            const Coeffs* k = b.band(static_cast<std::size_t>(h));
            ASSERT_NE(k, nullptr) << c.what << ", harmonic " << h;
            EXPECT_NEAR(read_peak(*k, 48000.0).gain_db, g, 2e-3) << c.what << ", harmonic " << h;
        }
        EXPECT_EQ(active_bands(b), want_bands) << c.what;
    }
}

TEST(Velmora, QIsLimitedTo300) {
    Velmora b;
    b.prepare(48000.0f, 1);
    auto v = defaults();
    v[F0] = 1000.0f;
    v[HARMONICS] = 12.0f;
    v[BW] = 0.02f;
    v[GAIN] = 6.0f;
    b.control(v);
    for (int h : {1, 3, 5}) EXPECT_NEAR(read_peak(*b.band(h), 48000.0).q, 50.0 * h, 0.01 * 50 * h) << h;
    for (int h : {6, 9, 12}) EXPECT_NEAR(read_peak(*b.band(h), 48000.0).q, 300.0, 3.0) << h;
}

TEST(Velmora, StretchRaisesTheHarmonics) {
    Velmora b;
    b.prepare(48000.0f, 1);
    auto v = defaults();
    v[F0] = 100.0f;
    v[HARMONICS] = 10.0f;
    v[STRETCH] = 0.02f;
    v[GAIN] = 6.0f;
    b.control(v);
    EXPECT_NEAR(read_peak(*b.band(10), 48000.0).freq, 1000.0 * std::sqrt(3.0), 0.5);
    EXPECT_NEAR(read_peak(*b.band(1), 48000.0).freq, 100.0 * std::sqrt(1.02), 0.05);
}

// log2 of the fundamental glides with an 8 ms time constant: 100 to 400 Hz is
// half way (200 Hz) after about 5.5 ms, i.e. between the 8th and 9th period at 48 kHz.
TEST(Velmora, FundamentalGlidesInOctaves) {
    Velmora b;
    b.prepare(48000.0f, 1);
    auto v = defaults();
    v[F0] = 100.0f;
    v[HARMONICS] = 1.0f;
    v[GAIN] = 6.0f;
    b.control(v);
    EXPECT_NEAR(read_peak(*b.band(1), 48000.0).freq, 100.0, 0.05);
    v[F0] = 400.0f;
    std::vector<double> f;
    for (int i = 0; i < 9; ++i) {
        b.control(v);
        f.push_back(read_peak(*b.band(1), 48000.0).freq);
    }
    EXPECT_GT(f[0], 100.5);  // not instant
    EXPECT_LT(f[0], 115.0);
    EXPECT_LT(f[7], 200.0);  // 8 periods = 5.33 ms
    EXPECT_GT(f[7], 190.0);
    EXPECT_GT(f[8], 200.0);  // 9 periods = 6 ms
    EXPECT_LT(f[8], 210.0);

    // A new prepare drops the glide: the next control takes the target at once.
    b.prepare(48000.0f, 1);
    v[F0] = 100.0f;
    b.control(v);
    EXPECT_NEAR(read_peak(*b.band(1), 48000.0).freq, 100.0, 0.05);
}

// Reference: the one section of harmonic h run from rest over the input.
std::vector<float> run_section(const Coeffs& k, const std::vector<float>& in) {
    biquad::State s;
    std::vector<float> out;
    for (float x : in) out.push_back(static_cast<float>(biquad::peak_tick(k, s, x)));
    return out;
}

TEST(Velmora, BandThatReturnsStartsFromRest) {
    Velmora b;
    b.prepare(48000.0f, 1);
    auto v = defaults();
    v[HARMONICS] = 2.0f;
    v[TRIM_1 + 1] = 9.0f;  // only harmonic 2 is active
    std::vector<std::vector<float>> sig{noise(4 * PERIOD, 7)};
    run(b, v, sig);
    ASSERT_EQ(active_bands(b), std::vector<int>{2});

    // Harmonic 2 leaves for one period, then comes back.
    v[HARMONICS] = 1.0f;
    std::vector<std::vector<float>> gap{noise(PERIOD, 8)};
    const auto gap_in = gap;
    run(b, v, gap);
    EXPECT_EQ(gap, gap_in);

    v[HARMONICS] = 2.0f;
    const auto in = noise(PERIOD, 9);
    std::vector<std::vector<float>> back{in};
    run(b, v, back);
    EXPECT_EQ(back[0], run_section(*b.band(2), in));
}

TEST(Velmora, BandThatFadesBelowTheThresholdStartsFromRest) {
    Velmora b;
    b.prepare(48000.0f, 1);
    auto v = defaults();
    v[HARMONICS] = 1.0f;
    v[GAIN] = 6.0f;
    std::vector<std::vector<float>> sig{noise(8 * PERIOD, 10)};
    run(b, v, sig);
    // Glide the gain toward 0 until the band drops out.
    v[GAIN] = 0.0f;
    int periods = 0;
    while (b.band(1) != nullptr && periods < 1000) {
        std::vector<std::vector<float>> more{noise(PERIOD, 11)};
        run(b, v, more);
        ++periods;
    }
    ASSERT_LT(periods, 1000);
    // Back up: the first period is designed at the smoothed gain and starts from zero state.
    v[GAIN] = 6.0f;
    const auto in = noise(PERIOD, 12);
    std::vector<std::vector<float>> back{in};
    run(b, v, back);
    ASSERT_NE(b.band(1), nullptr);
    EXPECT_EQ(back[0], run_section(*b.band(1), in));
}

// Settled settings skip their ticks; any later change must still come
// through at the next tick and end where a fresh block ends.
TEST(Velmora, SettledBlockFollowsEveryLaterChange) {
    struct Case {
        std::size_t arg;
        float value;
    };
    const Case cases[] = {{F0, 120.0f}, {HARMONICS, 3.0f}, {FIRST, 2.0f}, {GAIN, -3.0f}, {TILT, 2.0f},
                          {ODD, 3.0f},  {EVEN, -3.0f},     {BW, 0.5f},    {STRETCH, 0.01f}, {TRIM_1 + 1, 5.0f}};
    auto settings = [](const Velmora& b) {
        std::vector<float> out;
        for (std::size_t h = 1; h <= MAX_BANDS; ++h) {
            if (const BandSetting* s = b.setting(h)) out.insert(out.end(), {static_cast<float>(h), s->freq, s->q, s->gain_db});
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(INFO.args[c.arg].name);
        auto v = defaults();
        v[F0] = 100.0f;
        v[HARMONICS] = 4.0f;
        v[GAIN] = 6.0f;
        Velmora settled;
        settled.prepare(48000.0f, 2);
        for (int i = 0; i < 400; ++i) settled.control(v);
        const auto before = settings(settled);
        v[c.arg] = c.value;
        settled.control(v);
        EXPECT_NE(settings(settled), before);
        Velmora fresh;
        fresh.prepare(48000.0f, 2);
        for (int i = 0; i < 400; ++i) {
            settled.control(v);
            fresh.control(v);
        }
        // A glide ends within rounding of its target, by whatever path it took.
        const auto got = settings(settled), want = settings(fresh);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f * std::fabs(want[i]) + 1e-6f);
    }
}

// Bands come and go and their gains move in any order; whatever the path,
// every section that runs is the design of the setting it reports.
TEST(Velmora, EverySectionIsTheDesignOfItsSettingThroughRandomChanges) {
    std::mt19937 gen(21);
    Velmora b;
    b.prepare(48000.0f, 2);
    auto v = defaults();
    v[HARMONICS] = 12.0f;
    v[GAIN] = 3.0f;
    // Gains near zero switch bands in and out; the rest move where they like.
    const std::size_t args[] = {GAIN, TILT, ODD, EVEN, TRIM_1, TRIM_1 + 2, TRIM_1 + 5, FIRST, HARMONICS, F0, BW};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(args) - 1);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::size_t checked = 0;
    for (int tick = 0; tick < 600; ++tick) {
        const std::size_t a = args[pick(gen)];
        const ArgInfo& info = INFO.args[a];
        float value = info.min + unit(gen) * (info.max - info.min);
        if (info.unit == std::string_view("dB") && unit(gen) < 0.5f) value = 0.0f;
        if (a == FIRST || a == HARMONICS) value = std::round(value);
        v[a] = value;
        // A few ticks at each setting: some mid-glide, some settled.
        const int ticks = 1 + static_cast<int>(unit(gen) * 40.0f);
        for (int t = 0; t < ticks; ++t) b.control(v);
        for (std::size_t h = 1; h <= MAX_BANDS; ++h) {
            const BandSetting* s = b.setting(h);
            ASSERT_EQ(s == nullptr, b.band(h) == nullptr) << h;
            if (s == nullptr) continue;
            const Peak p = read_peak(*b.band(h), 48000.0);
            ASSERT_NEAR(p.gain_db, s->gain_db, 1e-4) << "harmonic " << h << " at tick " << tick;
            ASSERT_NEAR(p.freq, s->freq, 1e-4 * s->freq) << "harmonic " << h << " at tick " << tick;
            ++checked;
        }
    }
    EXPECT_GT(checked, 1000u);
}

TEST(Velmora, ChannelsBeyondThePreparedCountPassThrough) {
    Velmora b;
    b.prepare(48000.0f, 2);
    auto v = defaults();
    v[GAIN] = 6.0f;
    std::vector<std::vector<float>> sig{noise(256, 20), noise(256, 21), noise(256, 22)};
    const auto in = sig;
    run(b, v, sig);
    EXPECT_NE(sig[0], in[0]);
    EXPECT_NE(sig[1], in[1]);
    EXPECT_EQ(sig[2], in[2]);

    // Channels are independent: the same input on two channels gives the same output.
    Velmora mono;
    mono.prepare(48000.0f, 1);
    std::vector<std::vector<float>> one{in[1]};
    run(mono, v, one);
    EXPECT_EQ(one[0], sig[1]);
}

// Narrow boosts ring for seconds; the state flush keeps the decay out of the
// subnormal range, which it would reach after about 20 s of silence.
TEST(Velmora, DecayNeverGoesSubnormal) {
    Velmora b;
    b.prepare(48000.0f, 1);
    auto v = defaults();
    v[F0] = 50.0f;
    v[HARMONICS] = 32.0f;
    v[GAIN] = 12.0f;
    v[BW] = 0.05f;
    std::vector<std::vector<float>> sig{noise(4800, 30)};
    sig[0].resize(48000 * 25, 0.0f);
    run(b, v, sig);
    float tail = 0.0f;
    for (std::size_t i = 0; i < sig[0].size(); ++i) {
        ASSERT_NE(std::fpclassify(sig[0][i]), FP_SUBNORMAL) << "sample " << i;
        if (i >= sig[0].size() - 48000) tail = std::max(tail, std::fabs(sig[0][i]));
    }
    EXPECT_LT(tail, 1e-15f);
}

TEST(Velmora, Descriptor) {
    EXPECT_EQ(INFO.name, "velmora");
    EXPECT_TRUE(INFO.meters.empty());
    const char* names[] = {"fundamental_hz", "harmonics", "first",     "gain_db",   "tilt_db_oct", "odd_db",
                           "even_db",        "bandwidth", "stretch",   "trim_1_db", "trim_2_db",   "trim_3_db",
                           "trim_4_db",      "trim_5_db", "trim_6_db", "trim_7_db", "trim_8_db"};
    ASSERT_EQ(INFO.args.size(), std::size(names));
    for (std::size_t i = 0; i < INFO.args.size(); ++i) {
        const ArgInfo& a = INFO.args[i];
        EXPECT_EQ(a.name, names[i]);
        EXPECT_TRUE(a.choices.empty());
        EXPECT_FALSE(a.fixed);
        EXPECT_EQ(a.unit, (i == 0 ? "Hz" : (i >= 3 && i <= 6) || i >= 9 ? "dB" : "")) << a.name;
    }
    auto block = INFO.make();
    ASSERT_NE(dynamic_cast<Velmora*>(block.get()), nullptr);
    EXPECT_EQ(block->latency(), 0u);
    EXPECT_EQ(block->tail(defaults(), 48000.0f), 0u);
    EXPECT_EQ(block->meter(0), 0.0f);
}

}  // namespace
}  // namespace kelv::blocks::velmora
