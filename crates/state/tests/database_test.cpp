// The store's round trip, writes and durability, on real SQLite files.

#include <gtest/gtest.h>
#include <service/state/database.hpp>

#include "state_fixture.hpp"

namespace {

using namespace service;
using namespace service::state;
using service::state::testing::derive;
using service::state::testing::fixture_contents;
using service::state::testing::TempDir;

Replacement everything(const Contents& contents) {
    return {.recipients = contents.recipients,
            .customers = contents.customers,
            .store = contents.store};
}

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
    ASSERT_TRUE(derived.truths[0].has_value());  // the fixture links someone
    const auto before = std::chrono::system_clock::now();
    {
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
    const Snapshot snapshot = reopened.snapshot();
    EXPECT_SAME_CONTENTS(snapshot.contents, written);
    EXPECT_EQ(snapshot.derived, derived);
    EXPECT_EQ(snapshot.updated_at, reopened.updated_at());
}

}  // namespace
