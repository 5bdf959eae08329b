#include "audio_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sndfile.h>
#include <utility>

#include "output_file.h"

namespace velmora_cli {

namespace {

struct MajorName {
    int major;
    const char* name;
};

constexpr MajorName MAJORS[] = {
    {SF_FORMAT_WAV, "WAV"},   {SF_FORMAT_WAVEX, "WAV"}, {SF_FORMAT_RF64, "RF64 WAV"},
    {SF_FORMAT_W64, "W64"},   {SF_FORMAT_AIFF, "AIFF"}, {SF_FORMAT_FLAC, "FLAC"},
};

const char* major_name(int format) {
    for (const auto& m : MAJORS)
        if (m.major == (format & SF_FORMAT_TYPEMASK)) return m.name;
    return nullptr;
}

// Bits of an integer PCM subtype, or 0 for the ones read as floats.
int pcm_bits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32: return 32;
        default: return 0;
    }
}

std::string subtype_name(int format) {
    const int bits = pcm_bits(format);
    if (bits) return std::to_string(bits) + "-bit PCM";
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_FLOAT: return "32-bit float";
        case SF_FORMAT_DOUBLE: return "64-bit float";
        case SF_FORMAT_ULAW: return "u-law";
        case SF_FORMAT_ALAW: return "A-law";
        default: return "compressed";
    }
}

bool readable_subtype(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return true;
        default: return false;
    }
}

std::string sndfile_error(SNDFILE* file) {
    std::string text = sf_strerror(file);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

constexpr double TWO_31 = 2147483648.0;

// Rounds to the file's own bit depth and places the value left-justified in
// 32 bits, as sf_writef_int expects.
class PcmQuantizer {
public:
    explicit PcmQuantizer(int bits)
        : scale_(std::ldexp(1.0, bits - 1)), step_(std::int64_t{1} << (32 - bits)) {}
    std::int32_t operator()(float x) const {
        double v = std::nearbyint(static_cast<double>(x) * scale_);
        if (!(v == v)) v = 0.0;  // NaN
        v = std::clamp(v, -scale_, scale_ - 1.0);
        return static_cast<std::int32_t>(static_cast<std::int64_t>(v) * step_);
    }

private:
    double scale_;
    std::int64_t step_;
};

}  // namespace

std::string describe(const AudioFormat& format) {
    const char* major = major_name(format.sndfile_format);
    return std::string(major ? major : "audio") + ", " + subtype_name(format.sndfile_format);
}

// ---- reader ----

std::expected<AudioReader, std::string> AudioReader::open(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::unexpected("cannot read '" + path + "': " + sndfile_error(nullptr));
    AudioReader reader;
    reader.file_ = file;
    reader.path_ = path;
    if (!major_name(info.format) || !readable_subtype(info.format))
        return std::unexpected("cannot read '" + path + "': unsupported audio format (WAV, AIFF and FLAC are read)");
    if (info.channels < 1 || info.samplerate < 1)
        return std::unexpected("cannot read '" + path + "': the file has no channels or no sample rate");
    reader.format_ = {info.format, info.channels, info.samplerate};
    reader.frames_ = info.frames;
    reader.int_bits_ = pcm_bits(info.format) > 0 && pcm_bits(info.format) <= 32 ? pcm_bits(info.format) : 0;
    return reader;
}

AudioReader::AudioReader(AudioReader&& o) noexcept
    : path_(std::move(o.path_)),
      format_(o.format_),
      frames_(o.frames_),
      int_bits_(o.int_bits_),
      file_(std::exchange(o.file_, nullptr)),
      ints_(std::move(o.ints_)),
      floats_(std::move(o.floats_)) {}

AudioReader& AudioReader::operator=(AudioReader&& o) noexcept {
    if (this != &o) {
        if (file_) sf_close(file_);
        path_ = std::move(o.path_);
        format_ = o.format_;
        frames_ = o.frames_;
        int_bits_ = o.int_bits_;
        file_ = std::exchange(o.file_, nullptr);
        ints_ = std::move(o.ints_);
        floats_ = std::move(o.floats_);
    }
    return *this;
}

AudioReader::~AudioReader() {
    if (file_) sf_close(file_);
}

std::expected<std::size_t, std::string> AudioReader::read(std::span<const std::span<float>> out, std::size_t frames) {
    const auto ch = static_cast<std::size_t>(format_.channels);
    const auto want = static_cast<sf_count_t>(frames);
    sf_count_t got = 0;
    if (int_bits_) {
        ints_.resize(frames * ch);
        got = sf_readf_int(file_, ints_.data(), want);
    } else {
        floats_.resize(frames * ch);
        got = sf_readf_float(file_, floats_.data(), want);
    }
    if (got < 0 || (got < want && sf_error(file_) != SF_ERR_NO_ERROR))
        return std::unexpected("cannot read '" + path_ + "': " + sndfile_error(file_));
    const auto n = static_cast<std::size_t>(got);
    for (std::size_t c = 0; c < ch; ++c) {
        float* dst = out[c].data();
        if (int_bits_) {
            for (std::size_t i = 0; i < n; ++i)
                dst[i] = static_cast<float>(static_cast<double>(ints_[i * ch + c]) / TWO_31);
        } else {
            for (std::size_t i = 0; i < n; ++i) dst[i] = floats_[i * ch + c];
        }
    }
    return n;
}

// ---- writer ----

std::expected<AudioWriter, std::string> AudioWriter::open(OutputFile& target, const AudioFormat& format) {
    SF_INFO info{};
    info.format = format.sndfile_format;
    info.channels = format.channels;
    info.samplerate = format.sample_rate;
    if (!sf_format_check(&info))
        return std::unexpected("cannot write '" + target.path() + "': " + describe(format) + " cannot hold " +
                               std::to_string(format.channels) + " channels at " +
                               std::to_string(format.sample_rate) + " Hz");
    SNDFILE* file = sf_open_fd(target.fd(), SFM_WRITE, &info, SF_TRUE);
    if (!file) return std::unexpected("cannot write '" + target.path() + "': " + sndfile_error(nullptr));
    target.release_fd();  // libsndfile closes it now
    AudioWriter writer;
    writer.file_ = file;
    writer.path_ = target.path();
    writer.format_ = format;
    writer.int_bits_ = pcm_bits(format.sndfile_format);
    if (!writer.int_bits_) {
        const int sub = format.sndfile_format & SF_FORMAT_SUBMASK;
        if (sub != SF_FORMAT_FLOAT && sub != SF_FORMAT_DOUBLE) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    return writer;
}

AudioWriter::AudioWriter(AudioWriter&& o) noexcept
    : path_(std::move(o.path_)),
      format_(o.format_),
      int_bits_(o.int_bits_),
      file_(std::exchange(o.file_, nullptr)),
      ints_(std::move(o.ints_)),
      floats_(std::move(o.floats_)) {}

AudioWriter& AudioWriter::operator=(AudioWriter&& o) noexcept {
    if (this != &o) {
        if (file_) sf_close(file_);
        path_ = std::move(o.path_);
        format_ = o.format_;
        int_bits_ = o.int_bits_;
        file_ = std::exchange(o.file_, nullptr);
        ints_ = std::move(o.ints_);
        floats_ = std::move(o.floats_);
    }
    return *this;
}

AudioWriter::~AudioWriter() {
    if (file_) sf_close(file_);
}

std::expected<void, std::string> AudioWriter::write(std::span<const std::span<const float>> in, std::size_t frames) {
    if (!file_) return std::unexpected("cannot write '" + path_ + "': the file is closed");
    const auto ch = static_cast<std::size_t>(format_.channels);
    sf_count_t put = 0;
    if (int_bits_) {
        ints_.resize(frames * ch);
        const PcmQuantizer quantize(int_bits_);
        for (std::size_t c = 0; c < ch; ++c)
            for (std::size_t i = 0; i < frames; ++i) ints_[i * ch + c] = quantize(in[c][i]);
        put = sf_writef_int(file_, ints_.data(), static_cast<sf_count_t>(frames));
    } else {
        floats_.resize(frames * ch);
        for (std::size_t c = 0; c < ch; ++c)
            for (std::size_t i = 0; i < frames; ++i) floats_[i * ch + c] = in[c][i];
        put = sf_writef_float(file_, floats_.data(), static_cast<sf_count_t>(frames));
    }
    if (put != static_cast<sf_count_t>(frames))
        return std::unexpected("cannot write '" + path_ + "': " + sndfile_error(file_));
    return {};
}

std::expected<void, std::string> AudioWriter::close() {
    if (!file_) return {};
    sf_write_sync(file_);
    const int error = sf_error(file_);
    std::string text = error ? sndfile_error(file_) : std::string();
    const int rc = sf_close(std::exchange(file_, nullptr));
    if (error || rc != 0)
        return std::unexpected("cannot write '" + path_ + "': " + (text.empty() ? sf_error_number(rc) : text));
    return {};
}

// ---- whole files ----

std::expected<Audio, std::string> read_audio(const std::string& path) {
    auto reader = AudioReader::open(path);
    if (!reader) return std::unexpected(reader.error());
    Audio audio;
    audio.sample_rate = reader->format().sample_rate;
    const auto ch = static_cast<std::size_t>(reader->format().channels);
    audio.channels.assign(ch, std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(reader->frames(), 0))));
    std::vector<std::span<float>> views(ch);
    for (std::size_t c = 0; c < ch; ++c) views[c] = audio.channels[c];
    std::size_t done = 0;
    const std::size_t total = audio.frames();
    while (done < total) {
        std::vector<std::span<float>> rest(ch);
        for (std::size_t c = 0; c < ch; ++c) rest[c] = views[c].subspan(done);
        auto n = reader->read(rest, total - done);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        done += *n;
    }
    for (auto& c : audio.channels) c.resize(done);
    return audio;
}

std::expected<void, std::string> write_audio(const std::string& path, const Audio& audio, const AudioFormat& format) {
    auto target = OutputFile::create(path);
    if (!target) return std::unexpected(target.error());
    auto writer = AudioWriter::open(*target, format);
    if (!writer) return std::unexpected(writer.error());
    std::vector<std::span<const float>> views;
    for (const auto& c : audio.channels) views.emplace_back(c);
    if (auto ok = writer->write(views, audio.frames()); !ok) return ok;
    if (auto ok = writer->close(); !ok) return ok;
    return target->commit();
}

AudioFormat output_format_for(const std::string& path, const AudioFormat& input) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return input;
    std::string ext = path.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int in_major = input.sndfile_format & SF_FORMAT_TYPEMASK;
    int major = in_major;
    if (ext == "wav" || ext == "wave") {
        if (in_major != SF_FORMAT_WAV && in_major != SF_FORMAT_WAVEX && in_major != SF_FORMAT_RF64) major = SF_FORMAT_WAV;
    } else if (ext == "aif" || ext == "aiff") {
        major = SF_FORMAT_AIFF;
    } else if (ext == "flac") {
        major = SF_FORMAT_FLAC;
    }
    if (major == in_major) return input;
    AudioFormat out = input;
    out.sndfile_format = major | (input.sndfile_format & SF_FORMAT_SUBMASK);
    SF_INFO info{};
    info.format = out.sndfile_format;
    info.channels = out.channels;
    info.samplerate = out.sample_rate;
    if (!sf_format_check(&info)) out.sndfile_format = major | SF_FORMAT_PCM_24;
    return out;
}

AudioFormat wav_float(int channels, int sample_rate) {
    return {SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, sample_rate};
}

AudioFormat wav_pcm24(int channels, int sample_rate) {
    return {SF_FORMAT_WAV | SF_FORMAT_PCM_24, channels, sample_rate};
}

}  // namespace velmora_cli
