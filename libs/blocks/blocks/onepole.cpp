/*
 * Runs a one-pole low-pass per channel; in high-pass mode it outputs the input minus the low-pass
 * state. control steps the corner frequency through log_freq_ with k_ before deriving the
 * coefficient. process keeps one filter state per prepared channel.
 */
#include "blocks/blocks/onepole.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

namespace kelv::blocks::onepole {
namespace {

constexpr std::string_view TYPE_CHOICES[] = {"lowpass", "highpass"};

constexpr ArgInfo ARGS[] = {
    {.name = "type", .unit = "", .choices = TYPE_CHOICES, .help = "Low-pass or high-pass.",
     .min = 0.0f, .max = 1.0f, .default_value = 0.0f},
    {.name = "freq", .unit = "Hz", .choices = {}, .help = "The corner frequency, where the response is 3 dB down.",
     .min = 1.0f, .max = 24000.0f, .default_value = 1000.0f},
};

enum : std::size_t { TYPE, FREQ };

std::unique_ptr<Block> make() { return std::make_unique<OnePole>(); }

}  // namespace

const BlockInfo INFO{
    .name = "onepole",
    .help = "A first-order filter with a gentle 6 dB per octave slope. Use it for tone controls, for DC removal "
            "with a high-pass near 5 Hz, and wherever a sharper filter would sound harsh.",
    .args = ARGS,
    .meters = {},
    .make = make,
};

void OnePole::prepare(float sample_rate, std::size_t channels) {
    z_.assign(channels, 0.0f);
    log_freq_.reset();
    g_ = 0.0f;
    highpass_ = false;
    sample_rate_ = sample_rate;
    k_ = smoothing_coefficient(sample_rate, 0.0050000004f);
}

void OnePole::control(std::span<const float> values) {
    // The step runs on log2 of the frequency, so its change is measured in octaves rather than Hz;
    // exp2 brings the result back to Hz.
    const float f = std::exp2(log_freq_.step(std::log2(values[FREQ]), k_));
    // With f held below 0.49 of the sample rate, 1000 Hz at 48000 Hz gives 1 - exp(-0.131) ≈
    // 0.123.
    g_ = 1.0f - std::exp(-6.2831855f * std::clamp(f, 1.0f, 0.49f * sample_rate_) / sample_rate_);
    highpass_ = values[TYPE] >= 0.5f;
}

void OnePole::process(Frame& frame, std::size_t /*offset*/) {
    // Frames with more channels than were prepared leave the extra channels unfiltered.
    const std::size_t channels = std::min(z_.size(), frame.channels());
    for (std::size_t c = 0; c < channels; ++c) {
        float z = z_[c];
        if (highpass_) {
            for (float& x : frame.channel(c)) {
                z = z + g_ * (x - z);
                x = x - z;
            }
        } else {
            for (float& x : frame.channel(c)) {
                z = z + g_ * (x - z);
                x = z;
            }
        }
        // Tiny states are zeroed so that the decay does not linger as denormals.
        z_[c] = std::fabs(z) < 1e-20f ? 0.0f : z;
    }
}

}  // namespace kelv::blocks::onepole
