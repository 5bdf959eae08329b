/*
 * Mid/side work on a two-channel signal. prepare checks the channel count once to decide whether
 * the block runs. control reads the mode and turns width, mid_db and side_db into mid and side
 * gains, each with a start and an end per control period. process rewrites channels 0 and 1 sample
 * by sample in the chosen mode, and only width mode uses those gains.
 */
#include "blocks/blocks/stereo.h"

#include <memory>
#include <string_view>

#include "blocks/blocks/glide.h"

namespace kelv::blocks::stereo {
namespace {

constexpr std::string_view MODE_CHOICES[] = {"width", "encode", "decode", "mono", "swap"};

constexpr ArgInfo ARGS[] = {
    {.name = "mode", .unit = "", .choices = MODE_CHOICES,
     .help = "width scales mid and side. encode puts mid in channel 0 and side in channel 1. decode reverses "
             "it. mono sums to the middle. swap exchanges left and right.",
     .min = 0.0f, .max = 4.0f, .default_value = 0.0f},
    {.name = "width", .unit = "", .choices = {},
     .help = "Side level multiplier for width mode. 0 is mono, 1 is unchanged, 2 is twice as wide.",
     .min = 0.0f, .max = 2.0f, .default_value = 1.0f},
    {.name = "mid_db", .unit = "dB", .choices = {}, .help = "Mid level for width mode.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
    {.name = "side_db", .unit = "dB", .choices = {}, .help = "Side level for width mode.",
     .min = -24.0f, .max = 24.0f, .default_value = 0.0f},
};

enum : std::size_t { MODE, WIDTH, MID_DB, SIDE_DB };

std::unique_ptr<Block> make() { return std::make_unique<Stereo>(); }

}  // namespace

const BlockInfo INFO{
    .name = "stereo",
    .help = "Mid/side work on a two-channel signal. width changes the level of the side signal and mid_db and "
            "side_db change each one's level. encode turns left and right into mid and side, so a filter or "
            "compressor on one channel, with the node's `only` option, works on the mid or the side alone. "
            "decode turns them back. With any other channel count the block does nothing.",
    .args = ARGS,
    .meters = {},
    .make = make,
};

void Stereo::prepare(float /*sample_rate*/, std::size_t channels) {
    *this = Stereo{};
    // With any other channel count, process returns at once and the signal passes through
    // unchanged.
    active_ = channels == 2;
}

void Stereo::control(std::span<const float> values) {
    // The value is truncated but not clamped, and process sends any value outside the first four
    // modes to swap.
    mode_ = static_cast<int>(values[MODE]);
    const float mid = db_to_gain(values[MID_DB]);
    // Width scales the side gain. Width 0 removes the side, so width mode gives mono, and width 2
    // at 0 dB doubles the side.
    const float side = values[WIDTH] * db_to_gain(values[SIDE_DB]);
    // The first call after prepare starts at its own gains, so the first period does not rise from
    // the zero defaults.
    if (set_) {
        mid_start_ = mid_end_;
        side_start_ = side_end_;
    } else {
        mid_start_ = mid;
        side_start_ = side;
        set_ = true;
    }
    mid_end_ = mid;
    side_end_ = side;
}

void Stereo::process(Frame& frame, std::size_t offset) {
    if (!active_ || frame.channels() < 2) return;
    const std::span<float> left = frame.channel(0);
    const std::span<float> right = frame.channel(1);
    for (std::size_t k = 0; k < left.size(); ++k) {
        // Both inputs are copied first because left[k] is overwritten before right[k] is computed.
        const float l = left[k];
        const float r = right[k];
        switch (static_cast<Mode>(mode_)) {
        case Mode::width: {
            const float q = glide_position(offset, k);
            const float m = (l + r) * 0.5f * glide_at(mid_start_, mid_end_, q);
            const float s = (l - r) * 0.5f * glide_at(side_start_, side_end_, q);
            left[k] = m + s;
            right[k] = m - s;
            break;
        }
        case Mode::encode:
            // Encode halves the sums and decode does not, so decode undoes encode. Left 1 and
            // right 0 encode to 0.5 and 0.5, which decode turns back into 1 and 0.
            left[k] = (l + r) * 0.5f;
            right[k] = (l - r) * 0.5f;
            break;
        case Mode::decode:
            left[k] = l + r;
            right[k] = l - r;
            break;
        case Mode::mono:
            left[k] = (l + r) * 0.5f;
            right[k] = (l + r) * 0.5f;
            break;
        default:
            left[k] = r;
            right[k] = l;
            break;
        }
    }
}

}  // namespace kelv::blocks::stereo
