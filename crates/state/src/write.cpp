// The writes of `Database`: whole tables replaced with reused prepared
// statements, inside the caller's write transaction.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "fold.hpp"
#include "impl.hpp"
#include "lists.hpp"

namespace service::state::detail {

namespace {

constexpr std::string_view writing = "cannot write";

// The entries of a map in key order: the key indexes then grow at their
// end, and the same contents always give the same file.
template <typename Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    return entries;
}

// Binds the recipient's fields to parameters 2.. of `statement` (?1 is the
// position); `lists` holds the two encoded lists until the step.
void bind_recipient(Statement& statement, const Recipient& r, std::string (&lists)[2]) {
    encode_list(r.detail_list_1, lists[0]);
    encode_list(r.detail_list_2, lists[1]);
    statement.bind(2, r.recipient_id);
    statement.bind(3, r.user_id);
    statement.bind(4, r.discord_username);
    statement.bind(5, r.user_detail_1);
    statement.bind(6, r.user_detail_2);
    statement.bind(7, r.user_detail_3);
    statement.bind(8, r.recipient_detail_1);
    statement.bind(9, r.recipient_detail_2);
    statement.bind(10, r.recipient_detail_3);
    statement.bind(11, r.recipient_detail_4);
    statement.bind(12, r.recipient_detail_5);
    statement.bind_blob(13, lists[0]);
    statement.bind_blob(14, lists[1]);
}

constexpr std::string_view insert_recipient_sql =
    "INSERT INTO recipients (position, recipient_id, user_id, discord_username, user_detail_1, "
    "user_detail_2, user_detail_3, recipient_detail_1, recipient_detail_2, recipient_detail_3, "
    "recipient_detail_4, recipient_detail_5, detail_list_1, detail_list_2) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

void clear_derived(Connection& connection) {
    connection.execute("DELETE FROM truths; DELETE FROM links", writing);
}

}  // namespace

void write_recipients(Connection& connection, std::span<const Recipient> recipients) {
    clear_derived(connection);
    connection.execute("DELETE FROM recipients", writing);
    Statement insert(connection, insert_recipient_sql, writing);
    std::string lists[2];
    std::int64_t position = 0;
    for (const Recipient& r : recipients) {
        insert.bind(1, position++);
        bind_recipient(insert, r, lists);
        insert.run();
    }
}

void upsert_recipients(Connection& connection, std::span<const Recipient> recipients) {
    Statement find(connection,
                   "SELECT position FROM recipients WHERE recipient_id = ?1 "
                   "ORDER BY position LIMIT 1",
                   writing);
    Statement last(connection, "SELECT max(position) FROM recipients", writing);
    Statement insert(connection, insert_recipient_sql, writing);
    Statement update(
        connection,
        "UPDATE recipients SET recipient_id = ?2, user_id = ?3, discord_username = ?4, "
        "user_detail_1 = ?5, user_detail_2 = ?6, user_detail_3 = ?7, "
        "recipient_detail_1 = ?8, recipient_detail_2 = ?9, recipient_detail_3 = ?10, "
        "recipient_detail_4 = ?11, recipient_detail_5 = ?12, detail_list_1 = ?13, "
        "detail_list_2 = ?14 WHERE position = ?1",
        writing);
    std::int64_t next = 0;
    {
        const Statement::Reset reset(last);
        if (last.step() && !last.is_null(0)) next = last.integer(0) + 1;
    }
    std::string lists[2];
    for (const Recipient& r : recipients) {
        std::optional<std::int64_t> found;
        {
            const Statement::Reset reset(find);
            find.bind(1, r.recipient_id);
            if (find.step()) found = find.integer(0);
        }
        Statement& statement = found ? update : insert;
        statement.bind(1, found ? *found : next++);
        bind_recipient(statement, r, lists);
        statement.run();
    }
}

int remove_recipient(Connection& connection, std::string_view recipient_id) {
    Statement remove(connection, "DELETE FROM recipients WHERE recipient_id = ?1", writing);
    remove.bind(1, recipient_id);
    remove.run();
    return connection.changes();
}

void write_customers(Connection& connection, std::span<const ShopifyCustomer> customers) {
    connection.execute("DELETE FROM customers", writing);
    Statement insert(connection,
                     "INSERT INTO customers (position, id, detail, discord_username) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     writing);
    std::int64_t position = 0;
    for (const ShopifyCustomer& c : customers) {
        insert.bind(1, position++);
        insert.bind(2, c.id);
        insert.bind(3, c.detail);
        insert.bind(4, c.discord_username);
        insert.run();
    }
}

void write_store(Connection& connection, const InMemoryShopifySource& store) {
    connection.execute(
        "DELETE FROM orders; DELETE FROM order_lists; DELETE FROM fulfillments; "
        "DELETE FROM fulfillment_lists; DELETE FROM tracking; DELETE FROM tracking_lists; "
        "DELETE FROM profile_keys; DELETE FROM profiles",
        writing);
    std::string blob;

    Statement order_list(connection, "INSERT INTO order_lists (list, customer_key) VALUES (?1, ?2)",
                         writing);
    Statement order(connection,
                    "INSERT INTO orders (list, position, id, customer_id, detail_list) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    writing);
    std::int64_t list = 0;
    for (const auto* entry : sorted_entries(store.orders_by_customer)) {
        order_list.bind(1, ++list);
        order_list.bind(2, entry->first);
        order_list.run();
        std::int64_t position = 0;
        for (const ShopifyOrder& o : entry->second) {
            encode_list(o.detail_list, blob);
            order.bind(1, list);
            order.bind(2, position++);
            order.bind(3, o.id);
            order.bind(4, o.customer_id);
            order.bind_blob(5, blob);
            order.run();
        }
    }

    Statement fulfillment_list(
        connection, "INSERT INTO fulfillment_lists (list, order_key) VALUES (?1, ?2)", writing);
    Statement fulfillment(connection,
                          "INSERT INTO fulfillments (list, position, order_id, status, detail, "
                          "detail_list) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          writing);
    list = 0;
    for (const auto* entry : sorted_entries(store.fulfillments_by_order)) {
        fulfillment_list.bind(1, ++list);
        fulfillment_list.bind(2, entry->first);
        fulfillment_list.run();
        std::int64_t position = 0;
        for (const ShopifyFulfillment& f : entry->second) {
            encode_list(f.detail_list, blob);
            fulfillment.bind(1, list);
            fulfillment.bind(2, position++);
            fulfillment.bind(3, f.order_id);
            fulfillment.bind(4, f.status);
            fulfillment.bind(5, f.detail);
            fulfillment.bind_blob(6, blob);
            fulfillment.run();
        }
    }

    Statement tracking_list(
        connection, "INSERT INTO tracking_lists (list, order_key) VALUES (?1, ?2)", writing);
    Statement tracking(connection,
                       "INSERT INTO tracking (list, position, order_id, status) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       writing);
    list = 0;
    for (const auto* entry : sorted_entries(store.tracking_by_order)) {
        tracking_list.bind(1, ++list);
        tracking_list.bind(2, entry->first);
        tracking_list.run();
        std::int64_t position = 0;
        for (const ShopifyTracking& t : entry->second) {
            tracking.bind(1, list);
            tracking.bind(2, position++);
            tracking.bind(3, t.order_id);
            tracking.bind(4, t.status);
            tracking.run();
        }
    }

    Statement profile(connection,
                      "INSERT INTO profiles (position, profile_detail_1, profile_detail_2, "
                      "profile_detail_3, profile_detail_4, profile_detail_5, profile_detail_6, "
                      "profile_detail_7, match_keys) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                      writing);
    // A profile's keys that fold alike are one row: it is found once.
    Statement key(connection,
                  "INSERT OR IGNORE INTO profile_keys (folded_key, profile) VALUES (?1, ?2)",
                  writing);
    std::int64_t position = 0;
    std::string folded;
    for (const ShopifyCustomerProfile& p : store.customer_profiles) {
        encode_list(p.match_keys, blob);
        profile.bind(1, position);
        profile.bind(2, p.profile_detail_1);
        profile.bind(3, p.profile_detail_2);
        profile.bind(4, p.profile_detail_3);
        profile.bind(5, p.profile_detail_4);
        profile.bind(6, p.profile_detail_5);
        profile.bind(7, p.profile_detail_6);
        profile.bind(8, p.profile_detail_7);
        profile.bind_blob(9, blob);
        profile.run();
        for (const std::string& match_key : p.match_keys) {
            fold_key(match_key, folded);
            key.bind(1, folded);
            key.bind(2, position);
            key.run();
        }
        ++position;
    }
}

void write_derived(Connection& connection, const Derived& derived) {
    clear_derived(connection);
    std::vector<std::int64_t> positions;
    {
        Statement select(connection, "SELECT position FROM recipients ORDER BY position", writing);
        const Statement::Reset reset(select);
        while (select.step()) positions.push_back(select.integer(0));
    }
    if (derived.links.size() != positions.size() || derived.truths.size() != positions.size()) {
        throw StateError(connection.name() +
                         ": cannot write: " + std::to_string(derived.links.size()) + " links and " +
                         std::to_string(derived.truths.size()) + " truths for " +
                         std::to_string(positions.size()) + " recipients");
    }
    Statement link(connection,
                   "INSERT INTO links (position, recipient_id, user_id, shopify_customer_id, "
                   "missing_fields) VALUES (?1, ?2, ?3, ?4, ?5)",
                   writing);
    Statement truth(connection,
                    "INSERT INTO truths (position, order_id, fulfillment_status, tracking_status) "
                    "VALUES (?1, ?2, ?3, ?4)",
                    writing);
    std::string blob;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const LinkedRecipient& l = derived.links[i];
        encode_list(l.missing_fields, blob);
        link.bind(1, positions[i]);
        link.bind(2, l.recipient_id);
        link.bind(3, l.user_id);
        link.bind(4, l.shopify_customer_id);
        link.bind_blob(5, blob);
        link.run();
        if (const auto& t = derived.truths[i]) {
            truth.bind(1, positions[i]);
            truth.bind(2, t->order_id);
            truth.bind(3, t->fulfillment_status);
            truth.bind(4, t->tracking_status);
            truth.run();
        }
    }
}

void write_updated_at(Connection& connection) {
    Statement upsert(connection,
                     "INSERT INTO meta (name, value) VALUES ('updated_at', ?1) "
                     "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                     writing);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    upsert.bind(1, static_cast<std::int64_t>(now.count()));
    upsert.run();
}

}  // namespace service::state::detail
