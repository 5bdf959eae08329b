/*
 * control turns gain, polarity and, on exactly two channels, a constant-power pan into per-channel
 * linear gains. process multiplies each channel by a glide from the previous target to the new
 * one. prepare must run first, because control needs the prepared channel count to choose between
 * one shared gain and a left and right pair.
 */
#include "blocks/blocks/gain.h"

#include <cmath>
#include <memory>
#include <string_view>

#include "blocks/blocks/glide.h"

namespace kelv::blocks::gain {
namespace {

constexpr std::string_view INVERT_CHOICES[] = {"off", "on"};

constexpr ArgInfo ARGS[] = {
    {.name = "gain_db", .unit = "dB", .choices = {}, .help = "Level change.",
     .min = -96.0f, .max = 48.0f, .default_value = 0.0f},
    {.name = "pan", .unit = "", .choices = {},
     .help = "Balance from -1 (left) to 1 (right), constant power. Only used with exactly two channels.",
     .min = -1.0f, .max = 1.0f, .default_value = 0.0f},
    {.name = "invert", .unit = "", .choices = INVERT_CHOICES, .help = "Flips the polarity.",
     .min = 0.0f, .max = 1.0f, .default_value = 0.0f},
};

enum : std::size_t { GAIN_DB, PAN, INVERT };

std::unique_ptr<Block> make() { return std::make_unique<Gain>(); }

}  // namespace

const BlockInfo INFO{
    .name = "gain",
    .help = "Changes the level, flips the polarity and pans a stereo signal. A change glides across 32 samples, "
            "so automating it does not click.",
    .args = ARGS,
    .meters = {},
    .make = make,
};

// Resetting set_ makes the first control after prepare start at its own target instead of gliding
// from zero.
void Gain::prepare(float /*sample_rate*/, std::size_t channels) {
    *this = Gain{};
    channels_ = channels;
}

void Gain::control(std::span<const float> values) {
    float g = db_to_gain(values[GAIN_DB]);
    if (values[INVERT] >= 0.5f) g = -g;
    float left = g;
    float right = g;
    if (channels_ == 2) {
        // theta runs from 0 to π/2, and scaling by √2 keeps the centre at unity. Pan 0 gives cos =
        // sin ≈ 0.707, and times 1.414 that is ≈ 1. Pan -1 gives √2 g on the left and 0 on the
        // right, and left² + right² = 2g² throughout.
        const float theta = (values[PAN] + 1.0f) * 0.7853982f;
        left = g * 1.4142135f * std::cos(theta);
        right = g * 1.4142135f * std::sin(theta);
    }
    if (set_) {
        start_ = end_;
        left_start_ = left_end_;
        right_start_ = right_end_;
    } else {
        start_ = g;
        left_start_ = left;
        right_start_ = right;
        set_ = true;
    }
    end_ = g;
    left_end_ = left;
    right_end_ = right;
}

void Gain::process(Frame& frame, std::size_t offset) {
    for (std::size_t c = 0; c < frame.channels(); ++c) {
        // With two prepared channels, channel 0 takes the left pair and every other channel takes
        // the right pair.
        if (channels_ != 2) {
            apply_glide(frame.channel(c), start_, end_, offset);
        } else if (c == 0) {
            apply_glide(frame.channel(c), left_start_, left_end_, offset);
        } else {
            apply_glide(frame.channel(c), right_start_, right_end_, offset);
        }
    }
}

}  // namespace kelv::blocks::gain
