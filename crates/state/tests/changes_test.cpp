// Store changes: `Database::apply` leaves exactly what `apply_change` leaves
// in memory, and a redaction leaves no trace of the customer in the file.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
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
using service::state::testing::fixture_contents;
using service::state::testing::RawSqlite;
using service::state::testing::sql_injection;
using service::state::testing::TempDir;
using service::state::testing::utf8;

// Names all three parts because a part left unset keeps what is stored, which `replace({}, blank)`
// below relies on.
Replacement everything(const Contents& contents) {
    return {.recipients = contents.recipients,
            .customers = contents.customers,
            .store = contents.store};
}

// Each status adds one fulfillment and one tracking record. With no statuses the put carries empty
// lists, and these replace what the order had: putting an order without statuses also removes its
// fulfillments and tracking.
OrderPut order(const std::string& id, const std::string& customer,
               std::vector<std::string> details = {},
               const std::vector<std::string>& statuses = {}) {
    OrderPut put{.order = {.id = id, .customer_id = customer, .detail_list = std::move(details)}};
    for (const std::string& s : statuses) {
        put.fulfillments.push_back({.order_id = id, .status = s, .detail_list = {"1Z", s}});
        put.tracking.push_back({.order_id = id, .status = s});
    }
    return put;
}

// The username is listed twice among the match keys, so one profile yields the same key more than
// once. "SHARED" is common to all customers made here, so several profiles can be found under one
// key.
CustomerPut customer(const std::string& id, const std::string& gid, const std::string& username) {
    return {.customer = {.id = id, .detail = "Customer " + id, .discord_username = username},
            .profile = {.profile_detail_1 = gid,
                        .profile_detail_2 = id + "@example.com",
                        .profile_detail_3 = "Name " + id,
                        .match_keys = {username, "SHARED", username}}};
}

struct Case {
    const char* name;
    StoreChange change;
};

// Each case starts from the fixture, whose maps hold keys with empty lists,
// records filed under another key than their own id, the empty key and
// texts that SQL built from strings would break.
std::vector<Case> cases() {
    // Several cases touch one id more than once within a change, where the order of the steps
    // decides the result: "o-x" is put under c-alice, put again under c-bob and then deleted.
    return {
        {"new order under a new customer",
         {.orders = {order("o-new", "c-new", {"#2001"}, {"in_transit"})}}},
        {"new order under a key filed with no orders",
         {.orders = {order("o-new", "c-empty", {}, {"delivered"})}}},
        {"order moved to another customer", {.orders = {order("o1", "c-bob", {"#1001", "moved"})}}},
        {"order moved away leaves its customer with none",
         {.orders = {order("", "c-alice", {"was alone"})}}},
        {"order filed under another key than its customer",
         {.orders = {order("o10", "someone else")}}},
        {"order replaced in place, lists replaced",
         {.orders = {order("o2", "c-alice", {"#1002", "new"}, {"fulfilled", "delivered"})}}},
        {"order put unchanged", {.orders = {order("ob", "c-bob")}}},
        {"order whose lists become empty", {.orders = {order("o2", "c-alice")}}},
        {"orders put twice and then deleted in one change",
         {.orders = {order("o-x", "c-alice", {}, {"pending"}), order("o-x", "c-bob", {"2"}),
                     order(sql_injection, utf8, {sql_injection}, {sql_injection})},
          .deleted_orders = {"o-x"}}},
        {"orders deleted, absent ones too",
         {.deleted_orders = {"o2", "", "no such order", sql_injection}}},
        {"new customer and profile",
         {.customers = {customer("c-new", "gid://shopify/Customer/9", "newbie")}}},
        {"customer and profile replaced in place",
         {.customers = {customer("c-alice", "gid://shopify/Customer/1", "alice2")}}},
        {"customer put unchanged",
         {.customers = {{.customer = {.id = "c-none"},
                         .profile = fixture_contents().store.customer_profiles[3]}}}},
        {"customers deleted, orders kept",
         {.deleted_customers = {"c-alice", "gid://shopify/Customer/1", "", "nobody"}}},
        {"customer redacted", {.redacted_customers = {"c-alice"}}},
        {"customer with the empty id redacted", {.redacted_customers = {""}}},
        {"shop redacted", {.redact_shop = true}},
        {"everything at once",
         {.orders = {order("o1", "c-new", {"#1"}, {"delivered"})},
          .deleted_orders = {"ob"},
          .customers = {customer("c-new", "gid://shopify/Customer/3", "bob")},
          .deleted_customers = {"c-none"},
          .redacted_customers = {"c-bob"}}},
    };
}

// The filing with each order's keys in one order, to compare.
OrderFiling sorted(OrderFiling filing) {
    // A filing kept current through changes may list an order's keys in another order than one
    // made afresh; only which keys there are is compared.
    for (auto& [id, keys] : filing.keys) std::sort(keys.begin(), keys.end());
    return filing;
}

// Uses the in-memory `apply_change` as the model for the database. Each case runs its own change,
// then a second one on the same connection, then a third after another connection has written, and
// finally compares the reopened file.
TEST(Apply, LeavesWhatApplyChangeLeavesInMemory) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that no case sees the records of another. Declared
        // before the database, it is destroyed after it.
        const TempDir dir;
        const Contents before = fixture_contents();
        Database database(dir / "state.db");
        database.records.replace(everything(before), derive(before));
        Contents expected = before;
        apply_change(expected, c.change);
        // With a filing kept by the caller: the same, and the filing kept
        // current.
        Contents filed = before;
        // Taken before the change: the overload with a filing has to bring it up to date itself,
        // and the result is compared with a filing made from the changed contents.
        OrderFiling filing = file_orders(filed.store.orders_by_customer);
        apply_change(filed, c.change, filing);
        EXPECT_SAME_CONTENTS(filed, expected);
        EXPECT_EQ(sorted(filing), sorted(file_orders(expected.store.orders_by_customer)));

        // `apply` is handed the derived data and does not work it out, so it has to be derived
        // from the contents as they are after the change.
        const Derived derived = derive(expected);
        database.records.apply(c.change, derived, {}, {}, {});
        EXPECT_SAME_CONTENTS(database.records.contents(), expected);
        EXPECT_EQ(database.records.derived(), derived);
        // Further changes find the records where they were filed; the
        // derived rows are compared with those this connection wrote.
        const StoreChange again{.orders = {order("o2", "c-bob", {"again"}, {"delivered"})},
                                .customers = {customer("c-bob", "gid://shopify/Customer/4", "b")}};
        // The model moves first here too, as the derived data passed to `apply` comes from it.
        apply_change(expected, again);
        database.records.apply(again, derive(expected), {}, {}, {});
        EXPECT_SAME_CONTENTS(database.records.contents(), expected);
        EXPECT_EQ(database.records.derived(), derive(expected));
        // Another connection's write in between (derived rows of its own):
        // the rows are read from the file again, not taken as last written.
        Database other(dir / "state.db");
        // Keeps the links but drops every truth, so the file now differs from what the first
        // connection wrote last. Comparing with its own held rows, that connection would take
        // unchanged truths as already stored and leave them missing.
        Derived blank = derive(expected);
        for (auto& truth : blank.truths) truth.reset();
        // The empty replacement keeps the records as they are; only the derived rows change.
        other.records.replace({}, blank);
        const StoreChange third{.deleted_orders = {"o2"}};
        apply_change(expected, third);
        database.records.apply(third, derive(expected), {}, {}, {});
        EXPECT_EQ(database.records.derived(), derive(expected));
        // Written whole: reopened, the file holds the same.
        database = Database(dir / "state.db");
        // Compared again after reopening, so nothing held in memory by the earlier connection can
        // hide a row that was not written.
        EXPECT_SAME_CONTENTS(database.records.contents(), expected);
        EXPECT_EQ(database.records.derived(), derive(expected));
        RawSqlite raw(dir / "state.db");
        // "ok" is SQLite's answer for a sound file. The foreign key check gives a row per broken
        // reference, so an empty text means there is none, such as a truth without its link.
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw.text("PRAGMA foreign_key_check"), "");
    }
}

// Checks the rules of `apply_change` directly. The test above only shows that memory and file
// agree, which would also hold if both were wrong in the same way.
TEST(Apply, ChangesInMemoryAsDocumented) {
    Contents contents = fixture_contents();
    // An order put under another customer leaves the old list and goes to the end of the new one.
    // The put has no statuses, so its fulfillments go as well.
    apply_change(contents, {.orders = {order("o1", "c-bob", {"moved"})}});
    const auto& orders = contents.store.orders_by_customer;
    ASSERT_EQ(orders.at("c-bob").size(), 3U);
    EXPECT_EQ(orders.at("c-bob").back().id, "o1");
    EXPECT_EQ(orders.at("c-alice").front().id, "o2");
    EXPECT_FALSE(contents.store.fulfillments_by_order.contains("o1"));

    // Under the same customer the order keeps its place in the list, here the front, and only its
    // content is replaced.
    apply_change(contents, {.orders = {order("o2", "c-alice", {"in place"})}});
    EXPECT_EQ(orders.at("c-alice").front().detail_list, std::vector<std::string>{"in place"});
    EXPECT_FALSE(contents.store.fulfillments_by_order.contains("o2"));

    apply_change(contents, {.redacted_customers = {"c-alice"}});
    EXPECT_FALSE(orders.contains("c-alice"));
    EXPECT_FALSE(contents.store.tracking_by_order.contains("o2"));
    EXPECT_TRUE(std::none_of(contents.customers.begin(), contents.customers.end(),
                             [](const ShopifyCustomer& c) { return c.id == "c-alice"; }));
    // Recipients are the members' own records, not the shop's, so a customer redaction leaves them
    // alone.
    EXPECT_EQ(contents.recipients, fixture_contents().recipients);

    // `empty` has to look at the flag as well as the lists: a change that only redacts the shop
    // still has work to do.
    EXPECT_TRUE(StoreChange{}.empty());
    EXPECT_FALSE(StoreChange{.redact_shop = true}.empty());
}

// Everything the file holds, the log included, as bytes.
std::string file_bytes(const std::filesystem::path& path) {
    std::string bytes;
    for (const auto& p : {path, std::filesystem::path(path.string() + "-wal")}) {
        // If there is no log file, the stream does not open and adds no bytes.
        std::ifstream in(p, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
}

// Two linked members with orders, fulfillments, tracking, events and
// deliveries naming them; one is redacted.
TEST(Apply, RedactionLeavesNoTraceInTheFile) {
    const TempDir dir;
    const auto path = dir / "state.db";
    // Each field holds a text that is distinctive to its person, so a hit in the file's bytes can
    // be traced to one record. The second person is the control: its texts must still be found at
    // the end, which shows that the search would notice a trace.
    struct Person {
        std::string member, gid, name, email, phone, username, order_name, order_gid;
    };
    const Person gone{"gone",
                      "gid://shopify/Customer/7001",
                      "Gwendolyn Redacted",
                      "gwen.redacted@example.com",
                      "+16135550147",
                      "gwen_redacted",
                      "#R-7001",
                      "gid://shopify/Order/97001"};
    const Person kept{"kept",           "gid://shopify/Customer/7002",
                      "Keeper Staying", "keeper.staying@example.com",
                      "+16135550148",   "keeper_staying",
                      "#K-7002",        "gid://shopify/Order/97002"};
    Contents contents;
    StoreChange put;
    for (const Person& p : {gone, kept}) {
        // The member's own record spells the username in capitals: it is
        // the member's, not Shopify's, and stays.
        std::string upper = p.username;
        // The byte search below respects case, so the capitals left in the member's record do not
        // count as a trace of the customer's lower-case username.
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        contents.recipients.push_back({.user_id = "u-" + p.member,
                                       .discord_username = upper,
                                       .recipient_id = "r-" + p.member});
        // Customer and profile carry the same gid, so redacting that one id has to reach both.
        put.customers.push_back(
            {.customer = {.id = p.gid, .detail = p.name, .discord_username = p.username},
             .profile = {.profile_detail_1 = p.gid,
                         .profile_detail_2 = p.email,
                         .profile_detail_3 = p.name,
                         .profile_detail_6 = p.phone,
                         .profile_detail_7 = p.username,
                         .match_keys = {p.username, p.email}}});
        // Name and phone are repeated in the fulfillment, so the personal texts sit in order data
        // too and not just in the customer's own rows.
        put.orders.push_back({.order = {.id = p.order_gid,
                                        .customer_id = p.gid,
                                        .detail_list = {p.order_gid, p.order_name}},
                              .fulfillments = {{.order_id = p.order_gid,
                                                .status = "in_transit",
                                                .detail = p.name,
                                                .detail_list = {"1Z" + p.phone}}},
                              .tracking = {{.order_id = p.order_gid, .status = "in_transit"}}});
    }
    Database database(path);
    // Stores the recipients alone, with derived data from before the customers exist. Customers
    // and orders then arrive through `apply`, the path under test.
    database.records.replace({.recipients = contents.recipients}, derive(contents));
    apply_change(contents, put);
    std::vector<NewEvent> events;
    // The order name is put into the event's row as well, so the outbox also holds a text that the
    // redaction must remove.
    for (const Person& p : {gone, kept}) {
        events.push_back({.recipient_id = "r-" + p.member,
                          .user_id = "u-" + p.member,
                          .after_row = {.shipment = {.order_name = p.order_name}}});
    }
    const std::string sinks[] = {"discord"};
    database.records.apply(put, derive(contents), events, sinks, {});
    // Both events must be stored first, or their absence later would prove nothing.
    ASSERT_EQ(database.outbox.events_after(0, 10).size(), 2U);
    database.deliveries.record_deliveries(std::vector<Delivery>{
        {.event_id = "e-update", .topic = "customers/update", .resource = gone.gid},
        {.event_id = "e-redact",
         .topic = "customers/redact",
         .resource = gone.gid,
         .orders = {gone.order_gid}}});
    const auto pending = database.deliveries.pending_deliveries(10);
    ASSERT_EQ(pending.size(), 2U);

    const StoreChange redact{.deleted_orders = {gone.order_gid}, .redacted_customers = {gone.gid}};
    apply_change(contents, redact);
    // The change also unlinks the member, whose row then changes: that
    // event would carry the customer's order again and is not written.
    const NewEvent unlinked{
        .recipient_id = "r-" + gone.member,
        .user_id = "u",
        .before_row = records::ReportRow{.shipment = {.order_name = gone.order_name}},
        .after_row = {}};
    // Only one of the two pending deliveries is marked as done. The pending count of 0 below
    // therefore shows that the redaction also removes the other one, which names the same
    // customer.
    const std::int64_t done[] = {pending[1].seq};
    // `apply` returns the events it wrote: none here, although one was passed in.
    EXPECT_TRUE(
        database.records.apply(redact, derive(contents), std::span(&unlinked, 1), sinks, done)
            .empty());
    EXPECT_SAME_CONTENTS(database.records.contents(), contents);
    EXPECT_EQ(database.records.contents().recipients.size(), 2U);
    // Index 0 is the redacted member, the first one added to the recipients. The member stays and
    // only the link to the customer is gone.
    EXPECT_FALSE(database.records.derived().links[0].shopify_customer_id.has_value());
    const auto left = database.outbox.events_after(0, 10);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].data.recipient_id, "r-" + kept.member);
    EXPECT_EQ(database.deliveries.pending_delivery_count(), 0U);
    // Moves what is still in the log into the main file before the connection closes.
    database.connection.checkpoint();
    database = Database(dir / "other.db");  // closes the file
    // VACUUM rebuilds the file from its live content, so the search below sees what is still
    // stored and not leftovers in free pages. The temporary connection ends with this statement,
    // before the bytes are read.
    RawSqlite(path).execute("VACUUM");

    const std::string bytes = file_bytes(path);
    for (const std::string& trace :
         {gone.gid, gone.name, gone.email, gone.phone, gone.username, gone.order_name}) {
        SCOPED_TRACE(trace);
        EXPECT_EQ(bytes.find(trace), std::string::npos);
    }
    for (const std::string& trace :
         {kept.gid, kept.name, kept.email, kept.phone, kept.username, kept.order_name}) {
        SCOPED_TRACE(trace);
        EXPECT_NE(bytes.find(trace), std::string::npos);
    }
}

// Two members, r-gone (u1) and r-kept (u2), each with a customer of its own:
// `gone` and `kept`.
Contents gone_and_kept(const std::string& gone, const std::string& kept) {
    // Each customer has the same username as one recipient, which is what links the two.
    Contents contents;
    contents.recipients = {
        {.user_id = "u1", .discord_username = "gone_user", .recipient_id = "r-gone"},
        {.user_id = "u2", .discord_username = "kept_user", .recipient_id = "r-kept"}};
    contents.customers = {{.id = gone, .discord_username = "gone_user"},
                          {.id = kept, .discord_username = "kept_user"}};
    return contents;
}

// A redaction removes every event that names the customer, whichever way
// it does: by its recipient's link now, or in its row before or after alone
// (the recipient was linked to the customer then, to another since).
TEST(Apply, RedactionRemovesEachEventThatNamesTheCustomer) {
    const std::string gone = "gid://shopify/Customer/7101";
    const std::string kept = "gid://shopify/Customer/7102";
    // Only the customer's gid varies between rows, so nothing else in a row can decide whether its
    // event is removed.
    const auto row = [](const std::string& gid) {
        return records::ReportRow{
            .recipient_id = "r", .shopify_customer_id = gid, .shipment = {.order_name = "#1"}};
    };
    struct EventCase {
        const char* name;
        NewEvent event;
        bool removed;
    };
    // Each of the first three cases names the customer in one way only. The first has empty rows
    // and leaves just the link; the next two belong to the other member, whose link names another
    // customer. The last is the control that must stay.
    const EventCase cases[] = {
        {"named by its recipient's link",
         {.recipient_id = "r-gone", .user_id = "u1", .after_row = {}},
         true},
        {"named in its row before only",
         {.recipient_id = "r-kept",
          .user_id = "u2",
          .before_row = row(gone),
          .after_row = row(kept)},
         true},
        {"named in its row after only",
         {.recipient_id = "r-kept",
          .user_id = "u2",
          .before_row = row(kept),
          .after_row = row(gone)},
         true},
        {"named by none of them",
         {.recipient_id = "r-kept",
          .user_id = "u2",
          .before_row = row(kept),
          .after_row = row(kept)},
         false},
    };
    const std::string sinks[] = {"discord"};
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        Contents contents = gone_and_kept(gone, kept);
        Database database(dir / "state.db");
        database.records.replace(everything(contents), derive(contents));
        // Stores the event through an empty change. The assertion matters for the removed cases,
        // which would pass without testing anything if the event had not been written.
        ASSERT_EQ(
            database.records.apply({}, derive(contents), std::span(&c.event, 1), sinks, {}).size(),
            1U);
        const StoreChange redact{.redacted_customers = {gone}};
        apply_change(contents, redact);
        // The derived data passed here comes from contents without the customer, so it no longer
        // links the member. The case that goes by the link needs the link as it was stored before
        // this write.
        database.records.apply(redact, derive(contents), {}, sinks, {});
        EXPECT_EQ(database.outbox.events_after(0, 10).size(), c.removed ? 0U : 1U);
        // With one sink, each event has one pending entry, which must go together with its event.
        EXPECT_EQ(database.outbox.outbox_counts().pending, c.removed ? 0U : 1U);
    }
}

// A redaction goes by the exact gid: redacting .../Customer/1 keeps the
// events whose rows name .../Customer/10, both those stored before it and
// those written with it.
TEST(Apply, RedactionKeepsTheEventsOfAGidItPrefixes) {
    const std::string gone = "gid://shopify/Customer/1";
    const std::string kept = "gid://shopify/Customer/10";
    const auto row = [](const std::string& gid) {
        return records::ReportRow{
            .recipient_id = "r-kept", .shopify_customer_id = gid, .shipment = {.order_id = "o"}};
    };
    const TempDir dir;
    Contents contents = gone_and_kept(gone, kept);
    Database database(dir / "state.db");
    database.records.replace(everything(contents), derive(contents));
    // The same two events are used twice: stored before the redaction, then passed in again with
    // it. The first names only the kept customer, the second only the redacted one.
    const std::vector<NewEvent> events{
        {.recipient_id = "r-kept",
         .user_id = "u2",
         .before_row = row(kept),
         .after_row = row(kept)},
        {.recipient_id = "r-gone", .user_id = "u1", .after_row = row(gone)}};
    const std::string sinks[] = {"discord"};
    ASSERT_EQ(database.records.apply({}, derive(contents), events, sinks, {}).size(), 2U);

    const StoreChange redact{.redacted_customers = {gone}};
    apply_change(contents, redact);
    const auto written = database.records.apply(redact, derive(contents), events, sinks, {});
    // Of the two events passed with the redaction, only the one for the longer gid is written.
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(written[0].data, events[0]);
    const auto left = database.outbox.events_after(0, 10);
    // Two copies of the kept event: the one stored earlier and the one written with the redaction.
    // With a single sink that makes two pending entries.
    ASSERT_EQ(left.size(), 2U);
    for (const Event& event : left) EXPECT_EQ(event.data, events[0]);
    EXPECT_EQ(database.outbox.outbox_counts().pending, 2U);
}

// Redacting the shop clears its records and the whole outbox, while the recipients stay.
TEST(Apply, ShopRedactionRemovesEveryRecordAndEvent) {
    const TempDir dir;
    Contents contents = fixture_contents();
    Database database(dir / "state.db");
    database.records.replace(everything(contents), derive(contents));
    // Names no customer and no order, so its removal cannot come from matching an id: a shop
    // redaction drops stored events whatever they hold, and the ones passed along with it.
    const NewEvent event{.recipient_id = "r1", .user_id = "u1", .after_row = {}};
    const std::string sinks[] = {"discord", "generic"};
    const auto first =
        database.records.apply({}, derive(contents), std::span(&event, 1), sinks, {});
    ASSERT_EQ(first.size(), 1U);
    apply_change(contents, {.redact_shop = true});
    EXPECT_TRUE(database.records
                    .apply({.redact_shop = true}, derive(contents), std::span(&event, 1), sinks, {})
                    .empty());
    EXPECT_SAME_CONTENTS(database.records.contents(), contents);
    EXPECT_EQ(contents.recipients, fixture_contents().recipients);
    EXPECT_TRUE(database.outbox.events_after(0, 10).empty());
    // Two sinks had entries for the first event; equality with default counts shows that nothing
    // is left for either.
    EXPECT_EQ(database.outbox.outbox_counts(), OutboxCounts{});
    // The cursor carries on after the removed events.
    const auto next = database.records.apply({}, derive(contents), std::span(&event, 1), sinks, {});
    ASSERT_EQ(next.size(), 1U);
    // The outbox is empty at this point, yet numbering does not start over. A reader that asks for
    // events after the last number it saw would otherwise miss this one.
    EXPECT_GT(next[0].seq, first[0].seq);
    // The same event data gets a new id, so the two writes can be told apart.
    EXPECT_NE(next[0].event_id, first[0].event_id);
}

}  // namespace
