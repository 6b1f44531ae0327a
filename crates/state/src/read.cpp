// The reads of `Database`: whole tables into the library's records.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "impl.hpp"
#include "lists.hpp"

namespace service::state::detail {

namespace {

// Turns stored rows back into records, with ORDER BY on `position` restoring the order in which
// they were saved. Plain tables become vectors, while orders, fulfillments and tracking go through
// `read_map`, which groups rows by key and also restores keys that hold no records.
// `read_contents` gathers these into one value, and the derived links and truths are read
// separately. Lists in BLOB columns pass through one decoder, and a damaged one ends the read with
// a `StateError`.
constexpr std::string_view reading = "cannot read";

// An empty blob is a valid empty list. Damage means that the bytes end too early, such as an entry
// of length 5 with only 3 bytes left. The connection serves only to name the database in the
// error.
std::vector<std::string> list_column(const Statement& statement, int column,
                                     const Connection& connection) {
    auto list = decode_list(statement.blob(column));
    if (!list) throw StateError(connection.name() + ": cannot read: a stored list is damaged");
    // `*list` is not a plain local variable, so without the move the whole vector would be copied.
    return std::move(*list);
}

// Used to reserve space before a read, so a count that differs from the rows read costs at most
// some memory or a reallocation.
std::int64_t count(Connection& connection, std::string_view sql) {
    Statement statement(connection, sql, reading);
    const Statement::Reset reset(statement);
    return statement.step() ? statement.integer(0) : 0;
}

// Reads the map stored as `name`: its keys without records from
// `empty_lists`, then the rows of `rows_sql`, (key, fields...) in (key,
// position) order, each made a record by `read_row`.
template <typename Map, typename ReadRow>
Map read_map(Connection& connection, std::string_view name, std::string_view rows_sql,
             ReadRow read_row) {
    Map map;
    {
        // These keys go in before the rows, so a key that is listed as empty but also has rows is
        // caught below as stored twice.
        Statement statement(connection, "SELECT key FROM empty_lists WHERE map = ?1", reading);
        const Statement::Reset reset(statement);
        statement.bind(1, name);
        while (statement.step()) map.try_emplace(std::string(statement.text(0)));
    }
    Statement statement(connection, rows_sql, reading);
    const Statement::Reset reset(statement);
    // `list` and `key` point into the map entry of the current run. They are replaced at each
    // insertion, so they are not used after the map has changed. `key` must not view the
    // statement's text, which SQLite may overwrite at the next step.
    typename Map::mapped_type* list = nullptr;
    std::string_view key;
    // Keys A, A, B make two entries, A with two records and B with one. Keys A, B, A would throw
    // at the third row, so `rows_sql` has to order by key first. The null test covers the first
    // row, whose key could be empty and so equal the initial `key`.
    while (statement.step()) {
        // The rows of one key are consecutive: one map entry for each run.
        if (list == nullptr || statement.text(0) != key) {
            auto [it, added] = map.try_emplace(std::string(statement.text(0)));
            if (!added)
                throw StateError(connection.name() + ": cannot read: a key is stored twice");
            list = &it->second;
            key = it->first;
        }
        // `read_row` sees the same row, with the key in column 0 and the record's fields from
        // column 1.
        list->push_back(read_row(statement));
    }
    return map;
}

}  // namespace

// The column numbers follow the SELECT list, so a column added in the middle shifts all the later
// ones.
std::vector<Recipient> read_recipients(Connection& connection) {
    Statement statement(connection,
                        "SELECT recipient_id, user_id, discord_username, user_detail_1, "
                        "user_detail_2, user_detail_3, recipient_detail_1, recipient_detail_2, "
                        "recipient_detail_3, recipient_detail_4, recipient_detail_5, "
                        "detail_list_1, detail_list_2 FROM recipients ORDER BY position",
                        reading);
    const Statement::Reset reset(statement);
    std::vector<Recipient> recipients;
    recipients.reserve(
        static_cast<std::size_t>(count(connection, "SELECT count(*) FROM recipients")));
    while (statement.step()) {
        // `recipient_id` is column 0 but is filled after the user's fields, because designated
        // initializers must follow the order in which the members are declared.
        recipients.push_back({
            .user_id = std::string(statement.text(1)),
            .discord_username = statement.optional_text(2),
            .user_detail_1 = statement.optional_text(3),
            .user_detail_2 = statement.optional_text(4),
            .user_detail_3 = statement.optional_text(5),
            .recipient_id = std::string(statement.text(0)),
            .recipient_detail_1 = statement.optional_text(6),
            .recipient_detail_2 = statement.optional_text(7),
            .recipient_detail_3 = statement.optional_text(8),
            .recipient_detail_4 = statement.optional_text(9),
            .recipient_detail_5 = statement.optional_text(10),
            .detail_list_1 = list_column(statement, 11, connection),
            .detail_list_2 = list_column(statement, 12, connection),
        });
    }
    return recipients;
}

// `detail` and `discord_username` may be NULL, which reads as absent and stays distinct from an
// empty text.
std::vector<ShopifyCustomer> read_customers(Connection& connection) {
    Statement statement(connection,
                        "SELECT id, detail, discord_username FROM customers ORDER BY position",
                        reading);
    const Statement::Reset reset(statement);
    std::vector<ShopifyCustomer> customers;
    customers.reserve(
        static_cast<std::size_t>(count(connection, "SELECT count(*) FROM customers")));
    while (statement.step()) {
        customers.push_back({.id = std::string(statement.text(0)),
                             .detail = statement.optional_text(1),
                             .discord_username = statement.optional_text(2)});
    }
    return customers;
}

// `coalesce` restores a customer id that was left out because it equals the key. An order under
// key `c1` with NULL reads as customer `c1`, while one that stores `c2` keeps `c2` and is still
// filed under `c1`.
OrdersByCustomer read_orders(Connection& connection) {
    return read_map<OrdersByCustomer>(
        connection, "orders",
        "SELECT customer_key, id, coalesce(customer_id, customer_key), detail_list FROM orders "
        "ORDER BY customer_key, position",
        [&](const Statement& s) {
            return ShopifyOrder{.id = std::string(s.text(1)),
                                .customer_id = std::string(s.text(2)),
                                .detail_list = list_column(s, 3, connection)};
        });
}

// The order id is restored from the key in the same way. The name passed to `read_map` must be one
// that the CHECK on `empty_lists.map` allows, or the keys without records would not be found.
FulfillmentsByOrder read_fulfillments(Connection& connection) {
    return read_map<FulfillmentsByOrder>(
        connection, "fulfillments",
        "SELECT order_key, coalesce(order_id, order_key), status, detail, detail_list "
        "FROM fulfillments "
        "ORDER BY order_key, position",
        [&](const Statement& s) {
            return ShopifyFulfillment{.order_id = std::string(s.text(1)),
                                      .status = std::string(s.text(2)),
                                      .detail = s.optional_text(3),
                                      .detail_list = list_column(s, 4, connection)};
        });
}

// Has no list column, so its row reader cannot meet a damaged list and needs no connection.
TrackingByOrder read_tracking(Connection& connection) {
    return read_map<TrackingByOrder>(
        connection, "tracking",
        "SELECT order_key, coalesce(order_id, order_key), status FROM tracking "
        "ORDER BY order_key, position",
        [](const Statement& s) {
            return ShopifyTracking{.order_id = std::string(s.text(1)),
                                   .status = std::string(s.text(2))};
        });
}

// The SELECT order is a contract with `read_profile`, which counts from 0. `position` is not
// selected, so `match_keys` is column 7 here, although it is value 9 in the insert.
std::vector<ShopifyCustomerProfile> read_profiles(Connection& connection) {
    Statement statement(connection,
                        "SELECT profile_detail_1, profile_detail_2, profile_detail_3, "
                        "profile_detail_4, profile_detail_5, profile_detail_6, "
                        "profile_detail_7, match_keys FROM profiles ORDER BY position",
                        reading);
    const Statement::Reset reset(statement);
    std::vector<ShopifyCustomerProfile> profiles;
    profiles.reserve(static_cast<std::size_t>(count(connection, "SELECT count(*) FROM profiles")));
    while (statement.step()) profiles.push_back(read_profile(statement, connection));
    return profiles;
}

// Runs several statements and opens no transaction. The tables match each other only if the caller
// holds one across the call or nothing writes meanwhile.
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

// A file with no generation stored yet reads as 0.
std::int64_t read_generation(Connection& connection) {
    Statement statement(connection, "SELECT value FROM meta WHERE name = 'generation'", reading);
    const Statement::Reset reset(statement);
    return statement.step() ? statement.integer(0) : 0;
}

// Reads the row on which the statement stands and does not step it, so another query can use it if
// it selects the same eight columns in the same order.
ShopifyCustomerProfile read_profile(const Statement& s, const Connection& connection) {
    return {.profile_detail_1 = std::string(s.text(0)),
            .profile_detail_2 = s.optional_text(1),
            .profile_detail_3 = std::string(s.text(2)),
            .profile_detail_4 = std::string(s.text(3)),
            .profile_detail_5 = std::string(s.text(4)),
            .profile_detail_6 = s.optional_text(5),
            .profile_detail_7 = s.optional_text(6),
            .match_keys = list_column(s, 7, connection)};
}

// Makes the checked list decoding available outside this file's unnamed namespace, with the same
// error on damage.
std::vector<std::string> read_list(const Statement& s, int column, const Connection& connection) {
    return list_column(s, column, connection);
}

// Fills two parallel vectors: entry i of `links` and entry i of `truths` belong to the same
// recipient. The LEFT JOIN keeps links that have no truth; an inner join would drop them.
Derived read_derived(Connection& connection) {
    Derived derived;
    Statement statement(
        connection,
        "SELECT l.recipient_id, l.user_id, l.shopify_customer_id, l.missing_fields, "
        "t.position IS NOT NULL, t.order_id, t.fulfillment_status, "
        "t.tracking_status FROM links AS l LEFT JOIN truths AS t USING (position) "
        "ORDER BY l.position",
        reading);
    const Statement::Reset reset(statement);
    const auto rows = static_cast<std::size_t>(count(connection, "SELECT count(*) FROM links"));
    derived.links.reserve(rows);
    derived.truths.reserve(rows);
    while (statement.step()) {
        derived.links.push_back({.recipient_id = std::string(statement.text(0)),
                                 .user_id = std::string(statement.text(1)),
                                 .shopify_customer_id = statement.optional_text(2),
                                 .missing_fields = list_column(statement, 3, connection)});
        // Tests whether the joined row exists, not its fields. A stored truth may have all three
        // fields NULL, and it must come back as a truth with absent fields, not as no truth.
        if (statement.integer(4) != 0) {
            derived.truths.emplace_back(
                ShipmentTruth{.order_id = statement.optional_text(5),
                              .fulfillment_status = statement.optional_text(6),
                              .tracking_status = statement.optional_text(7)});
        } else {
            // The placeholder keeps both vectors the same length, so that later indexes still
            // match.
            derived.truths.emplace_back(std::nullopt);
        }
    }
    return derived;
}

// Absent when no time has been stored, which keeps that case apart from a stored time of 0, the
// epoch.
std::optional<std::chrono::system_clock::time_point> read_updated_at(Connection& connection) {
    Statement statement(connection, "SELECT value FROM meta WHERE name = 'updated_at'", reading);
    const Statement::Reset reset(statement);
    if (!statement.step()) return std::nullopt;
    // The stored unit is nanoseconds, whatever the system clock's own tick. The cast below drops
    // what a coarser clock cannot hold: with microsecond ticks, 1999 ns becomes 1 µs.
    const std::chrono::nanoseconds since_epoch(statement.integer(0));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace service::state::detail
