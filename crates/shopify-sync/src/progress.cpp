/*
 * Keeps one status line on standard error up to date from a background thread. stage and note
 * change the text under mutex_, while the step counters are atomics the thread reads on each pass.
 * The destructor stops and joins that thread before it wipes the line.
 */
#include "progress.hpp"

#include <cstdio>
#include <utility>

namespace shopify_sync {

Progress::Progress(bool enabled) : start_(std::chrono::steady_clock::now()) {
    if (enabled) thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

Progress::~Progress() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void Progress::stage(std::string_view label, std::size_t total) {
    const std::scoped_lock lock(mutex_);
    label_ = label;
    total_.store(total, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
}

void Progress::note(std::function<std::string()> note) {
    const std::scoped_lock lock(mutex_);
    note_ = std::move(note);
}

void Progress::run(const std::stop_token& stop) {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    // The predicate is never true, so this ends only at the deadline or on a stop request; a run
    // stopped within its first second prints nothing.
    wake_.wait_until(lock, stop, start_ + 1s, [] { return false; });
    std::string shown_line;
    while (!stop.stop_requested()) {
        std::string line = "\r\033[Kshopify-sync: " + label_;
        const std::size_t total = total_.load(std::memory_order_relaxed);
        if (total > 0) {
            line.append(" ")
                .append(std::to_string(done_.load(std::memory_order_relaxed)))
                .append(" of ")
                .append(std::to_string(total));
        }
        // Called with mutex_ held, so the callback must not call stage or note, which would
        // deadlock.
        if (note_) line += note_();
        if (line != shown_line) {
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            shown_line = std::move(line);
            shown_ = true;
        }
        wake_.wait_for(lock, stop, 200ms, [] { return false; });
    }
}

}  // namespace shopify_sync
