// `RecordStore::apply`: a `StoreChange` written as targeted writes of the
// records it touches, in the steps and order of `apply_change` (changes.cpp),
// with the events it causes and the deliveries it processed, in one
// transaction. A record put unchanged is not written at all, so a
// reconciliation pass that finds little changed writes little.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <service/state/database.hpp>

#include "customer_row.hpp"
#include "fold.hpp"
#include "impl.hpp"
#include "order_rows.hpp"
#include "profile_row.hpp"
#include "sql_text.hpp"

namespace service::state {

using detail::Statement;
using detail::Transaction;

namespace detail {

namespace {

constexpr std::string_view writing = "cannot write";

// A row found by a look-up: its position and the record it holds.
template <typename Record>
struct Found {
    // Its place within one customer's orders, or within the whole table for customers and
    // profiles. A record that is replaced keeps this number, and so its place in the list.
    std::int64_t position = 0;
    Record record{};
};

// The statements of the targeted writes, prepared once per change.
class ChangeWriter {
public:
    explicit ChangeWriter(Connection& connection) : connection_(connection) {}

    // Brings the stored copies of an order down to one under its customer. A copy already there is
    // overwritten in its place; otherwise all copies go and the order is appended to that
    // customer's list. An order moved from A to B, where B's last position is 4, ends at position
    // 5 of B.
    void put_order(const OrderPut& put) {
        const std::string& id = put.order.id;
        const std::string& target = put.order.customer_id;
        // Every copy of the order, those under its customer first.
        std::vector<std::pair<std::string, Found<ShopifyOrder>>> copies;
        {
            // All copies are gathered before anything is written, so no row of the table changes
            // while the look-up is still stepping through it.
            Statement& s = orders_with_id_;
            const Statement::Reset reset(s);
            s.bind(1, id);
            s.bind(2, target);
            while (s.step()) {
                copies.push_back(
                    {std::string(s.text(0)), {s.integer(1), OrderRow::read(s, 2, connection_)}});
            }
        }
        // The look-up sorts copies under the target first, so the front alone tells whether there
        // is one: with copies under A and B and target B, B comes first.
        const bool filed = !copies.empty() && copies.front().first == target;
        // The count matters as well as the content: an equal first copy with a second one
        // elsewhere still has to go through the branch below, which removes the second.
        if (filed && copies.size() == 1 && copies.front().second.record == put.order) {
            // Unchanged: nothing to write.
        } else if (filed) {
            const std::int64_t position = copies.front().second.position;
            Statement& s = update_order_;
            OrderRow::bind(s, target, position, put.order, scratch_);
            s.run();
            // The row kept is named by key and position together, so a second copy further down
            // the same customer's list is removed too, not just those under other customers.
            Statement& others = delete_other_copies_;
            others.bind(1, id);
            others.bind(2, target);
            others.bind(3, position);
            others.run();
        } else {
            delete_orders(id);
            std::int64_t position = 0;
            {
                Statement& s = last_order_position_;
                const Statement::Reset reset(s);
                s.bind(1, target);
                // max() over no rows still gives one row, holding NULL, so a customer without
                // orders starts at 0. Gaps left by deletions are not filled: positions 0 and 3
                // give 4.
                if (s.step() && !s.is_null(0)) position = s.integer(0) + 1;
            }
            Statement& s = insert_order_;
            OrderRow::bind(s, target, position, put.order, scratch_);
            s.run();
            // The key now has a row in `orders`, so it must no longer be noted as a key with an
            // empty list.
            remove_empty_list("orders", target);
        }
        // Both lists are handled even when the order itself was unchanged, since a fulfillment or
        // a tracking entry can change alone.
        put_fulfillments(id, put.fulfillments);
        put_tracking(id, put.tracking);
    }

    // Removes the order under whichever customers it is filed, and the keys of its two lists with
    // it. An id that is not stored matches no rows.
    void delete_order(const std::string& id) {
        delete_orders(id);
        put_fulfillments(id, {});
        put_tracking(id, {});
    }

    // Keeps one row per customer id: the first one found stays in its place and is rewritten only
    // if it differs, later ones are deleted, and an unknown customer goes at the end. The profile
    // is put in each case, as it may have changed on its own.
    void put_customer(const CustomerPut& put) {
        const ShopifyCustomer& c = put.customer;
        std::vector<Found<ShopifyCustomer>> found;
        {
            Statement& s = customers_with_id_;
            const Statement::Reset reset(s);
            s.bind(1, c.id);
            while (s.step()) found.push_back({s.integer(0), CustomerRow::read(s, 1, connection_)});
        }
        if (found.empty()) {
            Statement& s = insert_customer_;
            CustomerRow::bind(s, next_position("customers"), c);
            s.run();
        } else {
            if (found.front().record != c) {
                Statement& s = update_customer_;
                CustomerRow::bind(s, found.front().position, c);
                s.run();
            }
            for (std::size_t i = 1; i < found.size(); ++i)
                delete_at("DELETE FROM customers WHERE position = ?1", found[i].position);
        }
        put_profile(put.profile);
    }

    // Removes the customer and its profile.
    void delete_customer(const std::string& gid) {
        Statement remove(connection_, "DELETE FROM customers WHERE id = ?1", writing);
        remove.bind(1, gid);
        remove.run();
        // The profiles are read into a list before the first is removed, so the loop does not
        // depend on the rows it deletes.
        for (const auto& found : profiles_with_gid(gid)) remove_profile(found);
    }

    // The customer, its profile, its orders and their lists, the events
    // that name it, and what its pending deliveries name.
    void redact_customer(const std::string& gid) {
        // Must run while `links` still holds the rows from before the change, because the events
        // to remove are partly found through them.
        delete_customer(gid);
        std::vector<std::string> ids;
        {
            // The key an order is filed under and the customer it names can differ, so either one
            // counts. DISTINCT gives an order with several copies once, and the ids are collected
            // before any order is deleted.
            Statement s(connection_,
                        "SELECT DISTINCT id FROM orders WHERE customer_key = ?1 OR "
                        "customer_id = ?1",
                        writing);
            const Statement::Reset reset(s);
            s.bind(1, gid);
            while (s.step()) ids.emplace_back(s.text(0));
        }
        for (const std::string& id : ids) delete_order(id);
        // Deleting orders leaves a key noted with an empty list untouched, so a customer stored
        // without orders needs this step for its key to go.
        remove_empty_list("orders", gid);
        Statement events(connection_,
                         "DELETE FROM events WHERE recipient_id IN (SELECT recipient_id FROM "
                         "links WHERE shopify_customer_id = ?1) OR before_shopify_customer_id = ?1 "
                         "OR after_shopify_customer_id = ?1",
                         writing);
        events.bind(1, gid);
        events.run();
        // Pending deliveries whose resource is exactly this gid stay as rows, but lose what they
        // name and count as processed. Those already processed are not touched.
        Statement deliveries(
            connection_,
            "UPDATE deliveries SET topic = NULL, resource = NULL, "
            "orders = NULL, received_at = NULL, triggered_at = NULL, processed_at = ?2 "
            "WHERE processed_at IS NULL AND resource = ?1",
            writing);
        deliveries.bind(1, gid);
        deliveries.bind(2, to_nanos(std::chrono::system_clock::now()));
        deliveries.run();
    }

    // Empties the tables of shop records and events in one go. The recipients are not among them,
    // and the derived rows are replaced later by `apply`.
    void redact_shop() {
        connection_.execute(
            "DELETE FROM customers; DELETE FROM orders; DELETE FROM fulfillments; "
            "DELETE FROM tracking; DELETE FROM empty_lists; DELETE FROM profile_keys; "
            "DELETE FROM profiles; DELETE FROM event_deliveries; DELETE FROM events",
            writing);
        Statement deliveries(
            connection_,
            "UPDATE deliveries SET topic = NULL, resource = NULL, "
            "orders = NULL, received_at = NULL, triggered_at = NULL, processed_at = ?1 "
            "WHERE processed_at IS NULL",
            writing);
        deliveries.bind(1, to_nanos(std::chrono::system_clock::now()));
        deliveries.run();
    }

private:
    void delete_orders(const std::string& id) {
        Statement& s = delete_orders_;
        s.bind(1, id);
        s.run();
    }

    // `map` is the name of the table whose key is meant, such as "orders". A key that is not noted
    // there is no error; nothing is deleted.
    void remove_empty_list(std::string_view map, const std::string& key) {
        Statement& s = remove_empty_list_;
        s.bind(1, map);
        s.bind(2, key);
        s.run();
    }

    // Replaces the list of one order's fulfillments or tracking, rows of
    // `Mapper`'s table (order_rows.hpp) filed under `key` (the empty list
    // removes the key), unless it holds that list already (read with
    // `lookup`).
    template <typename Mapper>
    void put_list(const std::string& key, std::span<const typename Mapper::Record> list,
                  Statement& lookup, Statement& remove, Statement& insert) {
        // An empty list skips the comparison on purpose: a key noted in `empty_lists` has no rows,
        // would compare equal to the empty list, and returning then would leave the key behind.
        if (!list.empty()) {
            std::vector<typename Mapper::Record> held;
            {
                const Statement::Reset reset(lookup);
                lookup.bind(1, key);
                while (lookup.step()) held.push_back(Mapper::read(lookup, 0, connection_));
            }
            // With both ends given, std::equal compares lengths as well as records in order, so a
            // held list with one more record, or the same records in another order, is written
            // again.
            if (std::equal(list.begin(), list.end(), held.begin(), held.end())) return;
        }
        remove.bind(1, key);
        remove.run();
        remove_empty_list(Mapper::table, key);
        // The old rows are gone, so the new ones are numbered from 0 in list order: three records
        // get 0, 1 and 2.
        std::int64_t position = 0;
        for (const auto& record : list) {
            Mapper::bind(insert, key, position++, record, scratch_);
            insert.run();
        }
    }

    void put_fulfillments(const std::string& id, std::span<const ShopifyFulfillment> list) {
        put_list<FulfillmentRow>(id, list, fulfillments_of_, delete_fulfillments_,
                                 insert_fulfillment_);
    }

    void put_tracking(const std::string& id, std::span<const ShopifyTracking> list) {
        put_list<TrackingRow>(id, list, tracking_of_, delete_tracking_, insert_tracking_);
    }

    std::vector<Found<ShopifyCustomerProfile>> profiles_with_gid(const std::string& gid) {
        std::vector<Found<ShopifyCustomerProfile>> found;
        Statement& s = profiles_with_gid_;
        const Statement::Reset reset(s);
        s.bind(1, gid);
        while (s.step()) found.push_back({s.integer(0), ProfileRow::read(s, 1, connection_)});
        return found;
    }

    // Keys are folded the same way for adding and removing, so the rows of a stored profile can be
    // found again from its own `match_keys`. Removal therefore needs the record as it was stored,
    // not the one replacing it.
    void write_profile_keys(std::int64_t position, std::span<const std::string> keys, bool remove) {
        Statement& s = remove ? delete_profile_key_ : insert_profile_key_;
        for (const std::string& key : keys) {
            fold_key(key, folded_);
            s.bind(1, folded_);
            s.bind(2, position);
            s.run();
        }
    }

    void remove_profile(const Found<ShopifyCustomerProfile>& found) {
        write_profile_keys(found.position, found.record.match_keys, true);
        delete_at("DELETE FROM profiles WHERE position = ?1", found.position);
    }

    // Finds the stored profile by `profile_detail_1`. A changed one is removed and inserted anew
    // at its old position, instead of updated, so that its old match keys leave `profile_keys`
    // together with it.
    void put_profile(const ShopifyCustomerProfile& p) {
        const auto found = profiles_with_gid(p.profile_detail_1);
        std::int64_t position = 0;
        if (found.empty()) {
            position = next_position("profiles");
        } else {
            for (std::size_t i = 1; i < found.size(); ++i) remove_profile(found[i]);
            // Checked after the duplicates are removed, so that even an unchanged profile ends
            // with a single row.
            if (found.front().record == p) return;
            remove_profile(found.front());
            position = found.front().position;
        }
        Statement insert(connection_, positioned_values<ProfileRow>(), writing);
        ProfileRow::bind(insert, position, p, scratch_);
        insert.run();
        write_profile_keys(position, p.match_keys, false);
    }

    // After the last position of a table with a position key.
    std::int64_t next_position(std::string_view table) {
        Statement s(connection_,
                    table == "customers" ? "SELECT max(position) FROM customers"
                                         : "SELECT max(position) FROM profiles",
                    writing);
        const Statement::Reset reset(s);
        return s.step() && !s.is_null(0) ? s.integer(0) + 1 : 0;
    }

    void delete_at(const char* sql, std::int64_t position) {
        Statement s(connection_, sql, writing);
        s.bind(1, position);
        s.run();
    }

    // Must stay declared before the statements: members are initialised in the order of
    // declaration, and each statement is prepared on this connection.
    Connection& connection_;
    // Handed to the row binders of orders, lists and profiles in turn; each bound row is run
    // before the next one is bound.
    std::string scratch_;
    std::string folded_;
    // Ordered so that the copies under ?2 come first.
    Statement orders_with_id_{
        connection_,
        sql("SELECT customer_key, position, ", OrderRow::select,
            " FROM orders WHERE id = ?1 ORDER BY customer_key <> ?2, customer_key, position"),
        writing};
    Statement update_order_{connection_, keyed_update<OrderRow>(), writing};
    Statement delete_other_copies_{connection_,
                                   "DELETE FROM orders WHERE id = ?1 AND "
                                   "NOT (customer_key = ?2 AND position = ?3)",
                                   writing};
    Statement delete_orders_{connection_, "DELETE FROM orders WHERE id = ?1", writing};
    Statement last_order_position_{
        connection_, "SELECT max(position) FROM orders WHERE customer_key = ?1", writing};
    Statement insert_order_{connection_, keyed_values<OrderRow>(), writing};
    Statement remove_empty_list_{connection_, "DELETE FROM empty_lists WHERE map = ?1 AND key = ?2",
                                 writing};
    Statement fulfillments_of_{connection_, keyed_lookup<FulfillmentRow>(), writing};
    Statement delete_fulfillments_{connection_, "DELETE FROM fulfillments WHERE order_key = ?1",
                                   writing};
    Statement insert_fulfillment_{connection_, keyed_values<FulfillmentRow>(), writing};
    Statement tracking_of_{connection_, keyed_lookup<TrackingRow>(), writing};
    Statement delete_tracking_{connection_, "DELETE FROM tracking WHERE order_key = ?1", writing};
    Statement insert_tracking_{connection_, keyed_values<TrackingRow>(), writing};
    // Ordered by position so that the first row found, the one `put_customer` keeps, is the
    // earliest in the list.
    Statement customers_with_id_{connection_,
                                 sql("SELECT position, ", CustomerRow::fields,
                                     " FROM customers WHERE id = ?1 ORDER BY position"),
                                 writing};
    Statement insert_customer_{connection_, positioned_values<CustomerRow>(), writing};
    Statement update_customer_{connection_, positioned_update<CustomerRow>(), writing};
    Statement profiles_with_gid_{
        connection_,
        sql("SELECT position, ", ProfileRow::fields,
            " FROM profiles WHERE profile_detail_1 = ?1 ORDER BY position"),
        writing};
    Statement insert_profile_key_{connection_, values_of(ProfileKeyRow::insert, 2), writing};
    // The position is part of the condition because several profiles can share a folded key; only
    // the row of the profile being removed may go.
    Statement delete_profile_key_{
        connection_, "DELETE FROM profile_keys WHERE folded_key = ?1 AND profile = ?2", writing};
};

}  // namespace

// Runs inside the caller's open transaction. The order of steps decides conflicts within one
// change: an order both put and deleted ends deleted, and redactions come last so that they also
// remove what the same change has just put.
void write_change(Connection& connection, const StoreChange& change) {
    // Returns before the writer is built, which would prepare all its statements for nothing.
    if (change.empty()) return;
    ChangeWriter writer(connection);
    for (const OrderPut& put : change.orders) writer.put_order(put);
    for (const std::string& id : change.deleted_orders) writer.delete_order(id);
    for (const CustomerPut& put : change.customers) writer.put_customer(put);
    for (const std::string& gid : change.deleted_customers) writer.delete_customer(gid);
    for (const std::string& gid : change.redacted_customers) writer.redact_customer(gid);
    if (change.redact_shop) writer.redact_shop();
}

// Gives the test that tells which new events may be written. It reads the links when called, so it
// has to be made before the derived rows are replaced; the returned function owns its sets and
// needs no further reads.
std::function<bool(const NewEvent&)> event_filter(Connection& connection,
                                                  const StoreChange& change) {
    if (change.redact_shop) return [](const NewEvent&) { return false; };
    if (change.redacted_customers.empty()) return [](const NewEvent&) { return true; };
    std::unordered_set<std::string> linked;
    Statement s(connection, "SELECT recipient_id FROM links WHERE shopify_customer_id = ?1",
                writing);
    for (const std::string& gid : change.redacted_customers) {
        // Ends with each pass of the loop, so the statement can be bound to the next gid.
        const Statement::Reset reset(s);
        s.bind(1, gid);
        while (s.step()) linked.emplace(s.text(0));
    }
    std::unordered_set<std::string> redacted(change.redacted_customers.begin(),
                                             change.redacted_customers.end());
    // A row names a customer by its gid, compared whole: .../Customer/1 is
    // not named by a row of .../Customer/10.
    return [linked = std::move(linked), redacted = std::move(redacted)](const NewEvent& e) {
        // An event without a customer names none, and one without a row before is judged by its
        // recipient and its row after.
        const auto redacted_id = [&](const std::optional<std::string>& customer) {
            return customer && redacted.contains(*customer);
        };
        return !linked.contains(e.recipient_id) &&
               !(e.before_row && redacted_id(e.before_row->shopify_customer_id)) &&
               !redacted_id(e.after_row.shopify_customer_id);
    };
}

}  // namespace detail

std::vector<Event> RecordStore::apply(const StoreChange& change, const Derived& derived,
                                      std::span<const NewEvent> events,
                                      std::span<const std::string> sinks,
                                      std::span<const std::int64_t> done,
                                      std::optional<std::int64_t> expected) {
    detail::Connection& connection = impl_->connection;
    // The derived rows to compare with, when another connection wrote them
    // last: read before the write lock is taken, so that the intake does not
    // wait for the read. The write checks that they are still current.
    if (impl_->derived_rows.generation != detail::read_generation(connection)) {
        Transaction read(connection, Transaction::Kind::deferred);
        impl_->derived_rows = detail::read_derived_rows(connection);
        read.commit();
    }
    // An immediate transaction takes the write lock at its start, so the generation checked next
    // cannot move before the commit.
    Transaction transaction(connection, Transaction::Kind::immediate);
    detail::expect_generation(connection, expected);
    // Before the derived rows go: the old links say whose events a
    // redaction removes.
    const auto keep = detail::event_filter(connection, change);
    detail::write_change(connection, change);
    // The held rows are moved out here and set again only after the commit, so an exception in
    // between cannot leave the object holding rows of a write that was rolled back.
    detail::DerivedRows rows = detail::write_derived_changes(
        connection, derived, std::exchange(impl_->derived_rows, detail::DerivedRows{}));
    std::vector<NewEvent> kept;
    // Redaction has by now deleted the stored events; without this filter, new ones about the same
    // customers would be appended after it and stay.
    for (const NewEvent& e : events)
        if (keep(e)) kept.push_back(e);
    auto written = append_events(kept, sinks);
    // Shares the transaction with the change, so the intake's deliveries are marked only if the
    // change they caused lands.
    detail::mark_processed(connection, done, std::chrono::system_clock::now());
    // Always a new generation: the derived rows held are checked by it.
    const WriteStamp stamp = detail::write_updated_at(connection);
    rows.generation = stamp.generation;
    transaction.commit();
    // What the object remembers changes only once the commit has succeeded; if it throws,
    // `last_write` still gives the write before.
    impl_->written = stamp;
    impl_->derived_rows = std::move(rows);
    impl_->after_write();
    return written;
}

}  // namespace service::state
