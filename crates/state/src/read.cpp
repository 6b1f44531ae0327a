// The reads of `RecordStore`: whole tables into the library's records.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "customer_row.hpp"
#include "derived_rows.hpp"
#include "impl.hpp"
#include "lists.hpp"
#include "order_rows.hpp"
#include "profile_row.hpp"
#include "recipient_row.hpp"
#include "sql_text.hpp"

namespace service::state::detail {

namespace {

constexpr std::string_view reading = "cannot read";

// Bytes that `decode_list` cannot decode become a `corrupt` error instead of an empty list, so
// callers never take damage for a record without entries. `connection` only supplies the name in
// the message.
std::vector<std::string> list_column(const Statement& statement, int column,
                                     const Connection& connection) {
    auto list = decode_list(statement.blob(column));
    if (!list) {
        throw StateError(ErrorCode::corrupt,
                         connection.name() + ": cannot read: a stored list is damaged");
    }
    // `*list` is part of a local object, so returning it plainly would copy each text; the move
    // hands them over.
    return std::move(*list);
}

// `query` must select one integer as its first column; a query that gives no row counts as 0. The
// readers below use the result only to reserve space before they fill a container.
std::int64_t count(Connection& connection, std::string_view query) {
    Statement statement(connection, query, reading);
    const Statement::Reset reset(statement);
    return statement.step() ? statement.integer(0) : 0;
}

// Reads the map stored in `Mapper`'s table (order_rows.hpp): its keys
// without records from `empty_lists`, then its rows in (key, position) order,
// each made a record by `Mapper::read`.
template <typename Map, typename Mapper>
Map read_map(Connection& connection) {
    Map map;
    // As many buckets as records, at most one key each: no rehashing.
    map.reserve(
        static_cast<std::size_t>(count(connection, sql("SELECT count(*) FROM ", Mapper::table))));
    {
        // The keys without records go in first, so that a row below with the same key finds its
        // entry taken and is reported as stored twice.
        Statement statement(connection, "SELECT key FROM empty_lists WHERE map = ?1", reading);
        const Statement::Reset reset(statement);
        statement.bind(1, Mapper::table);
        while (statement.step()) map.try_emplace(std::string(statement.text(0)));
    }
    // The key is column 0 and the record's columns follow, which is why `Mapper::read` starts at
    // column 1. Ordering by key first puts all rows of a key in one run; without it a key's second
    // run would fail as a key stored twice.
    Statement statement(connection,
                        sql("SELECT ", Mapper::key, ", ", Mapper::select, " FROM ", Mapper::table,
                            " ORDER BY ", Mapper::key, ", position"),
                        reading);
    const Statement::Reset reset(statement);
    // Null until the first row. The test cannot rest on `key` alone: it starts out empty, so a
    // first stored key that is the empty text would look like a run already begun.
    typename Map::mapped_type* list = nullptr;
    std::string_view key;
    while (statement.step()) {
        // The rows of one key are consecutive: one map entry for each run.
        if (list == nullptr || statement.text(0) != key) {
            auto [it, added] = map.try_emplace(std::string(statement.text(0)));
            if (!added) {
                throw StateError(ErrorCode::corrupt,
                                 connection.name() + ": cannot read: a key is stored twice");
            }
            list = &it->second;
            // This views the map entry's own copy of the key. The statement's text cannot be kept
            // for the comparison, because the next step invalidates it.
            key = it->first;
        }
        list->push_back(Mapper::read(statement, 1, connection));
    }
    return map;
}

// Reads the records of `Mapper`'s table (a list stored one record per
// position) in list order.
template <typename Mapper>
std::vector<typename Mapper::Record> read_positioned(Connection& connection) {
    // `position` only orders the rows and is not selected, so the record's fields start at column
    // 0 and gaps between positions leave no trace in the result.
    Statement statement(
        connection, sql("SELECT ", Mapper::fields, " FROM ", Mapper::table, " ORDER BY position"),
        reading);
    const Statement::Reset reset(statement);
    std::vector<typename Mapper::Record> records;
    records.reserve(
        static_cast<std::size_t>(count(connection, sql("SELECT count(*) FROM ", Mapper::table))));
    while (statement.step()) records.push_back(Mapper::read(statement, 0, connection));
    return records;
}

}  // namespace

std::vector<Recipient> read_recipients(Connection& connection) {
    return read_positioned<RecipientRow>(connection);
}

std::vector<ShopifyCustomer> read_customers(Connection& connection) {
    return read_positioned<CustomerRow>(connection);
}

OrdersByCustomer read_orders(Connection& connection) {
    return read_map<OrdersByCustomer, OrderRow>(connection);
}

FulfillmentsByOrder read_fulfillments(Connection& connection) {
    return read_map<FulfillmentsByOrder, FulfillmentRow>(connection);
}

TrackingByOrder read_tracking(Connection& connection) {
    return read_map<TrackingByOrder, TrackingRow>(connection);
}

std::vector<ShopifyCustomerProfile> read_profiles(Connection& connection) {
    return read_positioned<ProfileRow>(connection);
}

// Six separate reads, with no transaction opened here. They are sure to show the same committed
// write only if the caller already holds a transaction on `connection`.
Contents read_contents(Connection& connection) {
    Contents contents;
    contents.recipients = read_recipients(connection);
    contents.customers = read_customers(connection);
    contents.store.orders_by_customer = read_orders(connection);
    contents.store.fulfillments_by_order = read_fulfillments(connection);
    contents.store.tracking_by_order = read_tracking(connection);
    contents.store.customer_profiles = read_profiles(connection);
    return contents;
}

// A database without a stored generation reads as generation 0, not as an error.
std::int64_t read_generation(Connection& connection) {
    return read_meta(connection, "generation").value_or(0);
}

// Gives the row types, such as `ProfileRow` and `RecipientRow`, the damage check of `list_column`,
// which is local to this file.
std::vector<std::string> read_list(const Statement& s, int column, const Connection& connection) {
    return list_column(s, column, connection);
}

// Builds `links` and `truths` as parallel lists: entry i of both comes from the same row. The left
// join keeps a link that has no truth, and the added IS NOT NULL column tells that case from a
// truth whose own columns are null.
Derived read_derived(Connection& connection) {
    Derived derived;
    // Beside position, the columns of the two tables have names of their own.
    Statement statement(
        connection,
        sql("SELECT ", LinkRow::fields, ", truths.position IS NOT NULL, ", TruthRow::fields,
            " FROM links LEFT JOIN truths USING (position) ORDER BY links.position"),
        reading);
    const Statement::Reset reset(statement);
    const auto rows = static_cast<std::size_t>(count(connection, "SELECT count(*) FROM links"));
    derived.links.reserve(rows);
    derived.truths.reserve(rows);
    while (statement.step()) {
        derived.links.push_back(LinkRow::read(statement, 0, connection));
        // The flag comes right after the link's columns, at index `field_count`, so the truth's
        // columns start one further on.
        if (statement.integer(LinkRow::field_count) != 0) {
            derived.truths.emplace_back(TruthRow::read(statement, LinkRow::field_count + 1));
        } else {
            // The empty entry keeps the lists aligned: if only links 0 and 2 have truths, `truths`
            // still has three entries, with nullopt at 1.
            derived.truths.emplace_back(std::nullopt);
        }
    }
    return derived;
}

// Gives nullopt when no time is stored, so that callers can tell this from a real time.
std::optional<std::chrono::system_clock::time_point> read_updated_at(Connection& connection) {
    const auto nanos = read_meta(connection, "updated_at");
    if (!nanos) return std::nullopt;
    return from_nanos(*nanos);
}

}  // namespace service::state::detail
