/*
 * Measures each channel's level with a peak or RMS detector, which can be high-passed, then blends
 * it toward the loudest channel and maps it through a static curve to a gain change in dB. That
 * change is smoothed with separate attack and release coefficients and limited by range. It is
 * then applied with make-up gain to audio that a per-channel ring can delay by the lookahead.
 * configure sets the lookahead before prepare sizes the state, and control recomputes the
 * coefficients.
 */
#include "blocks/blocks/dynamics.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

namespace kelv::blocks::dynamics {
namespace {

constexpr std::string_view MODE_CHOICES[] = {"compressor", "limiter", "gate", "expander"};
constexpr std::string_view SWITCH_CHOICES[] = {"off", "on"};
constexpr std::string_view DETECTOR_CHOICES[] = {"peak", "rms"};
constexpr std::string_view METERS[] = {"gain_reduction_db"};

// These entries are read through the enum indices below, so their order must match it;
// lookahead_ms is fixed because it sizes the rings.
constexpr ArgInfo ARGS[] = {
    {.name = "mode", .unit = "", .choices = MODE_CHOICES,
     .help = "compressor reduces by ratio above the threshold. limiter is a compressor with an infinite ratio. "
             "expander reduces by ratio below the threshold, and gate is the same with a steep ratio set by "
             "range.",
     .min = 0.0f, .max = 3.0f, .default_value = 0.0f},
    {.name = "threshold_db", .unit = "dB", .choices = {}, .help = "The level where the effect starts.",
     .min = -80.0f, .max = 0.0f, .default_value = -18.0f},
    {.name = "ratio", .unit = "", .choices = {},
     .help = "For a compressor, the input change for 1 dB of output change above the threshold. For an "
             "expander, the extra reduction below it.",
     .min = 1.0f, .max = 100.0f, .default_value = 4.0f},
    {.name = "knee_db", .unit = "dB", .choices = {}, .help = "The width of the soft transition around the threshold.",
     .min = 0.0f, .max = 24.0f, .default_value = 6.0f},
    {.name = "attack_ms", .unit = "ms", .choices = {}, .help = "How fast the gain reduction builds.",
     .min = 0.01f, .max = 200.0f, .default_value = 10.0f},
    {.name = "release_ms", .unit = "ms", .choices = {}, .help = "How fast the gain comes back.",
     .min = 1.0f, .max = 2000.0f, .default_value = 120.0f},
    {.name = "makeup_db", .unit = "dB", .choices = {}, .help = "Gain after the processing.",
     .min = -24.0f, .max = 36.0f, .default_value = 0.0f},
    {.name = "auto_makeup", .unit = "", .choices = SWITCH_CHOICES,
     .help = "Adds the gain a typical signal loses, estimated from the threshold and ratio.",
     .min = 0.0f, .max = 1.0f, .default_value = 0.0f},
    {.name = "detector", .unit = "", .choices = DETECTOR_CHOICES,
     .help = "How the level is measured. rms follows loudness and is gentler.",
     .min = 0.0f, .max = 1.0f, .default_value = 0.0f},
    {.name = "sidechain_hpf_hz", .unit = "Hz", .choices = {},
     .help = "A high-pass on the detector alone. Near 10 Hz it does nothing.",
     .min = 10.0f, .max = 1000.0f, .default_value = 10.0f},
    {.name = "link", .unit = "", .choices = {},
     .help = "0 measures each channel on its own and 1 uses the loudest channel for all of them.",
     .min = 0.0f, .max = 1.0f, .default_value = 1.0f},
    {.name = "lookahead_ms", .unit = "ms", .choices = {},
     .help = "Delays the audio so the detector sees peaks early. Adds this much latency.",
     .min = 0.0f, .max = 10.0f, .default_value = 0.0f, .fixed = true},
    {.name = "range_db", .unit = "dB", .choices = {}, .help = "The most the gain can be turned down.",
     .min = 0.0f, .max = 80.0f, .default_value = 80.0f},
};

enum : std::size_t {
    MODE, THRESHOLD_DB, RATIO, KNEE_DB, ATTACK_MS, RELEASE_MS, MAKEUP_DB, AUTO_MAKEUP, DETECTOR,
    SIDECHAIN_HPF_HZ, LINK, LOOKAHEAD_MS, RANGE_DB
};

std::unique_ptr<Block> make() { return std::make_unique<Dynamics>(); }

void flush(float& v) {
    if (std::fabs(v) < 1e-20f) v = 0.0f;
}

}  // namespace

const BlockInfo INFO{
    .name = "dynamics",
    .help = "A dynamics processor. As a compressor or limiter it turns down what rises above the threshold. As "
            "a gate or expander it turns down what falls below it. The detector can be filtered so bass does not "
            "pump the whole mix, and the channels can be linked so the stereo image holds still. A lookahead "
            "adds latency, which the plugin reports to the host.",
    .args = ARGS,
    .meters = METERS,
    .make = make,
};

void Dynamics::configure(std::span<const float> values) {
    // The value sizes memory, so anything outside the argument's range is kept out.
    const float ms = values[LOOKAHEAD_MS];
    // NaN would pass std::clamp unchanged, so it is caught first and gets the default of 0.
    lookahead_ms_ = std::isnan(ms) ? 0.0f : std::clamp(ms, 0.0f, 10.0f);
}

void Dynamics::prepare(float sample_rate, std::size_t channels) {
    // Back to a default block that keeps the configured lookahead and the
    // vectors' memory, so a repeated prepare of the same size allocates nothing.
    Dynamics fresh;
    fresh.lookahead_ms_ = lookahead_ms_;
    fresh.rings_ = std::move(rings_);
    fresh.gain_ = std::move(gain_);
    fresh.mean_square_ = std::move(mean_square_);
    fresh.sidechain_ = std::move(sidechain_);
    fresh.level_ = std::move(level_);
    *this = std::move(fresh);
    sample_rate_ = sample_rate;
    // This gives a 10 ms time constant: at 48000 Hz it is exp(-1 / 480).
    rms_coefficient_ = std::exp(-1.0f / (sample_rate * 0.01f));
    // The lookahead is rounded to whole samples: 5 ms at 48000 Hz is 240.
    lookahead_ = static_cast<std::size_t>(std::lround(sample_rate * lookahead_ms_ * 0.001f));
    channels_ = channels;
    // Each channel keeps at least one slot, so the stride ring used in process is never zero even
    // with no lookahead.
    rings_.assign(channels * std::max<std::size_t>(lookahead_, 1), 0.0f);
    gain_.assign(channels, 0.0f);
    mean_square_.assign(channels, 0.0f);
    sidechain_.assign(channels, 0.0f);
    level_.assign(channels, 0.0f);
}

void Dynamics::control(std::span<const float> values) {
    // The mode value is truncated and clamped, so any value selects one of the four modes.
    mode_ = static_cast<Mode>(std::clamp(static_cast<int>(values[MODE]), 0, 3));
    const float ratio = values[RATIO];
    switch (mode_) {
    case Mode::limiter: ratio_ = 1000.0f; break;
    // A gate is an expander whose ratio is at least 20.
    case Mode::gate: ratio_ = std::max(ratio, 20.0f); break;
    default: ratio_ = ratio; break;
    }
    // These are per-sample smoothing coefficients for a time in ms: 10 ms at 48000 Hz gives
    // exp(-1/480) ≈ 0.998.
    attack_ = std::exp(-1.0f / (values[ATTACK_MS] * 0.001f * sample_rate_));
    release_ = std::exp(-1.0f / (sample_rate_ * values[RELEASE_MS] * 0.001f));
    float automatic = 0.0f;
    if (mode_ == Mode::compressor && values[AUTO_MAKEUP] >= 0.5f) {
        // This is half the reduction a 0 dB input would get, capped at 24 dB: threshold -18 and
        // ratio 4 give 0.75 × 18 × 0.5 = 6.75 dB. Only compressor mode adds it.
        automatic = std::min((1.0f - 1.0f / ratio_) * values[THRESHOLD_DB] * -0.5f, 24.0f);
    }
    makeup_ = values[MAKEUP_DB] + automatic;
    rms_ = values[DETECTOR] >= 0.5f;
    const float hpf = values[SIDECHAIN_HPF_HZ];
    // At 15 Hz or below the detector's high-pass is off (k = 0), so the 10 Hz default does no
    // filtering. Otherwise k is a one-pole low-pass coefficient whose state is subtracted from the
    // input.
    sidechain_k_ = hpf > 15.0f
                       ? 1.0f - std::exp(-6.2831855f * std::clamp(hpf, 1.0f, 0.49f * sample_rate_) / sample_rate_)
                       : 0.0f;
    threshold_ = values[THRESHOLD_DB];
    knee_ = values[KNEE_DB];
    link_ = values[LINK];
    range_ = values[RANGE_DB];
}

// Above the knee, a compressor loses (1 - 1/ratio) dB per dB over the threshold; inside the knee,
// the quadratic meets both lines at d = ±knee/2. With ratio 4 and knee 6, d = 0 gives -0.75 × 9 /
// 12 ≈ -0.56 dB and d = 6 gives -4.5 dB. Gate and expander mirror this below the threshold, losing
// (ratio - 1) dB per dB under it.
float Dynamics::curve(float d) const {
    const float h = knee_ / 2.0f;
    const bool in_knee = knee_ > 0.0f && std::fabs(d) < h;
    // The knee's square is formed first, then scaled by the slope.
    if (mode_ == Mode::compressor || mode_ == Mode::limiter) {
        const float above = d + h;
        if (in_knee) return (1.0f / ratio_ - 1.0f) * (above * above) / (2.0f * knee_);
        return d > 0.0f ? (1.0f / ratio_ - 1.0f) * d : 0.0f;
    }
    const float below = h - d;
    if (in_knee) return -(ratio_ - 1.0f) * (below * below) / (2.0f * knee_);
    return d < 0.0f ? (ratio_ - 1.0f) * d : 0.0f;
}

void Dynamics::process(Frame& frame, std::size_t /*offset*/) {
    // More channels than prepared would overrun the per-channel state.
    const std::size_t channels = std::min(channels_, frame.channels());
    const std::size_t n = frame.frames();
    const std::size_t ring = std::max<std::size_t>(lookahead_, 1);
    const float ra = rms_coefficient_;
    const float k = sidechain_k_;
    float reduction = 0.0f;
    // Each sample takes two passes: the first stores every channel's level and finds the loudest,
    // and the second needs that maximum before computing any channel's gain.
    for (std::size_t i = 0; i < n; ++i) {
        float loudest = 0.0f;
        for (std::size_t j = 0; j < channels; ++j) {
            float x = frame.channel(j)[i];
            float& z = sidechain_[j];
            float level;
            // RMS high-passes before squaring, while peak takes the magnitude of the input minus
            // the low-pass state; either way the filter state is per channel.
            if (rms_) {
                if (k > 0.0f) {
                    z = z + k * (x - z);
                    x = x - z;
                }
                float& ms = mean_square_[j];
                ms = ms + (1.0f - ra) * (x * x - ms);
                level = std::sqrt(ms);
            } else if (k > 0.0f) {
                z = z + k * (x - z);
                level = std::fabs(x - z);
            } else {
                level = std::fabs(x);
            }
            level_[j] = level;
            loudest = std::max(loudest, level);
        }
        float r = 0.0f;
        for (std::size_t j = 0; j < channels; ++j) {
            // A link of 0 keeps the channel's own level, 1 uses the loudest, and 0.5 lies halfway
            // between.
            const float v = level_[j] + link_ * (loudest - level_[j]);
            // The floor of 1e-9 (-180 dB) keeps log10 finite on silence.
            const float d = 20.0f * std::log10(std::max(v, 1e-9f)) - threshold_;
            const float t = std::clamp(curve(d), -range_, 0.0f);
            float& g = gain_[j];
            // A target below the current gain means more reduction, so it uses the attack
            // coefficient; moving back up uses release.
            const float coefficient = t < g ? attack_ : release_;
            g = t + coefficient * (g - t);
            float& sample = frame.channel(j)[i];
            float source = sample;
            if (lookahead_ > 0) {
                // The slot holds the sample stored lookahead_ samples ago and is swapped with the
                // new one, so the audio lags the detector that sets its gain by lookahead_
                // samples.
                float& slot = rings_[j * ring + position_];
                source = slot;
                slot = sample;
            }
            // exp(x × ln10 / 20) equals 10^(x / 20), which turns dB into a linear factor.
            sample = source * std::exp((makeup_ + g) * 0.11512925f);
            r = std::min(r, g);
        }
        // The position is shared by all channels and advances once per sample, after all of them.
        if (lookahead_ > 0) position_ = (position_ + 1) % lookahead_;
        reduction = r;
    }
    // The meter shows the deepest reduction across channels at the frame's last sample as a
    // positive dB value, and keeps its old value on an empty frame.
    if (n > 0) meter_ = -reduction;
    // Tiny states are zeroed so that decays do not linger as denormals.
    for (std::size_t j = 0; j < channels; ++j) {
        flush(gain_[j]);
        flush(mean_square_[j]);
        flush(sidechain_[j]);
    }
}

}  // namespace kelv::blocks::dynamics
