/*
 * Memoryless waveshaping. control reads the curve, bias and both gains once per control period.
 * process sends each sample of each channel through drive, bias, the curve, removal of the curve's
 * value at the bias, and then output gain. Drive and output each keep a start and an end value,
 * which run passes to glide_at. process picks the curve once and calls a loop made for that curve
 * alone.
 */
#include "blocks/blocks/shaper.h"

#include <memory>
#include <string_view>

#include "blocks/blocks/glide.h"

namespace kelv::blocks::shaper {
namespace {

constexpr std::string_view CURVE_CHOICES[] = {"tanh", "hard", "softclip", "fold", "tube"};

constexpr ArgInfo ARGS[] = {
    {.name = "curve", .unit = "", .choices = CURVE_CHOICES,
     .help = "tanh rounds the peaks smoothly. hard cuts them flat. softclip is a gentle cubic knee. fold wraps "
             "the peaks back on themselves. tube is asymmetric, saturating one half harder than the other.",
     .min = 0.0f, .max = 4.0f, .default_value = 0.0f},
    {.name = "drive_db", .unit = "dB", .choices = {}, .help = "Gain before the curve.",
     .min = -24.0f, .max = 48.0f, .default_value = 0.0f},
    {.name = "bias", .unit = "", .choices = {},
     .help = "Moves the signal off centre before the curve. The constant this adds is removed after.",
     .min = -1.0f, .max = 1.0f, .default_value = 0.0f},
    {.name = "output_db", .unit = "dB", .choices = {}, .help = "Gain after the curve.",
     .min = -48.0f, .max = 24.0f, .default_value = 0.0f},
};

enum : std::size_t { CURVE, DRIVE_DB, BIAS, OUTPUT_DB };

std::unique_ptr<Block> make() { return std::make_unique<Shaper>(); }

}  // namespace

const BlockInfo INFO{
    .name = "shaper",
    .help = "Pushes the signal through a curve. Drive sets how hard, and every curve adds harmonics. Bias moves "
            "the signal off centre before the curve, which adds even harmonics. It does not oversample yet, so "
            "very high drive can alias. Follow it with a low-pass to tame the top.",
    .args = ARGS,
    .meters = {},
    .make = make,
};

// Resetting clears set_, so the first control after prepare starts straight at its gains.
void Shaper::prepare(float /*sample_rate*/, std::size_t /*channels*/) { *this = Shaper{}; }

void Shaper::control(std::span<const float> values) {
    // The value is truncated and clamped, so the switch in process always finds a case: 2.7 picks
    // softclip and 9 picks tube.
    curve_ = static_cast<Curve>(std::clamp(static_cast<int>(values[CURVE]), 0, 4));
    bias_ = values[BIAS];
    // This is subtracted after the curve so that silence stays silent. With tanh and a bias of
    // 0.5, a zero input gives w = 0.5, and tanh(0.5) - offset_ = 0.
    offset_ = shape(curve_, bias_);
    const float drive = db_to_gain(values[DRIVE_DB]);
    const float output = db_to_gain(values[OUTPUT_DB]);
    // Each new period starts where the last one ended. The first call starts at its own values,
    // because starting from the zero defaults would rise from silence.
    if (set_) {
        drive_start_ = drive_end_;
        output_start_ = output_end_;
    } else {
        drive_start_ = drive;
        output_start_ = output;
        set_ = true;
    }
    drive_end_ = drive;
    output_end_ = output;
}

template <Curve C>
void Shaper::run(Frame& frame, std::size_t offset) const {
    for (std::size_t c = 0; c < frame.channels(); ++c) {
        const std::span<float> samples = frame.channel(c);
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const float q = glide_position(offset, k);
            const float w = bias_ + samples[k] * glide_at(drive_start_, drive_end_, q);
            samples[k] = glide_at(output_start_, output_end_, q) * (shape(C, w) - offset_);
        }
    }
}

// One loop per curve, so the curve choice is made once per frame.
void Shaper::process(Frame& frame, std::size_t offset) {
    switch (curve_) {
    case Curve::tanh: return run<Curve::tanh>(frame, offset);
    case Curve::hard: return run<Curve::hard>(frame, offset);
    case Curve::softclip: return run<Curve::softclip>(frame, offset);
    case Curve::fold: return run<Curve::fold>(frame, offset);
    case Curve::tube: return run<Curve::tube>(frame, offset);
    }
}

}  // namespace kelv::blocks::shaper
