// The store's round trip, writes and durability, on real SQLite files.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <service/state/database.hpp>

#include "state_fixture.hpp"

namespace {

using namespace service;
using namespace service::state;
using service::state::testing::derive;
using service::state::testing::fixture_contents;
using service::state::testing::TempDir;

// Sets the three parts at once, so nothing of an earlier state remains after a replace with it.
Replacement everything(const Contents& contents) {
    return {.recipients = contents.recipients,
            .customers = contents.customers,
            .store = contents.store};
}

// Opening creates the file but does not count as a load: there is no update time until something
// is written, which tells a new store from one that was loaded with empty lists.
TEST(Database, NewFileIsEmptyAndNotLoaded) {
    const TempDir dir;
    const Database database(dir / "state.db");
    EXPECT_FALSE(database.loaded());
    EXPECT_FALSE(database.updated_at().has_value());
    EXPECT_SAME_CONTENTS(database.contents(), Contents{});
    EXPECT_EQ(database.derived(), Derived{});
}

TEST(Database, RoundTripsEveryFieldAndSurvivesReopening) {
    const TempDir dir;
    const Contents written = fixture_contents();
    const Derived derived = derive(written);
    // Guards the comparison: without a filled truth, the round trip would say nothing about how
    // truths are stored.
    ASSERT_TRUE(derived.truths[0].has_value());  // the fixture links someone
    // Taken before the write, so the stored time must lie between this moment and the check after
    // reopening. A time rounded down when stored could fall below it.
    const auto before = std::chrono::system_clock::now();
    {
        // The inner block closes this connection before the file is opened again, so the second
        // half reads what reached the disk.
        Database database(dir / "state.db");
        database.replace(everything(written), derived);
        EXPECT_TRUE(database.loaded());
        EXPECT_SAME_CONTENTS(database.contents(), written);
        EXPECT_EQ(database.derived(), derived);
    }
    const Database reopened(dir / "state.db");
    EXPECT_TRUE(reopened.loaded());
    ASSERT_TRUE(reopened.updated_at().has_value());
    EXPECT_GE(*reopened.updated_at(), before);
    EXPECT_LE(*reopened.updated_at(), std::chrono::system_clock::now());
    // The snapshot returns contents, derived rows and update time in one call, and must agree with
    // the separate getters.
    const Snapshot snapshot = reopened.snapshot();
    EXPECT_SAME_CONTENTS(snapshot.contents, written);
    EXPECT_EQ(snapshot.derived, derived);
    EXPECT_EQ(snapshot.updated_at, reopened.updated_at());
}

// Each part alone replaces that part only; an empty replacement writes the
// derived rows and nothing else.
TEST(Database, ReplaceOfSomePartsKeepsTheOthers) {
    const Contents old_contents = fixture_contents();
    Contents fresh;
    fresh.recipients = {{.user_id = "u9", .discord_username = "bob", .recipient_id = "r9"}};
    fresh.customers = {{.id = "c-new", .discord_username = "bob"}};
    fresh.store.orders_by_customer["c-new"] = {{.id = "o-new", .customer_id = "c-new"}};
    fresh.store.customer_profiles = {{.profile_detail_1 = "p-new", .match_keys = {"New"}}};

    // The flags say which parts the replacement sets; the others must keep the fixture's values.
    struct Case {
        const char* name;
        bool recipients, customers, store;
    };
    for (const Case& c :
         {Case{"recipients", true, false, false}, Case{"customers", false, true, false},
          Case{"store", false, false, true}, Case{"customers and store", false, true, true},
          Case{"nothing", false, false, false}}) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        Database database(dir / "state.db");
        database.replace(everything(old_contents), derive(old_contents));

        Replacement parts;
        Contents expected = old_contents;
        // The chained assignment puts the new part into the expected contents and into the
        // replacement, so the two cannot drift apart.
        if (c.recipients) parts.recipients = expected.recipients = fresh.recipients;
        if (c.customers) parts.customers = expected.customers = fresh.customers;
        if (c.store) parts.store = expected.store = fresh.store;
        // Derived from the mixture of old and new parts. When only the customers are replaced, for
        // instance, the rows must still match the old recipients.
        const Derived derived = derive(expected);
        database.replace(parts, derived);
        EXPECT_SAME_CONTENTS(database.contents(), expected);
        EXPECT_EQ(database.derived(), derived);
    }
}

// Derived rows that do not match the recipient list are refused before
// anything is written.
TEST(Database, DerivedRowsMustMatchTheRecipients) {
    const TempDir dir;
    Database database(dir / "state.db");
    const Contents contents = fixture_contents();
    const Derived derived = derive(contents);
    database.replace(everything(contents), derived);
    const auto written_at = database.updated_at();

    // Links and truths are separate lists, one entry per recipient in each. Each is shortened on
    // its own, so a check of just one of them would be noticed.
    Derived short_links = derived;
    short_links.links.pop_back();
    Derived short_truths = derived;
    short_truths.truths.pop_back();
    // A single recipient, to be sent with the rows of the whole old list: here there are too many
    // rows instead of too few.
    const Contents other = {.recipients = {contents.recipients[0]}};
    for (const auto& [name, parts, rows] :
         {std::tuple{"a link short", Replacement{}, short_links},
          std::tuple{"a truth short", Replacement{}, short_truths},
          std::tuple{"rows of the old list", Replacement{.recipients = other.recipients}, derived},
          std::tuple{"no rows", everything(contents), Derived{}}}) {
        SCOPED_TRACE(name);
        // Written as a try block and not as EXPECT_THROW because the message is checked too: it
        // must name the file and say that the write failed.
        try {
            database.replace(parts, rows);
            ADD_FAILURE() << "no StateError";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find("state.db: cannot write: "), std::string::npos)
                << e.what();
        }
        // A refused write leaves no part of itself behind, and the update time stays put as well.
        EXPECT_SAME_CONTENTS(database.contents(), contents);
        EXPECT_EQ(database.derived(), derived);
        EXPECT_EQ(database.updated_at(), written_at);
    }
    const std::vector<Recipient> added{{.user_id = "u-new", .recipient_id = "r-new"}};
    // Both calls pass rows for the list as it is now, but the rows must fit the list as it will
    // be: the put adds a recipient without a row, the delete leaves a row without a recipient.
    EXPECT_THROW(database.put_recipients(added, derived), StateError);
    EXPECT_THROW(database.delete_recipient("r1", derived), StateError);
    EXPECT_SAME_CONTENTS(database.contents(), contents);
    EXPECT_EQ(database.updated_at(), written_at);
}

// put_recipients and delete_recipient leave exactly the list that
// recipients_after_put / recipients_after_delete compute, durably.
TEST(Database, PutAndDeleteRecipients) {
    const Recipient r1{.user_id = "u1", .discord_username = "alice", .recipient_id = "r1"};
    const Recipient r2{.user_id = "u2", .recipient_id = "r2", .detail_list_1 = {"x"}};
    const Recipient r1_again{.user_id = "u1b", .discord_username = "Bob", .recipient_id = "r1"};
    const Recipient r3{.user_id = "u3", .recipient_id = "r3"};
    const Recipient r3_again{.user_id = "u3b", .user_detail_1 = "", .recipient_id = "r3"};
    // The empty string is an id like the others here: it can be put, replaced and deleted.
    const Recipient nameless{.user_id = "u0", .recipient_id = ""};

    // The id alone decides what a step does. Without one it is a put, even of nothing; with one it
    // is a delete, even of the empty id.
    struct Step {
        const char* name;
        std::vector<Recipient> put;     // a put of these,
        std::optional<std::string> id;  // or a delete of this id
        std::vector<Recipient> expected;
        bool found = true;
    };
    // The steps build on each other, so their order matters. For example, {r1, r2} with a put of
    // {r3, r1_again} becomes {r1_again, r2, r3}: the known id keeps its place and the new one goes
    // to the end.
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
    // Customers and store keep the fixture's records, so the derived rows have data to be computed
    // from while the recipient list starts empty.
    contents.recipients.clear();
    {
        Database database(dir / "state.db");
        database.replace(everything(contents), derive(contents));
    }
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Database database(dir / "state.db");
        const auto before = database.updated_at();
        Contents expected = contents;
        if (step.id) {
            // The resulting list is worked out before the write, because the call needs the
            // derived rows that belong to it.
            expected.recipients = recipients_after_delete(contents.recipients, *step.id);
            EXPECT_EQ(database.delete_recipient(*step.id, derive(expected)), step.found);
        } else {
            expected.recipients = recipients_after_put(contents.recipients, step.put);
            database.put_recipients(step.put, derive(expected));
        }
        // Ties the helper's result to the handwritten list; the reader below then ties the file to
        // the helper's result.
        EXPECT_EQ(expected.recipients, step.expected);
        // Read back through a second connection: committed, not cached.
        const Database reader(dir / "state.db");
        EXPECT_SAME_CONTENTS(reader.contents(), expected);
        EXPECT_EQ(reader.derived(), derive(expected));
        // A delete that finds nothing is not a write, so the update time must not move.
        if (!step.found) {
            EXPECT_EQ(reader.updated_at(), before);
        }
        // Carries the result into the next step, in line with the file, which is shared by the
        // steps.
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
    // A whole replacement stores the list as given and does not merge equal ids, which is how the
    // duplicates get in.
    database.replace({.recipients = contents.recipients}, derive(contents));

    const Recipient c{.user_id = "c", .recipient_id = "dup"};
    contents.recipients = recipients_after_put(contents.recipients, std::vector{c});
    // Only the first match is replaced: {a, other, b} becomes {c, other, b}, and b stays although
    // it has the same id.
    EXPECT_EQ(contents.recipients, (std::vector{c, other, b}));
    database.put_recipients(std::vector{c}, derive(contents));
    EXPECT_EQ(database.contents().recipients, contents.recipients);

    contents.recipients = recipients_after_delete(contents.recipients, "dup");
    EXPECT_EQ(contents.recipients, std::vector{other});
    // One call removes both remaining entries, c and b, and the derived rows passed in cover just
    // the one recipient left.
    EXPECT_TRUE(database.delete_recipient("dup", derive(contents)));
    EXPECT_EQ(database.contents().recipients, contents.recipients);
    EXPECT_EQ(database.derived(), derive(contents));
}

// A moved-to Database works on; updated_at moves forward with each write.
TEST(Database, MovedDatabaseAndUpdatedAt) {
    const TempDir dir;
    Database first(dir / "state.db");
    // Empty derived rows fit here because the list has no recipients. Even this write, which
    // stores no records, sets the update time.
    first.replace({}, {});
    const auto t1 = first.updated_at();
    ASSERT_TRUE(t1.has_value());
    Database second = std::move(first);
    const Contents contents = fixture_contents();
    second.replace(everything(contents), derive(contents));
    ASSERT_TRUE(second.updated_at().has_value());
    // Not strictly greater, since two writes in quick succession may get the same clock reading.
    EXPECT_GE(*second.updated_at(), *t1);
    EXPECT_SAME_CONTENTS(second.contents(), contents);
}

}  // namespace
