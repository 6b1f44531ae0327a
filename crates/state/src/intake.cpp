// `DeliveryLog`: webhook deliveries recorded in group commits, read back for
// processing, and marked processed; and the `meta` values beside them (the
// reconciliation cursor of `Meta`).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <service/state/database.hpp>

#include "impl.hpp"
#include "lists.hpp"
#include "sql_text.hpp"

namespace service::state {

using detail::Statement;
using detail::Transaction;

namespace detail {

namespace {

// A delivery's columns, in the order `record_deliveries` binds them and
// `pending_deliveries` reads them (after its seq).
constexpr std::string_view delivery_fields =
    "event_id, topic, resource, orders, received_at, triggered_at, digest";
// Must equal the number of names in `delivery_fields`, since it sizes the insert's value list. The
// insert binds `event_id` as parameter 1 and the select puts `seq` at column 0, so a field has the
// same number in both, up to `digest` at 7.
constexpr int delivery_field_count = 7;

}  // namespace

// Clears the payload columns but leaves the row in place until `forget_deliveries` deletes it. A
// `seq` that is repeated in `done` or was processed earlier no longer matches `processed_at IS
// NULL`, so its first processing time stands.
void mark_processed(Connection& connection, std::span<const std::int64_t> done,
                    std::chrono::system_clock::time_point now) {
    if (done.empty()) return;
    Statement mark(connection,
                   "UPDATE deliveries SET topic = NULL, resource = NULL, orders = NULL, "
                   "received_at = NULL, triggered_at = NULL, processed_at = ?2 "
                   "WHERE seq = ?1 AND processed_at IS NULL",
                   "cannot write");
    for (const std::int64_t seq : done) {
        mark.bind(1, seq);
        mark.bind(2, to_nanos(now));
        mark.run();
    }
}

// An absent name gives no value, which callers can tell from a stored 0.
std::optional<std::int64_t> read_meta(Connection& connection, std::string_view name) {
    Statement select(connection, "SELECT value FROM meta WHERE name = ?1", "cannot read");
    const Statement::Reset reset(select);
    select.bind(1, name);
    if (!select.step()) return std::nullopt;
    return select.integer(0);
}

void write_meta(Connection& connection, std::string_view name, std::int64_t value) {
    // The first write of a name inserts it; a later one conflicts on `name` and takes over the
    // value the insert carried.
    Statement upsert(connection,
                     "INSERT INTO meta (name, value) VALUES (?1, ?2) "
                     "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                     "cannot write");
    upsert.bind(1, name);
    upsert.bind(2, value);
    upsert.run();
}

// `record_delivery` is prepared on the member `connection`, so that member has to stay declared
// before it in `DeliveryState`. On a conflict the insert leaves the stored row as it is and
// changes nothing, which is how `record_deliveries` recognises a duplicate.
DeliveryState::DeliveryState(FileState& opened)
    : file(opened),
      connection(opened.connection),
      record_delivery(connection,
                      sql(values_of(sql("INSERT INTO deliveries (", delivery_fields, ")"),
                                    delivery_field_count),
                          " ON CONFLICT DO NOTHING"),
                      "cannot record deliveries") {}

}  // namespace detail

// Only a reference to the file state is kept, so that state must outlive this log.
DeliveryLog::DeliveryLog(Connection& connection)
    : impl_(std::make_unique<detail::DeliveryState>(*connection.file_)) {}

DeliveryLog::DeliveryLog(DeliveryLog&&) noexcept = default;
DeliveryLog& DeliveryLog::operator=(DeliveryLog&&) noexcept = default;
DeliveryLog::~DeliveryLog() = default;

// Returns one flag per delivery, in input order: true when its row was inserted, false when it
// conflicted with one already there. If the second of three conflicts, the result is true, false,
// true. The flags are returned only after the single commit that covers the whole batch.
std::vector<bool> DeliveryLog::record_deliveries(std::span<const Delivery> deliveries) {
    std::vector<bool> added;
    if (deliveries.empty()) return added;
    added.reserve(deliveries.size());
    detail::Connection& connection = impl_->connection;
    Statement& insert = impl_->record_delivery;
    Transaction transaction(connection, Transaction::Kind::immediate);
    std::string orders;
    for (const Delivery& d : deliveries) {
        insert.bind(1, d.event_id);
        insert.bind(2, d.topic);
        insert.bind(3, d.resource);
        detail::encode_list(d.orders, orders);
        // `orders` is encoded anew only on the next pass, after `run`, so the bytes bound here
        // stay unchanged while the insert uses them.
        insert.bind_blob(4, orders);
        insert.bind(5, detail::to_nanos(d.received_at));
        // SQLite keeps bindings from one run of a statement to the next, so an absent value needs
        // its explicit NULL; without it the row would take the previous delivery's value.
        if (d.triggered_at)
            insert.bind(6, detail::to_nanos(*d.triggered_at));
        else
            insert.bind_null(6);
        if (d.digest.empty())
            insert.bind_null(7);
        else
            insert.bind_blob(7, d.digest);
        insert.run();
        // Has to be read straight after `run`, before another statement changes the count.
        added.push_back(connection.changes() == 1);
    }
    transaction.commit();
    impl_->after_write();
    return added;
}

// Returns the oldest by `seq` first and marks nothing, so the same deliveries come back until
// `mark_processed` has run on their `seq`. The filter also keeps out processed rows, whose payload
// columns are NULL.
std::vector<StoredDelivery> DeliveryLog::pending_deliveries(std::size_t limit) const {
    detail::Connection& connection = impl_->connection;
    Statement select(
        connection,
        detail::sql("SELECT seq, ", detail::delivery_fields,
                    " FROM deliveries WHERE processed_at IS NULL ORDER BY seq LIMIT ?1"),
        "cannot read");
    const Statement::Reset reset(select);
    // SQLite takes a negative LIMIT as no limit, so the largest `std::size_t`, which converts to
    // -1, returns every pending delivery.
    select.bind(1, static_cast<std::int64_t>(limit));
    std::vector<StoredDelivery> pending;
    while (select.step()) {
        pending.push_back(
            {.seq = select.integer(0),
             .delivery = {.event_id = std::string(select.text(1)),
                          .topic = std::string(select.text(2)),
                          .resource = std::string(select.text(3)),
                          .orders = detail::read_list(select, 4, connection),
                          .received_at = detail::from_nanos(select.integer(5)),
                          .triggered_at = select.is_null(6) ? std::nullopt
                                                            : std::optional(detail::from_nanos(
                                                                  select.integer(6))),
                          .digest = std::string(select.blob(7))}});
    }
    return pending;
}

std::size_t DeliveryLog::pending_delivery_count() const {
    Statement count(impl_->connection, "SELECT count(*) FROM deliveries WHERE processed_at IS NULL",
                    "cannot read");
    const Statement::Reset reset(count);
    return count.step() ? static_cast<std::size_t>(count.integer(0)) : 0;
}

// Pending deliveries stay however old they are, and so does one processed exactly at `before`.
// Once a row is gone, a later insert can no longer conflict with it.
std::size_t DeliveryLog::forget_deliveries(std::chrono::system_clock::time_point before) {
    Statement remove(impl_->connection,
                     "DELETE FROM deliveries WHERE processed_at IS NOT NULL AND processed_at < ?1",
                     "cannot write");
    remove.bind(1, detail::to_nanos(before));
    remove.run();
    const auto removed = static_cast<std::size_t>(impl_->connection.changes());
    impl_->after_write();
    return removed;
}

std::optional<std::chrono::system_clock::time_point> Meta::reconciled_at() const {
    const auto nanos = detail::read_meta(impl_->connection, "reconciled_at");
    if (!nanos) return std::nullopt;
    return detail::from_nanos(*nanos);
}

void Meta::set_reconciled_at(std::chrono::system_clock::time_point at) {
    detail::write_meta(impl_->connection, "reconciled_at", detail::to_nanos(at));
    impl_->after_write();
}

}  // namespace service::state
