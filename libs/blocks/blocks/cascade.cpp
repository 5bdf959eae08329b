/*
 * Runs a chain of peak sections on every channel through a kernel chosen at run time. The
 * processor's paths are detected once; `use` swaps the kernel and re-pads the coefficient rows to
 * its vector width. `assign_peaks` first carries each section's memory to its new position by id,
 * then writes coefficients into a pair layout (each value twice) and a mono layout. `process`
 * feeds channels two at a time, the odd last one alone, and clears the tidy request only after
 * every group has seen it.
 */
#include "blocks/blocks/cascade.h"

#include <algorithm>
#include <cmath>

#include "blocks/blocks/cascade_kernel.h"

namespace kelv::blocks::cascade {

#if defined(__x86_64__)
// Built in their own files with wider instruction sets enabled.
Kernel avx2_kernel();
Kernel avx512_kernel();
#endif

// `spare_` holds PERIOD floats while the kernel reads a whole SLOT from `in[1]`, so the two sizes
// must match.
static_assert(SLOT == PERIOD);

namespace {

// Two doubles is what both x86-64 (SSE2) and aarch64 (NEON) have in every processor.
Kernel portable_kernel() { return kernel_of<2, 4>(); }

}  // namespace

// Off x86-64 the requested path is ignored and the portable kernel is returned.
Kernel kernel_for(Path path) {
#if defined(__x86_64__)
    if (path == Path::avx512) return avx512_kernel();
    if (path == Path::avx2) return avx2_kernel();
#endif
    (void)path;
    return portable_kernel();
}

namespace {

struct Paths {
    std::array<Path, 3> list{};
    std::size_t count = 0;

    // Paths are appended narrowest first, so the last entry is the widest this processor supports.
    Paths() {
        list[count++] = Path::portable;
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2")) list[count++] = Path::avx2;
        if (__builtin_cpu_supports("avx512f")) list[count++] = Path::avx512;
#endif
    }
};

const Paths& paths() {
    // Built on first call only; later calls reuse the detected list.
    static const Paths found;
    return found;
}

}  // namespace

std::span<const Path> available_paths() { return {paths().list.data(), paths().count}; }

Path best_path() { return available_paths().back(); }

void Cascade::prepare(std::size_t channels) {
    channels_ = channels;
    groups_.assign((channels + 1) / 2, Group{});
}

void Cascade::use(Path path) {
    const auto ok = available_paths();
    // A path the processor lacks falls back to portable rather than failing.
    path_ = std::ranges::find(ok, path) != ok.end() ? path : Path::portable;
    kernel_ = kernel_for(path_);
    // A new kernel can have a different width, which changes how far the rows must be padded.
    pad_rows();
}

void Cascade::pad_rows() {
    // Widths and channel counts are powers of two.
    for (std::size_t channels : {1, 2}) {
        const std::size_t per_vector = std::max<std::size_t>(kernel_.width / channels, 1);
        // Rounds up with a mask, which works only for powers of two. Example: count_ 5, width 4:
        // pairs give 2 sections per vector, padded 6; mono gives 4 per vector, padded 8.
        padded_[channels - 1] = (count_ + per_vector - 1) & ~(per_vector - 1);
    }
    // Sections past the last pass the signal through unchanged.
    auto pad = [&](std::array<double, ROWS * STRIDE>& rows, std::size_t channels) {
        for (std::size_t row = 0; row < ROWS; ++row) {
            double* o = rows.data() + row * STRIDE;
            // b0 = 1 with every other coefficient 0 gives y = x.
            std::fill(o + count_ * channels, o + padded(channels) * channels, row == 0 ? 1.0 : 0.0);
        }
    };
    pad(pair_rows_, 2);
    pad(mono_rows_, 1);
}

void Cascade::remap(std::span<const std::uint8_t> ids) {
    const std::size_t count = ids.size();
    if (count == count_ && std::equal(ids.begin(), ids.end(), ids_.begin())) return;
    // Move each kept section's memory to its new place; the rest start from rest.
    std::array<std::int16_t, MAX_SECTIONS> from{};
    // from[i] is the old slot with the same id, or -1 for a new one; with duplicate old ids the
    // last match wins.
    for (std::size_t i = 0; i < count; ++i) {
        from[i] = -1;
        for (std::size_t j = 0; j < count_; ++j) {
            if (ids_[j] == ids[i]) from[i] = static_cast<std::int16_t>(j);
        }
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        const std::size_t width = g * 2 + 1 < channels_ ? 2 : 1;
        Group& old = groups_[g];
        // Starts zeroed, so new sections start from rest and dropped ones lose their memory.
        Group moved{};
        for (std::size_t i = 0; i < count; ++i) {
            if (from[i] < 0) continue;
            const auto j = static_cast<std::size_t>(from[i]);
            for (std::size_t c = 0; c < width; ++c) {
                moved.s1[i * width + c] = old.s1[j * width + c];
                moved.s2[i * width + c] = old.s2[j * width + c];
            }
        }
        old = moved;
    }
    std::copy(ids.begin(), ids.end(), ids_.begin());
    count_ = count;
}

void Cascade::assign_peaks(std::span<const std::uint8_t> ids, const double* x, const double* q,
                           const double* amplitude) {
    // Ids beyond MAX_SECTIONS are ignored.
    remap(ids.first(std::min(ids.size(), MAX_SECTIONS)));
    PeakJob job{.x = x, .q = q, .amplitude = amplitude, .count = count_, .rows = pair_rows_.data(),
                .stride = STRIDE, .channels = 2};
    if (channels_ >= 2) kernel_.peaks(job);
    // Mono rows are needed for an odd last channel, and `section` reads them when fewer than two
    // channels are prepared.
    if (channels_ % 2 == 1 || channels_ == 0) {
        job.rows = mono_rows_.data();
        job.channels = 1;
        kernel_.peaks(job);
    }
    // The kernel fills whole vectors, so lanes past count_ may hold values from unused inputs
    // until padding overwrites them.
    pad_rows();
}

biquad::Coeffs Cascade::section(std::size_t j) const {
    const bool pair = channels_ >= 2;
    const double* rows = pair ? pair_rows_.data() : mono_rows_.data();
    // In the pair layout, section j's value sits at lane 2j for channel 0 and at 2j + 1 for
    // channel 1.
    const std::size_t lane = pair ? 2 * j : j;
    return {rows[lane], rows[STRIDE + lane], rows[2 * STRIDE + lane], rows[3 * STRIDE + lane],
            rows[4 * STRIDE + lane]};
}

void Cascade::process(Frame& frame) {
    if (count_ == 0) return;
    const std::size_t present = std::min(channels_, frame.channels());
    const std::size_t n = frame.frames();
    for (std::size_t first = 0; first < present; first += 2) {
        // Pairs as prepared; a partner the frame lacks is fed silence and
        // its output dropped.
        const std::size_t width = first + 1 < channels_ ? 2 : 1;
        const bool both = first + 1 < present;
        float* const a = frame.channel(first).data();
        float* const b = both ? frame.channel(first + 1).data() : spare_.data();
        // Refilled every call because the kernel writes its output back into `spare_`.
        if (!both) std::fill(spare_.begin(), spare_.end(), 0.0f);
        Group& g = groups_[first / 2];
        const Job job{
            .in = {a, b},
            .out = {a, b},
            .samples = samples_.data() + HEAD,
            .frames = n,
            .coeffs = width == 2 ? pair_rows_.data() : mono_rows_.data(),
            .stride = STRIDE,
            .s1 = g.s1.data(),
            .s2 = g.s2.data(),
            .lanes = padded(width) * width,
            .tidy = tidy_,
        };
        (width == 2 ? kernel_.pair : kernel_.mono)(job);
    }
    tidy_ = false;
}

}  // namespace kelv::blocks::cascade
