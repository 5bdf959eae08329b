#pragma once
// The magnitude-response plot: logarithmic frequency axis, dB axis, the
// measured curve and the harmonic positions marked.

#include <string>
#include <vector>

#include "response.h"

namespace velmora_cli {

struct Marker {
    double freq = 0.0;
    std::string label;
};

struct PlotOptions {
    std::string title;
    double min_freq = 20.0;
    double max_freq = 0.0;  // 0: half the sample rate
};

std::string response_svg(const Spectrum& spectrum, const std::vector<Marker>& markers, const PlotOptions& options);

}  // namespace velmora_cli
