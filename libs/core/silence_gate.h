#pragma once
// Where a plug-in may stop running on silent input. Once the input has been
// silent for longer than the plug-in can ring (its tail, plus its latency), its
// output is zero and it is not called; it runs again from the first sample of
// sound, or at once after a parameter change. The decision is made sample by
// sample, so where it sleeps and wakes never depends on how the host cuts the
// audio into blocks.
//
// Audio thread only; nothing here allocates. Silence is tested with == 0, so
// under the flush-to-zero guard denormal input counts as silence too.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace kelv::core {

class SilenceGate {
public:
    static constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();
    // The shortest silence that puts a plug-in to sleep, whatever its tail:
    // single zero samples and short gaps in music never cut it into pieces.
    static constexpr std::uint64_t MIN_RING = 1024;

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
        Sound sound(channels, constant);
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
            // Awake: run up to the frame where the silence outlasts the ring time.
            std::size_t j = i;
            for (; j < frames; ++j) {
                if (sound.at(j)) {
                    silent_run_ = 0;
                } else if (silent_run_ >= limit) {
                    break;
                } else {
                    ++silent_run_;
                }
            }
            if (j > i) {
                run(i, j - i);
                all_zero = false;
                limit = ring();
            }
            // Asleep once a silent frame has outlasted the ring time; sound in
            // the last frame with no ring time at all is not yet a reason.
            if (silent_run_ >= limit && (j < frames || silent_run_ > 0)) asleep_ = true;
            i = j;
        }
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

    bool asleep_ = false;
    std::uint64_t silent_run_ = 0;
};

}  // namespace kelv::core
