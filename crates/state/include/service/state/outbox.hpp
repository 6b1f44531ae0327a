// The outbox's part of the store: `Outbox`, a facade over a `Connection`
// (connection.hpp) that holds the events about report rows, each sink's
// delivery of them and the feed's bounds. `RecordStore` appends the events of
// its writes through it, in the same transaction as the write.

#ifndef SERVICE_STATE_OUTBOX_HPP_
#define SERVICE_STATE_OUTBOX_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <service/state/changes.hpp>
#include <service/state/connection.hpp>

namespace service::state {

namespace detail {
struct OutboxState;
}  // namespace detail

// The events, their deliveries per sink and the feed. An event's id is
// "evt_<file id>_<seq>", its file id read at the first event written.
// Borrows the connection, which must outlive it.
class Outbox {
public:
    explicit Outbox(Connection& connection);
    Outbox(Outbox&& other) noexcept;
    Outbox& operator=(Outbox&& other) noexcept;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox();

    // Up to `limit` events with a seq after `cursor`, in seq order.
    std::vector<Event> events_after(std::int64_t cursor, std::size_t limit) const;
    // The feed's ends, as of one read.
    FeedBounds feed_bounds() const;
    // Up to `limit` deliveries that failed for good, oldest event first.
    std::vector<EventDelivery> failed_deliveries(std::size_t limit) const;
    // Up to `limit` pending deliveries of `sink` due by `now`, oldest event
    // first, and of each recipient only its oldest pending one: a recipient's
    // events go out in order, each after the one before is delivered or has
    // failed for good.
    std::vector<EventDelivery> due_deliveries(std::string_view sink,
                                              std::chrono::system_clock::time_point now,
                                              std::size_t limit) const;
    // When the next of `sink`'s deliveries that `due_deliveries` would give
    // is due (each recipient's oldest pending one); absent when none is
    // pending.
    std::optional<std::chrono::system_clock::time_point> next_due(std::string_view sink) const;
    // The outcome of a try of event `seq` to `sink`: delivered; to be tried
    // again at `next_attempt` after `attempts` tries; failed for good. Each
    // sets the first attempt when there was none. A delivery that does not
    // exist (removed by a redaction meanwhile) is left alone.
    void mark_delivered(std::int64_t seq, std::string_view sink);
    void mark_retry(std::int64_t seq, std::string_view sink, int attempts,
                    std::chrono::system_clock::time_point next_attempt, std::string_view error);
    void mark_failed(std::int64_t seq, std::string_view sink, std::string_view error);
    // Makes the failed delivery of event `seq` to `sink` pending again, due at
    // once and with its tries counted afresh (a person asked for it, after
    // fixing the receiver); false when there is no such failed delivery.
    bool retry_failed(std::int64_t seq, std::string_view sink);
    // Gives `sink` a pending delivery, due at once, of each event written
    // since the last call for it that has none yet: events that a writer
    // which knows no sinks wrote (an import by another process, or one made
    // while the sink was not configured). The first call for a sink only
    // notes where the feed stands, so that a sink newly set up is not sent
    // the past. One transaction; how many deliveries were added.
    std::size_t enqueue_new_events(std::string_view sink);
    // Removes the events written before `before` that every sink has
    // delivered (failed ones stay, to be listed), and raises the feed's
    // `forgotten` bound to the greatest removed; how many.
    std::size_t forget_events(std::chrono::system_clock::time_point before);
    OutboxCounts outbox_counts() const;

private:
    friend class RecordStore;
    std::unique_ptr<detail::OutboxState> impl_;
};

}  // namespace service::state

#endif  // SERVICE_STATE_OUTBOX_HPP_
