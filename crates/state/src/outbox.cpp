// `Outbox`: events appended with the change they report, each sink's
// delivery of them, and the bookkeeping of their tries.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <service/state/database.hpp>

#include "event_row.hpp"
#include "impl.hpp"
#include "sql_text.hpp"

namespace service::state {

using detail::Statement;
using detail::Transaction;

namespace detail {

namespace {

// Stores events in a numbered log, with a delivery row for each event and sink, in state 0
// (pending), 1 (delivered) or 2 (failed). Appending writes both kinds of row; a sink's sender then
// asks for due deliveries and reports each result through the mark methods, which move the row
// between states. For a sink, a recipient's later events wait until the earlier ones are delivered
// or failed. A cursor per sink lets deliveries be added for events that were appended without
// them, and old events with no unfinished delivery can be forgotten.
constexpr std::string_view reading = "cannot read";
constexpr std::string_view writing = "cannot write";

// An event's own columns, then its rows before and after (event_row.hpp), in
// the order `read_event` reads them and `append_events` binds them.
constexpr std::string_view event_fields = "seq, event_id, recipient_id, user_id, time";
// These indexes count from 0, as columns are read. Parameters count from 1, hence the `+ 1` where
// `append_events` binds the rows.
constexpr int before_column = 5;
constexpr int after_column = before_column + row_columns;
constexpr int event_field_count = after_column + row_columns;
// A delivery's own columns (beside its event's seq and recipient), in the
// order `read_event_delivery` reads them after the event's.
constexpr std::string_view delivery_fields =
    "sink, state, attempts, next_attempt, first_attempt, last_error";
// The head of a delivery's insert: the event's seq and recipient, then the
// delivery's own columns.
constexpr std::string_view delivery_insert = "INTO event_deliveries (seq, recipient_id, ";

// The columns that `read_event` and `read_event_delivery` read, in order.
std::string event_columns() {
    return sql(qualified("e", event_fields), ", ", before_row_columns, ", ", after_row_columns);
}
std::string delivery_columns() { return sql(", ", qualified("d", delivery_fields)); }

Event read_event(const Statement& s, const Connection& connection) {
    return {.seq = s.integer(0),
            .event_id = std::string(s.text(1)),
            .data = {.recipient_id = std::string(s.text(2)),
                     .user_id = std::string(s.text(3)),
                     .before_row = read_optional_row(s, before_column, connection),
                     .after_row = read_row(s, after_column, connection),
                     .time = from_nanos(s.integer(4))}};
}

// Expects a query that selects `event_columns()` directly followed by `delivery_columns()`, so
// `at` is the index of `sink`. A delivery not yet tried has a NULL `first_attempt`, which is
// returned as the clock's epoch.
EventDelivery read_event_delivery(const Statement& s, const Connection& connection) {
    constexpr int at = event_field_count;
    // Values other than 0 and 1 are read as failed.
    const std::int64_t state = s.integer(at + 1);
    return {.event = read_event(s, connection),
            .sink = std::string(s.text(at)),
            .state = state == 0   ? EventState::pending
                     : state == 1 ? EventState::delivered
                                  : EventState::failed,
            .attempts = static_cast<int>(s.integer(at + 2)),
            .next_attempt = from_nanos(s.integer(at + 3)),
            .first_attempt = s.is_null(at + 4) ? std::chrono::system_clock::time_point{}
                                               : from_nanos(s.integer(at + 4)),
            .last_error = std::string(s.text(at + 5))};
}

// Each recipient's oldest pending delivery of sink ?1 (the pending index
// answers it, one range per recipient).
constexpr std::string_view heads =
    "(SELECT min(seq) AS seq FROM event_deliveries WHERE sink = ?1 AND state = 0 "
    "GROUP BY recipient_id) AS h JOIN event_deliveries AS d ON d.sink = ?1 AND d.seq = h.seq ";

}  // namespace

// Opens no transaction of its own. The caller's must cover the whole call, because the next seq is
// read once and then counted up in memory: another writer in between could take the same numbers.
std::vector<Event> append_events(Connection& connection, std::string_view outbox_id,
                                 std::span<const NewEvent> events,
                                 std::span<const std::string> sinks) {
    std::vector<Event> written;
    if (events.empty()) return written;
    // The next seq, as AUTOINCREMENT would give it: after every seq ever
    // used, removed ones too.
    std::int64_t next = 1;
    {
        // Takes the greater of the remembered sequence and the greatest seq present. With a
        // sequence of 7 and events left only up to 5, the next seq is 8; with neither, it is 0 + 1
        // = 1.
        Statement last(connection,
                       "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = "
                       "'events'), 0), coalesce((SELECT max(seq) FROM events), 0))",
                       writing);
        const Statement::Reset reset(last);
        if (last.step()) next = last.integer(0) + 1;
    }
    // ?1 to ?5 the event's own columns, then each row's.
    Statement insert(connection,
                     values_of(sql("INSERT INTO events (", event_fields, ", ", before_row_columns,
                                   ", ", after_row_columns, ")"),
                               event_field_count),
                     writing);
    std::string scratch;
    // The parameters are out of order because ?1 is the sink while the column list starts with seq
    // and recipient. The new row is pending with no attempts, no first attempt and no error.
    Statement deliver(connection,
                      sql("INSERT ", delivery_insert, delivery_fields,
                          ") VALUES (?2, ?3, ?1, 0, 0, ?4, NULL, '')"),
                      writing);
    written.reserve(events.size());
    for (const NewEvent& e : events) {
        Event event{.seq = next++, .event_id = "evt_", .data = e};
        // With the outbox id `ab` and seq 7 the event id becomes `evt_ab_7`.
        event.event_id.append(outbox_id).append("_").append(std::to_string(event.seq));
        insert.bind(1, event.seq);
        insert.bind(2, event.event_id);
        insert.bind(3, e.recipient_id);
        insert.bind(4, e.user_id);
        insert.bind(5, to_nanos(e.time));
        bind_optional_row(insert, before_column + 1, e.before_row, scratch);
        bind_row(insert, after_column + 1, e.after_row, scratch);
        insert.run();
        // Without sinks the event is stored with no deliveries; `enqueue_new_events` can add them
        // later.
        for (const std::string& sink : sinks) {
            deliver.bind(1, sink);
            deliver.bind(2, event.seq);
            deliver.bind(3, e.recipient_id);
            // The first try is due from the event's own time on.
            deliver.bind(4, to_nanos(e.time));
            deliver.run();
        }
        written.push_back(std::move(event));
    }
    return written;
}

}  // namespace detail

detail::OutboxState::OutboxState(FileState& opened) : file(opened), connection(opened.connection) {}

std::vector<Event> detail::OutboxState::append(std::span<const NewEvent> events,
                                               std::span<const std::string> sinks) {
    if (events.empty()) return {};
    // Looked up at the first append that has events and then kept, since it is a part of the event
    // ids.
    if (outbox_id.empty()) {
        Statement select(connection, "SELECT value FROM meta WHERE name = 'outbox_id'", writing);
        const Statement::Reset reset(select);
        if (select.step()) outbox_id = std::string(select.text(0));
    }
    return append_events(connection, outbox_id, events, sinks);
}

Outbox::Outbox(Connection& connection)
    : impl_(std::make_unique<detail::OutboxState>(*connection.file_)) {}

Outbox::Outbox(Outbox&&) noexcept = default;
Outbox& Outbox::operator=(Outbox&&) noexcept = default;
Outbox::~Outbox() = default;

// The cursor is exclusive: with events 4, 5, 6, 8 and 9, cursor 5 and limit 2 give 6 and 8.
// Passing the last seq received as the next cursor continues without repeats, and 0 starts at the
// beginning because seqs start at 1.
std::vector<Event> Outbox::events_after(std::int64_t cursor, std::size_t limit) const {
    Statement select(impl_->connection,
                     detail::sql("SELECT ", detail::event_columns(),
                                 " FROM events AS e WHERE e.seq > ?1 ORDER BY e.seq LIMIT ?2"),
                     detail::reading);
    const Statement::Reset reset(select);
    select.bind(1, cursor);
    // SQLite takes a negative LIMIT as no limit, so the greatest 64-bit `std::size_t`, which
    // converts to -1, asks for all rows.
    select.bind(2, static_cast<std::int64_t>(limit));
    std::vector<Event> events;
    while (select.step()) events.push_back(detail::read_event(select, impl_->connection));
    return events;
}

// Covers all sinks; the sink breaks ties between deliveries of the same event, so the order is
// stable.
std::vector<EventDelivery> Outbox::failed_deliveries(std::size_t limit) const {
    Statement select(impl_->connection,
                     detail::sql("SELECT ", detail::event_columns(), detail::delivery_columns(),
                                 " FROM event_deliveries AS d JOIN events AS e ON e.seq = d.seq "
                                 "WHERE d.state = 2 ORDER BY d.seq, d.sink LIMIT ?1"),
                     detail::reading);
    const Statement::Reset reset(select);
    select.bind(1, static_cast<std::int64_t>(limit));
    std::vector<EventDelivery> failed;
    while (select.step()) failed.push_back(detail::read_event_delivery(select, impl_->connection));
    return failed;
}

// The recipient's oldest pending delivery is picked before its time is checked. If event 3 is to
// be retried in an hour and event 4 of the same recipient is due now, neither is returned, which
// keeps a recipient's events in order. A result therefore holds at most one delivery per
// recipient, and more may be due once these are marked.
std::vector<EventDelivery> Outbox::due_deliveries(std::string_view sink,
                                                  std::chrono::system_clock::time_point now,
                                                  std::size_t limit) const {
    Statement select(impl_->connection,
                     detail::sql("SELECT ", detail::event_columns(), detail::delivery_columns(),
                                 " FROM ", detail::heads,
                                 "JOIN events AS e ON e.seq = d.seq "
                                 "WHERE d.next_attempt <= ?2 ORDER BY d.seq LIMIT ?3"),
                     detail::reading);
    const Statement::Reset reset(select);
    select.bind(1, sink);
    select.bind(2, detail::to_nanos(now));
    select.bind(3, static_cast<std::int64_t>(limit));
    std::vector<EventDelivery> due;
    while (select.step()) due.push_back(detail::read_event_delivery(select, impl_->connection));
    return due;
}

// Looks at the same deliveries as `due_deliveries`, so an event held back by an earlier one does
// not count, even when its own time has passed. The result may lie in the past, meaning something
// is due now.
std::optional<std::chrono::system_clock::time_point> Outbox::next_due(std::string_view sink) const {
    Statement select(impl_->connection,
                     detail::sql("SELECT min(d.next_attempt) FROM ", detail::heads),
                     detail::reading);
    const Statement::Reset reset(select);
    select.bind(1, sink);
    // An aggregate over no rows still yields one row, holding NULL; that is how a sink with
    // nothing pending shows.
    if (!select.step() || select.is_null(0)) return std::nullopt;
    return detail::from_nanos(select.integer(0));
}

// Does not look at the present state, unlike `mark_retry` and `mark_failed`, so a delivery already
// marked failed also becomes delivered. The coalesce keeps the time of the first attempt once it
// is set.
void Outbox::mark_delivered(std::int64_t seq, std::string_view sink) {
    Statement update(impl_->connection,
                     "UPDATE event_deliveries SET state = 1, attempts = attempts + 1, "
                     "first_attempt = coalesce(first_attempt, ?3), last_error = '' "
                     "WHERE sink = ?1 AND seq = ?2",
                     detail::writing);
    update.bind(1, sink);
    update.bind(2, seq);
    update.bind(3, detail::to_nanos(std::chrono::system_clock::now()));
    update.run();
    impl_->after_write();
}

// Stores the caller's `attempts` as the new total, where the other marks add one. The delivery
// stays pending and so holds back the recipient's later events for this sink until it is settled.
// The condition on state 0 makes a late report about a settled delivery change nothing.
void Outbox::mark_retry(std::int64_t seq, std::string_view sink, int attempts,
                        std::chrono::system_clock::time_point next_attempt,
                        std::string_view error) {
    Statement update(impl_->connection,
                     "UPDATE event_deliveries SET attempts = ?3, next_attempt = ?4, "
                     "first_attempt = coalesce(first_attempt, ?5), last_error = ?6 "
                     "WHERE sink = ?1 AND seq = ?2 AND state = 0",
                     detail::writing);
    update.bind(1, sink);
    update.bind(2, seq);
    update.bind(3, std::int64_t{attempts});
    update.bind(4, detail::to_nanos(next_attempt));
    update.bind(5, detail::to_nanos(std::chrono::system_clock::now()));
    update.bind(6, error);
    update.run();
    impl_->after_write();
}

// Once failed, the delivery is no longer the recipient's oldest pending one, so the next event can
// go out. A delivery that is not pending is left alone.
void Outbox::mark_failed(std::int64_t seq, std::string_view sink, std::string_view error) {
    Statement update(impl_->connection,
                     "UPDATE event_deliveries SET state = 2, attempts = attempts + 1, "
                     "first_attempt = coalesce(first_attempt, ?3), last_error = ?4 "
                     "WHERE sink = ?1 AND seq = ?2 AND state = 0",
                     detail::writing);
    update.bind(1, sink);
    update.bind(2, seq);
    update.bind(3, detail::to_nanos(std::chrono::system_clock::now()));
    update.bind(4, error);
    update.run();
    impl_->after_write();
}

// Makes a failed delivery pending again and due at once, counting attempts from 0; `first_attempt`
// and `last_error` keep their values. If later events of the recipient are still pending, this one
// goes ahead of them by its lower seq.
bool Outbox::retry_failed(std::int64_t seq, std::string_view sink) {
    Statement update(impl_->connection,
                     "UPDATE event_deliveries SET state = 0, attempts = 0, next_attempt = ?3 "
                     "WHERE sink = ?1 AND seq = ?2 AND state = 2",
                     detail::writing);
    update.bind(1, sink);
    update.bind(2, seq);
    update.bind(3, detail::to_nanos(std::chrono::system_clock::now()));
    update.run();
    // Read directly after the update, as `changes()` reports on the latest changing statement.
    // Zero means there is no such delivery or it was not failed.
    const bool retried = impl_->connection.changes() == 1;
    impl_->after_write();
    return retried;
}

// Adds deliveries for the events after the sink's cursor and moves the cursor to the newest: with
// cursor 5 and newest 8, events 6, 7 and 8 are covered. The first call for a sink finds no cursor,
// so it only records the newest seq and returns 0; the sink starts with the events that follow.
std::size_t Outbox::enqueue_new_events(std::string_view sink) {
    detail::Connection& connection = impl_->connection;
    const std::string cursor_name = "enqueued:" + std::string(sink);
    const auto newest_event = [&] {
        Statement select(connection, "SELECT coalesce(max(seq), 0) FROM events", detail::reading);
        const Statement::Reset reset(select);
        return select.step() ? select.integer(0) : std::int64_t{0};
    };
    // Read first without the write lock: nearly always there is nothing new.
    if (const auto cursor = detail::read_meta(connection, cursor_name);
        cursor && newest_event() <= *cursor) {
        return 0;
    }
    // The immediate kind takes the write lock before anything is read. Both values are then read
    // again, because another connection may have appended or enqueued since the check above.
    Transaction transaction(connection, Transaction::Kind::immediate);
    const std::int64_t newest = newest_event();
    const std::optional<std::int64_t> cursor = detail::read_meta(connection, cursor_name);
    if (cursor && newest <= *cursor) return 0;
    std::size_t added = 0;
    if (cursor) {
        // OR IGNORE passes over events that already have a delivery for this sink, for instance
        // from `append_events`, so the count below holds only the rows really added.
        Statement insert(
            connection,
            detail::sql("INSERT OR IGNORE ", detail::delivery_insert, detail::delivery_fields,
                        ") SELECT seq, recipient_id, ?1, 0, 0, time, NULL, '' "
                        "FROM events WHERE seq > ?2 AND seq <= ?3"),
            detail::writing);
        insert.bind(1, sink);
        insert.bind(2, *cursor);
        insert.bind(3, newest);
        insert.run();
        added = static_cast<std::size_t>(connection.changes());
    }
    // Committed together with the inserts, so a failure leaves the old cursor and the next call
    // covers the same range again.
    detail::write_meta(connection, cursor_name, newest);
    transaction.commit();
    impl_->after_write();
    return added;
}

// The transaction gives both reads one snapshot; without it a `forget_events` in between could
// leave `oldest` and `forgotten` from different moments.
FeedBounds Outbox::feed_bounds() const {
    detail::Connection& connection = impl_->connection;
    Transaction transaction(connection, Transaction::Kind::deferred);
    FeedBounds bounds;
    {
        // AUTOINCREMENT keeps the greatest seq given here, also once its
        // event is gone.
        Statement select(connection,
                         "SELECT (SELECT seq FROM sqlite_sequence WHERE name = 'events'), "
                         "(SELECT min(seq) FROM events)",
                         detail::reading);
        const Statement::Reset reset(select);
        if (select.step()) {
            // A NULL leaves the field at its default: there is no newest seq before the first
            // event, and no oldest when the table is empty.
            if (!select.is_null(0)) bounds.newest = select.integer(0);
            if (!select.is_null(1)) bounds.oldest = select.integer(1);
        }
    }
    bounds.forgotten = detail::read_meta(connection, "events_forgotten").value_or(0);
    transaction.commit();
    return bounds;
}

// Removes events older than `before` that have no pending or failed delivery; one without
// deliveries qualifies too. Removal can leave gaps: if 2 and 4 are delivered and 3 is pending, 2
// and 4 go, `events_forgotten` becomes 4, and 3 stays.
std::size_t Outbox::forget_events(std::chrono::system_clock::time_point before) {
    detail::Connection& connection = impl_->connection;
    Transaction transaction(connection, Transaction::Kind::immediate);
    // Shared by the select and the delete so that both pick the same rows; the write lock held
    // from the start keeps that set from changing between them.
    constexpr std::string_view forgettable =
        " FROM events WHERE time < ?1 AND NOT EXISTS (SELECT 1 FROM event_deliveries AS d "
        "WHERE d.seq = events.seq AND d.state <> 1)";
    std::optional<std::int64_t> greatest;
    {
        // Has to run before the delete, after which the seqs can no longer be looked up.
        Statement select(connection, detail::sql("SELECT max(seq)", forgettable), detail::reading);
        const Statement::Reset reset(select);
        select.bind(1, detail::to_nanos(before));
        if (select.step() && !select.is_null(0)) greatest = select.integer(0);
    }
    if (!greatest) return 0;
    Statement remove(connection, detail::sql("DELETE", forgettable), detail::writing);
    remove.bind(1, detail::to_nanos(before));
    remove.run();
    const auto removed = static_cast<std::size_t>(connection.changes());
    // The mark may only rise. If event 3 is removed in a later call than event 4, the mark stays
    // at 4.
    if (*greatest > detail::read_meta(connection, "events_forgotten").value_or(0)) {
        detail::write_meta(connection, "events_forgotten", *greatest);
    }
    transaction.commit();
    impl_->after_write();
    return removed;
}

// Both queries run in one transaction, so the counts and the oldest pending time describe the same
// moment.
OutboxCounts Outbox::outbox_counts() const {
    detail::Connection& connection = impl_->connection;
    Transaction transaction(connection, Transaction::Kind::deferred);
    OutboxCounts counts;
    {
        // Pending and failed through their partial indexes, delivered as the
        // rest: no pass that sorts every row by state.
        Statement select(connection,
                         "SELECT (SELECT count(*) FROM event_deliveries WHERE state = 0), "
                         "(SELECT count(*) FROM event_deliveries WHERE state = 2), "
                         "(SELECT count(*) FROM event_deliveries)",
                         detail::reading);
        const Statement::Reset reset(select);
        if (select.step()) {
            counts.pending = static_cast<std::size_t>(select.integer(0));
            counts.failed = static_cast<std::size_t>(select.integer(1));
            // With 10 rows, 3 pending and 1 failed, 6 are delivered. The subtraction cannot wrap,
            // since one statement counts all three and no row is both pending and failed.
            counts.delivered =
                static_cast<std::size_t>(select.integer(2)) - counts.pending - counts.failed;
        }
    }
    {
        // Uses the event's own time, not `next_attempt`, so retries do not make a waiting event
        // look newer. With nothing pending the minimum is NULL and the field keeps its default.
        Statement select(connection,
                         "SELECT min(e.time) FROM event_deliveries AS d JOIN events AS e "
                         "ON e.seq = d.seq WHERE d.state = 0",
                         detail::reading);
        const Statement::Reset reset(select);
        if (select.step() && !select.is_null(0))
            counts.oldest_pending = detail::from_nanos(select.integer(0));
    }
    transaction.commit();
    return counts;
}

}  // namespace service::state
