#pragma once
// Where the program's output goes. A regular file (new or existing, named
// directly or through symbolic links) is written as a nameless temporary file
// in the real file's folder and linked into place only when complete, so a
// failed or killed run never leaves a file that looks finished, nor a
// temporary one. Anything else (standard output as "-", a pipe, a device) is
// written straight through, as a stream, and is never replaced.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace velmora_cli {

struct OutputOptions {
    // Binary content: refuse a terminal as the destination.
    bool binary = true;
    // Lets the O_TMPFILE route be turned off (to exercise the fallback on
    // file systems that refuse it).
    bool allow_nameless = true;
};

class OutputFile {
public:
    static std::expected<OutputFile, std::string> create(const std::string& path, const OutputOptions& options = {});
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Drops the output unless it was committed.
    ~OutputFile();

    // The descriptor to write through; it stays owned by this object.
    int fd() const { return fd_; }
    // The path as it was named (for messages).
    const std::string& path() const { return path_; }
    // True for standard output, pipes and devices: written as it goes, and
    // seekable() says whether a header can be patched at the end.
    bool streaming() const { return mode_ == Mode::Stream; }
    bool seekable() const { return seekable_; }

    // Puts a regular file into place (or finishes a stream).
    std::expected<void, std::string> commit();
    // Writes all of `bytes` through the descriptor.
    std::expected<void, std::string> write_all(std::span<const char> bytes);

private:
    enum class Mode { Nameless, Named, Stream };
    OutputFile() = default;
    void discard() noexcept;
    std::expected<void, std::string> link_into_place();
    std::string path_;    // as named
    std::string target_;  // the regular file it resolves to
    std::string temp_;    // Named mode: the temporary file's name
    Mode mode_ = Mode::Stream;
    int fd_ = -1;
    bool seekable_ = false;
    bool done_ = false;
};

// Writes the whole of `bytes` to `path` through an OutputFile.
std::expected<void, std::string> write_file_atomically(const std::string& path, std::span<const char> bytes,
                                                       const OutputOptions& options = {});

// The whole content of a file ("-": standard input), refused without reading
// it when it holds more than `max_bytes`.
std::expected<std::string, std::string> read_whole_file(const std::string& path, std::size_t max_bytes);

// Whether output `out` would overwrite input `in` (both may be "-": standard
// input and output). Only regular files count.
bool same_file(const std::string& in, const std::string& out);

// Removes temporary files an interrupted run of this program left beside
// `path` (".NAME.part-PID-XXXXXX" whose process is gone). Returns how many.
int remove_stale_parts(const std::string& path);

}  // namespace velmora_cli
