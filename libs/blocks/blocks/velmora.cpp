#include "blocks/blocks/velmora.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string_view>

namespace kelv::blocks::velmora {
namespace {

constexpr ArgInfo ARGS[] = {
    {.name = "fundamental_hz", .unit = "Hz", .choices = {},
     .help = "The pitch. Use note(n) for a MIDI note, or 50 or 60 to treat mains hum.",
     .min = 20.0f, .max = 2000.0f, .default_value = 110.0f},
    {.name = "harmonics", .unit = "", .choices = {},
     .help = "How many harmonics, counted from the first one affected.",
     .min = 1.0f, .max = 32.0f, .default_value = 8.0f},
    {.name = "first", .unit = "", .choices = {},
     .help = "The lowest harmonic number affected. 2 leaves the fundamental alone.",
     .min = 1.0f, .max = 32.0f, .default_value = 1.0f},
    {.name = "gain_db", .unit = "dB", .choices = {},
     .help = "Boost or cut for every band.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "tilt_db_oct", .unit = "dB", .choices = {},
     .help = "Extra gain per doubling of the harmonic number. Positive brightens the overtones.",
     .min = -12.0f, .max = 12.0f, .default_value = 0.0f},
    {.name = "odd_db", .unit = "dB", .choices = {},
     .help = "Extra gain on the odd harmonics: 1, 3, 5 and so on.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "even_db", .unit = "dB", .choices = {},
     .help = "Extra gain on the even harmonics: 2, 4, 6 and so on.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "bandwidth", .unit = "", .choices = {},
     .help = "Each band's width as a fraction of the fundamental. Small is narrow and surgical.",
     .min = 0.02f, .max = 1.0f, .default_value = 0.25f},
    {.name = "stretch", .unit = "", .choices = {},
     .help = "Inharmonicity. Band k sits at k times the fundamental times sqrt(1 + stretch * k * k).",
     .min = 0.0f, .max = 0.02f, .default_value = 0.0f},
    {.name = "trim_1_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 1.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_2_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 2.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_3_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 3.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_4_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 4.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_5_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 5.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_6_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 6.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_7_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 7.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "trim_8_db", .unit = "dB", .choices = {}, .help = "Extra gain on harmonic 8.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
};

// Value indices.
enum : std::size_t { FUNDAMENTAL, HARMONICS, FIRST, GAIN, TILT, ODD, EVEN, BANDWIDTH, STRETCH, TRIM_1 };
// Smoother indices.
enum : std::size_t { S_LOG_F0, S_GAIN, S_TILT, S_ODD, S_EVEN, S_LOG_BW, S_STRETCH, S_TRIM_1 };

constexpr std::size_t TRIMS = 8;

std::unique_ptr<Block> make() { return std::make_unique<Velmora>(); }

}  // namespace

const BlockInfo INFO{
    .name = "velmora",
    .help = "A parametric equalizer with its bands on the harmonics of one fundamental. Band k sits at k times "
            "the fundamental and has the gain base + tilt * log2(k) + (odd or even lift) + the trim for harmonic "
            "k, if there is one. Bandwidth is a fraction of the fundamental, so the bands cover the spectrum "
            "evenly and a narrow setting rings like a comb. Harmonics above 45% of the sample rate are left out.",
    .args = ARGS,
    .meters = {},
    .make = make,
};

void Velmora::prepare(float sample_rate, std::size_t channels) {
    states_.assign(channels, Bands{});
    coeffs_.fill(biquad::Coeffs{});
    designed_.fill(Design{});
    active_.fill(false);
    count_ = 0;
    for (auto& s : smoothers_) s.reset();
    sample_rate_ = sample_rate;
    r_ = smoothing_coefficient(sample_rate, 0.008f);
}

void Velmora::control(std::span<const float> values) {
    const float f0 = std::exp2(smoothers_[S_LOG_F0].step(std::log2(values[FUNDAMENTAL]), r_));
    const float gain = smoothers_[S_GAIN].step(values[GAIN], r_);
    const float tilt = smoothers_[S_TILT].step(values[TILT], r_);
    const float odd = smoothers_[S_ODD].step(values[ODD], r_);
    const float even = smoothers_[S_EVEN].step(values[EVEN], r_);
    const float bw = std::exp2(smoothers_[S_LOG_BW].step(std::log2(values[BANDWIDTH]), r_));
    const float stretch = smoothers_[S_STRETCH].step(values[STRETCH], r_);
    std::array<float, TRIMS> trim{};
    for (std::size_t i = 0; i < TRIMS; ++i) trim[i] = smoothers_[S_TRIM_1 + i].step(values[TRIM_1 + i], r_);

    active_.fill(false);
    count_ = 0;

    // std::round takes halves away from zero; the ranges keep both at least 1.
    const long first = std::lround(values[FIRST]);
    const long count = std::lround(values[HARMONICS]);
    const long last = std::min<long>(first + count - 1, static_cast<long>(MAX_BANDS));
    const float limit = 0.45f * sample_rate_;

    for (long h = std::max(first, 1L); h <= last; ++h) {
        const float hf = static_cast<float>(h);
        const float f = f0 * hf * std::sqrt(1.0f + stretch * hf * hf);
        // Frequency grows with h, so nothing above this one fits either.
        if (f >= limit) break;
        float g = (h % 2 != 0 ? odd : even) + gain + tilt * std::log2(hf);
        if (h <= static_cast<long>(TRIMS)) g += trim[static_cast<std::size_t>(h - 1)];
        if (std::fabs(g) < 0.02f) continue;
        const float q = std::clamp(f / (f0 * bw), 0.5f, 300.0f);
        g = std::clamp(g, -36.0f, 36.0f);
        const auto i = static_cast<std::size_t>(h - 1);
        // Settled settings give the same inputs tick after tick; the design
        // is a pure function of them, so the section already in place is it.
        if (!designed_[i].matches(f, q, g)) {
            coeffs_[i] = biquad::design(biquad::Type::peak, f, q, g, sample_rate_);
            designed_[i] = Design{f, q, g, true};
        }
        active_[i] = true;
        order_[count_++] = static_cast<std::uint8_t>(i);
    }
}

bool Velmora::Design::matches(float f2, float q2, float g2) const {
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    return set && bits(f) == bits(f2) && bits(q) == bits(q2) && bits(g) == bits(g2);
}

void Velmora::clear_inactive(Bands& st) const {
    // A band that comes back must start from rest.
    for (std::size_t i = 0; i < MAX_BANDS; ++i) {
        if (!active_[i]) st[i] = biquad::State{};
    }
}

namespace {

using biquad::Coeffs;
using biquad::State;
using biquad::tick;

// The sections run over a whole piece one after another, so each one's
// coefficients and memory stay in registers, and two at a time with the second
// one sample behind the first, so that independent recursions overlap in the
// pipeline. Every sample still meets the same ticks in the same order.

// Sections k1 then k2 over the n samples of x.
void two_sections(const Coeffs& k1, State& s1, const Coeffs& k2, State& s2, float* x, std::size_t n) {
    if (n == 0) return;
    State a1 = s1, a2 = s2;
    float held = tick(k1, a1, x[0]);  // the first section's output for sample m - 1
    for (std::size_t m = 1; m < n; ++m) {
        const float next = tick(k1, a1, x[m]);
        x[m - 1] = tick(k2, a2, held);
        held = next;
    }
    x[n - 1] = tick(k2, a2, held);
    s1 = a1, s2 = a2;
}

// The same on two channels at once: four recursions in flight.
void two_sections(const Coeffs& k1, const Coeffs& k2, Bands& sa, Bands& sb, std::size_t i1, std::size_t i2,
                  float* __restrict a, float* __restrict b, std::size_t n) {
    if (n == 0) return;
    State a1 = sa[i1], a2 = sa[i2], b1 = sb[i1], b2 = sb[i2];
    float ha = tick(k1, a1, a[0]);
    float hb = tick(k1, b1, b[0]);
    for (std::size_t m = 1; m < n; ++m) {
        const float na = tick(k1, a1, a[m]);
        const float nb = tick(k1, b1, b[m]);
        a[m - 1] = tick(k2, a2, ha);
        b[m - 1] = tick(k2, b2, hb);
        ha = na;
        hb = nb;
    }
    a[n - 1] = tick(k2, a2, ha);
    b[n - 1] = tick(k2, b2, hb);
    sa[i1] = a1, sa[i2] = a2, sb[i1] = b1, sb[i2] = b2;
}

void one_section(const Coeffs& k, State& s, float* x, std::size_t n) {
    State a = s;
    for (std::size_t m = 0; m < n; ++m) x[m] = tick(k, a, x[m]);
    s = a;
}

}  // namespace

void Velmora::process(Frame& frame, std::size_t /*offset*/) {
    const std::size_t channels = std::min(states_.size(), frame.channels());
    const std::size_t n = frame.frames();
    for (std::size_t c = 0; c < channels; ++c) clear_inactive(states_[c]);
    // With no band active every state was just cleared: nothing to run or flush.
    if (count_ == 0) return;
    std::size_t c = 0;
    for (; c + 1 < channels; c += 2) {
        Bands& sa = states_[c];
        Bands& sb = states_[c + 1];
        float* a = frame.channel(c).data();
        float* b = frame.channel(c + 1).data();
        std::size_t j = 0;
        for (; j + 1 < count_; j += 2) {
            two_sections(coeffs_[order_[j]], coeffs_[order_[j + 1]], sa, sb, order_[j], order_[j + 1], a, b, n);
        }
        if (j < count_) {
            const std::size_t i = order_[j];
            one_section(coeffs_[i], sa[i], a, n);
            one_section(coeffs_[i], sb[i], b, n);
        }
    }
    if (c < channels) {
        Bands& st = states_[c];
        float* x = frame.channel(c).data();
        std::size_t j = 0;
        for (; j + 1 < count_; j += 2) {
            two_sections(coeffs_[order_[j]], st[order_[j]], coeffs_[order_[j + 1]], st[order_[j + 1]], x, n);
        }
        if (j < count_) one_section(coeffs_[order_[j]], st[order_[j]], x, n);
    }
    for (std::size_t k = 0; k < channels; ++k) {
        for (auto& s : states_[k]) biquad::flush(s);
    }
}

const biquad::Coeffs* Velmora::band(std::size_t h) const {
    if (h < 1 || h > MAX_BANDS || !active_[h - 1]) return nullptr;
    return &coeffs_[h - 1];
}

}  // namespace kelv::blocks::velmora
