// The writes of `RecordStore`: whole tables replaced through batched inserts,
// inside the caller's write transaction.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "customer_row.hpp"
#include "derived_rows.hpp"
#include "fold.hpp"
#include "impl.hpp"
#include "lists.hpp"
#include "order_rows.hpp"
#include "profile_row.hpp"
#include "recipient_row.hpp"
#include "sql_text.hpp"

namespace service::state::detail {

namespace {

constexpr std::string_view writing = "cannot write";

// Writes the records of a packed map, in key order, each as a row of
// `Mapper`'s table (order_rows.hpp), and each key without records as a row
// of `empty_lists`. The rows bind the map's texts in place.
template <typename Mapper, typename Packed>
void write_map(Connection& connection, const Packed& map, std::string& scratch) {
    // Two columns beside the record's own fields: the key it is filed under and its position in
    // that key's list.
    BatchInsert rows(connection, keyed_insert<Mapper>(), Mapper::field_count + 2, map.size(),
                     writing);
    Statement empty_list(connection, "INSERT INTO empty_lists (map, key) VALUES (?1, ?2)", writing);
    // Optional, so that "no key seen yet" differs from the empty key. With a plain empty view, the
    // first record filed under "" would compare equal and start at position 1 instead of 0.
    std::optional<std::string_view> key;
    std::int64_t position = 0;
    map.for_each(
        [&](std::string_view filed_under, const auto& record) {
            // Counts within one key and starts again at the next: records under a, a, b get the
            // positions 0, 1, 0. This needs the records of a key to come one after another.
            position = key == filed_under ? position + 1 : 0;
            key = filed_under;
            Mapper::bind(rows, filed_under, position, record, scratch);
            rows.end_row();
        },
        [&](std::string_view empty) {
            // The three maps share `empty_lists`, so the table name says which map the key belongs
            // to.
            empty_list.bind(1, Mapper::table);
            empty_list.bind(2, empty);
            empty_list.run();
        });
    rows.finish();
}

// Runs `fill`, which writes `table` anew whole, with the table's own indexes
// dropped first and made again after from their SQL as the schema holds it:
// one sort per index instead of an insert at a random place of it per row,
// several times faster for a large table (1.4 million orders: 1.4 s against
// 6.4 s).
template <typename Fill>
void with_indexes_made_after(Connection& connection, std::string_view table, Fill fill) {
    // Read whole before the first drop, with the select closed by then: SQLite refuses to drop an
    // index while a statement is still reading on the connection.
    std::vector<std::pair<std::string, std::string>> indexes;
    {
        // The indexes SQLite makes by itself for UNIQUE and PRIMARY KEY constraints have no SQL
        // and cannot be dropped. The NULL test leaves them out, so they stay in place during
        // `fill`.
        Statement select(connection,
                         "SELECT name, sql FROM sqlite_master WHERE type = 'index' "
                         "AND tbl_name = ?1 AND sql IS NOT NULL ORDER BY name",
                         writing);
        const Statement::Reset reset(select);
        select.bind(1, table);
        while (select.step()) indexes.emplace_back(select.text(0), select.text(1));
    }
    for (const auto& [name, sql] : indexes) {
        // The name is the schema's own, as sqlite_master gives it.
        connection.execute(("DROP INDEX \"" + name + "\"").c_str(), writing);
    }
    // If `fill` throws, the loop below does not run and the indexes stay dropped. Dropping is part
    // of the caller's transaction, so rolling that back restores them.
    fill();
    for (const auto& [name, sql] : indexes) connection.execute(sql.c_str(), writing);
}

// Truths go before links because a truth refers to its link.
void clear_derived(Connection& connection) {
    connection.execute("DELETE FROM truths; DELETE FROM links", writing);
}

}  // namespace

// Links and truths are keyed by recipient position, and a new list gives the positions to other
// members. The old derived rows are therefore cleared first, and the caller has to write new ones
// with `write_derived`.
void write_recipients(Connection& connection, std::span<const Recipient> recipients) {
    clear_derived(connection);
    with_indexes_made_after(connection, "recipients", [&] {
        connection.execute("DELETE FROM recipients", writing);
        BatchInsert rows(connection, positioned_insert<RecipientRow>(),
                         RecipientRow::field_count + 1, recipients.size(), writing);
        std::string scratch;
        std::int64_t position = 0;
        for (const Recipient& r : recipients) {
            RecipientRow::bind(rows, position++, r, scratch);
            rows.end_row();
        }
        rows.finish();
    });
}

// Changes recipients one by one and leaves the others alone. A known `recipient_id` keeps its
// position, a new one goes to the end in the order given. An id that comes twice in `recipients`
// is inserted the first time and updated the second, since each look-up sees the writes before it.
void upsert_recipients(Connection& connection, std::span<const Recipient> recipients) {
    Statement find(connection,
                   "SELECT position FROM recipients WHERE recipient_id = ?1 "
                   "ORDER BY position LIMIT 1",
                   writing);
    Statement last(connection, "SELECT max(position) FROM recipients", writing);
    Statement insert(connection, positioned_values<RecipientRow>(), writing);
    Statement update(connection, positioned_update<RecipientRow>(), writing);
    std::int64_t next = 0;
    {
        const Statement::Reset reset(last);
        // `max` over an empty table still yields one row, holding NULL, and `next` then stays 0.
        // With the positions 0, 1 and 4 stored, `next` becomes 5: gaps are not filled.
        if (last.step() && !last.is_null(0)) next = last.integer(0) + 1;
    }
    std::string scratch;
    for (const Recipient& r : recipients) {
        std::optional<std::int64_t> found;
        {
            // Closes the look-up before the same table is written below.
            const Statement::Reset reset(find);
            find.bind(1, r.recipient_id);
            if (find.step()) found = find.integer(0);
        }
        Statement& statement = found ? update : insert;
        // `next` moves on only for an insert, so updates use up no positions.
        RecipientRow::bind(statement, found ? *found : next++, r, scratch);
        statement.run();
    }
}

// Returns how many rows went, 0 for an unknown id. The positions of the remaining recipients are
// not closed up, which is why `recipient_positions` reads them instead of counting from 0.
int remove_recipient(Connection& connection, std::string_view recipient_id) {
    Statement remove(connection, "DELETE FROM recipients WHERE recipient_id = ?1", writing);
    remove.bind(1, recipient_id);
    remove.run();
    return connection.changes();
}

// Leaves the derived rows in place, unlike `write_recipients`: they are keyed by recipient
// position, which this write does not touch.
void write_customers(Connection& connection, std::span<const ShopifyCustomer> customers) {
    with_indexes_made_after(connection, "customers", [&] {
        connection.execute("DELETE FROM customers", writing);
        BatchInsert rows(connection, positioned_insert<CustomerRow>(), CustomerRow::field_count + 1,
                         customers.size(), writing);
        std::int64_t position = 0;
        for (const ShopifyCustomer& c : customers) {
            CustomerRow::bind(rows, position++, c);
            rows.end_row();
        }
        rows.finish();
    });
}

namespace {

// The profiles in list order, and each one's match keys.
void write_profiles(Connection& connection, std::span<const ShopifyCustomerProfile> profiles,
                    std::string& scratch) {
    BatchInsert profile_rows(connection, positioned_insert<ProfileRow>(),
                             ProfileRow::field_count + 1, profiles.size(), writing);
    // Counted before folding, so it is an upper bound: a profile with the keys "bob", "SHARED" and
    // "bob" counts as three but is stored as two rows.
    std::size_t match_keys = 0;
    for (const ShopifyCustomerProfile& p : profiles) match_keys += p.match_keys.size();
    // A profile's keys that fold alike are one row: it is found once.
    BatchInsert key_rows(connection, std::string(ProfileKeyRow::insert), 2, match_keys, writing);
    std::int64_t position = 0;
    std::string folded;
    for (const ShopifyCustomerProfile& p : profiles) {
        ProfileRow::bind(profile_rows, position, p, scratch);
        profile_rows.end_row();
        for (const std::string& match_key : p.match_keys) {
            fold_key(match_key, folded);
            // Copied, because `folded` is overwritten by the next key while the batch may still
            // hold this row.
            key_rows.bind_copy(1, folded);
            key_rows.bind(2, position);
            key_rows.end_row();
        }
        ++position;
    }
    profile_rows.finish();
    key_rows.finish();
}

}  // namespace

// Replaces all order and profile tables at once. Only `orders` and `profiles` have their indexes
// dropped and made again; the other tables keep theirs during the inserts. The calls nest, so the
// `profiles` indexes are back before those of `orders` are made.
void write_store(Connection& connection, const records::PackedStore& store) {
    with_indexes_made_after(connection, "orders", [&] {
        with_indexes_made_after(connection, "profiles", [&] {
            // `empty_lists` is cleared here, once, and not in `write_map`: each of the three calls
            // adds its own rows to it. Profile keys go before the profiles they point to.
            connection.execute(
                "DELETE FROM orders; DELETE FROM fulfillments; DELETE FROM tracking; "
                "DELETE FROM empty_lists; DELETE FROM profile_keys; DELETE FROM profiles",
                writing);
            std::string scratch;
            write_map<OrderRow>(connection, store.orders, scratch);
            write_map<FulfillmentRow>(connection, store.fulfillments, scratch);
            write_map<TrackingRow>(connection, store.tracking, scratch);
            write_profiles(connection, store.profiles(), scratch);
        });
    });
}

namespace {

// The i-th position belongs to the i-th recipient in list order, which is also the index used in
// `Derived`. After a removal the two differ: the positions 0, 2, 3 stand for the indexes 0, 1, 2.
std::vector<std::int64_t> recipient_positions(Connection& connection) {
    std::vector<std::int64_t> positions;
    Statement select(connection, "SELECT position FROM recipients ORDER BY position", writing);
    const Statement::Reset reset(select);
    while (select.step()) positions.push_back(select.integer(0));
    return positions;
}

// The writers below index links, truths and positions with one `i`, so all three must have the
// same length. A recipient without a truth still needs its empty entry.
void check_fits(const Connection& connection, const Derived& derived, std::size_t recipients) {
    if (derived.links.size() != recipients || derived.truths.size() != recipients) {
        throw StateError(ErrorCode::other,
                         connection.name() +
                             ": cannot write: " + std::to_string(derived.links.size()) +
                             " links and " + std::to_string(derived.truths.size()) +
                             " truths for " + std::to_string(recipients) + " recipients");
    }
}

}  // namespace

// Replaces all derived rows and returns the positions they were written under. The old rows are
// already deleted when the sizes are checked, so after an exception the caller's transaction must
// be rolled back to keep them.
std::vector<std::int64_t> write_derived(Connection& connection, const Derived& derived) {
    clear_derived(connection);
    std::vector<std::int64_t> positions = recipient_positions(connection);
    check_fits(connection, derived, positions.size());
    // Only the truths that are present become rows: five recipients of whom two have a truth give
    // five link rows and two truth rows.
    const auto truths = static_cast<std::size_t>(
        std::count_if(derived.truths.begin(), derived.truths.end(),
                      [](const std::optional<ShipmentTruth>& t) { return t.has_value(); }));
    BatchInsert link_rows(connection, positioned_insert<LinkRow>(), LinkRow::field_count + 1,
                          positions.size(), writing);
    BatchInsert truth_rows(connection, positioned_insert<TruthRow>(), TruthRow::field_count + 1,
                           truths, writing);
    std::string scratch;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        LinkRow::bind(link_rows, positions[i], derived.links[i], scratch);
        link_rows.end_row();
    }
    // After all links: a truth refers to its link.
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (const auto& t = derived.truths[i]) {
            TruthRow::bind(truth_rows, positions[i], *t, scratch);
            truth_rows.end_row();
        }
    }
    link_rows.finish();
    truth_rows.finish();
    return positions;
}

// The generation is kept with the rows so that `write_derived_changes` can tell later whether they
// still match the file.
DerivedRows read_derived_rows(Connection& connection) {
    return {.generation = read_generation(connection),
            .positions = recipient_positions(connection),
            .derived = read_derived(connection)};
}

// Writes only the derived rows that differ from what the file holds, and returns the new state for
// the caller to pass in as `held` next time. The generation returned is the one read at the start:
// if `write_updated_at` runs afterwards, it is one behind, and unless updated it makes the next
// call read the rows again.
DerivedRows write_derived_changes(Connection& connection, const Derived& derived,
                                  DerivedRows held) {
    DerivedRows now;
    now.generation = read_generation(connection);
    // `write_updated_at` raises the generation, so an equal number means that no stamped write
    // came in between and the held rows can stand in for the file's. Otherwise they are read
    // again, as a comparison with outdated rows would skip rows that need writing.
    if (held.generation == now.generation) {
        now.positions = std::move(held.positions);
        now.derived = std::move(held.derived);
    } else {
        now = read_derived_rows(connection);
    }
    check_fits(connection, derived, now.positions.size());
    if (now.derived.links.size() != now.positions.size() ||
        now.derived.truths.size() != now.positions.size()) {
        // Rows that do not follow the recipients (not written by this
        // build): all replaced.
        now.positions = write_derived(connection, derived);
        // The result has to mirror the file, since the next call compares against it.
        now.derived = derived;
        return now;
    }
    Statement link(connection, derived_upsert<LinkRow>(), writing);
    Statement truth(connection, derived_upsert<TruthRow>(), writing);
    Statement no_truth(connection, "DELETE FROM truths WHERE position = ?1", writing);
    std::string scratch;
    for (std::size_t i = 0; i < now.positions.size(); ++i) {
        // The link is written before the truth of the same position, which refers to it.
        if (now.derived.links[i] != derived.links[i]) {
            const LinkedRecipient& l = derived.links[i];
            LinkRow::bind(link, now.positions[i], l, scratch);
            link.run();
            now.derived.links[i] = l;
        }
        // Covers three changes: a truth that appears and one that differs are both upserted, and
        // one that is gone has its row deleted. Two missing truths compare equal and cost nothing.
        if (now.derived.truths[i] != derived.truths[i]) {
            if (const auto& t = derived.truths[i]) {
                TruthRow::bind(truth, now.positions[i], *t, scratch);
                truth.run();
            } else {
                no_truth.bind(1, now.positions[i]);
                no_truth.run();
            }
            now.derived.truths[i] = derived.truths[i];
        }
    }
    return now;
}

// Stamps the write and raises the generation, which `expect_generation` and
// `write_derived_changes` use to notice writes by others. The time returned is converted back from
// the stored number, so it equals what is in the file.
WriteStamp write_updated_at(Connection& connection) {
    const std::int64_t now = to_nanos(std::chrono::system_clock::now());
    write_meta(connection, "updated_at", now);
    // The first stamp inserts 1, later ones count up from there: 1, 2, 3.
    connection.execute(
        "INSERT INTO meta (name, value) VALUES ('generation', 1) "
        "ON CONFLICT (name) DO UPDATE SET value = value + 1",
        writing);
    return {.generation = read_generation(connection), .updated_at = from_nanos(now)};
}

// Rejects a write that was built from an older state. Without an expected generation the write
// goes ahead unchecked. Built from 7 with 8 in the file, it throws, and the caller has to build
// the write again from the new contents.
void expect_generation(Connection& connection, std::optional<std::int64_t> expected) {
    if (!expected) return;
    const std::int64_t found = read_generation(connection);
    if (found == *expected) return;
    throw GenerationMoved(connection.name() +
                          ": cannot write: another connection wrote since the write was built "
                          "(generation " +
                          std::to_string(found) + ", built from " + std::to_string(*expected) +
                          "); try again");
}

}  // namespace service::state::detail
