#pragma once
// A progress bar on the terminal for renders that take a while: drawn on
// stderr by its own thread, only when stderr is a terminal and only once the
// work has gone on for about a second, showing the time taken, the speed
// against real time and the time left. Renders report the audio they have
// done from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace velmora_cli {

class Progress {
public:
    // `total_seconds` of audio to render (0 or less: not known); `files`
    // above 1 adds a count of finished files. Draws nothing unless `on`.
    Progress(bool on, double total_seconds, int files = 1);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void add_audio(double seconds);
    void file_done();
    // Clears the bar; nothing more is drawn.
    void finish();
    // Runs `print` (which writes a whole line to the terminal) with the bar
    // out of its way; the bar comes back below it.
    template <class Print>
    void above(Print print) {
        std::lock_guard lock(mutex_);
        clear();
        print();
    }

    // The line drawn for the given state (for tests).
    static std::string line(double done_seconds, double total_seconds, double elapsed, int files_done, int files);

private:
    void run();
    void clear();
    bool on_;
    double total_;
    int files_;
    std::atomic<std::uint64_t> done_us_{0};
    std::atomic<int> files_done_{0};
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

// True when progress may be drawn: stderr is a terminal.
bool progress_wanted();

}  // namespace velmora_cli
