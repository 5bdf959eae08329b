/*
 * Checks the FlushToZero guard: while one is alive, float multiplication treats denormal operands
 * and denormal results as zero and leaves normal numbers exact. Once the guard is gone, denormals
 * come back, whether it left its scope normally, through an exception, or as the inner one of two
 * nested guards. Every test skips on processors other than x86 and 64-bit ARM.
 */
#include "core/flush_to_zero.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <stdexcept>

namespace {

// Through volatile so the compiler cannot fold the arithmetic at build time.
float times(float a, float b) {
    volatile float x = a;
    volatile float y = b;
    return x * y;
}

// Only these targets are expected to have the mode; on any other processor each test skips instead
// of failing.
bool is_x86_or_arm() {
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

constexpr float DENORMAL = FLT_MIN / 1024.0f;  // about 1.1e-41

TEST(FlushToZero, DenormalOperandsAndResultsReadAsZeroInsideOnly) {
    if (!is_x86_or_arm()) GTEST_SKIP() << "no flush-to-zero mode on this processor";
    // If denormals were already flushed before any guard, the zero expected inside the guard would
    // pass without the guard doing anything.
    ASSERT_NE(times(DENORMAL, 1.0f), 0.0f) << "the test needs denormals outside the guard";
    // DENORMAL times 2^40 is about 1.2e-29, a normal float, so it becomes zero only when the
    // operand is read as zero. FLT_MIN times 0.25 is below FLT_MIN, so only a flushed result gives
    // zero.
    struct Case {
        const char* what;
        float a, b;
        float outside;  // the exact result with denormals kept
    } cases[] = {
        // A denormal operand scaled to a normal result: only denormals-are-zero makes it 0.
        {"denormal operand", DENORMAL, 0x1p40f, DENORMAL * 0x1p40f},
        // Normal operands with a denormal result: flush-to-zero makes it 0.
        {"denormal result", FLT_MIN, 0.25f, FLT_MIN * 0.25f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(times(c.a, c.b), c.outside) << c.what;
        {
            const kelv::core::FlushToZero guard;
            EXPECT_EQ(times(c.a, c.b), 0.0f) << c.what;
            // FLT_MIN times 2 is normal both as operand and result, so it must come out the same
            // inside the guard.
            EXPECT_EQ(times(FLT_MIN, 2.0f), FLT_MIN * 2.0f) << "normal numbers are untouched";
        }
        // Checked after every case, so the second case also starts from a mode that keeps
        // denormals.
        EXPECT_EQ(times(c.a, c.b), c.outside) << c.what << " after the guard";
    }
}

TEST(FlushToZero, ModeComesBackWhenAnExceptionLeaves) {
    if (!is_x86_or_arm()) GTEST_SKIP() << "no flush-to-zero mode on this processor";
    try {
        const kelv::core::FlushToZero guard;
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    // Both kinds of denormal are checked, so the guard's destructor must have restored the whole
    // mode during stack unwinding.
    EXPECT_NE(times(DENORMAL, 0x1p40f), 0.0f);
    EXPECT_NE(times(FLT_MIN, 0.25f), 0.0f);
}

TEST(FlushToZero, NestedGuardsRestoreTheOuterMode) {
    if (!is_x86_or_arm()) GTEST_SKIP() << "no flush-to-zero mode on this processor";
    {
        const kelv::core::FlushToZero outer;
        {
            const kelv::core::FlushToZero inner;
        }
        // The inner guard must restore the mode it found, which is flushing; restoring the mode
        // that keeps denormals here would make this product nonzero.
        EXPECT_EQ(times(DENORMAL, 0x1p40f), 0.0f) << "the outer guard still holds";
    }
    EXPECT_NE(times(DENORMAL, 0x1p40f), 0.0f);
}

}  // namespace
