#pragma once
// The cascade kernel, compiled once per instruction set. Every function here
// has internal linkage, so no copy built for a wider instruction set can stand
// in for another translation unit's.
//
// A skewed pipeline: vector lane j holds section j, and at step t it works on
// sample t - j, so section j + 1 takes what section j gave one step earlier and
// the recursions of all lanes run side by side. Each sample still meets the
// same operations in the same order as in biquad::peak_tick, whatever the
// width, so every instruction set gives the same bits. The pipeline fills and drains
// within each frame: nothing is held back between calls.

#include <cstddef>
#include <cstring>
#include <utility>

#include "blocks/blocks/cascade_job.h"

namespace kelv::blocks::cascade {
namespace {

template <int L>
struct Lanes {
    typedef double V __attribute__((vector_size(L * 8)));
    typedef long long M __attribute__((vector_size(L * 8)));
};

template <int L>
[[gnu::always_inline]] inline typename Lanes<L>::V load(const double* p) {
    typename Lanes<L>::V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int L>
[[gnu::always_inline]] inline void store(double* p, typename Lanes<L>::V v) {
    std::memcpy(p, &v, sizeof v);
}

// The top C lanes of `low` followed by all but the top C lanes of `high`.
template <int L, int C, std::size_t... I>
[[gnu::always_inline]] inline typename Lanes<L>::V shift_in(typename Lanes<L>::V low, typename Lanes<L>::V high,
                                                             std::index_sequence<I...>) {
    return __builtin_shufflevector(low, high, static_cast<int>(I + L - C)...);
}

// One segment of R vectors (R * L / C sections) over a frame.
template <int L, int C, int R>
struct Segment {
    using V = typename Lanes<L>::V;
    using M = typename Lanes<L>::M;
    static constexpr long long S = R * L / C;

    V b0[R], b2[R], a1[R], a2[R], s1[R], s2[R], y[R];
    M section[R];
    double* io;
    long long n;

    [[gnu::always_inline]] Segment(const Job& job, std::size_t first) {
        const std::size_t st = job.stride;
        const double* k = job.coeffs + first;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            b0[r] = load<L>(k + r * L);
            b2[r] = load<L>(k + 2 * st + r * L);
            a1[r] = load<L>(k + 3 * st + r * L);
            a2[r] = load<L>(k + 4 * st + r * L);
            s1[r] = load<L>(job.s1 + first + r * L);
            s2[r] = load<L>(job.s2 + first + r * L);
            y[r] = V{};
#pragma GCC unroll 16
            for (int i = 0; i < L; ++i) section[r][i] = r * L / C + i / C;
        }
        io = job.samples;
        n = static_cast<long long>(job.frames);
        if (job.tidy) {
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) tidy(s1[r], s2[r]);
        }
    }

    [[gnu::always_inline]] static V magnitude(V v) { return (V)((M)v & ~(M)(-V{})); }
    [[gnu::always_inline]] static void tidy(V& a, V& b) {
        const V ma = magnitude(a), mb = magnitude(b);
        const M sane = (ma <= STATE_LIMIT) & (mb <= STATE_LIMIT);
        a = (sane & (ma >= STATE_FLOOR)) ? a : V{};
        b = (sane & (mb >= STATE_FLOOR)) ? b : V{};
    }

    // Which lanes a step may change: all, those that have started (filling),
    // those that have not finished (draining), or both tests (short frames).
    enum Mask { ALL, STARTED, UNFINISHED, BOTH };

    // Masked steps leave the memory of lanes outside the frame alone. Only
    // vectors First to Last run: while the pipeline fills and drains, the
    // others hold no lane inside the frame.
    template <Mask mask, int First = 0, int Last = R - 1>
    [[gnu::always_inline]] void step(long long t) {
        constexpr auto lanes = std::make_index_sequence<L>{};
        V x[R];
#pragma GCC unroll 8
        for (int r = First; r <= Last; ++r) {
            x[r] = shift_in<L, C>(r == 0 ? load<L>(io + t * C + C - L) : y[r == 0 ? 0 : r - 1], y[r], lanes);
        }
#pragma GCC unroll 8
        for (int r = First; r <= Last; ++r) {
            // A peak section has b1 == a1: b1 x - a1 y is a1 (x - y).
            const V out = b0[r] * x[r] + s1[r];
            const V n1 = s2[r] + a1[r] * (x[r] - out);
            const V n2 = b2[r] * x[r] - a2[r] * out;
            y[r] = out;
            if constexpr (mask == ALL) {
                s1[r] = n1;
                s2[r] = n2;
            } else {
                M in;
                if constexpr (mask == STARTED) in = section[r] <= t;
                if constexpr (mask == UNFINISHED) in = section[r] > t - n;
                if constexpr (mask == BOTH) in = (section[r] <= t) & (section[r] > t - n);
                s1[r] = in ? n1 : s1[r];
                s2[r] = in ? n2 : s2[r];
            }
        }
        if (mask == ALL || mask == UNFINISHED || t >= S - 1) {
            double* o = io + (t - (S - 1)) * C;
#pragma GCC unroll 2
            for (int c = 0; c < C; ++c) o[c] = y[R - 1][L - C + c];
        }
    }

    // Sections per vector.
    static constexpr long long P = L / C;

    // Filling: vector q's first section starts at step q P, so steps
    // [q P, (q + 1) P) run vectors 0 to q.
    template <int Q>
    [[gnu::always_inline]] void fill() {
        const long long end = (Q + 1) * P < S - 1 ? (Q + 1) * P : S - 1;
        for (long long t = Q * P; t < end; ++t) step<STARTED, 0, Q>(t);
    }
    // Draining: vector q's last section finishes at step n + (q + 1) P - 2,
    // so steps from n + q P - 1 on run vectors q to R - 1.
    template <int Q>
    [[gnu::always_inline]] void drain() {
        const long long begin = Q == 0 ? n : n + Q * P - 1;
        for (long long t = begin; t < n + (Q + 1) * P - 1; ++t) step<UNFINISHED, Q, R - 1>(t);
    }

    [[gnu::always_inline]] void run_frame() {
        if (n >= S - 1) {
            [&]<int... Q>(std::integer_sequence<int, Q...>) { (fill<Q>(), ...); }(std::make_integer_sequence<int, R>{});
            for (long long t = S - 1; t < n; ++t) step<ALL>(t);
            [&]<int... Q>(std::integer_sequence<int, Q...>) { (drain<Q>(), ...); }(std::make_integer_sequence<int, R>{});
        } else {
            for (long long t = 0; t < n + S - 1; ++t) step<BOTH>(t);
        }
    }

    [[gnu::always_inline]] void save(const Job& job, std::size_t first) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            store<L>(job.s1 + first + r * L, s1[r]);
            store<L>(job.s2 + first + r * L, s2[r]);
        }
    }
};

template <int L, int C, int R>
[[gnu::always_inline]] inline void segment(const Job& job, std::size_t first) {
    Segment<L, C, R> seg(job, first);
    seg.run_frame();
    seg.save(job, first);
}

// The last, shorter segment: `left` vectors, fewer than R.
template <int L, int C, int R>
[[gnu::always_inline]] inline void short_segment(const Job& job, std::size_t first, std::size_t left) {
    if constexpr (R > 1) {
        if (left == static_cast<std::size_t>(R - 1)) {
            segment<L, C, R - 1>(job, first);
        } else {
            short_segment<L, C, R - 1>(job, first, left);
        }
    }
}

template <int L>
struct Floats {
    typedef float F __attribute__((vector_size(L * 4)));
};

// Lanes 0 to L/2 - 1 (Half 0) or L/2 to L - 1 (Half 1) of a and b, alternating.
template <int L, int Half, std::size_t... I>
[[gnu::always_inline]] inline typename Lanes<L>::V interleave(typename Lanes<L>::V a, typename Lanes<L>::V b,
                                                                std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, static_cast<int>(Half * L / 2 + I / 2 + (I % 2) * L)...);
}

// The even (Odd 0) or odd (Odd 1) lanes of lo followed by those of hi.
template <int L, int Odd, std::size_t... I>
[[gnu::always_inline]] inline typename Lanes<L>::V deinterleave(typename Lanes<L>::V lo, typename Lanes<L>::V hi,
                                                                  std::index_sequence<I...>) {
    return __builtin_shufflevector(lo, hi, static_cast<int>(2 * I + Odd)...);
}

template <int L>
[[gnu::always_inline]] inline typename Lanes<L>::V widen(const float* p) {
    typename Floats<L>::F f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, typename Lanes<L>::V);
}

// biquad::to_output on L samples at once.
template <int L>
[[gnu::always_inline]] inline void narrow(float* p, typename Lanes<L>::V v) {
    using V = typename Lanes<L>::V;
    constexpr double limit = 1e9;
    V y = v < -limit ? V{} - limit : v;
    y = y > limit ? V{} + limit : y;
    y = y == y ? y : V{};
    const typename Floats<L>::F f = __builtin_convertvector(y, typename Floats<L>::F);
    std::memcpy(p, &f, sizeof f);
}

// The frame's channels into the work buffer, in whole slots; past the frame,
// zeros up to the end of the buffer, so that steps past it read plain numbers.
template <int L, int C>
[[gnu::always_inline]] inline void take_input(const Job& job) {
    constexpr auto lanes = std::make_index_sequence<L>{};
    double* const io = job.samples;
    for (std::size_t t = 0; t < SLOT; t += L) {
        const typename Lanes<L>::V a = widen<L>(job.in[0] + t);
        if constexpr (C == 2) {
            const typename Lanes<L>::V b = widen<L>(job.in[1] + t);
            store<L>(io + 2 * t, interleave<L, 0>(a, b, lanes));
            store<L>(io + 2 * t + L, interleave<L, 1>(a, b, lanes));
        } else {
            store<L>(io + t, a);
        }
    }
    for (std::size_t i = job.frames * C; i < 2 * SLOT + TAIL; ++i) io[i] = 0.0;
}

template <int L, int C>
[[gnu::always_inline]] inline void give_output(const Job& job) {
    constexpr auto lanes = std::make_index_sequence<L>{};
    const double* const io = job.samples;
    for (std::size_t t = 0; t < SLOT; t += L) {
        if constexpr (C == 2) {
            const typename Lanes<L>::V lo = load<L>(io + 2 * t), hi = load<L>(io + 2 * t + L);
            narrow<L>(job.out[0] + t, deinterleave<L, 0>(lo, hi, lanes));
            narrow<L>(job.out[1] + t, deinterleave<L, 1>(lo, hi, lanes));
        } else {
            narrow<L>(job.out[0] + t, load<L>(io + t));
        }
    }
}

// All sections of a job, R vectors at a time, the last segment as short as it can be.
template <int L, int C, int R>
void run(const Job& job) {
    take_input<L, C>(job);
    std::size_t lane = 0;
    while (lane < job.lanes) {
        const std::size_t left = (job.lanes - lane) / L;
        if (left >= static_cast<std::size_t>(R)) {
            segment<L, C, R>(job, lane);
            lane += R * L;
        } else {
            short_segment<L, C, R>(job, lane, left);
            lane += left * L;
        }
    }
    give_output<L, C>(job);
}

// Coefficients of the series, (-1)^k / (2k + 1)! and (-1)^k / (2k)!.
struct Series {
    double sin[11]{}, cos[11]{};
    constexpr Series() {
        double fact = 1.0;  // (2k)!
        for (int k = 0; k <= 10; ++k) {
            if (k > 0) fact *= static_cast<double>((2 * k - 1) * (2 * k));
            const double sign = k % 2 == 0 ? 1.0 : -1.0;
            cos[k] = sign / fact;
            sin[k] = sign / (fact * static_cast<double>(2 * k + 1));
        }
    }
};
constexpr Series SERIES{};
constexpr double MIN_Q = 0.05f;

// Each lane of v twice in a row, as two vectors: lanes Half * L / 2 onwards.
template <int L, int Half, std::size_t... I>
[[gnu::always_inline]] inline typename Lanes<L>::V doubled(typename Lanes<L>::V v, std::index_sequence<I...>) {
    return __builtin_shufflevector(v, v, static_cast<int>(Half * L / 2 + I / 2)...);
}

template <int L>
[[gnu::always_inline]] inline void store_twice(double* p, typename Lanes<L>::V v) {
    constexpr auto lanes = std::make_index_sequence<L>{};
    store<L>(p, doubled<L, 0>(v, lanes));
    store<L>(p + L, doubled<L, 1>(v, lanes));
}

template <int L>
void peaks(const PeakJob& job) {
    using V = typename Lanes<L>::V;
    constexpr int G = 32 / L;  // vectors for 32 sections
    if (job.count == 0) return;
    const int groups = static_cast<int>((job.count + L - 1) / L);
    // The series run over all G groups, a fixed count the compiler unrolls
    // into registers; groups past the last hold harmless values.
    V x[G], y[G], sn[G], cs[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        x[g] = load<L>(job.x + g * L);
        y[g] = x[g] * x[g];
        sn[g] = V{} + SERIES.sin[10];
        cs[g] = V{} + SERIES.cos[10];
    }
    // The groups are independent: step all of them through each term.
    for (int k = 9; k >= 0; --k) {
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            sn[g] = sn[g] * y[g] + SERIES.sin[k];
            cs[g] = cs[g] * y[g] + SERIES.cos[k];
        }
    }
    for (int g = 0; g < groups; ++g) {
        // With K = S / C, S = x sn, C = cs, every coefficient of
        // biquad::peak_from_k times C^2 q A, so that one division remains.
        const V q = load<L>(job.q + g * L);
        const V a = load<L>(job.amplitude + g * L);
        const V S = x[g] * sn[g], C = cs[g];
        const V P = (q > MIN_Q ? q : V{} + MIN_Q) * a;
        const V common = (C * C + S * S) * P;
        const V SC = S * C;
        const V SCa = SC * (a * a);
        const V mid = 2.0 * (S * S - C * C) * P;
        const V inv = 1.0 / (common + SC);
        const V out[5] = {(common + SCa) * inv, mid * inv, (common - SCa) * inv, mid * inv, (common - SC) * inv};
        for (std::size_t r = 0; r < 5; ++r) {
            double* row = job.rows + r * job.stride + static_cast<std::size_t>(g * L) * job.channels;
            if (job.channels == 2) {
                store_twice<L>(row, out[r]);
            } else {
                store<L>(row, out[r]);
            }
        }
    }
}

template <int L, int R>
Kernel kernel_of() {
    return Kernel{.pair = run<L, 2, R>, .mono = run<L, 1, R>, .peaks = peaks<L>, .width = L};
}

}  // namespace
}  // namespace kelv::blocks::cascade
