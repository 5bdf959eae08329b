/*
 * Tremolo. control turns the rate into cycles per sample and reads the depth, the shape and the
 * per-channel phase offset. process multiplies each sample by a gain set by the wave, then carries
 * the phase on to the next frame. Every channel reads the same phase, shifted by its index times
 * the offset.
 */
#include "blocks/blocks/tremolo.h"

#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>

#include "blocks/blocks/glide.h"

namespace kelv::blocks::tremolo {
namespace {

constexpr std::string_view SHAPE_CHOICES[] = {"sine", "triangle"};

constexpr ArgInfo ARGS[] = {
    {.name = "rate_hz", .unit = "Hz", .choices = {}, .help = "The speed.",
     .min = 0.05f, .max = 40.0f, .default_value = 4.0f},
    {.name = "depth", .unit = "", .choices = {},
     .help = "0 does nothing. 1 takes the level all the way down at the bottom of each cycle.",
     .min = 0.0f, .max = 1.0f, .default_value = 0.5f},
    {.name = "shape", .unit = "", .choices = SHAPE_CHOICES, .help = "The wave.",
     .min = 0.0f, .max = 1.0f, .default_value = 0.0f},
    {.name = "stereo_phase", .unit = "deg", .choices = {},
     .help = "How far each channel's cycle is offset from the one before. 180 with two channels is an "
             "auto-pan.",
     .min = 0.0f, .max = 180.0f, .default_value = 0.0f},
};

enum : std::size_t { RATE_HZ, DEPTH, SHAPE, STEREO_PHASE };

std::unique_ptr<Block> make() { return std::make_unique<Tremolo>(); }

}  // namespace

const BlockInfo INFO{
    .name = "tremolo",
    .help = "Varies the level with a low-frequency oscillator. With the channels half a cycle apart it is an "
            "auto-pan.",
    .args = ARGS,
    .meters = {},
    .make = make,
};

void Tremolo::prepare(float sample_rate, std::size_t /*channels*/) {
    *this = Tremolo{};
    sample_rate_ = sample_rate;
}

void Tremolo::control(std::span<const float> values) {
    // This is cycles per sample: 4 Hz at 48000 Hz gives 1/12000.
    increment_ = static_cast<double>(values[RATE_HZ]) / static_cast<double>(sample_rate_);
    const float depth = values[DEPTH];
    // The first call after prepare starts at its own depth rather than gliding up from 0.
    depth_start_ = set_ ? depth_end_ : depth;
    set_ = true;
    depth_end_ = depth;
    triangle_ = values[SHAPE] >= 0.5f;
    // Degrees become cycles here. 180 is half a cycle, so two channels swing in opposite
    // directions.
    channel_offset_ = static_cast<double>(values[STEREO_PHASE]) / 360.0;
}

void Tremolo::process(Frame& frame, std::size_t offset) {
    const std::size_t n = frame.frames();
    for (std::size_t c = 0; c < frame.channels(); ++c) {
        const std::span<float> samples = frame.channel(c);
        const double base = static_cast<double>(c) * channel_offset_;
        for (std::size_t k = 0; k < n; ++k) {
            // Each sample's phase is worked out from the phase at the start of the frame, not
            // added up sample by sample.
            const double d = base + (phase_ + increment_ * static_cast<double>(k));
            const double p = d - std::trunc(d);
            // Both shapes span 0 to 2. The sine is 1 at phase 0 and 0 at a quarter cycle. The
            // triangle is 2 at phase 0 and 0 at half a cycle.
            const float s = triangle_ ? static_cast<float>(4.0 * std::fabs(p - 0.5))
                                      : static_cast<float>(std::sin(-2.0 * std::numbers::pi * p) + 1.0);
            const float depth = glide_at(depth_start_, depth_end_, glide_position(offset, k));
            // The gain runs from 1 down to 1 - depth. Depth 0.5 keeps it between 0.5 and 1, and
            // depth 1 reaches 0.
            samples[k] *= 1.0f - 0.5f * depth * s;
        }
    }
    // The phase advances by the whole frame and is kept to a fraction of a cycle, so it never
    // grows without bound.
    const double next = phase_ + increment_ * static_cast<double>(n);
    phase_ = next - std::trunc(next);
}

}  // namespace kelv::blocks::tremolo
