#pragma once
// A real-time section for the RealtimeSanitizer runtime linked into the
// harness: inside it, any allocation, lock, wait or system call stops the
// program with a report naming the call.

#include <utility>

extern "C" {
void __rtsan_init();
void __rtsan_realtime_enter();
void __rtsan_realtime_exit();
}

namespace kelv::realtime {

class Section {
public:
    Section() {
        __rtsan_init();
        __rtsan_realtime_enter();
    }
    ~Section() { __rtsan_realtime_exit(); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
};

// Runs `body` as the audio thread would: inside a real-time section.
template <class Body>
decltype(auto) audio_thread(Body&& body) {
    const Section section;
    return std::forward<Body>(body)();
}

}  // namespace kelv::realtime
