/*
 * Builds the header of a WAV stream whose length is not yet known, and encodes blocks of samples
 * into the little-endian bytes that follow it. wav_stream_header turns a libsndfile format code
 * into a fmt chunk and leaves both size fields at all ones. The encoders then append samples whose
 * bit depth and float choice must match what that header announced, so the caller has to pass the
 * same format to both.
 */
#include "wav_stream.h"

#include <bit>
#include <sndfile.h>

namespace velmora_cli {

namespace {

// Written into the RIFF and data size fields, because a stream is sent before its length is known.
constexpr std::uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;
constexpr std::uint16_t TAG_PCM = 1, TAG_FLOAT = 3, TAG_EXTENSIBLE = 0xFFFE;

// Least significant byte first, as RIFF requires; only the low 16 bits of v are used.
void put16(std::vector<char>& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// For example, 0x12345678 becomes the bytes 78 56 34 12.
void put32(std::vector<char>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void put_id(std::vector<char>& out, const char* id) { out.insert(out.end(), id, id + 4); }

}  // namespace

std::expected<std::vector<char>, std::string> wav_stream_header(const AudioFormat& format) {
    const int major = format.sndfile_format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
        return std::unexpected("not a WAV format");
    int bits = 0;
    bool is_float = false;
    switch (format.sndfile_format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8: bits = 8; break;
        case SF_FORMAT_PCM_16: bits = 16; break;
        case SF_FORMAT_PCM_24: bits = 24; break;
        case SF_FORMAT_PCM_32: bits = 32; break;
        case SF_FORMAT_FLOAT: bits = 32, is_float = true; break;
        case SF_FORMAT_DOUBLE: bits = 64, is_float = true; break;
        default: return std::unexpected(describe(format) + " cannot be streamed; choose --format flac, or a file name");
    }
    const auto channels = static_cast<std::uint32_t>(format.channels);
    const auto rate = static_cast<std::uint32_t>(format.sample_rate);
    // Bytes per frame: 2 channels of 24 bits give 6, and at 48000 Hz the byte rate written below
    // is 288000.
    const std::uint32_t block_align = channels * static_cast<std::uint32_t>(bits / 8);
    const bool extensible = major == SF_FORMAT_WAVEX;

    std::vector<char> h;
    put_id(h, "RIFF");
    put32(h, UNKNOWN_SIZE);
    put_id(h, "WAVE");
    put_id(h, "fmt ");
    // 16 bytes for plain PCM, 18 for float to hold the zero extension size written below, and 40
    // for the extensible layout with its 22 extra bytes.
    put32(h, extensible ? 40 : (is_float ? 18 : 16));
    put16(h, extensible ? TAG_EXTENSIBLE : (is_float ? TAG_FLOAT : TAG_PCM));
    put16(h, channels);
    put32(h, rate);
    put32(h, rate * block_align);
    put16(h, block_align);
    put16(h, static_cast<std::uint32_t>(bits));
    if (extensible) {
        put16(h, 22);
        put16(h, static_cast<std::uint32_t>(bits));  // valid bits
        put32(h, 0);                                 // no speaker positions claimed
        // The KSDATAFORMAT_SUBTYPE GUID: the tag, then a fixed tail.
        put32(h, is_float ? TAG_FLOAT : TAG_PCM);
        const unsigned char tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.insert(h.end(), tail, tail + 12);
    } else if (is_float) {
        put16(h, 0);
    }
    put_id(h, "data");
    put32(h, UNKNOWN_SIZE);
    return h;
}

// Samples arrive left-justified in 32 bits and the top bits/8 bytes are kept, low byte first: at
// 16 bits, 0x12345678 gives 34 12. For 8 bits the top byte's sign bit is flipped, so the most
// negative sample becomes 0.
void encode_wav_pcm(std::span<const std::int32_t> samples, int bits, std::vector<char>& out) {
    const int bytes = bits / 8;
    out.reserve(out.size() + samples.size() * static_cast<std::size_t>(bytes));
    for (const std::int32_t s : samples) {
        const auto u = static_cast<std::uint32_t>(s);
        if (bits == 8) {
            out.push_back(static_cast<char>((u >> 24) ^ 0x80u));  // WAV's 8-bit samples are unsigned
            continue;
        }
        for (int b = 4 - bytes; b < 4; ++b) out.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
    }
}

// Doubles are widened from float exactly and written as two little-endian words, low word first,
// which makes the whole double little-endian.
void encode_wav_float(std::span<const float> samples, bool as_double, std::vector<char>& out) {
    for (const float f : samples) {
        if (as_double) {
            const auto u = std::bit_cast<std::uint64_t>(static_cast<double>(f));
            put32(out, static_cast<std::uint32_t>(u & 0xFFFFFFFFu));
            put32(out, static_cast<std::uint32_t>(u >> 32));
        } else {
            put32(out, std::bit_cast<std::uint32_t>(f));
        }
    }
}

}  // namespace velmora_cli
