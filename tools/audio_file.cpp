/*
 * Reads and writes audio files through libsndfile for the command-line tool. AudioReader::open
 * chooses a source: a path, seekable standard input by descriptor, or unseekable standard input
 * wrapped in a PipeSource. It refuses formats outside the WAV, AIFF and FLAC family and the listed
 * subtypes, decides whether the length is known, and refuses files cut short of their header. read
 * then splits interleaved frames into per-channel floats. AudioWriter::open either writes a
 * streaming WAV header itself and encodes later blocks by hand, or hands the descriptor to
 * libsndfile; read_audio and write_audio wrap whole files around these.
 */
#include "audio_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "audio_header.h"
#include "number_text.h"
#include "output_file.h"
#include "pipe_source.h"
#include "wav_stream.h"

namespace velmora_cli {

namespace {

// One row of MAJORS: a libsndfile major type and the name shown for it.
struct MajorName {
    int major;
    const char* name;
};

// Container types the reader accepts. WAVEX shares the plain WAV name, and any major missing here
// makes major_name return null, which open rejects.
constexpr MajorName MAJORS[] = {
    {SF_FORMAT_WAV, "WAV"},   {SF_FORMAT_WAVEX, "WAV"}, {SF_FORMAT_RF64, "RF64 WAV"},
    {SF_FORMAT_W64, "W64"},   {SF_FORMAT_AIFF, "AIFF"}, {SF_FORMAT_FLAC, "FLAC"},
};

// Compares only the type bits of the format, so the subtype does not matter here.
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

// Integer PCM is named by its bit count from pcm_bits; any subtype not listed falls through to
// "compressed".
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

// Subtypes the reader decodes. Any other subtype is refused in open, even inside a listed
// container.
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

// With a null file, sf_strerror reports the last failed open, as used after sf_open. The trailing
// period is dropped because callers embed the text mid-message.
std::string sndfile_error(SNDFILE* file) {
    std::string text = sf_strerror(file);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// sf_readf_int left-justifies every integer depth into 32 bits, so dividing by 2^31 maps any depth
// to [-1, 1). For example, a 16-bit sample of 16384 reads as 1073741824, which gives 0.5.
constexpr double TWO_31 = 2147483648.0;
// Compared with the length libsndfile reports for the data chunk in open_data_size.
constexpr std::uint32_t OPEN_DATA_SIZE = 0xFFFFFFFFu;
// A stream whose header gives no length reads as absurdly long.
constexpr std::int64_t OPEN_LENGTH = std::int64_t{1} << 40;

// Counts WAVEX and RF64 as WAV alongside plain WAV.
bool is_wav(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

// A WAV stream that leaves its data size open (as streamed WAV does).
bool open_data_size(SNDFILE* file) {
    // Looks up the first chunk whose id is "data"; with no such chunk, the size is treated as
    // known.
    SF_CHUNK_INFO info{};
    std::memcpy(info.id, "data", 4);
    info.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &info);
    if (it == nullptr) return false;
    SF_CHUNK_INFO size{};
    return sf_get_chunk_size(it, &size) == SF_ERR_NO_ERROR && size.datalen == OPEN_DATA_SIZE;
}

// Converts frame counts to seconds at the file's rate with two decimals. For example, 24000 of
// 48000 frames at 48000 Hz gives "ends after 0.50 s of the 1.00 s".
std::string truncated(const std::string& path, std::int64_t frames, std::int64_t announced, int rate) {
    return "'" + path + "' ends after " + fixed(static_cast<double>(frames) / rate, 2) + " s of the " +
           fixed(static_cast<double>(announced) / rate, 2) + " s its header announces";
}

// Loops until every byte is written, because write may accept only part of the buffer. It retries
// on EINTR, while a zero-byte write or any other error returns false.
bool write_fd(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// libsndfile writes formats other than WAV straight into a pipe when it can;
// a descriptor that seeks but must not be seeked (one that appends) it would
// corrupt.
bool pipe_like(int fd) {
    // A FIFO or socket is pipe-like outright; any other descriptor counts only when lseek fails
    // with ESPIPE.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return true;
    return ::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

// Rounds to the file's own bit depth and places the value left-justified in
// 32 bits, as sf_writef_int expects.
class PcmQuantizer {
public:
    // scale_ is 2^(bits-1) and step_ is 2^(32-bits). For 24 bits these are 8388608 and 256, so 0.5
    // becomes 4194304 and then 1073741824. The largest result, (2^(bits-1)-1)·step_, stays below
    // 2^31.
    explicit PcmQuantizer(int bits)
        : scale_(std::ldexp(1.0, bits - 1)), step_(std::int64_t{1} << (32 - bits)) {}
    std::int32_t operator()(float x) const {
        double v = std::nearbyint(static_cast<double>(x) * scale_);
        // NaN is written as silence. The clamp maps +1.0 and above to the top code, scale_-1,
        // because the positive range is one code short.
        if (!(v == v)) v = 0.0;  // NaN
        v = std::clamp(v, -scale_, scale_ - 1.0);
        return static_cast<std::int32_t>(static_cast<std::int64_t>(v) * step_);
    }

private:
    double scale_;
    std::int64_t step_;
};

}  // namespace

// Gives, for example, "WAV, 24-bit PCM"; an unknown major is shown as "audio".
std::string describe(const AudioFormat& format) {
    const char* major = major_name(format.sndfile_format);
    return std::string(major ? major : "audio") + ", " + subtype_name(format.sndfile_format);
}

// ---- reader ----

std::expected<AudioReader, std::string> AudioReader::open(const std::string& path) {
    SF_INFO info{};
    const bool from_stdin = path == "-";
    // A terminal on standard input is refused rather than waited on.
    if (from_stdin && ::isatty(0)) return std::unexpected("cannot read '-': standard input is a terminal");
    AudioReader reader;
    SNDFILE* file = nullptr;
    if (!from_stdin) {
        file = sf_open(path.c_str(), SFM_READ, &info);
    } else if (::lseek(0, 0, SEEK_CUR) < 0) {
        reader.pipe_ = std::make_unique<PipeSource>(0);
        file = sf_open_virtual(&PipeSource::io(), SFM_READ, &info, reader.pipe_.get());
    } else {
        // SF_FALSE leaves descriptor 0 open when the SNDFILE is closed.
        file = sf_open_fd(0, SFM_READ, &info, SF_FALSE);
    }
    if (!file) return std::unexpected("cannot read '" + path + "': " + sndfile_error(nullptr));
    // file_ is stored before the format checks, so a reader rejected below still closes it in its
    // destructor.
    reader.file_ = file;
    reader.path_ = path;
    if (!major_name(info.format) || !readable_subtype(info.format))
        return std::unexpected("cannot read '" + path + "': unsupported audio format (WAV, AIFF and FLAC are read)");
    // Zero channels or rate are refused here, which also keeps the division by rate in truncated
    // meaningful.
    if (info.channels < 1 || info.samplerate < 1)
        return std::unexpected("cannot read '" + path + "': the file has no channels or no sample rate");
    reader.format_ = {info.format, info.channels, info.samplerate};
    reader.frames_ = info.frames;
    // RF64 always leaves the data size to its ds64 chunk.
    const bool rf64 = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64;
    // frames_ = -1 marks an unknown length: libsndfile reported a count of 2^40 or more, or a
    // non-RF64 WAV leaves its data size open.
    if (info.frames >= OPEN_LENGTH || (is_wav(info.format) && !rf64 && open_data_size(file))) reader.frames_ = -1;
    // libsndfile shortens a file cut off in its data to what is there.
    // libsndfile can only do so with a file it can measure; so can we.
    const std::string header_path = from_stdin ? "/proc/self/fd/0" : path;
    // Only with a known length, the header's announced frame count is compared with the count
    // libsndfile reports; a larger announcement means the file is cut short.
    if (reader.frames_ >= 0)
        if (const auto announced = announced_frames(header_path); announced && *announced > info.frames)
            return std::unexpected(truncated(path, info.frames, *announced, info.samplerate));
    // Nonzero only for 8- to 32-bit PCM. Float, double and the law subtypes are read as floats.
    reader.int_bits_ = pcm_bits(info.format) > 0 && pcm_bits(info.format) <= 32 ? pcm_bits(info.format) : 0;
    return reader;
}

// Moving takes the SNDFILE and leaves the source's handle null, so only one object ever closes it.
AudioReader::AudioReader(AudioReader&& o) noexcept
    : path_(std::move(o.path_)),
      format_(o.format_),
      frames_(o.frames_),
      position_(o.position_),
      int_bits_(o.int_bits_),
      pipe_(std::move(o.pipe_)),
      file_(std::exchange(o.file_, nullptr)),
      ints_(std::move(o.ints_)),
      floats_(std::move(o.floats_)) {}

// Closes this reader's own file before taking over the other's.
AudioReader& AudioReader::operator=(AudioReader&& o) noexcept {
    if (this != &o) {
        if (file_) sf_close(file_);
        path_ = std::move(o.path_);
        format_ = o.format_;
        frames_ = o.frames_;
        position_ = o.position_;
        int_bits_ = o.int_bits_;
        pipe_ = std::move(o.pipe_);
        file_ = std::exchange(o.file_, nullptr);
        ints_ = std::move(o.ints_);
        floats_ = std::move(o.floats_);
    }
    return *this;
}

AudioReader::~AudioReader() {
    if (file_) sf_close(file_);
}

// out needs at least one span per channel, each with room for frames samples. Frames are read
// interleaved into the reused scratch buffer and copied out; the count read is returned and may be
// short.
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
    // A short read fails only when libsndfile also reports an error, and not when that error is
    // the end of a FLAC stream of unknown length.
    if (got < 0 || (got < want && sf_error(file_) != SF_ERR_NO_ERROR && !flac_stream_end()))
        return std::unexpected("cannot read '" + path_ + "': " + sndfile_error(file_));
    // Zero frames before the known end means the data stops early. For example, position 1000 of
    // 2000 frames gives a truncation message.
    if (got == 0 && want > 0 && frames_ >= 0 && position_ < frames_)
        return std::unexpected(truncated(path_, position_, frames_, format_.sample_rate));
    position_ += got;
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

// Applies only to FLAC whose length is unknown; any other lost sync is still an error.
bool AudioReader::flac_stream_end() const {
    // libsndfile's FLAC decoder reports a stream without a length (as one
    // written to a pipe) as having lost sync where it simply ends.
    return frames_ < 0 && (format_.sndfile_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC &&
           sndfile_error(file_).find("lost sync") != std::string::npos;
}

// ---- writer ----

std::expected<AudioWriter, std::string> AudioWriter::open(OutputFile& target, const AudioFormat& format) {
    SF_INFO info{};
    info.format = format.sndfile_format;
    info.channels = format.channels;
    info.samplerate = format.sample_rate;
    // The format is checked before any byte reaches the target.
    if (!sf_format_check(&info))
        return std::unexpected("cannot write '" + target.path() + "': " + describe(format) + " cannot hold " +
                               std::to_string(format.channels) + " channels at " +
                               std::to_string(format.sample_rate) + " Hz");
    const auto fail = [&](const std::string& why) {
        return std::unexpected("cannot write '" + target.path() + "': " + why);
    };
    // For unseekable WAV targets there is no SNDFILE: the header from wav_stream_header is written
    // here, and write encodes each block onto stream_fd_.
    if (!target.seekable() && is_wav(format.sndfile_format)) {
        auto header = wav_stream_header(format);
        if (!header) return fail(header.error());
        if (!write_fd(target.fd(), *header)) return fail(std::strerror(errno));
        AudioWriter writer;
        writer.stream_fd_ = target.fd();
        writer.path_ = target.path();
        writer.format_ = format;
        writer.int_bits_ = pcm_bits(format.sndfile_format);
        return writer;
    }
    // Other formats reach an unseekable descriptor only when it is a real pipe or socket,
    // following the comment on pipe_like.
    if (!target.seekable() && !pipe_like(target.fd()))
        return fail(describe(format) + " cannot be written here; choose --format wav");
    // SF_FALSE keeps the descriptor open, because OutputFile owns it.
    SNDFILE* file = sf_open_fd(target.fd(), SFM_WRITE, &info, SF_FALSE);
    if (!file) {
        // On an unseekable target, a failed open is reported as a format that cannot be streamed.
        if (!target.seekable())
            return fail(std::string(major_name(format.sndfile_format) ? major_name(format.sndfile_format) : "this format") +
                        " cannot be written as a stream; choose --format wav or --format flac");
        return fail(sndfile_error(nullptr));
    }
    AudioWriter writer;
    writer.file_ = file;
    writer.path_ = target.path();
    writer.format_ = format;
    writer.int_bits_ = pcm_bits(format.sndfile_format);
    // For non-integer, non-float subtypes, clipping is enabled so out-of-range floats are clipped
    // on conversion.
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
      stream_fd_(std::exchange(o.stream_fd_, -1)),
      ints_(std::move(o.ints_)),
      floats_(std::move(o.floats_)),
      bytes_(std::move(o.bytes_)) {}

AudioWriter& AudioWriter::operator=(AudioWriter&& o) noexcept {
    if (this != &o) {
        if (file_) sf_close(file_);
        path_ = std::move(o.path_);
        format_ = o.format_;
        int_bits_ = o.int_bits_;
        file_ = std::exchange(o.file_, nullptr);
        stream_fd_ = std::exchange(o.stream_fd_, -1);
        ints_ = std::move(o.ints_);
        floats_ = std::move(o.floats_);
        bytes_ = std::move(o.bytes_);
    }
    return *this;
}

AudioWriter::~AudioWriter() {
    if (file_) sf_close(file_);
}

// in needs one span per channel, each with frames samples. Integer formats are quantized to the
// file's depth, and floats are copied; both are interleaved into reused buffers.
std::expected<void, std::string> AudioWriter::write(std::span<const std::span<const float>> in, std::size_t frames) {
    if (!file_ && stream_fd_ < 0) return std::unexpected("cannot write '" + path_ + "': the file is closed");
    const auto ch = static_cast<std::size_t>(format_.channels);
    sf_count_t put = 0;
    if (int_bits_) {
        ints_.resize(frames * ch);
        const PcmQuantizer quantize(int_bits_);
        for (std::size_t c = 0; c < ch; ++c)
            for (std::size_t i = 0; i < frames; ++i) ints_[i * ch + c] = quantize(in[c][i]);
    } else {
        floats_.resize(frames * ch);
        for (std::size_t c = 0; c < ch; ++c)
            for (std::size_t i = 0; i < frames; ++i) floats_[i * ch + c] = in[c][i];
    }
    if (stream_fd_ >= 0) {
        // bytes_ is reused across calls and cleared first, so only this block is written.
        bytes_.clear();
        if (int_bits_)
            encode_wav_pcm(ints_, int_bits_, bytes_);
        else
            encode_wav_float(floats_, (format_.sndfile_format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE, bytes_);
        if (!write_fd(stream_fd_, bytes_)) return std::unexpected("cannot write '" + path_ + "': " + std::strerror(errno));
        return {};
    }
    if (int_bits_)
        put = sf_writef_int(file_, ints_.data(), static_cast<sf_count_t>(frames));
    else
        put = sf_writef_float(file_, floats_.data(), static_cast<sf_count_t>(frames));
    // A short write counts as a failure.
    if (put != static_cast<sf_count_t>(frames))
        return std::unexpected("cannot write '" + path_ + "': " + sndfile_error(file_));
    return {};
}

std::expected<void, std::string> AudioWriter::close() {
    // The descriptor is only forgotten, not closed. After close, write reports the file as closed.
    stream_fd_ = -1;  // the OutputFile owns it
    if (!file_) return {};
    // The error text is taken before sf_close, while the handle still exists; a nonzero return
    // with no text falls back to sf_error_number.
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
    // With a known length, the channels are sized exactly. Otherwise they start at 65536 frames
    // and double whenever fewer than CHUNK frames of room remain, e.g. 65536 then 131072 after the
    // first full chunk. Reads stop on zero frames or a full buffer, and the channels are trimmed
    // to what was read.
    auto reader = AudioReader::open(path);
    if (!reader) return std::unexpected(reader.error());
    Audio audio;
    audio.sample_rate = reader->format().sample_rate;
    const auto ch = static_cast<std::size_t>(reader->format().channels);
    constexpr std::size_t CHUNK = 1 << 16;
    const bool known = reader->frames() >= 0;
    audio.channels.assign(ch, std::vector<float>(known ? static_cast<std::size_t>(reader->frames()) : CHUNK));
    std::size_t done = 0;
    for (;;) {
        if (!known && audio.channels[0].size() - done < CHUNK)
            for (auto& c : audio.channels) c.resize(c.size() * 2);
        const std::size_t room = audio.channels[0].size() - done;
        // A known-length file stops once full; an empty known file stops here at once.
        if (room == 0) break;
        std::vector<std::span<float>> rest(ch);
        for (std::size_t c = 0; c < ch; ++c) rest[c] = std::span<float>(audio.channels[c]).subspan(done);
        auto n = reader->read(rest, std::min(room, CHUNK));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        done += *n;
    }
    for (auto& c : audio.channels) c.resize(done);
    return audio;
}

// The target is committed only after the write and close both succeed; any earlier failure returns
// without committing.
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

// Only a dot after the last slash starts an extension, so "dir.x/name" keeps the input format, as
// does an unknown extension.
AudioFormat output_format_for(const std::string& path, const AudioFormat& input) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return input;
    return output_format_named(path.substr(dot + 1), input).value_or(input);
}

// The extension match ignores case. "wav" keeps any WAV-family input major, and the same major
// returns the input unchanged. Otherwise the input subtype is kept, falling back to 24-bit PCM
// when libsndfile refuses that combination.
std::optional<AudioFormat> output_format_named(const std::string& type, const AudioFormat& input) {
    std::string ext = type;
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int in_major = input.sndfile_format & SF_FORMAT_TYPEMASK;
    int major = in_major;
    if (ext == "wav" || ext == "wave") {
        if (in_major != SF_FORMAT_WAV && in_major != SF_FORMAT_WAVEX && in_major != SF_FORMAT_RF64) major = SF_FORMAT_WAV;
    } else if (ext == "aif" || ext == "aiff") {
        major = SF_FORMAT_AIFF;
    } else if (ext == "flac") {
        major = SF_FORMAT_FLAC;
    } else {
        return std::nullopt;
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
