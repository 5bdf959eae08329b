#pragma once
// The silence gate as first written, frame by frame: what the gate must do,
// for the tests to hold it to and the benchmark to measure it against.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/silence_gate.h"

namespace kelv::core::testing {

class ReferenceGate {
public:
    static constexpr std::uint64_t QUIET_FRAMES = SilenceGate::QUIET_FRAMES;
    static constexpr float QUIET_LEVEL = SilenceGate::QUIET_LEVEL;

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
        const Sound sound(channels, constant);
        std::uint64_t limit = ring();
        bool all_zero = true;
        std::size_t i = 0;
        while (i < frames) {
            if (asleep_) {
                std::size_t j = i;
                while (j < frames && !sound.at(j)) ++j;
                for (const std::span<float>& c : channels) std::fill(c.begin() + i, c.begin() + j, 0.0f);
                if (j == frames) break;
                wake();
                i = j;
            }
            // Awake: run on to the next frame where the plug-in may sleep,
            // counting on its output being quiet; then look at the output.
            std::uint64_t need = quiet_run_ >= QUIET_FRAMES ? 0 : QUIET_FRAMES - quiet_run_;
            bool sound_seen = false;
            std::size_t last_sound = 0;
            std::size_t j = i;
            for (; j < frames; ++j) {
                if (sound.at(j)) {
                    silent_run_ = 0;
                    need = QUIET_FRAMES;
                    sound_seen = true;
                    last_sound = j;
                    continue;
                }
                if (silent_run_ >= limit && need == 0) break;
                ++silent_run_;
                if (need > 0) --need;
            }
            if (j > i) {
                run(i, j - i);
                all_zero = false;
                count_quiet(channels, sound_seen ? last_sound + 1 : i, j, sound_seen);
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
        Sound(std::span<const std::span<float>> channels, std::uint64_t constant) : channels_(channels) {
            for (std::size_t c = 0; c < channels.size(); ++c) {
                const bool marked = c < 64 && ((constant >> c) & 1u) != 0 && !channels[c].empty();
                if (!marked) {
                    if (count_ < scan_.size()) {
                        scan_[count_++] = c;
                    } else {
                        all_ = true;  // more channels than we list: look at every one
                    }
                } else if (channels[c][0] != 0.0f) {
                    dc_ = true;
                }
            }
        }
        bool at(std::size_t frame) const {
            if (dc_) return true;
            if (all_) {
                for (const std::span<float>& c : channels_) {
                    if (c[frame] != 0.0f) return true;
                }
                return false;
            }
            for (std::size_t k = 0; k < count_; ++k) {
                if (channels_[scan_[k]][frame] != 0.0f) return true;
            }
            return false;
        }

    private:
        std::span<const std::span<float>> channels_;
        std::array<std::size_t, 64> scan_{};
        std::size_t count_ = 0;
        bool dc_ = false;
        bool all_ = false;
    };

    bool may_sleep(std::uint64_t limit) const { return silent_run_ >= limit && quiet_run_ >= QUIET_FRAMES; }

    // After a run of frames [from, to) whose input was silent (and, when
    // `restart`, came right after sound): the quiet frames at the end of the output.
    void count_quiet(std::span<const std::span<float>> channels, std::size_t from, std::size_t to, bool restart) {
        std::size_t k = to;
        while (k > from && quiet(channels, k - 1)) --k;
        quiet_run_ = restart || k > from ? to - k : quiet_run_ + (to - k);
    }
    static bool quiet(std::span<const std::span<float>> channels, std::size_t frame) {
        for (const std::span<float>& c : channels) {
            if (!(std::fabs(c[frame]) <= QUIET_LEVEL)) return false;  // NaN is not quiet
        }
        return true;
    }

    bool asleep_ = false;
    std::uint64_t silent_run_ = 0;  // silent input frames in a row
    std::uint64_t quiet_run_ = 0;   // frames in a row of silent input and quiet output
};

}  // namespace kelv::core::testing
