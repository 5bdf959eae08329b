#include "pipe_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace velmora_cli {

namespace {

// Headers are read within this; a seek back beyond it fails.
constexpr sf_count_t HEAD_BYTES = sf_count_t{1} << 20;
// The length of a stream that has none: long enough for any header's sums.
constexpr sf_count_t UNKNOWN_LENGTH = sf_count_t{1} << 50;

PipeSource& self(void* data) { return *static_cast<PipeSource*>(data); }

}  // namespace

SF_VIRTUAL_IO& PipeSource::io() {
    static SF_VIRTUAL_IO callbacks{
        [](void*) -> sf_count_t { return UNKNOWN_LENGTH; },
        [](sf_count_t offset, int whence, void* data) { return self(data).seek(offset, whence); },
        [](void* out, sf_count_t bytes, void* data) { return self(data).read(out, bytes); },
        [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
        [](void* data) { return self(data).position_; },
    };
    return callbacks;
}

sf_count_t PipeSource::pull(char* out, sf_count_t bytes) {
    for (;;) {
        const ssize_t n = ::read(fd_, out, static_cast<std::size_t>(bytes));
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : n;
    }
}

bool PipeSource::advance_to(sf_count_t position) {
    char buf[65536];
    while (consumed_ < position) {
        const sf_count_t want = std::min<sf_count_t>(position - consumed_, sizeof buf);
        const sf_count_t n = pull(buf, want);
        if (n <= 0) return false;
        if (consumed_ < HEAD_BYTES) {
            const sf_count_t keep = std::min(n, HEAD_BYTES - consumed_);
            head_.insert(head_.end(), buf, buf + keep);
        }
        consumed_ += n;
    }
    return true;
}

sf_count_t PipeSource::read(void* out, sf_count_t bytes) {
    auto* dst = static_cast<char*>(out);
    sf_count_t done = 0;
    // First from the kept head, where a seek back may have put us.
    if (position_ < static_cast<sf_count_t>(head_.size())) {
        const sf_count_t n = std::min(bytes, static_cast<sf_count_t>(head_.size()) - position_);
        std::memcpy(dst, head_.data() + position_, static_cast<std::size_t>(n));
        position_ += n;
        done += n;
    }
    // Then the pipe, once everything read before is behind us.
    if (done < bytes && position_ == consumed_) {
        if (consumed_ < HEAD_BYTES) {
            // Keep what falls within the head.
            const sf_count_t target = std::min(consumed_ + (bytes - done), HEAD_BYTES);
            const sf_count_t before = consumed_;
            advance_to(target);
            const sf_count_t n = consumed_ - before;
            std::memcpy(dst + done, head_.data() + before, static_cast<std::size_t>(n));
            position_ += n;
            done += n;
        }
        while (done < bytes) {
            const sf_count_t n = pull(dst + done, bytes - done);
            if (n <= 0) break;
            consumed_ += n;
            position_ += n;
            done += n;
        }
    }
    // Otherwise the bytes after the head have gone by, or lie beyond a jump
    // not taken: the read ends short.
    return done;
}

sf_count_t PipeSource::seek(sf_count_t offset, int whence) {
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target += position_;
    if (whence == SEEK_END || target < 0) return -1;
    // The head holds the stream's first min(consumed, HEAD_BYTES) bytes.
    if (target <= static_cast<sf_count_t>(head_.size())) {
        position_ = target;
        return position_;
    }
    if (target < consumed_) return -1;  // gone by, and not kept
    if (target <= HEAD_BYTES) {
        advance_to(target);
        position_ = std::min(target, consumed_);
        return position_;
    }
    // A jump past the head (libsndfile looking for chunks after the audio)
    // is not taken: reading there finds the end, and the audio stays
    // unread for when it seeks back.
    position_ = target;
    return position_;
}

}  // namespace velmora_cli
