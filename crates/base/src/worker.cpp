// The worker's thread, its wakes and sleeps on one condition variable, and
// its stop: the jthread's own stop token interrupts a sleep, and a stop by a
// deadline waits for the body to have returned before it joins.

#include "service/base/worker.hpp"

#include <utility>

namespace service::base {

Worker::~Worker() { stop(); }

void Worker::start(Body body) {
    const std::scoped_lock lock(mutex_);
    if (stopped_ || finished_ || thread_.joinable()) return;
    thread_ = std::jthread([this, body = std::move(body)](std::stop_token token) {
        {
            const std::scoped_lock own(mutex_);
            token_ = token;
        }
        body(std::move(token));
        {
            const std::scoped_lock own(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    });
}

bool Worker::started() const {
    const std::scoped_lock lock(mutex_);
    return thread_.joinable();
}

void Worker::wake() {
    {
        const std::scoped_lock lock(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
}

bool Worker::sleep_for(Clock::duration span) {
    const Clock::time_point now = Clock::now();
    // A span past the clock's range is a sleep until a wake or a stop.
    if (span >= Clock::time_point::max() - now) return sleep_until(Clock::time_point::max());
    return sleep_until(now + span);
}

bool Worker::sleep_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto woken = [this] { return woken_; };
    if (deadline == Clock::time_point::max()) {
        changed_.wait(lock, token_, woken);
    } else {
        changed_.wait_until(lock, token_, deadline, woken);
    }
    woken_ = false;
    return !token_.stop_requested();
}

void Worker::request_stop() {
    {
        const std::scoped_lock lock(mutex_);
        stopped_ = true;
        if (thread_.joinable()) thread_.request_stop();
    }
    changed_.notify_all();
}

bool Worker::stop_requested() const {
    const std::scoped_lock lock(mutex_);
    return stopped_;
}

bool Worker::stop_by(Clock::time_point deadline) {
    request_stop();
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return true;
    const auto returned = [this] { return finished_; };
    if (deadline == Clock::time_point::max()) {
        changed_.wait(lock, returned);
    } else if (!changed_.wait_until(lock, deadline, returned)) {
        return false;
    }
    // Joined outside the lock, which the thread's last steps may still take.
    std::jthread ended = std::move(thread_);
    lock.unlock();
    ended.join();
    return true;
}

void Worker::stop() { stop_by(Clock::time_point::max()); }

}  // namespace service::base
