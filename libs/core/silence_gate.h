#pragma once
// Where a plug-in may stop running on silent input. Once the input has been
// silent for longer than the plug-in can ring (its tail, plus its latency) and
// its output has been quiet for a while, its output is zero and it is not
// called; it runs again from the first sample of sound, or at once after a
// parameter change. The decision is made sample by
// sample, so where it sleeps and wakes never depends on how the host cuts the
// audio into blocks.
//
// Audio thread only; nothing here allocates. Silence is tested with == 0, so
// under the flush-to-zero guard denormal input counts as silence too.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/silence_scan.h"

namespace kelv::core {

class SilenceGate {
public:
    static constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();
    // The shortest silence that puts a plug-in to sleep, whatever its tail:
    // single zero samples and short gaps in music never cut it into pieces.
    static constexpr std::uint64_t MIN_RING = 1024;
    // Nor does a plug-in whose tail is reported too short: its output must
    // also have stayed below about -180 dBFS for this many frames: low enough
    // that even the long, faint ringing of a very narrow filter is kept whole.
    static constexpr std::uint64_t QUIET_FRAMES = 256;
    static constexpr float QUIET_LEVEL = 0x1p-30f;

    // Samples a plug-in may go on sounding after its input falls silent; a
    // tail of INT32_MAX or more rings for ever.
    static std::uint64_t ring_time(std::uint32_t tail, std::uint32_t latency) {
        if (tail >= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return NEVER;
        return std::max(std::uint64_t{tail} + latency, MIN_RING);
    }

    // After prepare, reset or a parameter change: the plug-in runs, and the
    // silence counts from here.
    void wake() {
        asleep_ = false;
        silent_run_ = 0;
        quiet_run_ = 0;
    }
    bool asleep() const { return asleep_; }

    // Runs one block held in `channels` (the input, to be processed in place,
    // `frames` long). Bit j of `constant` says channel j holds its first value
    // throughout. `run(offset, count)` processes frames [offset, offset + count)
    // of every channel; `ring()` gives the current ring time, read again after
    // each run since processing may change it. Frames where the plug-in sleeps
    // are set to zero. Returns true when the whole block was zeroed that way.
    template <class Run, class Ring>
    bool process(std::span<const std::span<float>> channels, std::size_t frames, std::uint64_t constant, Run&& run,
                 Ring&& ring) {
        const Sound sound(channels, frames, constant);
        std::uint64_t limit = ring();
        bool all_zero = true;
        std::size_t i = 0;
        while (i < frames) {
            if (asleep_) {
                const std::size_t j = next_sound(sound, i, frames);
                for (const std::span<float>& c : channels) std::fill(c.begin() + i, c.begin() + j, 0.0f);
                if (j == frames) break;
                wake();
                i = j;
            }
            // Awake: run on to the next frame where the plug-in may sleep,
            // counting on its output being quiet; then look at the output.
            Awake awake{quiet_run_ >= QUIET_FRAMES ? 0 : QUIET_FRAMES - quiet_run_};
            const std::size_t j = awake_until(sound, awake, limit, i, frames);
            if (j > i) {
                run(i, j - i);
                all_zero = false;
                count_quiet(channels, frames, awake.sound_seen ? awake.last_sound + 1 : i, j, awake.sound_seen);
                limit = ring();
            }
            if (j < frames && may_sleep(limit)) asleep_ = true;
            i = j;
        }
        // Asleep already when the next frame, if silent, would be.
        if (!asleep_ && silent_run_ > 0 && may_sleep(limit)) asleep_ = true;
        return all_zero;
    }

private:
    // Which frames hold sound: channels marked constant are judged by their
    // first sample once, the others sample by sample.
    class Sound {
    public:
        Sound(std::span<const std::span<float>> channels, std::size_t frames, std::uint64_t constant)
            : channels_(channels), frames_(frames) {
            for (std::size_t c = 0; c < channels.size(); ++c) {
                const bool marked = c < 64 && ((constant >> c) & 1u) != 0 && !channels[c].empty();
                if (!marked) {
                    if (count_ < scan_.size()) {
                        scan_[count_++] = channels[c].data();
                    } else {
                        all_ = true;  // more channels than we list: look at every one
                    }
                } else if (channels[c][0] != 0.0f) {
                    dc_ = true;
                }
            }
        }
        // Bit f: frame begin + f holds sound; count <= scan::CHUNK.
        scan::Mask at(std::size_t begin, std::size_t count) const {
            if (dc_) return scan::first_bits(count);
            if (all_) {
                return scan::any_of(
                    channels_.size(), [this](std::size_t k) { return channels_[k].data(); }, frames_, begin, count,
                    scan::Nonzero{});
            }
            return scan::any_of(
                count_, [this](std::size_t k) { return scan_[k]; }, frames_, begin, count, scan::Nonzero{});
        }

    private:
        std::span<const std::span<float>> channels_;
        std::size_t frames_;
        std::array<const float*, 64> scan_;  // the first count_ are set
        std::size_t count_ = 0;
        bool dc_ = false;
        bool all_ = false;
    };

    // The first frame in [from, to) that holds sound, or `to`.
    static std::size_t next_sound(const Sound& sound, std::size_t from, std::size_t to) {
        for (std::size_t base = from; base < to; base += scan::CHUNK) {
            const scan::Mask mask = sound.at(base, std::min(scan::CHUNK, to - base));
            if (mask != 0) return base + static_cast<std::size_t>(std::countr_zero(mask));
        }
        return to;
    }

    // What an awake stretch has seen so far.
    struct Awake {
        std::uint64_t need;  // frames the output must still stay quiet for
        bool sound_seen = false;
        std::size_t last_sound = 0;
    };

    // Runs on from frame `from` while awake: returns the first frame at which
    // the plug-in may sleep, or `to`. A sound frame starts the silence count
    // again; over silent frames the counts move on all at once, up to the
    // frame where both the ring time and the quiet frames are used up.
    std::size_t awake_until(const Sound& sound, Awake& awake, std::uint64_t limit, std::size_t from,
                            std::size_t to) {
        for (std::size_t base = from; base < to; base += scan::CHUNK) {
            const std::size_t count = std::min(scan::CHUNK, to - base);
            const scan::Mask mask = sound.at(base, count);
            if (mask == 0) {
                const std::size_t stop = silence(awake, limit, count);
                if (stop < count) return base + stop;
                continue;
            }
            const std::size_t first = static_cast<std::size_t>(std::countr_zero(mask));
            const std::size_t stop = silence(awake, limit, first);
            if (stop < first) return base + stop;
            // Between the first and the last sound of a chunk the silence is
            // too short to sleep in: only the last sound counts.
            const std::size_t last = static_cast<std::size_t>(std::bit_width(mask)) - 1;
            silent_run_ = 0;
            awake.need = QUIET_FRAMES;
            awake.sound_seen = true;
            awake.last_sound = base + last;
            const std::size_t after = count - 1 - last;
            const std::size_t rest = silence(awake, limit, after);
            if (rest < after) return base + last + 1 + rest;
        }
        return to;
    }
    static_assert(QUIET_FRAMES >= scan::CHUNK, "a sleep may fall between two sounds of one chunk");

    // Moves the counts on over `length` silent frames; returns how many of
    // them pass before the plug-in may sleep (all, when it may not in them).
    std::size_t silence(Awake& awake, std::uint64_t limit, std::size_t length) {
        const std::uint64_t wait = std::max(limit > silent_run_ ? limit - silent_run_ : 0, awake.need);
        const std::size_t step = wait < length ? static_cast<std::size_t>(wait) : length;
        silent_run_ += step;
        awake.need -= std::min<std::uint64_t>(awake.need, step);
        return step;
    }
    bool may_sleep(std::uint64_t limit) const { return silent_run_ >= limit && quiet_run_ >= QUIET_FRAMES; }

    // After a run of frames [from, to) whose input was silent (and, when
    // `restart`, came right after sound): the quiet frames at the end of the output.
    void count_quiet(std::span<const std::span<float>> channels, std::size_t frames, std::size_t from, std::size_t to,
                     bool restart) {
        const std::size_t k = after_loud(channels, frames, from, to);
        quiet_run_ = restart || k > from ? to - k : quiet_run_ + (to - k);
    }
    // One past the last frame in [from, to) where some channel is not quiet, or `from`.
    static std::size_t after_loud(std::span<const std::span<float>> channels, std::size_t frames, std::size_t from,
                                  std::size_t to) {
        std::size_t end = to;
        while (end > from) {
            const std::size_t count = std::min(scan::CHUNK, end - from);
            const std::size_t base = end - count;
            const scan::Mask mask = scan::any_of(
                channels.size(), [channels](std::size_t k) { return channels[k].data(); }, frames, base, count,
                scan::Loud{QUIET_LEVEL});
            if (mask != 0) return base + static_cast<std::size_t>(std::bit_width(mask));
            end = base;
        }
        return from;
    }

    bool asleep_ = false;
    std::uint64_t silent_run_ = 0;  // silent input frames in a row
    std::uint64_t quiet_run_ = 0;   // frames in a row of silent input and quiet output
};

}  // namespace kelv::core
