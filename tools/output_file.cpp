/*
 * Sends output to one of three places, which create() chooses between: standard output, a pipe or
 * a device is written straight through (Stream); a regular file is written either as an O_TMPFILE
 * file in the real file's folder (Nameless) or as a ".NAME.part-PID-XXXXXX" file (Named). Callers
 * write through write_all() or fd(), then call commit(), which links or renames the file into
 * place. Without a commit, discard() (also run by the destructor and by move assignment) drops the
 * output. done_ records that the output was either committed or dropped. The file also has
 * whole-file reading, a same-file check and removal of part files that dead runs left behind.
 */
#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmora_cli {

namespace {

// After this many links resolve_links gives up with the ELOOP message.
constexpr int MAX_LINK_HOPS = 40;

// "a.wav" gives ".", "/a.wav" gives "/" and "x/y/a.wav" gives "x/y".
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

std::string error_text(int error = errno) { return std::strerror(error); }

// "/music/a.wav" gives ".a.wav.part-"; temp_pattern and remove_stale_parts both build on it, so
// the names one makes are the names the other matches.
std::string part_prefix(const std::string& target) { return "." + base_of(target) + ".part-"; }

// Follows symbolic links to the file they name, which need not exist yet.
std::expected<std::string, std::string> resolve_links(std::string path) {
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        // A failed lstat also returns the path, so a dangling link resolves to the file it would
        // create.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> buf(4096);
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        // A result that fills the whole buffer may be cut short, so it is refused.
        if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(error_text());
        std::string link(buf.data(), static_cast<std::size_t>(n));
        // A relative link is taken from the link's own folder: "/m/out.wav" pointing to "../x.wav"
        // gives "/m/../x.wav".
        path = link.front() == '/' ? link : folder_of(path) + "/" + link;
    }
    return std::unexpected(error_text(ELOOP));
}

// A temporary name beside `target` that names this process.
std::string temp_pattern(const std::string& target) {
    // The six X's are filled in by mkostemp in make_temp, or by the loop in link_into_place.
    return folder_of(target) + "/" + part_prefix(target) + std::to_string(::getpid()) + "-XXXXXX";
}

int make_temp(const std::string& target, std::string& name) {
    std::string pattern = temp_pattern(target);
    // mkostemp rewrites the X's in place, so it needs a writable, nul-terminated copy; the final
    // name is read back from it.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd >= 0) name = buffer.data();
    return fd;
}

mode_t creation_mode() {
    // The umask can only be read by setting it, so it is set to 0 and put back at once; a mask of
    // 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool is_stdout(const std::string& path) { return path == "-"; }

}  // namespace

std::expected<OutputFile, std::string> OutputFile::create(const std::string& path, const OutputOptions& options) {
    if (path.empty()) return std::unexpected("an empty output path");
    const auto fail = [&](const std::string& why) { return std::unexpected("cannot write '" + path + "': " + why); };
    OutputFile file;
    file.path_ = path;

    if (is_stdout(path)) {
        if (options.binary && ::isatty(1)) return fail("standard output is a terminal; redirect it or name a file");
        // A duplicate at 3 or above is what the object owns, so closing it in commit or discard
        // leaves descriptor 1 open.
        const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return fail(error_text());
        file.fd_ = fd;
        file.mode_ = Mode::Stream;
        // A redirection to a regular file at its start can have its header
        // patched; one that appends or follows other output cannot.
        struct stat st {};
        const int flags = ::fcntl(fd, F_GETFL);
        file.seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND) &&
                         ::lseek(fd, 0, SEEK_CUR) == 0;
        return file;
    }

    // The temporary file is made in the resolved file's folder, so the rename or link at commit
    // stays on one file system and replaces the real file, not the link that names it.
    auto target = resolve_links(path);
    if (!target) return fail(target.error());
    file.target_ = *target;
    struct stat st {};
    const bool exists = ::stat(file.target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return fail("it is a folder");
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: written into, never replaced.
        if (options.binary && S_ISCHR(st.st_mode)) {
            // The probe is opened non-blocking only to ask isatty; the descriptor actually written
            // is opened again below.
            const int probe = ::open(file.target_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            const bool tty = probe >= 0 && ::isatty(probe);
            if (probe >= 0) ::close(probe);
            if (tty) return fail("it is a terminal");
        }
        // Opened without O_CREAT or O_TRUNC: the existing node is written into as it is.
        const int fd = ::open(file.target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return fail(error_text());
        file.fd_ = fd;
        file.mode_ = Mode::Stream;
        file.seekable_ = false;
        return file;
    }

    const std::string folder = folder_of(file.target_);
    // The finished file is linked in through /proc; without it, a named one.
    if (options.allow_nameless && ::access("/proc/self/fd", F_OK) == 0) {
        // The 0666 is reduced by the umask, as for a plain create.
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file.fd_ = fd;
            file.mode_ = Mode::Nameless;
            file.seekable_ = true;
            return file;
        }
        // Only a file system without O_TMPFILE falls back to a named file.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(error_text());
    }
    // Leftovers of dead runs are cleared before this run adds its own.
    remove_stale_parts(file.target_);
    std::string temp;
    const int fd = make_temp(file.target_, temp);
    if (fd < 0) return fail(error_text());
    // mkstemp makes the file private; give it the permissions a plain create would.
    ::fchmod(fd, creation_mode());
    file.fd_ = fd;
    file.temp_ = temp;
    file.mode_ = Mode::Named;
    file.seekable_ = true;
    return file;
}

// The source is left with no descriptor and done_ set, so its destructor neither closes nor
// deletes anything.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      mode_(other.mode_),
      fd_(std::exchange(other.fd_, -1)),
      seekable_(other.seekable_),
      done_(std::exchange(other.done_, true)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        // This object's own uncommitted output is dropped before it takes over the other's.
        discard();
        path_ = std::move(other.path_);
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        mode_ = other.mode_;
        fd_ = std::exchange(other.fd_, -1);
        seekable_ = other.seekable_;
        done_ = std::exchange(other.done_, true);
    }
    return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    // Standard output redirected to a file: a failed run leaves it empty
    // rather than holding a part that looks like audio.
    if (!done_ && mode_ == Mode::Stream && seekable_ && fd_ >= 0) (void)::ftruncate(fd_, 0);
    // Truncation must come before the close, since it needs the descriptor; a committed file was
    // already closed by commit, so this does nothing for it.
    if (fd_ >= 0) ::close(fd_);  // a nameless file vanishes with its descriptor
    fd_ = -1;
    // A named temporary file is unlinked only when it was never renamed; after a commit its name
    // is the target's.
    if (!done_ && mode_ == Mode::Named && !temp_.empty()) ::unlink(temp_.c_str());
    done_ = true;
}

std::expected<void, std::string> OutputFile::link_into_place() {
    // Linking the /proc entry with AT_SYMLINK_FOLLOW gives the nameless file a name; this only
    // succeeds while the target name is free.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    const auto link_as = [&](const std::string& name) {
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        const int error = errno;
        // Without /proc the descriptor itself can be linked (given the privilege).
        if (error == ENOENT && ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
        return error;
    };
    int error = link_as(target_);
    if (error == 0) return {};
    if (error != EEXIST) return std::unexpected(error_text(error));
    // Replacing a file: link under a temporary name, then rename over it in
    // one step. A run killed between the two leaves a part file with its
    // process id in the name, which the next run may remove.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temp_pattern(target_);
        // The six characters come from a linear congruential step seeded by the process id, the
        // attempt number and this object's address, so each retry tries a different name.
        unsigned seed = static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(attempt) * 104729u +
                        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this));
        static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (auto it = name.end() - 6; it != name.end(); ++it) {
            seed = seed * 1103515245u + 12345u;
            *it = ALPHABET[(seed >> 16) % (sizeof ALPHABET - 1)];
        }
        error = link_as(name);
        // A name that is taken is retried; after 100 taken names the result is the EEXIST message.
        if (error == EEXIST) continue;
        if (error != 0) return std::unexpected(error_text(error));
        // rename replaces the existing target in one step; if it fails, the extra link is removed
        // so no part file stays behind.
        if (std::rename(name.c_str(), target_.c_str()) != 0) {
            const int rename_error = errno;
            ::unlink(name.c_str());
            return std::unexpected(error_text(rename_error));
        }
        return {};
    }
    return std::unexpected(error_text(EEXIST));
}

std::expected<void, std::string> OutputFile::commit() {
    // A second commit, or a commit after a failure, is refused.
    if (done_) return std::unexpected("cannot write '" + path_ + "': already finished");
    const auto fail = [&](const std::string& why) {
        discard();
        return std::unexpected("cannot write '" + path_ + "': " + why);
    };
    if (mode_ == Mode::Nameless) {
        if (auto ok = link_into_place(); !ok) return fail(ok.error());
    } else if (mode_ == Mode::Named) {
        if (std::rename(temp_.c_str(), target_.c_str()) != 0) return fail(error_text());
    }
    // done_ is set before the close so that the destructor's discard keeps the file where it now
    // is.
    done_ = true;
    const int rc = ::close(std::exchange(fd_, -1));
    // A close error is reported only for a stream; for a regular file the data is already in
    // place.
    if (rc != 0 && mode_ == Mode::Stream) return std::unexpected("cannot write '" + path_ + "': " + error_text());
    return {};
}

std::expected<void, std::string> OutputFile::write_all(std::span<const char> bytes) {
    // write() may write only part of the span or be interrupted, so the loop resumes at `done` and
    // retries on EINTR.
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

std::expected<void, std::string> write_file_atomically(const std::string& path, std::span<const char> bytes,
                                                       const OutputOptions& options) {
    auto file = OutputFile::create(path, options);
    if (!file) return std::unexpected(file.error());
    // On a failed write the OutputFile goes out of scope uncommitted, and its destructor removes
    // the partial output.
    if (auto ok = file->write_all(bytes); !ok) return ok;
    return file->commit();
}

std::expected<std::string, std::string> read_whole_file(const std::string& path, std::size_t max_bytes) {
    const auto fail = [&](const std::string& why) { return std::unexpected("cannot read '" + path + "': " + why); };
    const auto too_large = [&] {
        // max_bytes is shown in whole MiB: 67108864 reads as "64 MiB".
        return std::unexpected("'" + path + "' is larger than " + std::to_string(max_bytes >> 20) + " MiB");
    };
    const bool stdin_path = path == "-";
    const int fd = stdin_path ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error_text());
    struct Closer {
        int fd;
        bool own;
        ~Closer() {
            if (own) ::close(fd);
        }
    } closer{fd, !stdin_path};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(error_text());
    if (S_ISDIR(st.st_mode)) return fail("it is a folder");
    // A regular file's size is checked before any read; a pipe has no size and is counted as it is
    // read.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    std::string bytes;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_text());
        }
        if (n == 0) break;
        // Checked before appending, so `bytes` never holds more than max_bytes.
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

bool same_file(const std::string& in, const std::string& out) {
    struct stat a {}, b {};
    const int ra = in == "-" ? ::fstat(0, &a) : ::stat(in.c_str(), &a);
    const int rb = out == "-" ? ::fstat(1, &b) : ::stat(out.c_str(), &b);
    // stat follows links, so an output path that is a link to the input matches it; a missing
    // output fails its stat and gives false.
    return ra == 0 && rb == 0 && S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int remove_stale_parts(const std::string& path) {
    const std::string folder = folder_of(path), prefix = part_prefix(path);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // For "/m/a.wav" a leftover such as ".a.wav.part-1234-Ab3xYz" matches: rest is
        // "1234-Ab3xYz", the dash is at 4 and the size is 11 = 4 + 7.
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // PID-XXXXXX, and only when that process is gone.
        const std::string rest = name.substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0 || rest.size() != dash + 7) continue;
        if (rest.find_first_not_of("0123456789") != dash) continue;
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 only checks for the process: success or EPERM means it exists, and only ESRCH
        // lets its file go.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        // unlinkat works relative to the open folder, so it removes the entry that was just
        // listed.
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace velmora_cli
