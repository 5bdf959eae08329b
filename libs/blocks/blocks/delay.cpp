/*
 * Keeps a ring of past input per channel and reads it back at an interpolated delay, feeding the
 * low-passed output back in on top of the new input. configure must run before prepare, since the
 * ring length comes from max_ms_. control turns the millisecond arguments into samples and
 * coefficients. process glides the delay from the previous control target to the new one across
 * the period while an LFO swings it, and outputs only the delayed signal.
 */
#include "blocks/blocks/delay.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>
#include <utility>

#include "blocks/blocks/glide.h"

namespace kelv::blocks::delay {
namespace {

constexpr std::string_view MODE_CHOICES[] = {"normal", "pingpong"};

// These entries are read through the enum indices below, so their order must match it; max_ms is
// fixed because it sizes the rings.
constexpr ArgInfo ARGS[] = {
    {.name = "time_ms", .unit = "ms", .choices = {},
     .help = "The delay. Bind it to sync(beats) to lock it to the tempo.",
     .min = 0.1f, .max = 4000.0f, .default_value = 250.0f},
    {.name = "feedback", .unit = "", .choices = {},
     .help = "How much of the output returns to the input. It stays below 1 so the echoes die away.",
     .min = 0.0f, .max = 0.97f, .default_value = 0.35f},
    {.name = "damp_hz", .unit = "Hz", .choices = {},
     .help = "A low-pass in the feedback path, so each repeat is darker.",
     .min = 200.0f, .max = 20000.0f, .default_value = 8000.0f},
    {.name = "mode", .unit = "", .choices = MODE_CHOICES,
     .help = "pingpong bounces the echoes between left and right when there are two channels.",
     .min = 0.0f, .max = 1.0f, .default_value = 0.0f},
    {.name = "mod_depth_ms", .unit = "ms", .choices = {}, .help = "How far the delay time swings from an LFO.",
     .min = 0.0f, .max = 20.0f, .default_value = 0.0f},
    {.name = "mod_rate_hz", .unit = "Hz", .choices = {}, .help = "The speed of that swing.",
     .min = 0.02f, .max = 20.0f, .default_value = 0.5f},
    {.name = "max_ms", .unit = "ms", .choices = {},
     .help = "The longest delay the line can hold. Sets the memory used.",
     .min = 10.0f, .max = 4000.0f, .default_value = 2000.0f, .fixed = true},
};

enum : std::size_t { TIME_MS, FEEDBACK, DAMP_HZ, MODE, MOD_DEPTH_MS, MOD_RATE_HZ, MAX_MS };

std::unique_ptr<Block> make() { return std::make_unique<Delay>(); }

// The phase is in cycles and only its fraction is scaled to radians, so the sine argument stays
// small as the phase grows; u = 1.25 gives sin(π/2) = 1.
double lfo(double u) { return std::sin(2.0 * std::numbers::pi * (u - std::trunc(u))); }

}  // namespace

const BlockInfo INFO{
    .name = "delay",
    .help = "A delay line. The block outputs only the delayed signal, so set the node's `mix` to blend it with "
            "the dry sound. For an echo use 100 ms or more with feedback. For a chorus use 10 to 30 ms with "
            "depth and no feedback and a mix of 0.5. For a flanger use 1 to 5 ms with depth and feedback. For a "
            "vibrato use mix 1.",
    .args = ARGS,
    .meters = {},
    .make = make,
};

// position_ is the next slot to write, so input from i samples ago sits at position_ - i. The four
// taps are i - 1 to i + 2 samples old, and t runs from y0 toward the older y1: d = 3.25 gives i =
// 3 and t = 0.25.
float Line::read(float d) const {
    const std::size_t n = buffer_.size();
    // The floor of 2 keeps the newest tap at least one sample old, clear of the slot about to be
    // written; the ceiling keeps the oldest tap inside the ring.
    d = std::clamp(d, 2.0f, static_cast<float>(n) - 4.0f);
    const float fi = std::floor(d);
    const float t = d - fi;
    // The float bound can round past n - 4 on a line longer than 2^24.
    const std::size_t i = std::min(static_cast<std::size_t>(fi), n - 4);
    // i lies in [2, n - 4] and the position in [0, n), so base - 2 to base + 1
    // stay within [0, 2n): one conditional subtraction wraps each of them.
    const std::size_t base = position_ + n - i;
    const auto wrap = [n](std::size_t k) { return k >= n ? k - n : k; };
    const float ym1 = buffer_[wrap(base + 1)];
    const float y0 = buffer_[wrap(base)];
    const float y1 = buffer_[wrap(base - 1)];
    const float y2 = buffer_[wrap(base - 2)];
    const float c1 = 0.5f * (y1 - ym1);
    const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
    const float c3 = 1.5f * (y0 - y1) + 0.5f * (y2 - ym1);
    return y0 + t * (c1 + t * (c2 + t * c3));
}

void Delay::configure(std::span<const float> values) {
    // The value sizes memory, so anything outside the argument's range is kept out.
    const float ms = values[MAX_MS];
    // std::clamp passes NaN through unchanged, so NaN is caught first and gets the argument's
    // default.
    max_ms_ = std::isnan(ms) ? 2000.0f : std::clamp(ms, 10.0f, 4000.0f);
}

void Delay::prepare(float sample_rate, std::size_t channels) {
    // Back to a default block that keeps the configured size and the lines'
    // memory, so a repeated prepare of the same size allocates nothing.
    Delay fresh;
    fresh.max_ms_ = max_ms_;
    fresh.lines_ = std::move(lines_);
    *this = std::move(fresh);
    sample_rate_ = sample_rate;
    // The longest delay in samples plus 24 spare slots: 2000 ms at 48000 Hz gives 96000 + 24 =
    // 96024.
    const auto length = static_cast<std::size_t>(sample_rate * max_ms_ * 0.001f) + 24;
    lines_.resize(channels);
    for (Line& line : lines_) line.reset(length);
}

void Delay::control(std::span<const float> values) {
    // The time is capped at max_ms_ and put in samples: 250 ms at 48000 Hz is 12000. The first
    // call after prepare starts at the target, so the delay does not sweep up from zero; later
    // calls glide on from the last end.
    const float target = sample_rate_ * (std::min(values[TIME_MS], max_ms_) * 0.001f);
    start_ = target_set_ ? end_ : target;
    end_ = target;
    target_set_ = true;
    feedback_ = values[FEEDBACK];
    // This is the one-pole coefficient 1 - exp(-2π f / fs), with f kept below 0.49 fs: 8000 Hz at
    // 48000 Hz gives about 0.65.
    damping_ = 1.0f - std::exp(-6.2831855f * std::clamp(values[DAMP_HZ], 1.0f, 0.49f * sample_rate_) / sample_rate_);
    depth_ = sample_rate_ * (values[MOD_DEPTH_MS] * 0.001f);
    increment_ = static_cast<double>(values[MOD_RATE_HZ]) / static_cast<double>(sample_rate_);
    // Any line count other than two falls back to the normal path.
    pingpong_ = values[MODE] >= 0.5f && lines_.size() == 2;
}

float Delay::delay_at(std::size_t offset, std::size_t k, double u) const {
    const float time = glide_at(start_, end_, glide_position(offset, k));
    // Without depth the swing adds an exact zero to a positive time: skip its sine.
    if (depth_ == 0.0f) return time;
    return time + depth_ * static_cast<float>(lfo(u));
}

void Delay::process(Frame& frame, std::size_t offset) {
    if (pingpong_ && frame.channels() >= 2) {
        process_pingpong(frame, offset);
    } else {
        process_normal(frame, offset);
    }
    // The phase advances by the whole frame once both paths have used it, keeping only the
    // fraction so the double stays small.
    const double next = phase_ + increment_ * static_cast<double>(frame.frames());
    phase_ = next - std::trunc(next);
    for (Line& line : lines_) {
        if (std::fabs(line.damping) < 1e-20f) line.damping = 0.0f;
    }
}

void Delay::process_normal(Frame& frame, std::size_t offset) {
    const std::size_t channels = std::min(lines_.size(), frame.channels());
    for (std::size_t c = 0; c < channels; ++c) {
        Line& line = lines_[c];
        // Each channel's LFO runs a quarter cycle ahead of the one before.
        const double phase = phase_ + 0.25 * static_cast<double>(c);
        const std::span<float> samples = frame.channel(c);
        for (std::size_t k = 0; k < samples.size(); ++k) {
            // The read comes before the write, so a one-sample delay returns the previous input.
            // The damped value is what feeds back, so each repeat passes the low-pass once more.
            const float v = line.read(delay_at(offset, k, phase + increment_ * static_cast<double>(k)));
            line.damping = line.damping + damping_ * (v - line.damping);
            line.write(feedback_ * line.damping + samples[k]);
            samples[k] = v;
        }
    }
}

// Both lines read at one shared delay. The input, summed to mono, enters only the left line, and
// each line is fed from the other's damped output, so the echoes alternate left, right, left.
void Delay::process_pingpong(Frame& frame, std::size_t offset) {
    Line& left = lines_[0];
    Line& right = lines_[1];
    const std::span<float> l = frame.channel(0);
    const std::span<float> r = frame.channel(1);
    for (std::size_t k = 0; k < l.size(); ++k) {
        const float d = delay_at(offset, k, phase_ + increment_ * static_cast<double>(k));
        const float vl = left.read(d);
        const float vr = right.read(d);
        left.damping = left.damping + damping_ * (vl - left.damping);
        right.damping = right.damping + damping_ * (vr - right.damping);
        left.write(feedback_ * right.damping + (l[k] + r[k]) * 0.5f);
        right.write(feedback_ * left.damping);
        l[k] = vl;
        r[k] = vr;
    }
}

// Counts repeats until feedback^n falls to 1/1000, with n = ceil(ln 1000 / -ln feedback) held to
// 1..60. Feedback 0.35 gives 7, and at 250 ms and 48000 Hz that is 7 × 12000 = 84000 samples.
std::uint32_t Delay::tail(std::span<const float> values, float sample_rate) const {
    const float feedback = values[FEEDBACK];
    float repeats = 1.0f;
    if (feedback > 0.01f) repeats = std::clamp(std::ceil(-6.9077554f / std::log(feedback)), 1.0f, 60.0f);
    const float samples = repeats * (sample_rate * std::min(values[TIME_MS], values[MAX_MS]) * 0.001f +
                                     sample_rate * values[MOD_DEPTH_MS] * 0.001f);
    return samples > 0.0f ? static_cast<std::uint32_t>(samples) : 0;
}

}  // namespace kelv::blocks::delay
