/*
 * Drives a started plug-in over audio one block at a time. render_file reads each block from the
 * input, zero-fills it past the input's end, processes it, drops the first `latency` output frames
 * and writes the rest. Once the input ends it fixes the output length at the input length plus the
 * reported tail (capped at 60 seconds), and keeps processing until that many frames are written.
 * Blocks gives the size of each block, either fixed or drawn from a generator with a fixed seed.
 * impulse_response feeds a unit impulse and collects the first output channel until it stays
 * quiet.
 */
#include "processing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "output_file.h"

namespace velmora_cli {

namespace {

// The longest tail rendered after the input; a plug-in may report an endless one.
constexpr double MAX_TAIL_SECONDS = 60.0;

class Blocks {
public:
    // The generator always starts from seed 1, so a random plan gives the same block sizes on
    // every run; pick_ draws from 1 to plan.size inclusive.
    explicit Blocks(const BlockPlan& plan) : plan_(plan), rng_(1), pick_(1, plan.size) {}
    std::uint32_t next() { return plan_.random ? pick_(rng_) : plan_.size; }

private:
    BlockPlan plan_;
    std::mt19937 rng_;
    std::uniform_int_distribution<std::uint32_t> pick_;
};

}  // namespace

// "random" means sizes from 1 to 1024, "random:256" means 1 to 256, and "512" is fixed; "", "0",
// "-5" and "512x" are refused.
std::expected<BlockPlan, std::string> parse_block_plan(const std::string& text) {
    BlockPlan plan;
    std::string number = text;
    if (text == "random") {
        plan.random = true;
        plan.size = 1024;
        return plan;
    }
    if (text.rfind("random:", 0) == 0) {
        plan.random = true;
        number = text.substr(7);
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(number.c_str(), &end, 10);
    // strtoul accepts a leading '-' and negates the result, which can wrap around into range, so a
    // '-' is refused explicitly.
    if (number.empty() || *end != '\0' || number[0] == '-' || n < 1 || n > 65536)
        return std::unexpected("--block '" + text + "': expected a block size from 1 to 65536, or random");
    plan.size = static_cast<std::uint32_t>(n);
    return plan;
}

std::expected<RenderReport, std::string> render_file(Session& session, AudioReader& input, OutputFile& out,
                                                     const RenderOptions& options) {
    const auto start_time = std::chrono::steady_clock::now();
    auto& inst = session.instance();
    const auto channels = static_cast<std::uint32_t>(input.format().channels);
    const double sr = input.format().sample_rate;
    // Buffers are sized to plan.size, which no block from Blocks exceeds.
    const std::uint32_t max_block = options.blocks.size;

    auto writer = AudioWriter::open(out, options.format);
    if (!writer) return std::unexpected(writer.error());

    host::AudioBuffers in_buf(channels, max_block), out_buf(channels, max_block);
    std::vector<std::span<float>> in_views(channels);
    std::vector<std::span<const float>> out_views(channels);

    RenderReport report;
    report.channels = channels;
    report.sample_rate = sr;
    report.latency = inst.latency();

    Blocks blocks(options.blocks);
    std::uint64_t processed = 0;         // frames fed to the plug-in
    std::uint64_t skip = report.latency; // output frames still to drop
    std::uint64_t written = 0;
    std::optional<std::uint64_t> total;  // output length, known when the input has ended
    bool input_done = false;

    // Until the input ends `total` is unset and the loop cannot stop; after that it runs until the
    // output reaches `total`.
    while (!total || written < *total) {
        if (options.stop && *options.stop) return std::unexpected("interrupted; '" + out.path() + "' was not written");
        const std::uint32_t b = blocks.next();
        std::size_t got = 0;
        // A pipe may deliver less than asked for before its end.
        while (!input_done && got < b) {
            for (std::uint32_t c = 0; c < channels; ++c) in_views[c] = in_buf.channel(c).subspan(got, b - got);
            auto n = input.read(in_views, b - got);
            if (!n) return std::unexpected(n.error());
            got += *n;
            input_done = *n == 0;
        }
        report.input_frames += got;
        // After the input ends, the rest of the block would still hold the last block's samples,
        // so it is zeroed to feed the plug-in silence.
        for (std::uint32_t c = 0; c < channels; ++c)
            std::fill(in_buf.channel(c).begin() + static_cast<std::ptrdiff_t>(got), in_buf.channel(c).begin() + b, 0.0f);

        // The transport position in seconds is the count of frames processed so far divided by the
        // sample rate.
        const auto transport = host::make_transport(true, 120.0, static_cast<double>(processed) / sr);
        const auto status = inst.process(&in_buf, out_buf, b, nullptr, &transport, static_cast<std::int64_t>(processed));
        if (status == abi::CLAP_PROCESS_ERROR)
            return std::unexpected("the plug-in failed to process the block at frame " + std::to_string(processed));
        session.run_main_thread();
        processed += b;

        // At 48000 Hz the cap is 2,880,000 frames: a tail of 10,000,000 frames after 100,000 input
        // frames gives a total of 2,980,000.
        if (input_done && !total) {
            report.tail = inst.tail();
            const auto cap = static_cast<std::uint64_t>(MAX_TAIL_SECONDS * sr);
            total = report.input_frames + std::min<std::uint64_t>(report.tail, cap);
        }
        // With a latency of 100 and blocks of 64, the first block drops 64 frames and writes none,
        // and the second drops 36 and writes 28; the output then lines up with the input.
        const std::uint64_t drop = std::min<std::uint64_t>(skip, b);
        skip -= drop;
        std::uint64_t take = b - drop;
        // This cut keeps the final block from writing past the input length plus the tail.
        if (total) take = std::min(take, *total - written);
        if (take > 0) {
            for (std::uint32_t c = 0; c < channels; ++c)
                out_views[c] = out_buf.channel(c).subspan(static_cast<std::size_t>(drop), static_cast<std::size_t>(take));
            if (auto ok = writer->write(out_views, static_cast<std::size_t>(take)); !ok) return std::unexpected(ok.error());
            written += take;
        }
        if (options.progress) options.progress->add_audio(static_cast<double>(take) / sr);
    }
    inst.stop_processing();
    if (auto ok = writer->close(); !ok) return std::unexpected(ok.error());
    report.output_frames = written;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    return report;
}

std::expected<std::vector<double>, std::string> impulse_response(Session& session, double sample_rate,
                                                                 std::size_t max_frames) {
    auto& inst = session.instance();
    // The channel count is whatever port_channels(false) gives, or 1 when it gives none.
    const std::uint32_t channels = inst.port_channels(false).value_or(1);
    constexpr std::uint32_t BLOCK = 4096;
    // At least 16384 frames are collected before the check; the response then ends once the last
    // 8192 stay below 1e-10.
    constexpr std::size_t MIN_FRAMES = 1u << 14, QUIET_WINDOW = 1u << 13;
    constexpr double QUIET = 1e-10;
    host::AudioBuffers in_buf(channels, BLOCK), out_buf(channels, BLOCK);
    std::uint64_t skip = inst.latency();
    std::vector<double> ir;
    std::int64_t pos = 0;
    while (ir.size() < max_frames) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            std::fill(in_buf.channel(c).begin(), in_buf.channel(c).end(), 0.0f);
            // The impulse is a single 1.0 at frame 0 on every channel; every later block is
            // silence.
            if (pos == 0) in_buf.channel(c)[0] = 1.0f;
        }
        const auto transport = host::make_transport(true, 120.0, static_cast<double>(pos) / sample_rate);
        if (inst.process(&in_buf, out_buf, BLOCK, nullptr, &transport, pos) == abi::CLAP_PROCESS_ERROR)
            return std::unexpected("the plug-in failed to process the block at frame " + std::to_string(pos));
        session.run_main_thread();
        pos += BLOCK;
        const auto y = out_buf.channel(0);
        const std::uint64_t drop = std::min<std::uint64_t>(skip, BLOCK);
        skip -= drop;
        // Latency is dropped from the start just as in render_file, and collection never goes
        // beyond max_frames.
        for (std::size_t i = drop; i < BLOCK && ir.size() < max_frames; ++i) ir.push_back(y[i]);
        if (ir.size() >= MIN_FRAMES) {
            double peak = 0.0;
            // ir.size() is at least MIN_FRAMES here, which is larger than QUIET_WINDOW, so the
            // start index cannot wrap.
            for (std::size_t i = ir.size() - QUIET_WINDOW; i < ir.size(); ++i) peak = std::max(peak, std::fabs(ir[i]));
            if (peak < QUIET) break;
        }
    }
    return ir;
}

}  // namespace velmora_cli
