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

constexpr std::string_view reading = "cannot read";

std::vector<std::string> list_column(const Statement& statement, int column,
                                     const Connection& connection) {
    auto list = decode_list(statement.blob(column));
    if (!list) throw StateError(connection.name() + ": cannot read: a stored list is damaged");
    return std::move(*list);
}

std::int64_t count(Connection& connection, std::string_view sql) {
    Statement statement(connection, sql, reading);
    const Statement::Reset reset(statement);
    return statement.step() ? statement.integer(0) : 0;
}

// Reads a map of lists: `lists_sql` gives (list, key) by list, `rows_sql`
// (list, fields...) by (list, position); `read_row` makes a record of a row.
template <typename Map, typename ReadRow>
Map read_map(Connection& connection, std::string_view count_sql, std::string_view lists_sql,
             std::string_view rows_sql, ReadRow read_row) {
    Map map;
    map.reserve(static_cast<std::size_t>(count(connection, count_sql)));
    std::vector<std::pair<std::int64_t, typename Map::mapped_type*>> lists;
    {
        Statement statement(connection, lists_sql, reading);
        const Statement::Reset reset(statement);
        while (statement.step()) {
            auto [it, added] = map.try_emplace(std::string(statement.text(1)));
            if (!added)
                throw StateError(connection.name() + ": cannot read: a key is stored twice");
            lists.emplace_back(statement.integer(0), &it->second);
        }
    }
    Statement statement(connection, rows_sql, reading);
    const Statement::Reset reset(statement);
    std::size_t at = 0;
    while (statement.step()) {
        const std::int64_t list = statement.integer(0);
        // Both are in list order: walk them side by side.
        while (at < lists.size() && lists[at].first < list) ++at;
        if (at == lists.size() || lists[at].first != list)
            throw StateError(connection.name() + ": cannot read: a record without its key");
        lists[at].second->push_back(read_row(statement));
    }
    return map;
}

}  // namespace

Contents read_contents(Connection& connection) {
    Contents contents;
    {
        Statement statement(connection,
                            "SELECT recipient_id, user_id, discord_username, user_detail_1, "
                            "user_detail_2, user_detail_3, recipient_detail_1, recipient_detail_2, "
                            "recipient_detail_3, recipient_detail_4, recipient_detail_5, "
                            "detail_list_1, detail_list_2 FROM recipients ORDER BY position",
                            reading);
        const Statement::Reset reset(statement);
        contents.recipients.reserve(
            static_cast<std::size_t>(count(connection, "SELECT count(*) FROM recipients")));
        while (statement.step()) {
            contents.recipients.push_back({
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
    }
    {
        Statement statement(connection,
                            "SELECT id, detail, discord_username FROM customers ORDER BY position",
                            reading);
        const Statement::Reset reset(statement);
        contents.customers.reserve(
            static_cast<std::size_t>(count(connection, "SELECT count(*) FROM customers")));
        while (statement.step()) {
            contents.customers.push_back({.id = std::string(statement.text(0)),
                                          .detail = statement.optional_text(1),
                                          .discord_username = statement.optional_text(2)});
        }
    }
    InMemoryShopifySource& store = contents.store;
    store.orders_by_customer = read_map<OrdersByCustomer>(
        connection, "SELECT count(*) FROM order_lists",
        "SELECT list, customer_key FROM order_lists ORDER BY list",
        "SELECT list, id, customer_id, detail_list FROM orders ORDER BY list, position",
        [&](const Statement& s) {
            return ShopifyOrder{.id = std::string(s.text(1)),
                                .customer_id = std::string(s.text(2)),
                                .detail_list = list_column(s, 3, connection)};
        });
    store.fulfillments_by_order = read_map<FulfillmentsByOrder>(
        connection, "SELECT count(*) FROM fulfillment_lists",
        "SELECT list, order_key FROM fulfillment_lists ORDER BY list",
        "SELECT list, order_id, status, detail, detail_list FROM fulfillments "
        "ORDER BY list, position",
        [&](const Statement& s) {
            return ShopifyFulfillment{.order_id = std::string(s.text(1)),
                                      .status = std::string(s.text(2)),
                                      .detail = s.optional_text(3),
                                      .detail_list = list_column(s, 4, connection)};
        });
    store.tracking_by_order = read_map<TrackingByOrder>(
        connection, "SELECT count(*) FROM tracking_lists",
        "SELECT list, order_key FROM tracking_lists ORDER BY list",
        "SELECT list, order_id, status FROM tracking ORDER BY list, position",
        [](const Statement& s) {
            return ShopifyTracking{.order_id = std::string(s.text(1)),
                                   .status = std::string(s.text(2))};
        });
    {
        Statement statement(connection,
                            "SELECT profile_detail_1, profile_detail_2, profile_detail_3, "
                            "profile_detail_4, profile_detail_5, profile_detail_6, "
                            "profile_detail_7, match_keys FROM profiles ORDER BY position",
                            reading);
        const Statement::Reset reset(statement);
        store.customer_profiles.reserve(
            static_cast<std::size_t>(count(connection, "SELECT count(*) FROM profiles")));
        while (statement.step())
            store.customer_profiles.push_back(read_profile(statement, connection));
    }
    return contents;
}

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

std::vector<std::string> read_list(const Statement& s, int column, const Connection& connection) {
    return list_column(s, column, connection);
}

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
        if (statement.integer(4) != 0) {
            derived.truths.emplace_back(
                ShipmentTruth{.order_id = statement.optional_text(5),
                              .fulfillment_status = statement.optional_text(6),
                              .tracking_status = statement.optional_text(7)});
        } else {
            derived.truths.emplace_back(std::nullopt);
        }
    }
    return derived;
}

std::optional<std::chrono::system_clock::time_point> read_updated_at(Connection& connection) {
    Statement statement(connection, "SELECT value FROM meta WHERE name = 'updated_at'", reading);
    const Statement::Reset reset(statement);
    if (!statement.step()) return std::nullopt;
    const std::chrono::nanoseconds since_epoch(statement.integer(0));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace service::state::detail
