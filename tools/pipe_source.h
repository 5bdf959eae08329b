#pragma once
// A pipe read through libsndfile's virtual I/O. libsndfile reads a header
// and then seeks back over it, which a pipe cannot do (its FLAC reader then
// loses sync); this keeps the stream's first bytes so that it can.

#include <cstdint>
#include <sndfile.h>
#include <vector>

namespace velmora_cli {

class PipeSource {
public:
    explicit PipeSource(int fd) : fd_(fd) {}
    PipeSource(const PipeSource&) = delete;
    PipeSource& operator=(const PipeSource&) = delete;

    // The callbacks; user data is the PipeSource.
    static SF_VIRTUAL_IO& io();

private:
    sf_count_t read(void* out, sf_count_t bytes);
    sf_count_t seek(sf_count_t offset, int whence);
    // Reads from the pipe until `position` is reached or it ends; the bytes
    // go to the kept head while it has room.
    bool advance_to(sf_count_t position);
    sf_count_t pull(char* out, sf_count_t bytes);

    int fd_;
    std::vector<char> head_;    // the stream's first bytes
    sf_count_t position_ = 0;   // where libsndfile reads next
    sf_count_t consumed_ = 0;   // bytes taken from the pipe so far
};

}  // namespace velmora_cli
