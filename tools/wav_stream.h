#pragma once
// WAV written as a stream, for pipes and devices: a header cannot be patched
// once the data has gone, so it announces the largest sizes, which readers
// (libsndfile among them) take as "the data runs to the end". Samples are
// encoded exactly as libsndfile encodes them into a file.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "audio_file.h"

namespace velmora_cli {

// The header for `format` (a WAV major type with a PCM or float subtype), or
// why it cannot be streamed.
std::expected<std::vector<char>, std::string> wav_stream_header(const AudioFormat& format);

// Appends interleaved samples in the file's encoding: left-justified 32-bit
// integers for PCM subtypes, floats for float ones.
void encode_wav_pcm(std::span<const std::int32_t> samples, int bits, std::vector<char>& out);
void encode_wav_float(std::span<const float> samples, bool as_double, std::vector<char>& out);

}  // namespace velmora_cli
