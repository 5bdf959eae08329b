#pragma once
// What a WAV, RF64 or AIFF file's header says about its length. libsndfile
// quietly shortens a file whose data ends early to what is there; this reads
// the promise itself so a cut-off file can be told apart from a short one.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora_cli {

// The frames the header of the regular file at `path` announces, or nothing
// when it is another kind of file or leaves the length open (a streamed WAV).
std::optional<std::int64_t> announced_frames(const std::string& path);

}  // namespace velmora_cli
