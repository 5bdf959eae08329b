/*
 * Reads the frame count that a WAV, RF64 or AIFF header announces by walking its chunks, without
 * going through libsndfile. announced_frames checks the 12-byte container header and hands the
 * open file to riff_frames or aiff_frames, which step chunk by chunk from offset 12 until they
 * reach the chunk that holds the length. Every read is a fixed-size pread at an absolute offset,
 * so nothing depends on a file position. A short read, an unknown container or an overlong header
 * gives nothing rather than an error.
 */
#include "audio_header.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora_cli {

namespace {

// Chunks before the audio are few; a header that goes on longer is not read.
constexpr int MAX_CHUNKS = 256;
// A 32-bit chunk size with every bit set. In RF64 it sends the data length to the ds64 chunk; in
// plain RIFF it leaves the length open.
constexpr std::uint32_t OPEN_SIZE = 0xFFFFFFFFu;

// Owns a read-only descriptor and closes it once; copying is deleted so it is never closed twice.
// A failed open leaves fd_ negative, which ok() reports.
class File {
public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return fd_ >= 0; }
    bool regular() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }
    // Reads exactly N bytes at offset `at`; a short read, the end of the file and an error all
    // give false.
    template <std::size_t N>
    bool read(std::uint64_t at, std::array<unsigned char, N>& out) const {
        return ::pread(fd_, out.data(), N, static_cast<off_t>(at)) == static_cast<ssize_t>(N);
    }

private:
    int fd_;
};

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[0]} << 24;
}

// RIFF and RF64 sizes are little-endian. The ds64 size and the fmt block align are kept as they
// pass; the data chunk divides its byte count by the block align, e.g. 1,440,000 bytes at block
// align 6 (stereo 24-bit) give 240,000 frames.
std::optional<std::int64_t> riff_frames(const File& file, bool rf64) {
    std::uint64_t at = 12, data_size_64 = 0;
    std::uint32_t block_align = 0;
    for (int i = 0; i < MAX_CHUNKS; ++i) {
        std::array<unsigned char, 8> head{};
        if (!file.read(at, head)) return std::nullopt;
        const std::uint32_t size = le32(head.data() + 4);
        if (std::memcmp(head.data(), "ds64", 4) == 0) {
            std::array<unsigned char, 16> ds{};
            if (!file.read(at + 8, ds)) return std::nullopt;
            // The data size is the second 64-bit field of ds64, after the RIFF size.
            data_size_64 = le64(ds.data() + 8);
        } else if (std::memcmp(head.data(), "fmt ", 4) == 0) {
            std::array<unsigned char, 14> fmt{};
            if (!file.read(at + 8, fmt)) return std::nullopt;
            block_align = le16(fmt.data() + 12);
        } else if (std::memcmp(head.data(), "data", 4) == 0) {
            // A data chunk seen before any fmt chunk gives no length, which also keeps the
            // division from being by zero.
            if (block_align == 0) return std::nullopt;
            const std::uint64_t bytes = rf64 && size == OPEN_SIZE ? data_size_64 : size;
            if (!rf64 && size == OPEN_SIZE) return std::nullopt;
            return static_cast<std::int64_t>(bytes / block_align);
        }
        // Chunks are padded to even length, so a 17-byte chunk moves the cursor 8 + 17 + 1 = 26
        // bytes.
        at += 8 + std::uint64_t{size} + (size & 1u);
    }
    return std::nullopt;
}

std::optional<std::int64_t> aiff_frames(const File& file) {
    std::uint64_t at = 12;
    for (int i = 0; i < MAX_CHUNKS; ++i) {
        std::array<unsigned char, 8> head{};
        if (!file.read(at, head)) return std::nullopt;
        const std::uint32_t size = be32(head.data() + 4);
        if (std::memcmp(head.data(), "COMM", 4) == 0) {
            std::array<unsigned char, 6> comm{};
            if (!file.read(at + 8, comm)) return std::nullopt;
            // The frame count is the big-endian 32-bit field that follows the 2-byte channel count
            // in COMM.
            return be32(comm.data() + 2);
        }
        at += 8 + std::uint64_t{size} + (size & 1u);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> announced_frames(const std::string& path) {
    const File file(path);
    // Only regular files are read, so standard input and pipes give nothing.
    if (!file.ok() || !file.regular()) return std::nullopt;
    std::array<unsigned char, 12> head{};
    if (!file.read(0, head)) return std::nullopt;
    if (std::memcmp(head.data() + 8, "WAVE", 4) == 0) {
        if (std::memcmp(head.data(), "RIFF", 4) == 0) return riff_frames(file, false);
        if (std::memcmp(head.data(), "RF64", 4) == 0) return riff_frames(file, true);
    }
    if (std::memcmp(head.data(), "FORM", 4) == 0 &&
        (std::memcmp(head.data() + 8, "AIFF", 4) == 0 || std::memcmp(head.data() + 8, "AIFC", 4) == 0))
        return aiff_frames(file);
    return std::nullopt;
}

}  // namespace velmora_cli
