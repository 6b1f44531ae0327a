// The outbox as GET /v1/events and /metrics read it: a connection of its own,
// used by one request at a time (each read is one short query), and the feed
// that says when new events are in.

#ifndef SERVICE_SERVER_EVENT_STORE_HPP_
#define SERVICE_SERVER_EVENT_STORE_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/url/url_view.hpp>
#include <service/state/connection.hpp>
#include <service/state/outbox.hpp>

#include "service/server/event_feed.hpp"

namespace service::server {

class EventStore {
public:
    // Throws `state::StateError` when the database cannot be opened.
    EventStore(const std::filesystem::path& database, EventFeed& feed)
        : connection_(database), feed_(feed) {}

    std::vector<state::Event> after(std::int64_t cursor, std::size_t limit) const {
        const std::scoped_lock lock(mutex_);
        return outbox_.events_after(cursor, limit);
    }
    state::FeedBounds bounds() const {
        const std::scoped_lock lock(mutex_);
        return outbox_.feed_bounds();
    }
    std::vector<state::EventDelivery> failed(std::size_t limit) const {
        const std::scoped_lock lock(mutex_);
        return outbox_.failed_deliveries(limit);
    }
    state::OutboxCounts counts() const {
        const std::scoped_lock lock(mutex_);
        return outbox_.outbox_counts();
    }
    // A failed delivery made pending again; false when there is none.
    bool retry(std::int64_t seq, std::string_view sink) const {
        const std::scoped_lock lock(mutex_);
        return outbox_.retry_failed(seq, sink);
    }
    EventFeed& feed() const { return feed_; }

private:
    mutable std::mutex mutex_;
    state::Connection connection_;
    mutable state::Outbox outbox_{connection_};
    EventFeed& feed_;
};

// GET /v1/events?after=N&timeout=S&limit=L, or ?status=failed&limit=L.
struct EventsQuery {
    bool failed = false;
    std::int64_t after = 0;
    std::size_t limit = 100;
    std::chrono::milliseconds timeout{0};

    bool operator==(const EventsQuery&) const = default;
};
inline constexpr std::size_t max_events_page = 1000;
inline constexpr std::chrono::seconds max_events_wait{60};

// The query, or what is wrong with it (for a 400).
std::variant<EventsQuery, std::string> parse_events_query(const boost::urls::url_view& url);

}  // namespace service::server

#endif  // SERVICE_SERVER_EVENT_STORE_HPP_
