#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmora_cli {

namespace {

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string error_text() { return std::strerror(errno); }

}  // namespace

std::expected<OutputFile, std::string> OutputFile::create(const std::string& path) {
    if (path.empty()) return std::unexpected("an empty output path");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return std::unexpected("cannot write '" + path + "': it is a folder");
    std::string pattern = folder_of(path) + "/." + base_of(path) + ".part-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) return std::unexpected("cannot write '" + path + "': " + error_text());
    // mkstemp makes the file private; give it the permissions a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    OutputFile file;
    file.path_ = path;
    file.temp_ = buffer.data();
    file.fd_ = fd;
    return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        committed_ = std::exchange(other.committed_, true);
    }
    return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    committed_ = true;
}

std::expected<void, std::string> OutputFile::commit() {
    if (committed_) return std::unexpected("cannot write '" + path_ + "': already finished");
    if (fd_ >= 0) {
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return std::unexpected("cannot write '" + path_ + "': " + error_text());
    }
    if (std::rename(temp_.c_str(), path_.c_str()) != 0)
        return std::unexpected("cannot write '" + path_ + "': " + error_text());
    committed_ = true;
    return {};
}

std::expected<void, std::string> OutputFile::write_all(std::span<const char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("cannot write '" + path_ + "': " + error_text());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> write_file_atomically(const std::string& path, std::span<const char> bytes) {
    auto file = OutputFile::create(path);
    if (!file) return std::unexpected(file.error());
    if (auto ok = file->write_all(bytes); !ok) return ok;
    return file->commit();
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return std::unexpected("cannot read '" + path + "': it is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read '" + path + "': " + error_text());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected("cannot read '" + path + "': " + error_text());
    return text.str();
}

}  // namespace velmora_cli
