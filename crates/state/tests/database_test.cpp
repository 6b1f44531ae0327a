// The store's round trip, writes and durability, on real SQLite files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <service/state/database.hpp>

#include "raw_sqlite.hpp"
#include "state_fixture.hpp"

namespace {

using namespace service;
using namespace service::state;
using service::state::testing::derive;
using service::state::testing::fixture_contents;
using service::state::testing::TempDir;

// Sets all three parts, so a replace with the result overwrites everything stored. A part left
// unset in a Replacement keeps what the file has, which is why tests that change one part build
// theirs by hand.
Replacement everything(const Contents& contents) {
    return {.recipients = contents.recipients,
            .customers = contents.customers,
            .store = contents.store};
}

// A file just created reads as empty contents and empty derived rows instead of failing. Only
// loaded() and the missing updated_at tell it from a file that was written with nothing in it.
TEST(Database, NewFileIsEmptyAndNotLoaded) {
    const TempDir dir;
    const Database database(dir / "state.db");
    EXPECT_FALSE(database.meta.loaded());
    EXPECT_FALSE(database.meta.updated_at().has_value());
    EXPECT_SAME_CONTENTS(database.records.contents(), Contents{});
    EXPECT_EQ(database.records.derived(), Derived{});
}

TEST(Database, RoundTripsEveryFieldAndSurvivesReopening) {
    const TempDir dir;
    const Contents written = fixture_contents();
    const Derived derived = derive(written);
    // Guards the test itself: with no truth set, the comparisons of derived rows below could pass
    // for a store that loses their values.
    ASSERT_TRUE(derived.truths[0].has_value());  // the fixture links someone
    // Taken before the write, so that the stored time can be bracketed after reopening. The stamp
    // has to keep its fraction of a second: a write at 12:00:00.7 stored as 12:00:00 would fall
    // below this and fail.
    const auto before = std::chrono::system_clock::now();
    {
        // The inner scope closes this connection before the file is opened again, so the second
        // half reads what reached the disk.
        Database database(dir / "state.db");
        database.records.replace(everything(written), derived);
        EXPECT_TRUE(database.meta.loaded());
        EXPECT_SAME_CONTENTS(database.records.contents(), written);
        EXPECT_EQ(database.records.derived(), derived);
    }
    const Database reopened(dir / "state.db");
    EXPECT_TRUE(reopened.meta.loaded());
    ASSERT_TRUE(reopened.meta.updated_at().has_value());
    EXPECT_GE(*reopened.meta.updated_at(), before);
    EXPECT_LE(*reopened.meta.updated_at(), std::chrono::system_clock::now());
    // A snapshot returns contents, derived rows and time together, and must agree with what the
    // separate reads give.
    const Snapshot snapshot = reopened.records.snapshot();
    EXPECT_SAME_CONTENTS(snapshot.contents, written);
    EXPECT_EQ(snapshot.derived, derived);
    EXPECT_EQ(snapshot.updated_at, reopened.meta.updated_at());
}

// Each part alone replaces that part only; an empty replacement writes the
// derived rows and nothing else.
TEST(Database, ReplaceOfSomePartsKeepsTheOthers) {
    const Contents old_contents = fixture_contents();
    Contents fresh;
    fresh.recipients = {{.user_id = "u9", .discord_username = "bob", .recipient_id = "r9"}};
    fresh.customers = {{.id = "c-new", .discord_username = "bob"}};
    // The order is filed under the id of the customer it names, so store and customers fit each
    // other when both are replaced. When only one of them is, the result mixes old and new, and
    // the store has to keep it as it is.
    fresh.store.orders_by_customer["c-new"] = {{.id = "o-new", .customer_id = "c-new"}};
    fresh.store.customer_profiles = {{.profile_detail_1 = "p-new", .match_keys = {"New"}}};

    struct Case {
        const char* name;
        bool recipients, customers, store;
    };
    // Each case gets its own directory and first writes the old contents, so no case sees what an
    // earlier one replaced.
    for (const Case& c :
         {Case{"recipients", true, false, false}, Case{"customers", false, true, false},
          Case{"store", false, false, true}, Case{"customers and store", false, true, true},
          Case{"nothing", false, false, false}}) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        Database database(dir / "state.db");
        database.records.replace(everything(old_contents), derive(old_contents));

        Replacement parts;
        Contents expected = old_contents;
        // The chained assignment puts the fresh part into the request and into the expected result
        // at once. For "store", parts holds only the fresh store, while expected holds the old
        // recipients and customers beside it.
        if (c.recipients) parts.recipients = expected.recipients = fresh.recipients;
        if (c.customers) parts.customers = expected.customers = fresh.customers;
        if (c.store) parts.store = expected.store = fresh.store;
        // Derived from the merged contents, not from the parts alone: the rows must fit the
        // recipient list as it stands after the write, which for "store" is still the old one.
        const Derived derived = derive(expected);
        database.records.replace(parts, derived);
        EXPECT_SAME_CONTENTS(database.records.contents(), expected);
        EXPECT_EQ(database.records.derived(), derived);
    }
}

// Derived rows that do not match the recipient list are refused before
// anything is written.
TEST(Database, DerivedRowsMustMatchTheRecipients) {
    const TempDir dir;
    Database database(dir / "state.db");
    const Contents contents = fixture_contents();
    const Derived derived = derive(contents);
    database.records.replace(everything(contents), derived);
    // Kept to show that a refused write leaves the time alone as well as the rows.
    const auto written_at = database.meta.updated_at();

    // Links and truths are shortened one at a time, so each count must be checked by itself. A
    // check of the links alone would let the second case through.
    Derived short_links = derived;
    short_links.links.pop_back();
    Derived short_truths = derived;
    short_truths.truths.pop_back();
    // One recipient, paired below with rows derived for the whole fixture list. The rows fit the
    // list in the file but not the one being written, so the check has to count against the new
    // list.
    const Contents other = {.recipients = {contents.recipients[0]}};
    // The first two cases pass an empty Replacement, so their rows are measured against the
    // recipients already stored. The last one gives every part but no rows at all.
    for (const auto& [name, parts, rows] :
         {std::tuple{"a link short", Replacement{}, short_links},
          std::tuple{"a truth short", Replacement{}, short_truths},
          std::tuple{"rows of the old list", Replacement{.recipients = other.recipients}, derived},
          std::tuple{"no rows", everything(contents), Derived{}}}) {
        SCOPED_TRACE(name);
        try {
            database.records.replace(parts, rows);
            ADD_FAILURE() << "no StateError";
        } catch (const StateError& e) {
            // The message names the file and the operation that failed, ahead of the reason.
            EXPECT_NE(std::string(e.what()).find("state.db: cannot write: "), std::string::npos)
                << e.what();
        }
        EXPECT_SAME_CONTENTS(database.records.contents(), contents);
        EXPECT_EQ(database.records.derived(), derived);
        EXPECT_EQ(database.meta.updated_at(), written_at);
    }
    // The rows still fit the list as stored. The put would make it one longer and the delete one
    // shorter, so both must compare with the list they are about to leave behind.
    const std::vector<Recipient> added{{.user_id = "u-new", .recipient_id = "r-new"}};
    EXPECT_THROW(database.records.put_recipients(added, derived), StateError);
    EXPECT_THROW(database.records.delete_recipient("r1", derived), StateError);
    EXPECT_SAME_CONTENTS(database.records.contents(), contents);
    EXPECT_EQ(database.meta.updated_at(), written_at);
}

// put_recipients and delete_recipient leave exactly the list that
// recipients_after_put / recipients_after_delete compute, durably.
TEST(Database, PutAndDeleteRecipients) {
    // recipient_id alone decides what a put replaces: r1_again has another user_id and username
    // than r1 and still takes its place. An empty recipient_id, as in nameless, is an id like the
    // others.
    const Recipient r1{.user_id = "u1", .discord_username = "alice", .recipient_id = "r1"};
    const Recipient r2{.user_id = "u2", .recipient_id = "r2", .detail_list_1 = {"x"}};
    const Recipient r1_again{.user_id = "u1b", .discord_username = "Bob", .recipient_id = "r1"};
    const Recipient r3{.user_id = "u3", .recipient_id = "r3"};
    const Recipient r3_again{.user_id = "u3b", .user_detail_1 = "", .recipient_id = "r3"};
    const Recipient nameless{.user_id = "u0", .recipient_id = ""};

    // A step with an id is a delete, and its put list is not looked at. An id of "" is set and so
    // deletes, whereas {} leaves the optional empty and makes the step a put. found matters to
    // deletes only.
    struct Step {
        const char* name;
        std::vector<Recipient> put;     // a put of these,
        std::optional<std::string> id;  // or a delete of this id
        std::vector<Recipient> expected;
        bool found = true;
    };
    // The steps run in order on one file, each starting from the list the one before it left. From
    // r1, r2, a put of r3 and r1_again gives r1_again, r2, r3: the known id keeps its position and
    // the new one goes to the end. The two nameless entries of the next put then end up as one.
    const std::vector<Step> steps = {
        {"put into the empty list", {r1, r2}, {}, {r1, r2}},
        {"put replaces in place, appends new", {r3, r1_again}, {}, {r1_again, r2, r3}},
        {"a later one replaces an earlier one of the same put",
         {nameless, r3_again, nameless},
         {},
         {r1_again, r2, r3_again, nameless}},
        {"delete from the middle", {}, "r2", {r1_again, r3_again, nameless}},
        {"delete of the empty id", {}, "", {r1_again, r3_again}},
        {"delete of a missing id", {}, "r2", {r1_again, r3_again}, false},
        {"delete of an id in another case", {}, "R1", {r1_again, r3_again}, false},
        {"put of nothing", {}, {}, {r1_again, r3_again}},
        {"put after a delete goes to the end", {r2}, {}, {r1_again, r3_again, r2}},
    };

    const TempDir dir;
    Contents contents = fixture_contents();
    // Only the recipients start empty. Customers and store stay, so the derived rows of each step
    // are worked out against real data, and the reads show that puts and deletes leave those parts
    // alone.
    contents.recipients.clear();
    {
        Database database(dir / "state.db");
        database.records.replace(everything(contents), derive(contents));
    }
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Opened anew for each step, so a step builds on what the file holds and not on the state
        // of an earlier object.
        Database database(dir / "state.db");
        const auto before = database.meta.updated_at();
        Contents expected = contents;
        if (step.id) {
            // The expected list comes from the free function, and the delete is given rows derived
            // from that same list. For a missing id the list is unchanged, so the rows still fit
            // and the call returns false instead of throwing.
            expected.recipients = recipients_after_delete(contents.recipients, *step.id);
            EXPECT_EQ(database.records.delete_recipient(*step.id, derive(expected)), step.found);
        } else {
            expected.recipients = recipients_after_put(contents.recipients, step.put);
            database.records.put_recipients(step.put, derive(expected));
        }
        EXPECT_EQ(expected.recipients, step.expected);
        // Read back through a second connection: committed, not cached.
        const Database reader(dir / "state.db");
        EXPECT_SAME_CONTENTS(reader.records.contents(), expected);
        EXPECT_EQ(reader.records.derived(), derive(expected));
        // A delete that finds nothing does not count as a write, so the time of the last write
        // stays.
        if (!step.found) {
            EXPECT_EQ(reader.meta.updated_at(), before);
        }
        contents = expected;
    }
}

// A stored list with two recipients of one id: put replaces the first,
// delete removes both.
TEST(Database, DuplicateRecipientIds) {
    const TempDir dir;
    Database database(dir / "state.db");
    const Recipient a{.user_id = "a", .recipient_id = "dup"};
    const Recipient b{.user_id = "b", .recipient_id = "dup"};
    const Recipient other{.user_id = "o", .recipient_id = "other"};
    Contents contents{.recipients = {a, other, b}};
    // Two entries with one id are accepted by replace and get a derived row each, three rows for
    // three recipients. The other parts are left unset, and in this new file they are empty, just
    // as derive sees them here.
    database.records.replace({.recipients = contents.recipients}, derive(contents));

    const Recipient c{.user_id = "c", .recipient_id = "dup"};
    // From a, other, b the put gives c, other, b: c takes the position of the first match, and the
    // second match stays where it was.
    contents.recipients = recipients_after_put(contents.recipients, std::vector{c});
    EXPECT_EQ(contents.recipients, (std::vector{c, other, b}));
    database.records.put_recipients(std::vector{c}, derive(contents));
    EXPECT_EQ(database.records.contents().recipients, contents.recipients);

    contents.recipients = recipients_after_delete(contents.recipients, "dup");
    EXPECT_EQ(contents.recipients, std::vector{other});
    // Both entries go in one call, c at the front and b at the end, so the rows passed here are
    // for a single recipient.
    EXPECT_TRUE(database.records.delete_recipient("dup", derive(contents)));
    EXPECT_EQ(database.records.contents().recipients, contents.recipients);
    EXPECT_EQ(database.records.derived(), derive(contents));
}

// A moved-to Database works on; updated_at moves forward with each write.
TEST(Database, MovedDatabaseAndUpdatedAt) {
    const TempDir dir;
    Database first(dir / "state.db");
    // An empty replacement with no rows is valid while the file has no recipients: zero rows fit
    // zero recipients. It still counts as a write and sets updated_at.
    first.records.replace({}, {});
    const auto t1 = first.meta.updated_at();
    ASSERT_TRUE(t1.has_value());
    Database second = std::move(first);
    const Contents contents = fixture_contents();
    second.records.replace(everything(contents), derive(contents));
    ASSERT_TRUE(second.meta.updated_at().has_value());
    // Not strictly greater, since two writes in quick succession may read the same clock value.
    EXPECT_GE(*second.meta.updated_at(), *t1);
    EXPECT_SAME_CONTENTS(second.records.contents(), contents);
}

// Facades made over a connection work on after the connection is moved (to
// the object that then owns the file), and a write through them appends its
// events in its own transaction.
TEST(Database, FacadesWorkOnAfterTheirConnectionMoves) {
    const TempDir dir;
    Connection first(dir / "state.db");
    // The outbox comes first because the record store is built over it, and both must be given the
    // same connection or the record store refuses.
    Outbox outbox(first);
    RecordStore records(first, outbox);
    const Meta meta(first);
    // A facade that had kept the address of first would now reach a moved-from object. owner has
    // to live to the end of the test, as the calls below go through the file it holds open.
    const Connection owner = std::move(first);
    const Contents contents = fixture_contents();
    const NewEvent event{.recipient_id = "r1", .user_id = "u1", .after_row = {}};
    // nullopt means the write is not tied to any generation. One event for one sink gives the
    // single pending entry counted below.
    records.replace(everything(contents), derive(contents), std::nullopt, std::span(&event, 1),
                    std::vector<std::string>{"discord"});
    EXPECT_TRUE(meta.loaded());
    EXPECT_SAME_CONTENTS(records.contents(), contents);
    EXPECT_EQ(outbox.outbox_counts().pending, 1U);
    // Read through a separate connection, so the event is seen only if it was committed.
    EXPECT_EQ(Database(dir / "state.db").outbox.events_after(0, 10).size(), 1U);
}

// A write larger than the log's checkpoint threshold (1 000 pages) starts a
// checkpoint on a thread; writes and reads go on meanwhile, and after closing
// everything is in the database file.
// The generation counts every write of the records, by any connection. A
// write told the generation it was built from lands only while the file is
// still there; otherwise it writes nothing at all, neither records nor
// derived rows, events or processed deliveries.
TEST(Database, WriteBuiltFromAnOlderGenerationIsRefused) {
    const TempDir dir;
    const Contents contents = fixture_contents();
    Database database(dir / "state.db");
    // A file not yet written is at generation 0, so even the first write can name the generation
    // it was built from.
    EXPECT_EQ(database.records.generation(), 0);
    database.records.replace(everything(contents), derive(contents), 0);
    const std::int64_t built_from = database.records.generation();
    EXPECT_EQ(built_from, 1);
    EXPECT_EQ(database.records.snapshot().generation, built_from);

    // Another connection (as another process would) removes a customer.
    Contents moved = contents;
    // Recipients stay the same and only a customer goes. The assertion below makes sure this
    // changes the derived rows, as otherwise a stale write of them could not be noticed.
    moved.customers.erase(moved.customers.begin());
    {
        Database other(dir / "state.db");
        other.records.replace({.customers = moved.customers}, derive(moved));
    }
    ASSERT_EQ(database.records.generation(), built_from + 1);
    ASSERT_NE(derive(moved), derive(contents));
    // Taken before the delivery is recorded. The checks in the loop thus also require that
    // recording a delivery moves neither this time nor the generation.
    const auto moved_at = database.meta.updated_at();
    const std::vector<bool> recorded = database.deliveries.record_deliveries(
        std::vector<Delivery>{{.event_id = "e1", .topic = "orders/delete", .resource = "o1"}});
    ASSERT_EQ(recorded, std::vector<bool>{true});
    // The delivery stays pending until a write marks it processed, which apply is asked to do
    // further down.
    const std::int64_t delivery = database.deliveries.pending_deliveries(1).at(0).seq;

    // Each write as the catalog would build it from the contents it last saw.
    const std::vector<Recipient> added{
        {.user_id = "u9", .discord_username = "alice", .recipient_id = "r9"}};
    // Derives from the old contents with another recipient list. The number of rows then fits the
    // list each write would leave, so the generation is the only ground for refusing it.
    const auto with = [&](std::vector<Recipient> recipients) {
        Contents c = contents;
        c.recipients = std::move(recipients);
        return derive(c);
    };
    const StoreChange change{.deleted_orders = {"o1"}};
    Contents changed = contents;
    // Changes its first argument in place, so changed becomes what the stale contents would be
    // after the change, and the rows for apply are derived from that.
    apply_change(changed, change);
    const std::vector<NewEvent> events{{.recipient_id = "r1", .user_id = "u1", .after_row = {}}};
    const std::vector<std::string> sinks{"discord"};
    const std::vector<std::int64_t> done{delivery};
    // Each entry takes the expected generation as its argument, so the loop can run the four kinds
    // of write through the same checks.
    const std::vector<std::pair<const char*, std::function<void(std::optional<std::int64_t>)>>>
        writes = {
            {"replace",
             [&](auto expected) {
                 database.records.replace({.recipients = added}, with(added), expected);
             }},
            {"put_recipients",
             [&](auto expected) {
                 database.records.put_recipients(
                     added, with(recipients_after_put(contents.recipients, added)), expected);
             }},
            {"delete_recipient",
             [&](auto expected) {
                 database.records.delete_recipient(
                     "r4", with(recipients_after_delete(contents.recipients, "r4")), expected);
             }},
            {"apply",
             [&](auto expected) {
                 // The one write here that carries records, derived rows, events and a processed
                 // delivery together. A refusal has to hold back all of them.
                 database.records.apply(change, derive(changed), events, sinks, done, expected);
             }},
        };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        try {
            // The writes name generation 1 while the file is at 2.
            write(built_from);
            ADD_FAILURE() << "no GenerationMoved";
        } catch (const GenerationMoved& e) {
            EXPECT_NE(std::string(e.what()).find("state.db: cannot write: "), std::string::npos)
                << e.what();
        }
        EXPECT_SAME_CONTENTS(database.records.contents(), moved);
        EXPECT_EQ(database.records.derived(), derive(moved));
        EXPECT_EQ(database.records.generation(), built_from + 1);
        EXPECT_EQ(database.meta.updated_at(), moved_at);
        // These two checks bear on apply, the only write in the list that brings an event and a
        // delivery. Had either got through, there would be an event here or no pending delivery
        // left.
        EXPECT_TRUE(database.outbox.events_after(0, 10).empty());
        EXPECT_EQ(database.deliveries.pending_delivery_count(), 1U);
    }

    // Built again from the file's generation, it lands, one generation on.
    Contents rebuilt = moved;
    // The same recipients are put again, this time into the list as the file now has it, without
    // the removed customer.
    rebuilt.recipients = recipients_after_put(moved.recipients, added);
    database.records.put_recipients(added, derive(rebuilt), built_from + 1);
    EXPECT_SAME_CONTENTS(Database(dir / "state.db").records.contents(), rebuilt);
    EXPECT_EQ(database.records.generation(), built_from + 2);
    // The stamp pairs the generation with the time of the write, and both must match what separate
    // reads of the file return.
    const WriteStamp stamp = database.records.last_write();
    EXPECT_EQ(stamp.generation, built_from + 2);
    EXPECT_EQ(std::optional(stamp.updated_at), database.meta.updated_at());
}

// A file written before the generation was counted has none: it reads as 0,
// and the first write counts from there.
TEST(Database, FileWithoutAGenerationCountsFromZero) {
    const TempDir dir;
    const Contents contents = fixture_contents();
    {
        Database database(dir / "state.db");
        database.records.replace(everything(contents), derive(contents));
    }
    // Done after the scope above has closed the store's own connection. Only the generation goes,
    // and loaded() is still true afterwards, so it does not depend on that row.
    service::state::testing::RawSqlite(dir / "state.db")
        .execute("DELETE FROM meta WHERE name = 'generation'");
    Database database(dir / "state.db");
    EXPECT_TRUE(database.meta.loaded());
    EXPECT_EQ(database.records.generation(), 0);
    EXPECT_EQ(database.records.snapshot().generation, 0);
    // Generation 1 was right before the row was deleted, but the file now reads as 0. A missing
    // count is compared like any other value and does not let every write through.
    EXPECT_THROW(database.records.replace({}, derive(contents), 1), GenerationMoved);
    database.records.replace({}, derive(contents), 0);
    EXPECT_EQ(database.records.generation(), 1);
}

// replace_deriving derives from the parts it keeps, and from what the file
// held, as the file holds them inside its own write transaction, where no
// other connection can write; its events land with the write; a derive
// that throws writes nothing.
TEST(Database, ReplaceDerivingReadsTheKeptPartsInItsTransaction) {
    const TempDir dir;
    const Contents contents = fixture_contents();
    Database database(dir / "state.db");
    database.records.replace(everything(contents), derive(contents));
    // Another connection's write since this one last read.
    Contents moved = contents;
    moved.customers.erase(moved.customers.begin());
    {
        Database other(dir / "state.db");
        other.records.replace({.customers = moved.customers}, derive(moved));
    }

    Contents expected = moved;
    // A shorter list in another order, so neither the old positions nor the old number of rows can
    // be right by chance.
    expected.recipients = {contents.recipients[3], contents.recipients[0]};
    // Opened ahead of the write, with a short wait. It is used inside the callback, on the thread
    // that holds the write lock, so a longer wait could not succeed and would only slow the test.
    Database blocked(dir / "state.db", std::chrono::milliseconds(50));
    const std::vector<std::string> sinks{"discord"};
    const auto written = database.records.replace_deriving(
        {.recipients = expected.recipients},
        [&](Contents& kept, const Prior& prior) -> Derivation {
            // kept holds just the parts the replacement leaves unset. The recipients are being
            // replaced, so they are empty here, and customers are those of the other connection's
            // write.
            EXPECT_SAME_CONTENTS(kept,
                                 (Contents{.customers = moved.customers, .store = moved.store}));
            EXPECT_TRUE(prior.loaded);
            EXPECT_EQ(prior.derived, derive(moved));
            // ASSERT macros return void and do not compile in a lambda that returns a value. This
            // one therefore only records the failure, and the loop below checks the pointer again
            // before using it.
            EXPECT_NE(prior.records, nullptr);
            for (const auto& [customer, orders] : moved.store.orders_by_customer) {
                if (prior.records == nullptr) break;
                EXPECT_EQ(prior.records->orders_for_customer(customer), orders) << customer;
            }
            try {
                // This write would be refused in any case, as it has no rows for the stored
                // recipients. Looking for "locked" in the message shows that it was the lock that
                // stopped it.
                blocked.records.replace({}, {});
                ADD_FAILURE() << "another connection wrote in between";
            } catch (const StateError& e) {
                EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
            }
            // The list being written is not in kept, so it is filled in before deriving; otherwise
            // there would be no rows for the two recipients.
            kept.recipients = expected.recipients;
            return Derivation{.derived = derive(kept),
                              .events = {{.recipient_id = "r1", .user_id = "u1", .after_row = {}}}};
        },
        sinks);
    // The call returns its events as the outbox stored them, so they can be compared directly with
    // a read of the outbox.
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(database.outbox.events_after(0, 10), written);
    EXPECT_EQ(
        database.outbox.due_deliveries("discord", std::chrono::system_clock::now(), 10).size(), 1U);
    EXPECT_SAME_CONTENTS(Database(dir / "state.db").records.contents(), expected);
    EXPECT_EQ(database.records.derived(), derive(expected));
    EXPECT_EQ(database.records.last_write().generation, database.records.generation());

    const std::int64_t generation = database.records.generation();
    // The error thrown by the callback reaches the caller, and the customers given with the call
    // must not land either.
    EXPECT_THROW(
        database.records.replace_deriving(
            {.customers = contents.customers},
            [](Contents&, const Prior&) -> Derivation { throw StateError(ErrorCode::other, "no"); },
            sinks),
        StateError);
    EXPECT_SAME_CONTENTS(database.records.contents(), expected);
    EXPECT_EQ(database.records.generation(), generation);
    EXPECT_EQ(database.outbox.events_after(0, 10), written);

    // A file never written: the write is the baseline.
    const TempDir fresh_dir;
    Database fresh(fresh_dir / "state.db");
    // Before a first write there is no earlier state to compare with: loaded is false and the
    // derived rows are empty. The callback returns no events, and the store adds none of its own.
    fresh.records.replace_deriving(everything(contents), [&](Contents&, const Prior& prior) {
        EXPECT_FALSE(prior.loaded);
        EXPECT_EQ(prior.derived, Derived{});
        return Derivation{.derived = derive(contents)};
    });
    EXPECT_TRUE(fresh.outbox.events_after(0, 10).empty());
}

// Each write hands over 18 lists of 1 MiB, about 4,600 pages at SQLite's default of 4,096 bytes,
// which is well past the threshold of 1,000.
TEST(Database, LargeWritesAreCheckpointed) {
    const TempDir dir;
    const auto path = dir / "state.db";
    Contents contents;
    for (int i = 0; i < 18; ++i) {
        // Each recipient's list is filled with a letter of its own, a to r, so content stored
        // under the wrong recipient would show.
        contents.recipients.push_back(
            {.user_id = std::to_string(i),
             .recipient_id = "r" + std::to_string(i),
             .detail_list_1 = {std::string(1 << 20, static_cast<char>('a' + i))}});
    }
    {
        Database database(path);
        for (int round = 0; round < 3; ++round) {
            // Gives each round a different list, so the read after the write would expose rows
            // left from the round before, even while an earlier checkpoint is still under way.
            contents.recipients[0].user_id = "round " + std::to_string(round);
            database.records.replace({.recipients = contents.recipients}, derive(contents));
            EXPECT_EQ(database.records.contents().recipients, contents.recipients);
        }
    }
    // SQLite removes the log when the last connection to a file closes cleanly. A log still here
    // would mean that a connection was left open or that the final checkpoint did not finish.
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    // 18 MiB is the size of the lists alone, so a file above that holds them itself instead of
    // relying on the log.
    EXPECT_GT(std::filesystem::file_size(path), 18U << 20);
    EXPECT_EQ(Database(path).records.contents().recipients, contents.recipients);
}

}  // namespace
