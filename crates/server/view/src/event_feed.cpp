// The feed of outbox events: a condition variable for blocking waiters and a
// list of one-shot callbacks for the rest. Callbacks run under the lock, so
// that once `cancel` returns the callback is neither running nor to come.

#include "service/server/event_feed.hpp"

#include <utility>

namespace service::server {

void EventFeed::published(std::int64_t last_seq) {
    {
        std::lock_guard lock(mutex_);
        if (last_seq <= last_) return;
        last_ = last_seq;
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (it->second.cursor < last_) {
                it->second.wake();
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
    }
    changed_.notify_all();
}

bool EventFeed::wait_after(std::int64_t cursor,
                           std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return stopped_ || last_ > cursor; });
    return last_ > cursor;
}

std::int64_t EventFeed::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void EventFeed::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (auto& [id, waiter] : waiters_) waiter.wake();
        waiters_.clear();
    }
    changed_.notify_all();
}

std::uint64_t EventFeed::on_after(std::int64_t cursor, Callback wake) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        if (!stopped_ && last_ <= cursor) {
            waiters_.emplace(id, Waiter{cursor, std::move(wake)});
            return id;
        }
    }
    wake();
    return id;
}

void EventFeed::cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    waiters_.erase(id);
}

}  // namespace service::server
