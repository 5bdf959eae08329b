#pragma once
// Audio files through libsndfile: WAV (also WAVE_FORMAT_EXTENSIBLE and RF64),
// AIFF and FLAC, read and written in blocks as channel-major 32-bit floats.
// Integer PCM is converted exactly (up to 24 bits) and written back rounded
// and clipped to the file's own bit depth, so an untouched signal comes back
// sample for sample in the format it came in.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct sf_private_tag;

namespace velmora_cli {

class OutputFile;
class PipeSource;

// What a file's samples look like on disk.
struct AudioFormat {
    int sndfile_format = 0;  // libsndfile SF_FORMAT_* (major | subtype)
    int channels = 0;
    int sample_rate = 0;
};

// "WAV, 24-bit PCM" and the like.
std::string describe(const AudioFormat& format);

class AudioReader {
public:
    // "-" reads standard input.
    static std::expected<AudioReader, std::string> open(const std::string& path);
    AudioReader(AudioReader&&) noexcept;
    AudioReader& operator=(AudioReader&&) noexcept;
    ~AudioReader();

    const AudioFormat& format() const { return format_; }
    // The frames the file holds, or -1 when a stream leaves it open.
    std::int64_t frames() const { return frames_; }
    const std::string& path() const { return path_; }
    // Reads up to `frames` frames into channel-major `out` (one span per
    // channel, each at least `frames` long). Returns the frames read; 0 at the
    // end of the file. A file that ends before its header said it would is an
    // error.
    std::expected<std::size_t, std::string> read(std::span<const std::span<float>> out, std::size_t frames);

private:
    AudioReader() = default;
    bool flac_stream_end() const;
    std::string path_;
    AudioFormat format_;
    std::int64_t frames_ = 0;
    std::int64_t position_ = 0;
    int int_bits_ = 0;  // 0: read as float
    std::unique_ptr<PipeSource> pipe_;  // standard input as a pipe; outlives file_
    sf_private_tag* file_ = nullptr;
    std::vector<std::int32_t> ints_;
    std::vector<float> floats_;
};

class AudioWriter {
public:
    // Writes into `target`, which the caller commits. A target that cannot
    // seek gets WAV as a stream (see wav_stream.h), or what libsndfile can
    // write to a pipe.
    static std::expected<AudioWriter, std::string> open(OutputFile& target, const AudioFormat& format);
    AudioWriter(AudioWriter&&) noexcept;
    AudioWriter& operator=(AudioWriter&&) noexcept;
    ~AudioWriter();

    std::expected<void, std::string> write(std::span<const std::span<const float>> in, std::size_t frames);
    // Flushes and closes; the file is complete when this succeeds.
    std::expected<void, std::string> close();

private:
    AudioWriter() = default;
    std::string path_;
    AudioFormat format_;
    int int_bits_ = 0;
    sf_private_tag* file_ = nullptr;
    int stream_fd_ = -1;  // WAV written as a stream, without libsndfile
    std::vector<std::int32_t> ints_;
    std::vector<float> floats_;
    std::vector<char> bytes_;
};

// A whole signal in memory, channel-major.
struct Audio {
    int sample_rate = 48000;
    std::vector<std::vector<float>> channels;
    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

std::expected<Audio, std::string> read_audio(const std::string& path);
// Writes through a temporary file that is renamed into place at the end.
std::expected<void, std::string> write_audio(const std::string& path, const Audio& audio, const AudioFormat& format);

// The format to write `path` in for audio read as `input`: the input's own,
// unless the name ends in another known type (.wav, .aif/.aiff, .flac), whose
// container is then used with the input's encoding where it can hold it, else
// 24-bit PCM.
AudioFormat output_format_for(const std::string& path, const AudioFormat& input);
// The same for a type named outright ("wav", "aiff", "flac"); empty for
// another name.
std::optional<AudioFormat> output_format_named(const std::string& type, const AudioFormat& input);

// The formats offered for writing new files.
AudioFormat wav_float(int channels, int sample_rate);
AudioFormat wav_pcm24(int channels, int sample_rate);

}  // namespace velmora_cli
