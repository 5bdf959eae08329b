#pragma once
// Finding mains hum in a recording: the fundamental of the strongest harmonic
// series within 3 Hz of 50 or 60 Hz (or in a range of one's choosing), to a
// hundredth of a hertz or better. A series is hum only when one of its first
// three harmonics is there: notes of a chord share a low common fundamental
// whose own first harmonics are missing.
//
// The power spectrum is averaged over long Hann-windowed segments (up to
// 2^21 frames each, zero-padded twice over), a coarse search picks the
// fundamental whose harmonics stand highest above the local noise floor, and
// each harmonic's peak, interpolated between bins, then gives its own
// estimate; they are combined with weights by harmonic number and strength,
// since an error at harmonic k is k times smaller in the fundamental.

#include <csignal>
#include <expected>
#include <span>
#include <string>

namespace velmora_cli {

// Levels above the noise are counted up to this.
inline constexpr double HUM_SNR_CAP_DB = 60.0;

struct HumEstimate {
    double fundamental_hz = 0.0;
    double uncertainty_hz = 0.0;  // one standard error of the estimate
    int harmonics = 0;            // harmonics standing 10 dB or more above the noise
    double strongest_db = 0.0;    // the highest of them, above the noise (at most HUM_SNR_CAP_DB)
    double presence = 0.0;        // the share of the recording's quarters in which it stands out
    // "high": four harmonics or more, placed within 0.005 Hz, there all along;
    // "medium": two or more, within 0.02 Hz, in half of it at least; else "low".
    std::string confidence;
};

struct HumSearch {
    // Both 0: near the mains frequencies, 47 to 53 and 57 to 63 Hz.
    double low_hz = 0.0, high_hz = 0.0;
    const volatile std::sig_atomic_t* stop = nullptr;  // see RenderOptions
};

// Reads the audio file (or "-") at `path`; an error when there is no hum.
std::expected<HumEstimate, std::string> detect_hum(const std::string& path, const HumSearch& search = {});
// The same for a signal in memory.
std::expected<HumEstimate, std::string> detect_hum(std::span<const float> mono, double sample_rate,
                                                   const HumSearch& search = {});

// "49.73 Hz" with the program's fixed two decimals.
std::string hum_text(const HumEstimate& hum);

}  // namespace velmora_cli
