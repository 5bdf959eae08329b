#pragma once
// The demo's test recording: a held two-note chord with mains hum under it.

#include <vector>

#include "audio_file.h"

namespace velmora_cli {

struct HumRecording {
    Audio audio;
    double hum_hz = 50.0;
    int hum_harmonics = 32;
    // The notes of the chord; none of their partials lies within a few hertz
    // of a hum harmonic, so a narrow comb removes the hum and keeps the music.
    std::vector<double> notes_hz;
};

// `hum_hz` away from 50 Hz moves the hum; the chord stays.
HumRecording make_hum_recording(int sample_rate, double seconds, int channels, double hum_hz = 50.0);

}  // namespace velmora_cli
