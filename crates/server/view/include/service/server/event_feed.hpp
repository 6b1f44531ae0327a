// The feed of outbox events: tells those waiting that events were committed.
//
// The catalog calls `published` after each committed write that appended
// events. Threads that may block (the outbox workers) use `wait_after`;
// code on an Asio thread, which must not block (the long-poll of
// GET /v1/events), registers a one-shot callback with `on_after` instead.
// `stop` wakes everyone for shutdown; after it, waits return at once.

#ifndef SERVICE_SERVER_EVENT_FEED_HPP_
#define SERVICE_SERVER_EVENT_FEED_HPP_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace service::server {

class EventFeed {
public:
    // The last seq written so far. Never moves back: an older `last_seq`
    // than the one known is ignored (a reload publishes the newest stored,
    // which a write of this process may have passed meanwhile).
    void published(std::int64_t last_seq);
    // Waits until an event after `cursor` is published, `deadline` passes or
    // the feed is stopped; true when an event after `cursor` is known.
    bool wait_after(std::int64_t cursor, std::chrono::steady_clock::time_point deadline) const;
    // The last seq published (0 before any).
    std::int64_t last() const;
    // Wakes every waiter and every callback (shutdown); later waits do not block.
    void stop();

    // Calls `wake` once, on the thread that publishes or stops (or on this
    // one, before returning, when an event after `cursor` is known already or
    // the feed is stopped). Returns an id for `cancel`. `wake` runs under the
    // feed's lock: it must be quick (post, notify) and must not call back
    // into the feed.
    using Callback = std::function<void()>;
    std::uint64_t on_after(std::int64_t cursor, Callback wake);
    // Drops a callback not yet called; once it returns, the callback is
    // neither running nor to be called.
    void cancel(std::uint64_t id);

private:
    struct Waiter {
        std::int64_t cursor = 0;
        Callback wake{};
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::int64_t last_ = 0;
    bool stopped_ = false;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_EVENT_FEED_HPP_
