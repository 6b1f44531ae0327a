// The outbox: events written with a change, and each sink's deliveries of
// them, in order per recipient.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <service/records/json_writer.hpp>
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
using service::state::testing::sql_text;
using service::state::testing::TempDir;
using namespace std::chrono_literals;

// A fixed time that the events and the due times are counted from, so the results do not depend on
// the clock.
const std::chrono::system_clock::time_point t0{std::chrono::seconds(1'700'000'000)};

// A report row told apart by `tag`, its order's name.
records::ReportRow tagged(std::string tag) { return {.shipment = {.order_name = std::move(tag)}}; }

// An event whose rows are tagged `after` and `before` ("": none before).
NewEvent event(std::string recipient, std::string after, const std::string& before = "",
               std::chrono::seconds at = 0s) {
    return {.recipient_id = std::move(recipient),
            .user_id = "u",
            .before_row = before.empty() ? std::nullopt : std::optional(tagged(before)),
            .after_row = tagged(std::move(after)),
            .time = t0 + at};
}

// A row with every field set: texts to escape in SQL and in JSON, an empty
// text (not an absent one), and a list of several entries, one empty.
records::ReportRow full_row() {
    return {.recipient_id = "r1",
            .user_id = "u1",
            .shopify_customer_id = "gid://shopify/Customer/10",
            .missing_fields = {"a", "", "b\x01'\""},
            .shipment = {.order_id = "o1",
                         .order_name = "#1001 \"caf\xc3\xa9\"\n",
                         .fulfillment_status = "In Transit",
                         .tracking_status = "Delivered",
                         .tracking_url = "https://track.example/1Z'9",
                         .tracking_number = ""}};
}

// Reduces deliveries to their seqs, so that one comparison checks which ones came back and in what
// order.
std::vector<std::int64_t> seqs(const std::vector<EventDelivery>& deliveries) {
    std::vector<std::int64_t> result;
    for (const EventDelivery& d : deliveries) result.push_back(d.event.seq);
    return result;
}

class Outbox : public ::testing::Test {
protected:
    Outbox() : database(dir / "state.db") {
        database.records.replace({.recipients = contents.recipients}, derive(contents));
    }
    std::vector<Event> write(const std::vector<NewEvent>& events) {
        return database.records.apply({}, derive(contents), events, sinks, {});
    }

    const TempDir dir;
    const Contents contents = fixture_contents();
    Database database;
    const std::vector<std::string> sinks{"discord", "generic"};
};

TEST_F(Outbox, WritesEventsWithIncreasingSeqAndStableIds) {
    const auto first = write({event("r1", "{\"a\":1}"), event("r2", "{\"b\":2}", "{\"b\":1}", 1s)});
    const auto second = write({event("r1", "{\"a\":2}", "{\"a\":1}", 2s)});
    ASSERT_EQ(first.size(), 2U);
    ASSERT_EQ(second.size(), 1U);
    EXPECT_LT(first[0].seq, first[1].seq);
    EXPECT_LT(first[1].seq, second[0].seq);
    EXPECT_EQ(first[1].data, event("r2", "{\"b\":2}", "{\"b\":1}", 1s));
    EXPECT_TRUE(first[0].event_id.starts_with("evt_"));
    EXPECT_TRUE(first[0].event_id.ends_with("_" + std::to_string(first[0].seq)));
    EXPECT_NE(first[0].event_id, first[1].event_id);

    std::vector<Event> all = first;
    all.push_back(second[0]);
    EXPECT_EQ(database.outbox.events_after(0, 10), all);
    EXPECT_EQ(database.outbox.events_after(first[0].seq, 1), std::vector<Event>{first[1]});
    EXPECT_TRUE(database.outbox.events_after(second[0].seq, 10).empty());
    // Reopened, the same.
    database = Database(dir / "state.db");
    EXPECT_EQ(database.outbox.events_after(0, 10), all);
    // Another file's ids differ.
    const TempDir other_dir;
    Database other(other_dir / "state.db");
    other.records.replace({.recipients = contents.recipients}, derive(contents));
    const auto other_event =
        other.records.apply({}, derive(contents), {{event("r1", "{}")}}, sinks, {});
    ASSERT_EQ(other_event.size(), 1U);
    EXPECT_EQ(other_event[0].seq, first[0].seq);
    EXPECT_NE(other_event[0].event_id, first[0].event_id);
}

// Each field of both rows comes back as written, from every read of events:
// an empty text is not an absent one, and a list keeps its entries.
TEST_F(Outbox, KeepsEveryFieldOfBothRows) {
    const records::ReportRow full = full_row();
    const records::ReportRow unlinked{.recipient_id = "",
                                      .missing_fields = {"shopify_customer_id"}};
    const NewEvent cases[] = {
        {.recipient_id = "r1", .user_id = "u1", .before_row = full, .after_row = unlinked},
        {.recipient_id = "r2", .user_id = "u2", .after_row = full},
        {.recipient_id = "r4", .user_id = "u4", .before_row = unlinked, .after_row = {}},
    };
    const auto written = write({cases[0], cases[1], cases[2]});
    ASSERT_EQ(written.size(), 3U);
    const auto due = database.outbox.due_deliveries("generic", t0 + 1s, 10);
    ASSERT_EQ(due.size(), 3U);
    const auto read = database.outbox.events_after(0, 10);
    ASSERT_EQ(read.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written[i].data, cases[i]);
        EXPECT_EQ(read[i].data, cases[i]);
        EXPECT_EQ(due[i].event.data, cases[i]);
    }
}

TEST_F(Outbox, DeliversEachRecipientsEventsInOrder) {
    const auto e = write({event("r1", "1"), event("r2", "2"), event("r1", "3"), event("r4", "4")});
    ASSERT_EQ(e.size(), 4U);
    const auto now = t0 + 10s;
    // Only the oldest of r1's.
    EXPECT_EQ(seqs(database.outbox.due_deliveries("discord", now, 10)),
              (std::vector<std::int64_t>{e[0].seq, e[1].seq, e[3].seq}));
    EXPECT_EQ(seqs(database.outbox.due_deliveries("discord", now, 2)),
              (std::vector<std::int64_t>{e[0].seq, e[1].seq}));
    // Not due before it was written.
    EXPECT_TRUE(database.outbox.due_deliveries("discord", t0 - 1s, 10).empty());
    EXPECT_EQ(database.outbox.next_due("discord"), t0);
    EXPECT_EQ(database.outbox.next_due("nowhere"), std::nullopt);
    const auto head = database.outbox.due_deliveries("discord", now, 1).at(0);
    EXPECT_EQ(head.event, e[0]);
    EXPECT_EQ(head.sink, "discord");
    EXPECT_EQ(head.state, EventState::pending);
    EXPECT_EQ(head.attempts, 0);
    EXPECT_EQ(head.first_attempt, std::chrono::system_clock::time_point{});

    // r1's first is tried and put off: neither it nor r1's next is due.
    database.outbox.mark_retry(e[0].seq, "discord", 1, now + 60s, "HTTP 500");
    EXPECT_EQ(seqs(database.outbox.due_deliveries("discord", now, 10)),
              (std::vector<std::int64_t>{e[1].seq, e[3].seq}));
    // Each sink keeps its own.
    EXPECT_EQ(seqs(database.outbox.due_deliveries("generic", now, 10)),
              (std::vector<std::int64_t>{e[0].seq, e[1].seq, e[3].seq}));
    database.outbox.mark_delivered(e[1].seq, "discord");
    database.outbox.mark_delivered(e[3].seq, "discord");
    EXPECT_TRUE(database.outbox.due_deliveries("discord", now, 10).empty());
    // The worker sleeps until r1's head is due, not r1's next.
    EXPECT_EQ(database.outbox.next_due("discord"), now + 60s);
    const auto retried = database.outbox.due_deliveries("discord", now + 60s, 10);
    ASSERT_EQ(retried.size(), 1U);
    EXPECT_EQ(retried[0].attempts, 1);
    EXPECT_EQ(retried[0].last_error, "HTTP 500");
    EXPECT_NE(retried[0].first_attempt, std::chrono::system_clock::time_point{});

    // Failed for good: listed, and r1's next goes out.
    database.outbox.mark_failed(e[0].seq, "discord", "gave up after 24 h");
    EXPECT_EQ(seqs(database.outbox.due_deliveries("discord", now, 10)),
              (std::vector<std::int64_t>{e[2].seq}));
    const auto failed = database.outbox.failed_deliveries(10);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].event, e[0]);
    EXPECT_EQ(failed[0].state, EventState::failed);
    EXPECT_EQ(failed[0].attempts, 2);
    EXPECT_EQ(failed[0].last_error, "gave up after 24 h");
    EXPECT_EQ(failed[0].first_attempt, retried[0].first_attempt);

    // 8 deliveries: discord 1 failed, 2 delivered, 1 pending; generic 4 pending.
    EXPECT_EQ(database.outbox.outbox_counts(),
              (OutboxCounts{.pending = 5, .delivered = 2, .failed = 1, .oldest_pending = t0}));
    // A delivery removed meanwhile is left alone.
    database.outbox.mark_delivered(9999, "discord");
    database.outbox.mark_failed(9999, "discord", "x");
    EXPECT_EQ(database.outbox.outbox_counts().delivered, 2U);
}

// A failed delivery asked to be retried is pending again, due at once and
// counted afresh, ahead of its recipient's later ones; anything but a failed
// delivery of that sink is left alone.
TEST_F(Outbox, RetriesOnlyAFailedDelivery) {
    const auto e = write({event("r1", "1"), event("r1", "2", "1", 1s)});
    ASSERT_EQ(e.size(), 2U);
    EXPECT_FALSE(database.outbox.retry_failed(e[0].seq, "discord"));  // pending
    database.outbox.mark_failed(e[0].seq, "discord", "HTTP 400");
    database.outbox.mark_delivered(e[0].seq, "generic");
    EXPECT_FALSE(database.outbox.retry_failed(e[0].seq, "generic"));  // delivered
    EXPECT_FALSE(database.outbox.retry_failed(e[0].seq, "nowhere"));
    EXPECT_FALSE(database.outbox.retry_failed(9999, "discord"));
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(seqs(database.outbox.due_deliveries("discord", now, 10)),
              (std::vector<std::int64_t>{e[1].seq}));

    EXPECT_TRUE(database.outbox.retry_failed(e[0].seq, "discord"));
    EXPECT_TRUE(database.outbox.failed_deliveries(10).empty());
    const auto due =
        database.outbox.due_deliveries("discord", std::chrono::system_clock::now(), 10);
    ASSERT_EQ(due.size(), 1U);
    EXPECT_EQ(due[0].event, e[0]);
    EXPECT_EQ(due[0].attempts, 0);
    EXPECT_EQ(due[0].state, EventState::pending);
    EXPECT_FALSE(database.outbox.retry_failed(e[0].seq, "discord"));  // pending again, not failed
    EXPECT_EQ(database.outbox.outbox_counts().failed, 0U);
}

// Events written by a writer that knows no sinks (an import by another
// process) reach each sink through its own cursor: once each, none twice
// beside the deliveries written with their events, and a sink set up anew is
// not sent the past.
TEST_F(Outbox, EnqueuesEventsWrittenWithoutTheSinkOnce) {
    const auto past = database.records.apply({}, derive(contents), {{event("r1", "past")}}, {}, {});
    EXPECT_EQ(database.outbox.enqueue_new_events("discord"), 0U);  // notes where the feed stands
    EXPECT_TRUE(database.outbox.due_deliveries("discord", t0 + 10s, 10).empty());

    const auto imported = database.records.apply(
        {}, derive(contents), {{event("r1", "one"), event("r2", "two", "", 1s)}}, {}, {});
    const auto served = write({event("r4", "three", "", 2s)});  // with its deliveries
    EXPECT_EQ(database.outbox.enqueue_new_events("discord"), 2U);
    EXPECT_EQ(database.outbox.enqueue_new_events("discord"), 0U);
    EXPECT_EQ(seqs(database.outbox.due_deliveries("discord", t0 + 10s, 10)),
              (std::vector<std::int64_t>{imported[0].seq, imported[1].seq, served[0].seq}));
    // Each sink has its own cursor; a reopened file keeps them.
    database = Database(dir / "state.db");
    EXPECT_EQ(database.outbox.enqueue_new_events("discord"), 0U);
    EXPECT_EQ(database.outbox.enqueue_new_events("generic"), 0U);
    const auto later =
        database.records.apply({}, derive(contents), {{event("r2", "four", "", 3s)}}, {}, {});
    EXPECT_EQ(database.outbox.enqueue_new_events("generic"), 1U);
    EXPECT_EQ(seqs(database.outbox.due_deliveries("generic", t0 + 10s, 10)),
              (std::vector<std::int64_t>{served[0].seq, later[0].seq}));
    EXPECT_EQ(past.size(), 1U);
}

TEST_F(Outbox, ForgetsOldEventsThatEverySinkDelivered) {
    const auto e =
        write({event("r1", "1"), event("r2", "2"), event("r4", "3"), event("r1", "4", "", 100s)});
    for (const auto& sink : sinks) {
        database.outbox.mark_delivered(e[0].seq, sink);
        database.outbox.mark_delivered(e[3].seq, sink);
    }
    database.outbox.mark_delivered(e[1].seq, "discord");  // generic still pending
    database.outbox.mark_failed(e[2].seq, "discord", "gone");
    database.outbox.mark_delivered(e[2].seq, "generic");
    // e[3] is too recent.
    EXPECT_EQ(database.outbox.forget_events(t0 + 50s), 1U);
    const auto left = database.outbox.events_after(0, 10);
    ASSERT_EQ(left.size(), 3U);
    EXPECT_EQ(left[0], e[1]);
    EXPECT_EQ(database.outbox.failed_deliveries(10).size(), 1U);
    EXPECT_EQ(database.outbox.outbox_counts().delivered, 4U);
    EXPECT_GT(write({event("r1", "5")}).at(0).seq, e[3].seq);
}

TEST_F(Outbox, EventsAreWrittenOnlyWithTheirChange) {
    // A change that cannot be written (derived rows that do not fit) leaves
    // no event behind.
    const std::vector<NewEvent> events{event("r1", "1")};
    EXPECT_THROW(database.records.apply({.deleted_orders = {"o2"}}, Derived{}, events, sinks, {}),
                 StateError);
    EXPECT_TRUE(database.outbox.events_after(0, 10).empty());
    EXPECT_EQ(database.outbox.outbox_counts(), OutboxCounts{});
    EXPECT_SAME_CONTENTS(database.records.contents(), Contents{.recipients = contents.recipients});
    // Without sinks an event is kept for GET /v1/events, with nothing to deliver.
    EXPECT_EQ(database.records.apply({}, derive(contents), events, {}, {}).size(), 1U);
    EXPECT_EQ(database.outbox.events_after(0, 10).size(), 1U);
    EXPECT_EQ(database.outbox.outbox_counts(), OutboxCounts{});
}

// A file of version 4 held each event's rows as their JSON text: its events
// and their deliveries stay, and each row comes back with the fields its
// text had (a row written before rows carried the tracking link lacks it).
TEST(OutboxMigration, ReadsTheRowsOfAFileOfVersionFour) {
    const TempDir dir;
    const auto path = dir / "state.db";
    const Contents contents = fixture_contents();
    Database(path).records.replace({.recipients = contents.recipients}, derive(contents));
    RawSqlite(path).execute(events_back_to_version_4());

    const records::ReportRow linked = full_row();
    const records::ReportRow unlinked{
        .recipient_id = "r2", .user_id = "u2", .missing_fields = {"shopify_customer_id"}};
    const std::string without_tracking =
        R"({"recipient_id":"r2","user_id":"u2","shopify_customer_id":null,)"
        R"("missing_fields":["shopify_customer_id"],"order_id":null,"order_name":null,)"
        R"("fulfillment_status":null,"tracking_status":null})";
    const std::pair<std::string, std::string> rows[] = {
        {"NULL", sql_text(records::to_json(linked))},
        {sql_text(records::to_json(linked)), sql_text(records::to_json(unlinked))},
        {"NULL", sql_text(without_tracking)},
    };
    {
        RawSqlite raw(path);
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const std::string seq = std::to_string(i + 1);
            const std::string recipient = i == 0 ? "'r1'" : "'r2'";
            raw.execute(
                "INSERT INTO events (seq, event_id, recipient_id, user_id, before_row, "
                "after_row, time) VALUES (" +
                seq + ", 'evt_test_" + seq + "', " + recipient + ", 'u', " + rows[i].first + ", " +
                rows[i].second + ", 0); " +
                "INSERT INTO event_deliveries (sink, seq, recipient_id, state, attempts, "
                "next_attempt, first_attempt, last_error) VALUES ('discord', " +
                seq + ", " + recipient + ", 0, 0, 0, NULL, '')");
        }
    }

    Database database(path);
    const std::vector<Event> events = database.outbox.events_after(0, 10);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].data.before_row, std::nullopt);
    EXPECT_EQ(events[0].data.after_row, linked);
    EXPECT_EQ(events[1].data.before_row, linked);
    EXPECT_EQ(events[1].data.after_row, unlinked);
    EXPECT_EQ(events[2].data.after_row, unlinked);
    EXPECT_EQ(database.outbox.outbox_counts().pending, 3U);
    EXPECT_EQ(database.outbox.due_deliveries("discord", t0, 10).size(), 2U);  // one per recipient
    RawSqlite raw(path);
    EXPECT_EQ(raw.text("PRAGMA user_version"), std::to_string(Connection::schema_version));
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.text("SELECT count(*) FROM pragma_table_info('events') "
                       "WHERE name IN ('before_row', 'after_row')"),
              "0");
}

}  // namespace
