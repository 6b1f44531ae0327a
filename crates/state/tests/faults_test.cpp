// Faults: a write that fails midway, a writer that holds the lock, two
// writers at once, reads during writes, a writer killed midway, a process
// killed while it records and applies, and damaged rows.

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <service/state/changes.hpp>
#include <service/state/database.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "raw_sqlite.hpp"
#include "state_fixture.hpp"

namespace {

using namespace service;
using namespace service::state;
using service::state::testing::derive;
using service::state::testing::fixture_contents;
using service::state::testing::RawSqlite;
using service::state::testing::TempDir;

Replacement everything(const Contents& contents) {
    return {.recipients = contents.recipients,
            .customers = contents.customers,
            .store = contents.store};
}

// Other contents of the same shape, so that each table changes.
Contents other_contents() {
    Contents contents = fixture_contents();
    for (Recipient& r : contents.recipients) r.user_id += "-2";
    for (ShopifyCustomer& c : contents.customers) c.detail = "second";
    contents.store.orders_by_customer["c-alice"].push_back({.id = "o99", .customer_id = "c-alice"});
    contents.store.tracking_by_order["o99"] = {{.order_id = "o99", .status = "delivered"}};
    contents.store.customer_profiles.pop_back();
    return contents;
}

// A trigger that fails a statement deep inside the write, as a full disk or
// an I/O error would: the write throws and the file holds what it held.
TEST(Faults, AFailedWriteChangesNothing) {
    struct Case {
        const char* name;
        const char* trigger;  // on which statement the write fails
        int write;            // 0 replace, 1 put, 2 delete
    };
    const Case cases[] = {
        {"replace, at the last tracking record",
         "BEFORE INSERT ON tracking WHEN NEW.order_key = 'o99'", 0},
        {"replace, at the derived rows", "BEFORE INSERT ON truths", 0},
        {"replace, at a profile key", "BEFORE INSERT ON profile_keys", 0},
        {"put, at the update in place", "BEFORE UPDATE ON recipients", 1},
        {"put, at the derived rows", "BEFORE INSERT ON links", 1},
        {"delete, at the derived rows", "BEFORE INSERT ON links", 2},
        {"any write, at its time stamp", "BEFORE UPDATE ON meta", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const auto path = dir / "state.db";
        const Contents before = fixture_contents();
        Database database(path);
        database.records.replace(everything(before), derive(before));
        const auto written_at = database.meta.updated_at();
        RawSqlite(path).execute(std::string("CREATE TRIGGER fault ") + c.trigger +
                                " BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");

        Contents after = other_contents();
        try {
            if (c.write == 0) {
                database.records.replace(everything(after), derive(after));
            } else if (c.write == 1) {
                after = before;
                after.recipients =
                    recipients_after_put(before.recipients, other_contents().recipients);
                database.records.put_recipients(other_contents().recipients, derive(after));
            } else {
                after = before;
                after.recipients = recipients_after_delete(before.recipients, "r1");
                database.records.delete_recipient("r1", derive(after));
            }
            ADD_FAILURE() << "the write did not fail";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find("state.db: cannot write: disk on fire"),
                      std::string::npos)
                << e.what();
        }
        // The same connection and a new one both see the old contents.
        EXPECT_SAME_CONTENTS(database.records.contents(), before);
        EXPECT_EQ(database.records.derived(), derive(before));
        EXPECT_EQ(database.meta.updated_at(), written_at);
        const Database reopened(path);
        EXPECT_SAME_CONTENTS(reopened.records.contents(), before);
        EXPECT_EQ(RawSqlite(path).text("PRAGMA integrity_check"), "ok");

        // Once the fault is gone the same write lands.
        RawSqlite(path).execute("DROP TRIGGER fault");
        if (c.write == 0) {
            database.records.replace(everything(after), derive(after));
            EXPECT_SAME_CONTENTS(database.records.contents(), after);
        }
    }
}

// An apply fails at each of its steps: the records, the outbox and the
// deliveries it was to mark processed stay as they were, in one transaction,
// so that the deliveries are processed again; once the fault is gone, the
// same apply lands whole.
TEST(Faults, AFailedApplyChangesNothingAndKeepsItsDeliveriesPending) {
    struct Case {
        const char* name;
        const char* trigger;
    };
    const Case cases[] = {
        {"at the order", "BEFORE INSERT ON orders"},
        {"at the event", "BEFORE INSERT ON events"},
        {"at the event's delivery to a sink", "BEFORE INSERT ON event_deliveries"},
        {"at marking the deliveries processed", "BEFORE UPDATE OF processed_at ON deliveries"},
        {"at its time stamp", "BEFORE UPDATE ON meta"},
    };
    const StoreChange change{
        .orders = {{.order = {.id = "o-new", .customer_id = "c-alice", .detail_list = {"#2001"}},
                    .tracking = {{.order_id = "o-new", .status = "in_transit"}}}}};
    const NewEvent event{
        .recipient_id = "r1", .user_id = "u1", .after_row = {.shipment = {.order_id = "o-new"}}};
    const std::vector<std::string> sinks{"discord", "generic"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const auto path = dir / "state.db";
        const Contents before = fixture_contents();
        Database database(path);
        database.records.replace(everything(before), derive(before));
        database.deliveries.record_deliveries(std::vector<Delivery>{
            {.event_id = "e1", .topic = "orders/updated", .resource = "o-new"},
            {.event_id = "e2", .topic = "orders/create", .resource = "o-new"}});
        std::vector<std::int64_t> done;
        for (const auto& pending : database.deliveries.pending_deliveries(10))
            done.push_back(pending.seq);
        ASSERT_EQ(done.size(), 2U);
        Contents after = before;
        apply_change(after, change);
        RawSqlite(path).execute(std::string("CREATE TRIGGER fault ") + c.trigger +
                                " BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");

        try {
            database.records.apply(change, derive(after), std::span(&event, 1), sinks, done);
            ADD_FAILURE() << "the apply did not fail";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find("state.db: cannot write: disk on fire"),
                      std::string::npos)
                << e.what();
        }
        // The same connection and a new one both see it as it was.
        const Database reopened(path);
        for (const Database* reader : std::array<const Database*, 2>{&database, &reopened}) {
            EXPECT_SAME_CONTENTS(reader->records.contents(), before);
            EXPECT_EQ(reader->deliveries.pending_delivery_count(), 2U);
            EXPECT_TRUE(reader->outbox.events_after(0, 10).empty());
            EXPECT_EQ(reader->outbox.outbox_counts(), OutboxCounts{});
        }

        RawSqlite(path).execute("DROP TRIGGER fault");
        EXPECT_EQ(
            database.records.apply(change, derive(after), std::span(&event, 1), sinks, done).size(),
            1U);
        EXPECT_SAME_CONTENTS(database.records.contents(), after);
        EXPECT_EQ(database.deliveries.pending_delivery_count(), 0U);
        EXPECT_EQ(database.outbox.outbox_counts().pending, 2U);
    }
}

// A writer that holds the lock past the busy timeout makes the write fail
// with a message that says so, and changes nothing; a short hold is waited
// out.
TEST(Faults, LockedByAnotherWriter) {
    const TempDir dir;
    const auto path = dir / "state.db";
    const Contents contents = fixture_contents();
    Database database(path, std::chrono::milliseconds(100));
    database.records.replace(everything(contents), derive(contents));

    RawSqlite other(path);
    other.execute("BEGIN IMMEDIATE");
    try {
        database.records.replace({}, derive(contents));
        ADD_FAILURE() << "no StateError";
    } catch (const StateError& e) {
        EXPECT_EQ(std::string(e.what()), path.string() + ": database is locked by another writer");
    }
    // Reads do not wait on the writer (WAL).
    EXPECT_SAME_CONTENTS(database.records.contents(), contents);
    other.execute("ROLLBACK");

    Database patient(path, std::chrono::seconds(10));
    other.execute("BEGIN IMMEDIATE");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.execute("ROLLBACK");
    });
    EXPECT_NO_THROW(
        patient.records.replace({.customers = std::vector<ShopifyCustomer>{}}, derive(contents)));
    release.join();
    EXPECT_TRUE(patient.records.contents().customers.empty());
}

// Two connections on one file writing whole contents at once from two
// threads: each write lands whole or fails with StateError; the file ends
// intact, holding one writer's contents and the rows derived from them.
TEST(Faults, TwoWritersAtOnce) {
    const TempDir dir;
    const auto path = dir / "state.db";
    const Contents a = fixture_contents();
    const Contents b = other_contents();
    { Database(path).records.replace(everything(a), derive(a)); }

    constexpr int writes_each = 8;
    std::atomic<int> landed{0};
    std::atomic<int> refused{0};
    std::atomic<int> other_errors{0};
    const auto writer = [&](const Contents& contents, std::chrono::milliseconds timeout) {
        for (int i = 0; i < writes_each; ++i) {
            try {
                Database database(path, timeout);
                database.records.replace(everything(contents), derive(contents));
                ++landed;
            } catch (const StateError&) {
                ++refused;
            } catch (...) {
                ++other_errors;
            }
        }
    };
    // One waits long enough to serialize; the other gives up at once when it
    // meets the lock (zero timeout), so both outcomes occur.
    std::thread first(writer, std::cref(a), std::chrono::milliseconds(10000));
    std::thread second(writer, std::cref(b), std::chrono::milliseconds(0));
    first.join();
    second.join();
    EXPECT_EQ(other_errors.load(), 0);
    EXPECT_EQ(landed.load() + refused.load(), 2 * writes_each);
    EXPECT_GE(landed.load(), writes_each);

    EXPECT_EQ(RawSqlite(path).text("PRAGMA integrity_check"), "ok");
    const Snapshot snapshot = Database(path).records.snapshot();
    const bool is_a = snapshot.contents.recipients == a.recipients;
    const Contents& expected = is_a ? a : b;
    EXPECT_SAME_CONTENTS(snapshot.contents, expected);
    EXPECT_EQ(snapshot.derived, derive(expected));
}

// A reader sees one write or the other, never a mix, while a writer keeps
// writing (the parallel reads must agree on one generation).
TEST(Faults, SnapshotsAreConsistentUnderWrites) {
    const TempDir dir;
    const auto path = dir / "state.db";
    const Contents a = fixture_contents();
    const Contents b = other_contents();
    { Database(path).records.replace(everything(a), derive(a)); }

    std::atomic<bool> stop{false};
    std::string writer_error;
    std::thread writer([&] {
        try {
            Database database(path);
            for (int i = 0; i < 200 && !stop; ++i) {
                const Contents& contents = i % 2 == 0 ? b : a;
                database.records.replace(everything(contents), derive(contents));
            }
        } catch (const std::exception& e) {
            writer_error = e.what();
        }
    });
    const Database reader(path);
    for (int i = 0; i < 30; ++i) {
        const Snapshot snapshot = reader.records.snapshot();
        const Contents& expected = snapshot.contents.recipients == a.recipients ? a : b;
        EXPECT_SAME_CONTENTS(snapshot.contents, expected);
        EXPECT_EQ(snapshot.derived, derive(expected));
    }
    stop = true;
    writer.join();
    EXPECT_EQ(writer_error, "");
}

// A writer killed (SIGKILL) at some point of a large write leaves the old
// contents or the new, never a mix, and an intact file that opens.
TEST(Faults, KilledWriterLeavesOldOrNew) {
    const TempDir dir;
    const auto path = dir / "state.db";
    const Contents old_contents = fixture_contents();
    Contents new_contents = other_contents();
    // Large enough that the write takes a while: tens of thousands of rows.
    for (int i = 0; i < 20000; ++i) {
        const std::string id = "bulk-" + std::to_string(i);
        new_contents.store.orders_by_customer[id] = {{.id = id, .customer_id = id}};
        new_contents.store.tracking_by_order[id] = {{.order_id = id, .status = "in_transit"}};
    }
    const Derived old_derived = derive(old_contents);
    const Derived new_derived = derive(new_contents);

    int old_seen = 0;
    int new_seen = 0;
    // Kills at increasing delays after the child is ready to write; bounded.
    for (const int delay_ms : {0, 10, 30, 60, 100, 150, 220, 320, 450}) {
        SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
        { Database(path).records.replace(everything(old_contents), old_derived); }
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child: no assertions, only its exit status.
            close(ready[0]);
            try {
                Database database(path);
                const char byte = 1;
                if (write(ready[1], &byte, 1) != 1) _exit(3);
                database.records.replace(everything(new_contents), new_derived);
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));

        EXPECT_EQ(RawSqlite(path).text("PRAGMA integrity_check"), "ok");
        const Snapshot snapshot = Database(path).records.snapshot();
        const bool is_new = snapshot.contents.store.orders_by_customer.size() >
                            old_contents.store.orders_by_customer.size();
        (is_new ? new_seen : old_seen) += 1;
        EXPECT_SAME_CONTENTS(snapshot.contents, is_new ? new_contents : old_contents);
        EXPECT_EQ(snapshot.derived, is_new ? new_derived : old_derived);
    }
    // Which of the two each kill left depends on timing; both are correct.
    std::printf("killed writers left the old contents %d times, the new %d times\n", old_seen,
                new_seen);
}

// A process killed (SIGKILL) while it records deliveries and applies
// changes keeps everything it was told was committed: each batch of
// deliveries, each change and its event.
TEST(Faults, KilledIntakeKeepsWhatItAcknowledged) {
    const TempDir dir;
    const auto path = dir / "state.db";
    const Contents contents = fixture_contents();
    { Database(path).records.replace({.recipients = contents.recipients}, derive(contents)); }
    constexpr std::size_t rounds = 400;  // the child's bound; it is killed long before
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(acks[0]);
        try {
            Database intake(path);
            Database catalog(path);
            const std::vector<std::string> sinks{"discord"};
            for (std::size_t i = 0; i < rounds; ++i) {
                const std::string n = std::to_string(i);
                const auto added = intake.deliveries.record_deliveries(
                    std::vector<Delivery>{{.event_id = "a-" + n, .topic = "orders/updated"},
                                          {.event_id = "b-" + n, .topic = "orders/updated"}});
                if (added != std::vector<bool>{true, true}) _exit(4);
                const NewEvent event{.recipient_id = "r1",
                                     .user_id = "u1",
                                     .after_row = {.shipment = {.order_id = n}}};
                catalog.records.apply({.orders = {{.order = {.id = "o-" + n, .customer_id = "c"}}}},
                                      derive(contents), std::span(&event, 1), sinks, {});
                const auto ack = static_cast<char>(i % 100);
                if (write(acks[1], &ack, 1) != 1) _exit(3);
            }
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    close(acks[1]);
    std::size_t acknowledged = 0;
    char ack = 0;
    while (acknowledged < 40 && read(acks[0], &ack, 1) == 1) ++acknowledged;
    kill(child, SIGKILL);
    close(acks[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_EQ(acknowledged, 40U);

    EXPECT_EQ(RawSqlite(path).text("PRAGMA integrity_check"), "ok");
    Database database(path);
    const auto pending = database.deliveries.pending_deliveries(2 * rounds);
    const auto events = database.outbox.events_after(0, rounds);
    const auto orders = database.records.contents().store.orders_by_customer;
    ASSERT_GE(pending.size(), 2U * acknowledged);
    ASSERT_GE(events.size(), acknowledged);
    for (std::size_t i = 0; i < acknowledged; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(pending[2 * i].delivery.event_id, "a-" + n);
        EXPECT_EQ(events[i].data.after_row.shipment.order_id, n);
        EXPECT_EQ(orders.at("c")[i].id, "o-" + n);
    }
    // Each event was written with its change: as many events as orders.
    EXPECT_EQ(events.size(), orders.at("c").size());
}

// Rows changed behind the store's back are reported, not misread.
TEST(Faults, DamagedRowsAreReported) {
    struct Case {
        const char* name;
        const char* tamper;
    };
    const Case cases[] = {
        {"a list cut short", "UPDATE orders SET detail_list = x'0500000061' WHERE id = 'o1'"},
        {"a list length past its end",
         "UPDATE recipients SET detail_list_1 = x'ff' WHERE position = 0"},
        {"a key both empty and filled",
         "INSERT INTO empty_lists (map, key) VALUES ('tracking', 'o2')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const auto path = dir / "state.db";
        const Contents contents = fixture_contents();
        Database database(path);
        database.records.replace(everything(contents), derive(contents));
        RawSqlite(path).execute(c.tamper);
        try {
            (void)database.records.contents();
            ADD_FAILURE() << "no StateError";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find("state.db: cannot read: "), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
