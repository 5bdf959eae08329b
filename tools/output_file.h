#pragma once
// A file written under a temporary name in its destination folder and renamed
// into place only when complete, so a failed run never leaves a file that
// looks finished.

#include <expected>
#include <span>
#include <string>

namespace velmora_cli {

class OutputFile {
public:
    // Creates the temporary file beside `path`.
    static std::expected<OutputFile, std::string> create(const std::string& path);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~OutputFile();

    // The open descriptor of the temporary file. Whoever writes through it may
    // take ownership of closing it with release_fd().
    int fd() const { return fd_; }
    void release_fd() { fd_ = -1; }
    const std::string& path() const { return path_; }

    // Closes the descriptor if still held and renames the file into place.
    std::expected<void, std::string> commit();
    // Writes all of `bytes` through the descriptor.
    std::expected<void, std::string> write_all(std::span<const char> bytes);

private:
    OutputFile() = default;
    void discard() noexcept;
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// Writes the whole of `bytes` to `path` through an OutputFile.
std::expected<void, std::string> write_file_atomically(const std::string& path, std::span<const char> bytes);

// The whole content of a file.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

}  // namespace velmora_cli
