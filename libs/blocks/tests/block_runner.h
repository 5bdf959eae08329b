#pragma once
// Drives one block the way the graph runtime does: control at the start of
// every 32-sample period, then process over the period in one or more frames.

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/block.h"
#include "blocks/frame.h"

namespace kelv::blocks::testing {

class Runner {
public:
    // Arguments not named keep their defaults; fixed ones are configured too.
    Runner(const BlockInfo& info, std::initializer_list<std::pair<std::string_view, float>> args,
           float sample_rate, std::size_t channels)
        : info_(info), block_(info.make()), channels_(channels) {
        for (const ArgInfo& a : info.args) values_.push_back(a.default_value);
        for (const auto& [name, value] : args) set(name, value);
        block_->configure(values_);
        block_->prepare(sample_rate, channels);
    }

    void set(std::string_view name, float value) { values_.at(index(name)) = value; }
    std::size_t index(std::string_view name) const {
        for (std::size_t i = 0; i < info_.args.size(); ++i) {
            if (info_.args[i].name == name) return i;
        }
        return info_.args.size();
    }
    std::span<const float> values() const { return values_; }
    Block& block() { return *block_; }

    // Runs whole control periods over `input` (one vector per channel, a
    // multiple of 32 long unless it is the last call), returning the output.
    // `split` cuts every period into frames of at most that many samples.
    std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& input, std::size_t split = PERIOD) {
        std::vector<std::vector<float>> out = input;
        const std::size_t n = input.empty() ? 0 : input[0].size();
        Frame frame(channels_);
        for (std::size_t start = 0; start < n; start += PERIOD) {
            block_->control(values_);
            const std::size_t period_end = std::min(n, start + PERIOD);
            for (std::size_t at = start; at < period_end; at += split) {
                const std::size_t len = std::min(split, period_end - at);
                frame.set_frames(len);
                for (std::size_t c = 0; c < channels_; ++c) {
                    for (std::size_t k = 0; k < len; ++k) frame.channel(c)[k] = input[c][at + k];
                }
                block_->process(frame, at - start);
                for (std::size_t c = 0; c < channels_; ++c) {
                    for (std::size_t k = 0; k < len; ++k) out[c][at + k] = frame.channel(c)[k];
                }
            }
        }
        return out;
    }

    // One channel in, one channel out, for a one-channel block.
    std::vector<float> run_mono(const std::vector<float>& input, std::size_t split = PERIOD) {
        return run({input}, split)[0];
    }

private:
    const BlockInfo& info_;
    std::unique_ptr<Block> block_;
    std::size_t channels_;
    std::vector<float> values_;
};

inline std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

inline std::vector<float> impulse(std::size_t n, std::size_t at = 0, float value = 1.0f) {
    std::vector<float> v(n, 0.0f);
    v.at(at) = value;
    return v;
}

inline std::vector<float> sine(std::size_t n, double freq, double sample_rate, double amplitude = 1.0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * 3.141592653589793 * freq * static_cast<double>(i) / sample_rate));
    }
    return v;
}

// Peak magnitude over [from, end).
inline double peak(const std::vector<float>& v, std::size_t from) {
    double m = 0.0;
    for (std::size_t i = from; i < v.size(); ++i) m = std::max(m, static_cast<double>(std::fabs(v[i])));
    return m;
}

inline double to_db(double gain) { return 20.0 * std::log10(gain); }

// Amplitude of the component at freq in v[from, end), by correlation; the
// span should hold a whole number of cycles.
inline double amplitude(const std::vector<float>& v, double freq, double sample_rate, std::size_t from) {
    double s = 0.0, c = 0.0;
    for (std::size_t i = from; i < v.size(); ++i) {
        const double w = 2.0 * 3.141592653589793 * freq * static_cast<double>(i) / sample_rate;
        s += v[i] * std::sin(w);
        c += v[i] * std::cos(w);
    }
    return 2.0 * std::hypot(s, c) / static_cast<double>(v.size() - from);
}

}  // namespace kelv::blocks::testing
