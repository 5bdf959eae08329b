#pragma once
// Sample rates, channel counts and block sizes at the edges of what a host
// may ask for, run through each format's audio-thread entry points.

#include <cstdint>

namespace realtime_tests {

struct Extreme {
    double rate;
    std::uint32_t channels;
    std::uint32_t max_frames;
    std::uint32_t frames[3];  // the blocks processed, in turn
};

inline constexpr Extreme EXTREMES[] = {
    {1.0, 1, 1, {1, 1, 1}},
    {1.0, 64, 64, {1, 64, 33}},
    {8000.0, 2, 1048576, {1048576, 1, 4096}},
    {44100.0, 64, 4096, {4096, 1, 100}},
    {192000.0, 1, 1048576, {1048576, 17, 1}},
    {1e7, 2, 65536, {65536, 1, 999}},
    {1e7, 64, 512, {512, 1, 3}},
};

}  // namespace realtime_tests
