/*
 * Tests the allocation counter. Each replaceable form of operator new, called directly with its
 * matching delete, must count exactly once while armed and not at all while disarmed. A
 * CountAllocations scope must start at zero and stop counting at its end without clearing. The
 * self-check must pass and leave the counter cleared.
 */
#include "testing/alloc_counter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace kelv::test {
namespace {

// 256 exceeds the usual default new alignment, so these requests take the aligned forms; aligned()
// checks that the returned address is a multiple of it.
constexpr std::align_val_t WIDE{256};

void* volatile sink = nullptr;  // keeps new-expressions from being elided

bool aligned(void* p) { return reinterpret_cast<std::uintptr_t>(p) % static_cast<std::size_t>(WIDE) == 0; }

// Every replaceable allocation form, each paired with a matching release.
struct Form {
    const char* name;
    void (*run)();
};

// The sizes exercise the rounding in allocate_aligned: 300 at 256 becomes 512, 1 becomes 256, and
// 512 stays 512. The zero-byte plain form takes allocate's one-byte path.
const Form FORMS[] = {
    {"new", [] { ::operator delete(::operator new(8)); }},
    {"new[]", [] { ::operator delete[](::operator new[](8)); }},
    {"new sized delete", [] { ::operator delete(::operator new(8), 8); }},
    {"new[] sized delete[]", [] { ::operator delete[](::operator new[](8), 8); }},
    {"new nothrow", [] { ::operator delete(::operator new(8, std::nothrow), std::nothrow); }},
    {"new[] nothrow", [] { ::operator delete[](::operator new[](8, std::nothrow), std::nothrow); }},
    {"new zero bytes", [] { ::operator delete(::operator new(0)); }},
    {"new aligned",
     [] {
         void* p = ::operator new(8, WIDE);
         EXPECT_TRUE(aligned(p));
         ::operator delete(p, WIDE);
     }},
    {"new[] aligned sized", [] { ::operator delete[](::operator new[](300, WIDE), 300, WIDE); }},
    {"new aligned nothrow",
     [] {
         void* p = ::operator new(1, WIDE, std::nothrow);
         EXPECT_TRUE(aligned(p));
         ::operator delete(p, WIDE, std::nothrow);
     }},
    {"new[] aligned nothrow", [] { ::operator delete[](::operator new[](1, WIDE, std::nothrow), WIDE, std::nothrow); }},
    {"new aligned sized delete", [] { ::operator delete(::operator new(512, WIDE), 512, WIDE); }},
};

TEST(AllocCounter, CountsEveryFormOnceWhileArmedAndNeverDisarmed) {
    // allocations_in arms only around the run, so each form must count exactly 1 and its delete
    // adds nothing. After a clear, the same run disarmed must leave 0.
    for (const Form& form : FORMS) {
        SCOPED_TRACE(form.name);
        EXPECT_EQ(allocations_in(form.run), 1);
        clear_allocations();
        form.run();
        EXPECT_EQ(allocations(), 0);
    }
}

TEST(AllocCounter, ScopeStartsFromZeroAndStopsAtItsEnd) {
    // The vector's allocation is counted, and disarming does not clear the count, so it stays
    // above zero until the scope below clears it.
    arm_allocations();
    std::vector<int> before(4);
    disarm_allocations();
    EXPECT_GT(allocations(), 0);
    {
        CountAllocations counter;
        EXPECT_EQ(counter.count(), 0);
        auto kept = std::make_unique<int>(1);
        sink = kept.get();
        EXPECT_EQ(counter.count(), 1);
    }
    // The scope has already disarmed the counter, so this vector leaves the count at the 1 from
    // make_unique.
    std::vector<int> after(4);
    EXPECT_EQ(allocations(), 1);
}

TEST(AllocCounter, SelfCheckPasses) {
    EXPECT_TRUE(allocation_counter_works());
    EXPECT_EQ(allocations(), 0);  // leaves the counter cleared and disarmed
}

}  // namespace
}  // namespace kelv::test
