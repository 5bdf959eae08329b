#pragma once
// Running audio through a started plug-in: whole files in host-sized blocks
// with latency compensation and tail, and the impulse response.

#include <csignal>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "audio_file.h"
#include "output_file.h"
#include "progress.h"
#include "session.h"

namespace velmora_cli {

// How the host cuts the stream into blocks: a fixed size, or sizes drawn
// from 1 to `size` with a fixed seed (so a run can be repeated).
struct BlockPlan {
    std::uint32_t size = 512;
    bool random = false;
};
// "512", "random" or "random:N".
std::expected<BlockPlan, std::string> parse_block_plan(const std::string& text);

struct RenderReport {
    std::uint64_t input_frames = 0;
    std::uint64_t output_frames = 0;
    std::uint32_t channels = 0;
    double sample_rate = 0.0;
    std::uint32_t latency = 0;
    std::uint32_t tail = 0;
    double seconds = 0.0;  // wall-clock time of the render
};

struct RenderOptions {
    BlockPlan blocks;
    AudioFormat format;            // of the output
    Progress* progress = nullptr;  // told of the audio done
    // When set and non-zero (an interrupt arrived), the render stops with an error.
    const volatile std::sig_atomic_t* stop = nullptr;
};

// Runs the whole of `input` through the session's started plug-in and writes
// it to `out` in `options.format`: the output is shifted back by the
// reported latency so that it lines up with the input, and runs on for the
// plug-in's tail after the input ends. The caller commits `out`.
std::expected<RenderReport, std::string> render_file(Session& session, AudioReader& input, OutputFile& out,
                                                     const RenderOptions& options);

// Feeds an impulse into every channel of the started plug-in and returns the
// first channel's response, with the reported latency removed, once it has
// died away (or after `max_frames`).
std::expected<std::vector<double>, std::string> impulse_response(Session& session, double sample_rate,
                                                                 std::size_t max_frames = 1u << 22);

}  // namespace velmora_cli
