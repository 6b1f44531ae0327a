// Intake: deliveries recorded once per event id, read back for processing
// and marked processed; two connections on one file; the reconciliation
// cursor; and a file of the previous schema version brought up to date.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <service/state/changes.hpp>
#include <service/state/database.hpp>

#include "raw_sqlite.hpp"
#include "state_fixture.hpp"

namespace {

using namespace service;
using namespace service::state;
using service::state::testing::derive;
using service::state::testing::events_back_to_version_4;
using service::state::testing::fixture_contents;
using service::state::testing::RawSqlite;
using service::state::testing::sql_injection;
using service::state::testing::TempDir;
using namespace std::chrono_literals;

// A fixed time in whole seconds, so that a delivery built again later in a test compares equal to
// the one read back from the file.
const std::chrono::system_clock::time_point t0{std::chrono::seconds(1'700'000'000)};

// `prefix` and then `i` (GCC 12 misreports "literal" + std::string under -O3).
std::string numbered(std::string_view prefix, int i) {
    std::string text(prefix);
    text += std::to_string(i);
    return text;
}

// Leaves orders, triggered_at and digest at their defaults. Two calls with the same arguments
// build equal values, which the tests rely on when they compare a row read back with a fresh
// delivery("e1").
Delivery delivery(std::string event_id, std::string resource = "gid://shopify/Order/1") {
    return {.event_id = std::move(event_id),
            .topic = "orders/updated",
            .resource = std::move(resource),
            .received_at = t0};
}

// Follows deliveries through their whole life on one file: recorded, read back, processed through
// records.apply, refused as repeats, then forgotten and accepted again. Each stage builds on the
// rows the one before left, so the order of the steps matters.
TEST(Intake, RecordsEachEventIdOnce) {
    const TempDir dir;
    Database database(dir / "state.db");
    const std::vector<Delivery> first{
        delivery("e1"),
        {.event_id = "e2",
         .topic = "customers/redact",
         .resource = "gid://shopify/Customer/1",
         .orders = {"gid://shopify/Order/1", "", sql_injection},
         .received_at = t0 + 1s,
         .triggered_at = t0 - 2s},
        delivery("e1", "a repeat within the batch"),
        delivery(sql_injection, ""),
    };
    // The result holds one flag per delivery, in the order given. The third is false because "e1"
    // came earlier in the same batch; its different resource does not make it new.
    EXPECT_EQ(database.deliveries.record_deliveries(first),
              (std::vector<bool>{true, true, false, true}));
    // A repeat does not spoil its batch: "e2" is refused from the earlier call, and "e3" beside it
    // is still recorded.
    EXPECT_EQ(database.deliveries.record_deliveries(
                  std::vector<Delivery>{delivery("e2"), delivery("e3")}),
              (std::vector<bool>{false, true}));
    EXPECT_TRUE(database.deliveries.record_deliveries({}).empty());

    const auto pending = database.deliveries.pending_deliveries(10);
    // Six deliveries were offered and two were repeats, which leaves four rows.
    ASSERT_EQ(pending.size(), 4U);
    // Comparing the whole delivery shows that the repeat of "e1" did not overwrite the resource
    // recorded first.
    EXPECT_EQ(pending[0].delivery, first[0]);
    EXPECT_EQ(pending[1].delivery, first[1]);
    // Index 2 here matches index 3 of the batch, as the repeat at index 2 took no place. The id
    // holding SQL comes back as plain text.
    EXPECT_EQ(pending[2].delivery, first[3]);
    EXPECT_EQ(pending[3].delivery.event_id, "e3");
    EXPECT_LT(pending[0].seq, pending[1].seq);
    // The argument caps the rows returned, while pending_delivery_count still counts all four.
    EXPECT_EQ(database.deliveries.pending_deliveries(1).size(), 1U);
    EXPECT_EQ(database.deliveries.pending_delivery_count(), 4U);
    // Recording writes no records: the store is not loaded by it.
    EXPECT_FALSE(database.meta.loaded());

    // Processed: gone from the pending ones, keeping only the event id.
    const std::int64_t done[] = {pending[0].seq, pending[1].seq, 12345};
    // The change, events and sinks are empty, so only the marking of the deliveries is at work.
    // The seq 12345 belongs to no pending row: it raises no error, and the count falls just from 4
    // to 2.
    database.records.apply({}, Derived{}, {}, {}, done);
    // Continues on a new connection, so that the checks below depend on what was committed to the
    // file and not on anything held in memory.
    database = Database(dir / "state.db");
    EXPECT_EQ(database.deliveries.pending_delivery_count(), 2U);
    EXPECT_EQ(database.deliveries.pending_deliveries(10).front().delivery.event_id, sql_injection);
    EXPECT_EQ(database.deliveries.record_deliveries(
                  std::vector<Delivery>{delivery("e1"), delivery("e2")}),
              (std::vector<bool>{false, false}));
    RawSqlite raw(dir / "state.db");
    // Read with raw SQL because processed rows no longer show among the pending ones. The row must
    // survive with its event id, since that is what refuses the repeats above, while its contents
    // are cleared.
    EXPECT_EQ(raw.text("SELECT count(*) FROM deliveries WHERE event_id IN ('e1', 'e2') AND "
                       "topic IS NULL AND resource IS NULL AND orders IS NULL AND "
                       "received_at IS NULL AND triggered_at IS NULL AND processed_at IS NOT NULL"),
              "2");

    // Forgotten once processed long enough ago: then new again. Pending
    // ones are never forgotten.
    EXPECT_EQ(database.deliveries.forget_deliveries(std::chrono::system_clock::now() - 1h), 0U);
    // The cutoff is held against the time of processing. An hour ago lies before it, so nothing
    // went; a second ahead lies after it, so "e1" and "e2" go. The two pending rows stay although
    // they were received at t0, long before either cutoff.
    EXPECT_EQ(database.deliveries.forget_deliveries(std::chrono::system_clock::now() + 1s), 2U);
    EXPECT_EQ(database.deliveries.pending_delivery_count(), 2U);
    // "e1" was forgotten and counts as new; "e3" is still pending and stays a duplicate.
    EXPECT_EQ(database.deliveries.record_deliveries(
                  std::vector<Delivery>{delivery("e1"), delivery("e3")}),
              (std::vector<bool>{true, false}));
}

// The event id is not signed: a delivery whose signed body was recorded
// before is a duplicate under any event id, pending or processed, until it
// is forgotten. Deliveries without a digest never clash.
TEST(Intake, RecordsEachSignedBodyOnce) {
    const TempDir dir;
    Database database(dir / "state.db");
    const auto with_digest = [](std::string event_id, std::string digest) {
        Delivery d = delivery(std::move(event_id));
        d.digest = std::move(digest);
        return d;
    };
    const std::string body_a(32, 'a');
    // Also 32 bytes, differing from body_a in the last byte alone, which is zero. The digest must
    // therefore be kept and compared over its full length, as bytes.
    const std::string body_b = std::string(31, 'a') + '\0';
    // "e2" is refused for its digest although its event id is new. "e4" and "e5" both have no
    // digest and are both recorded, so a missing digest does not count as a shared one.
    EXPECT_EQ(database.deliveries.record_deliveries(
                  std::vector<Delivery>{with_digest("e1", body_a), with_digest("e2", body_a),
                                        with_digest("e3", body_b), delivery("e4"), delivery("e5")}),
              (std::vector<bool>{true, false, true, true, true}));
    EXPECT_EQ(database.deliveries.pending_deliveries(10).front().delivery,
              with_digest("e1", body_a));
    const auto pending = database.deliveries.pending_deliveries(10);
    const std::int64_t done[] = {pending[0].seq};
    database.records.apply({}, Derived{}, {}, {}, done);
    // The digest outlives processing, so the same body under the new id "e6" is still refused.
    EXPECT_EQ(
        database.deliveries.record_deliveries(std::vector<Delivery>{with_digest("e6", body_a)}),
        std::vector<bool>{false});
    // The cutoff lies a second ahead so that it covers the row processed just now. Forgetting it
    // releases the digest too, and "e7" with the same body is recorded.
    database.deliveries.forget_deliveries(std::chrono::system_clock::now() + 1s);
    EXPECT_EQ(
        database.deliveries.record_deliveries(std::vector<Delivery>{with_digest("e7", body_a)}),
        std::vector<bool>{true});
}

// The intake records on a connection of its own while another writes.
TEST(Intake, SharesTheFileWithAnotherConnection) {
    const TempDir dir;
    const Contents contents = fixture_contents();
    Database catalog(dir / "state.db");
    Database intake(dir / "state.db");
    catalog.records.replace({.recipients = contents.recipients}, derive(contents));
    // Each sees what the other committed.
    intake.deliveries.record_deliveries(std::vector<Delivery>{delivery("e1")});
    // Read through the other connection from the one that recorded it. The seq is kept for the
    // first apply in the loop below.
    const auto pending = catalog.deliveries.pending_deliveries(10);
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(intake.records.contents().recipients, contents.recipients);
    // Interleaved writes on both: none is lost.
    auto writer = std::async(std::launch::async, [&] {
        // One call per delivery, so that this connection takes the write lock many times while the
        // loop below competes for it.
        for (int i = 0; i < 50; ++i)
            intake.deliveries.record_deliveries(std::vector<Delivery>{delivery(numbered("w", i))});
    });
    for (int i = 0; i < 20; ++i) {
        const NewEvent event{.recipient_id = "r1", .user_id = "u1", .after_row = {}};
        // Only the first round passes a seq, through a span of length 1, and so marks "e1"
        // processed; later rounds pass an empty span.
        catalog.records.apply({.orders = {{.order = {.id = numbered("o", i), .customer_id = "c"}}}},
                              derive(contents), std::span(&event, 1),
                              std::vector<std::string>{"discord"},
                              std::span(&pending[0].seq, i == 0 ? 1 : 0));
    }
    // Waits until all the writes are done before anything is counted, and rethrows here an
    // exception thrown in the writer thread.
    writer.get();
    // Of the 51 deliveries recorded, "e1" was processed by the first apply, which leaves the 50 of
    // the writer.
    EXPECT_EQ(intake.deliveries.pending_delivery_count(), 50U);
    EXPECT_EQ(intake.outbox.events_after(0, 100).size(), 20U);
    EXPECT_EQ(intake.records.contents().store.orders_by_customer.at("c").size(), 20U);
}

TEST(Intake, WaitsForAnotherWriterUpToItsBusyTimeout) {
    const TempDir dir;
    // Both connections are opened before the lock is taken, so that only the recording meets it.
    Database patient(dir / "state.db", 5000ms);
    Database hasty(dir / "state.db", 50ms);
    RawSqlite other(dir / "state.db");
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without having to write a row.
    other.execute("BEGIN IMMEDIATE");
    // The hold of 300 ms lies between the two timeouts: 50 ms runs out during it, 5000 ms outlasts
    // it. The hasty call has to come first, while the lock is still held.
    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(300ms);
        other.execute("COMMIT");
    });
    try {
        hasty.deliveries.record_deliveries(std::vector<Delivery>{delivery("e0")});
        ADD_FAILURE() << "recorded past another writer";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("locked by another writer"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(patient.deliveries.record_deliveries(std::vector<Delivery>{delivery("e1")}),
              std::vector<bool>{true});
    release.get();
    // Just "e1" is there: the refused "e0" left no row behind.
    EXPECT_EQ(hasty.deliveries.pending_delivery_count(), 1U);
}

TEST(Intake, KeepsTheReconciliationCursor) {
    const TempDir dir;
    {
        Database database(dir / "state.db");
        // A new file has no cursor, which reads as nullopt and not as some earliest time.
        EXPECT_EQ(database.meta.reconciled_at(), std::nullopt);
        database.meta.set_reconciled_at(t0);
        // The second call replaces the first value. The scope then closes the database, so the
        // check below reads the cursor from the file.
        database.meta.set_reconciled_at(t0 + 600s);
    }
    EXPECT_EQ(Database(dir / "state.db").meta.reconciled_at(), t0 + 600s);
}

// A file written by the previous version (made here by taking this
// version's additions away again) keeps its records and gains the rest.
TEST(Intake, MigratesAFileOfVersionOne) {
    const TempDir dir;
    const auto path = dir / "state.db";
    const Contents contents = fixture_contents();
    {
        Database database(path);
        database.records.replace({.recipients = contents.recipients,
                                  .customers = contents.customers,
                                  .store = contents.store},
                                 derive(contents));
    }
    // The indexes named here sit on tables that stay, so they are dropped one by one. SQLite does
    // not let its own sqlite_sequence table be dropped, so its rows are deleted instead. Setting
    // user_version marks the file as old for the next open.
    RawSqlite(path).execute(
        "DROP TABLE discord_members; "
        "DROP TABLE event_deliveries; DROP TABLE events; DROP TABLE deliveries; "
        "DROP INDEX orders_by_id; DROP INDEX customers_by_id; DROP INDEX profiles_by_gid; "
        "DELETE FROM meta WHERE name = 'outbox_id'; DELETE FROM sqlite_sequence; "
        "PRAGMA user_version = 1");
    // Opening the file is all it takes to bring it up to date; no separate call is made.
    Database database(path);
    EXPECT_SAME_CONTENTS(database.records.contents(), contents);
    EXPECT_EQ(database.records.derived(), derive(contents));
    EXPECT_EQ(database.deliveries.record_deliveries(std::vector<Delivery>{delivery("e1")}),
              std::vector<bool>{true});
    Contents expected = contents;
    const StoreChange change{.orders = {{.order = {.id = "o1", .customer_id = "c-bob"}}}};
    // Makes the same change on the copy in memory that apply makes in the file, so that the two
    // can be compared afterwards.
    apply_change(expected, change);
    const NewEvent event{.recipient_id = "r1", .user_id = "u1", .after_row = {}};
    const auto written = database.records.apply(change, derive(expected), std::span(&event, 1),
                                                std::vector<std::string>{"discord"}, {});
    ASSERT_EQ(written.size(), 1U);
    EXPECT_TRUE(written[0].event_id.starts_with("evt_"));
    EXPECT_SAME_CONTENTS(database.records.contents(), expected);
    RawSqlite raw(path);
    // Compared with the constant and not a fixed number, so the check still holds when a schema
    // version is added.
    EXPECT_EQ(raw.text("PRAGMA user_version"), std::to_string(Connection::schema_version));
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
}

// A file of version 2 keeps its pending deliveries, which have no digest.
TEST(Intake, MigratesAFileOfVersionTwo) {
    const TempDir dir;
    const auto path = dir / "state.db";
    {
        Database database(path);
        database.deliveries.record_deliveries(
            std::vector<Delivery>{delivery("e1"), delivery("e2")});
    }
    // Undoes the newer additions first and then goes down to version 2. The index on digest must
    // go before its column, as SQLite refuses to drop a column that is indexed.
    RawSqlite(path).execute(events_back_to_version_4() +
                            "; DROP TABLE discord_members; DROP INDEX deliveries_by_digest; "
                            "ALTER TABLE deliveries DROP COLUMN digest; PRAGMA user_version = 2");
    Database database(path);
    const auto pending = database.deliveries.pending_deliveries(10);
    ASSERT_EQ(pending.size(), 2U);
    EXPECT_EQ(pending[0].delivery, delivery("e1"));
    Delivery signed_one = delivery("e3");
    signed_one.digest = std::string(32, 'x');
    // After the migration a delivery with a digest can be recorded, and "e1", written before it,
    // is still recognised by its event id.
    EXPECT_EQ(
        database.deliveries.record_deliveries(std::vector<Delivery>{signed_one, delivery("e1")}),
        (std::vector<bool>{true, false}));
    RawSqlite raw(path);
    EXPECT_EQ(raw.text("PRAGMA user_version"), std::to_string(Connection::schema_version));
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
}

}  // namespace
