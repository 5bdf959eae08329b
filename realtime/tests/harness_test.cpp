// The harness itself: inside a section the runtime must stop on an
// allocation and on a lock, and must let plain arithmetic through.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "realtime/realtime.h"

namespace {

using kelv::realtime::audio_thread;

void* (*volatile allocate)(std::size_t) = &std::malloc;

TEST(RealtimeHarness, StopsOnAnAllocation) {
    EXPECT_DEATH(audio_thread([] {
                     void* p = allocate(64);
                     std::free(p);
                 }),
                 "unsafe function `malloc`");
}

TEST(RealtimeHarness, StopsOnAMutexLock) {
    std::mutex mutex;
    EXPECT_DEATH(audio_thread([&] {
                     mutex.lock();
                     mutex.unlock();
                 }),
                 "unsafe function `pthread_mutex_lock`");
}

TEST(RealtimeHarness, LetsPlainWorkThrough) {
    volatile float x = 1.0f;
    audio_thread([&] {
        for (int i = 0; i < 1000; ++i) x = x * 0.999f + 0.001f;
    });
    // Outside the section, allocation is allowed again.
    void* p = allocate(64);
    EXPECT_NE(p, nullptr);
    std::free(p);
}

}  // namespace
