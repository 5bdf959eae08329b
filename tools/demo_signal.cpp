/*
 * Builds an in-memory test recording: a hum made of harmonics of hum_hz under a two-note chord,
 * with the same samples in every channel apart from a lower chord level on odd channels. The
 * partials are listed first with fixed-seed random phases, then summed sample by sample. The chord
 * is faded in and out by an envelope while the hum runs at full level throughout, so the hum can
 * be measured anywhere in the recording.
 */
#include "demo_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace velmora_cli {

HumRecording make_hum_recording(int sample_rate, double seconds, int channels, double hum_hz) {
    HumRecording rec;
    rec.hum_hz = hum_hz;
    rec.notes_hz = {261.63, 392.00};  // C4 and G4
    const auto frames = static_cast<std::size_t>(seconds * sample_rate);
    const double sr = sample_rate;
    rec.audio.sample_rate = sample_rate;
    rec.audio.channels.assign(static_cast<std::size_t>(channels), std::vector<float>(frames));

    // A fixed seed gives the same phases on every run, so the recording and the demo's
    // measurements repeat exactly.
    std::mt19937 rng(20240501);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
    struct Partial {
        double freq, amp, phase;
    };
    std::vector<Partial> hum, tone;
    // Buzzing hum: odd harmonics stronger than even ones, all the way up.
    for (int k = 1; k <= rec.hum_harmonics; ++k) {
        // Odd harmonics start at 0.02 and even ones at 0.01, then fall as k^0.6: harmonic 2 is
        // 0.01 / 1.516 ≈ 0.0066.
        const double amp = (k % 2 ? 0.02 : 0.01) / std::pow(k, 0.6);
        hum.push_back({rec.hum_hz * k, amp, phase(rng)});
    }
    for (double note : rec.notes_hz)
        for (int k = 1; k <= 5; ++k) tone.push_back({note * k, 0.08 / k, phase(rng)});

    // At 48000 Hz the attack lasts 2,400 frames and the release 14,400.
    const double attack = 0.05 * sr, release = 0.3 * sr;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sr;
        double h = 0.0, m = 0.0;
        for (const auto& p : hum) h += p.amp * std::sin(2.0 * std::numbers::pi * p.freq * t + p.phase);
        for (const auto& p : tone) m += p.amp * std::sin(2.0 * std::numbers::pi * p.freq * t + p.phase);
        // Never below 1, so the last sample still carries a little of the chord.
        const double from_end = static_cast<double>(frames - i);
        const double env = std::min({1.0, static_cast<double>(i) / attack, from_end / release});
        for (int c = 0; c < channels; ++c) {
            // Odd channels carry the chord at 0.85; the hum is identical in every channel.
            const double pan = channels > 1 ? (c % 2 ? 0.85 : 1.0) : 1.0;
            rec.audio.channels[static_cast<std::size_t>(c)][i] = static_cast<float>(h + pan * env * m);
        }
    }
    return rec;
}

}  // namespace velmora_cli
