// A progress line on standard error for long runs.

#ifndef SHOPIFY_SYNC_PROGRESS_HPP_
#define SHOPIFY_SYNC_PROGRESS_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace shopify_sync {

// Shows "<stage> <done> of <total>" on standard error, rewritten in place,
// once the run has lasted a second, and only when `enabled` (standard error is
// a terminal). The line is cleared when the object is destroyed. `advance`
// may be called from any thread.
class Progress {
public:
    explicit Progress(bool enabled);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    // Starts a stage of `total` steps; `total` 0 shows the label alone.
    void stage(std::string_view label, std::size_t total);
    void advance(std::size_t steps) { done_.fetch_add(steps, std::memory_order_relaxed); }
    // Appends `note()` to the line from now on (e.g. ", 3 rate-limit waits");
    // called on the progress thread, so it must be safe from there.
    void note(std::function<std::string()> note);

private:
    void run(const std::stop_token& stop);

    std::chrono::steady_clock::time_point start_;
    std::atomic<std::size_t> done_{0};
    std::atomic<std::size_t> total_{0};
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::string label_;
    std::function<std::string()> note_;
    bool shown_ = false;
    std::jthread thread_;
};

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_PROGRESS_HPP_
