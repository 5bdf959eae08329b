/*
 * Draws a one-line progress report on stderr from a background thread while other threads report
 * work through atomic counters. The constructor starts the drawing thread only when `on` is set,
 * and each add_audio and file_done call only bumps a counter that the thread reads every 200 ms.
 * The mutex serialises the thread's drawing with above() and finish(), so a printed line and a
 * redraw never interleave. finish() stops and joins the thread before erasing the bar, and the
 * destructor calls it, so nothing is drawn after it returns.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "number_text.h"

namespace velmora_cli {

namespace {

constexpr double SHOW_AFTER_SECONDS = 1.0;
constexpr auto REDRAW = std::chrono::milliseconds(200);
constexpr int BAR_WIDTH = 24;

// Formats whole seconds as m:ss, or h:mm:ss from an hour on. For example, 65 gives "1:05" and 3725
// gives "1:02:05". NaN, negative values and anything past 99:59:59 give "--:--".
std::string clock_text(double seconds) {
    if (!(seconds >= 0.0) || seconds > 359999.0) return "--:--";
    const auto s = static_cast<long>(std::lround(seconds));
    std::string text;
    if (s >= 3600) text = std::to_string(s / 3600) + ":";
    const long m = (s / 60) % 60, r = s % 60;
    text += (s >= 3600 && m < 10 ? "0" : "") + std::to_string(m) + ":" + (r < 10 ? "0" : "") + std::to_string(r);
    return text;
}

}  // namespace

bool progress_wanted() { return ::isatty(2) != 0; }

Progress::Progress(bool on, double total_seconds, int files)
    : on_(on), total_(total_seconds), files_(files), start_(std::chrono::steady_clock::now()) {
    // The thread captures `this`, which is why copying is deleted; finish() in the destructor
    // joins it before the members go away.
    if (on_) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() { finish(); }

void Progress::add_audio(double seconds) {
    // The audio time is kept as whole microseconds in an integer atomic so that any thread can add
    // to it without a lock. Negative inputs add nothing.
    done_us_.fetch_add(static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e6), std::memory_order_relaxed);
}

void Progress::file_done() { files_done_.fetch_add(1, std::memory_order_relaxed); }

void Progress::finish() {
    {
        std::lock_guard lock(mutex_);
        // The stop_ check makes a second call, including the one from the destructor, return at
        // once.
        if (stop_) return;
        stop_ = true;
    }
    wake_.notify_all();
    // Joining before clear() means the thread cannot redraw the bar after it has been erased. With
    // `on` false there is no thread, and drawn_ stays false.
    if (thread_.joinable()) thread_.join();
    clear();
}

void Progress::clear() {
    if (!drawn_) return;
    // Overwrites the bar with 79 spaces, the same width the bar is padded to, and returns the
    // cursor to the start of the line.
    std::fprintf(stderr, "\r%*s\r", 79, "");
    std::fflush(stderr);
    drawn_ = false;
}

// Example: done 30, total 120, elapsed 10 gives speed 3.0 and part 0.25. That fills 6 of 24 cells,
// shows 25%, and estimates (120 - 30) / 3 = 30 s left, shown as "0:30". When the total is 0 or
// less, the bar is replaced by the audio time done so far.
std::string Progress::line(double done, double total, double elapsed, int files_done, int files) {
    const double speed = elapsed > 0.0 ? done / elapsed : 0.0;
    std::string text;
    if (total > 0.0) {
        const double part = std::clamp(done / total, 0.0, 1.0);
        const int fill = static_cast<int>(part * BAR_WIDTH);
        text = "[" + std::string(static_cast<std::size_t>(fill), '#') +
               std::string(static_cast<std::size_t>(BAR_WIDTH - fill), ' ') + "] " +
               pad_left(std::to_string(static_cast<int>(part * 100.0)), 3) + "%";
    } else {
        text = clock_text(done) + " of audio";
    }
    if (files > 1) text += "  " + std::to_string(files_done) + "/" + std::to_string(files) + " files";
    text += "  " + clock_text(elapsed) + " elapsed  " + fixed(speed, 1) + "x real time";
    if (total > 0.0) text += "  " + (speed > 0.0 ? clock_text(std::max(0.0, total - done) / speed) : "--:--") + " left";
    return text;
}

void Progress::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Waiting with a timeout sets the redraw pace, and the notify in finish() cuts the wait
        // short. The stop_ check below covers both a wake-up and a timeout.
        wake_.wait_for(lock, REDRAW);
        if (stop_) break;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // Short jobs finish before anything is drawn, because nothing appears until a second has
        // passed.
        if (elapsed < SHOW_AFTER_SECONDS) continue;
        const double done = static_cast<double>(done_us_.load(std::memory_order_relaxed)) / 1e6;
        const std::string text = line(done, total_, elapsed, files_done_.load(std::memory_order_relaxed), files_);
        // Padding to 79 columns blanks out whatever was left of a longer previous line.
        std::fprintf(stderr, "\r%-79s", text.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }
}

}  // namespace velmora_cli
