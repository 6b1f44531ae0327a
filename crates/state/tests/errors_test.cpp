// The code of each way the store fails: what a caller switches on to retry,
// refuse or alert, whatever the message says.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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
using service::state::testing::RawSqlite;
using service::state::testing::TempDir;
using namespace std::chrono_literals;

// A file holding the fixture's contents.
std::filesystem::path written(const TempDir& dir) {
    auto path = dir / "state.db";
    const Contents contents = fixture_contents();
    // The temporary Database closes at the end of this statement, so the caller gets the path of a
    // file that no connection holds open.
    Database(path).records.replace({.recipients = contents.recipients,
                                    .customers = contents.customers,
                                    .store = contents.store},
                                   derive(contents));
    return path;
}

// Each case must throw a StateError, and both its code and a piece of its message are compared. A
// case that fails in another way than intended is therefore noticed even if the code happens to be
// the same.
TEST(Errors, EachFailureHasItsCode) {
    struct Case {
        const char* name;
        // Makes the store fail, in `dir`.
        std::function<void(const TempDir& dir)> fail;
        ErrorCode code;
        std::string message_part;
    };
    const std::vector<Case> cases{
        {"a write while another writer holds the lock",
         [](const TempDir& dir) {
             const auto path = written(dir);
             RawSqlite other(path);
             // IMMEDIATE takes the write lock at once, without a row being written. The connection
             // lives until the lambda ends, so the lock is held throughout the replace below.
             other.execute("BEGIN IMMEDIATE");
             // Waits 20 ms for the lock and then gives up. The rows fit the stored recipients, so
             // the lock is the only thing in the way.
             Database(path, 20ms).records.replace({}, derive(fixture_contents()));
         },
         ErrorCode::busy, "database is locked by another writer"},
        {"a checkpoint while a reader holds the log",
         [](const TempDir& dir) {
             const auto path = written(dir);
             Database database(path, 20ms);
             RawSqlite reader(path);
             // A plain BEGIN takes no lock yet. It is the SELECT after it that fixes the reader's
             // view of the log, so both are needed.
             reader.execute("BEGIN");
             (void)reader.text("SELECT count(*) FROM recipients");
             // Adds to the log after the reader's view was fixed. A checkpoint cannot go past the
             // point a live reader still uses, so it runs out of time.
             database.meta.set_reconciled_at(std::chrono::system_clock::now());
             database.connection.checkpoint();
         },
         ErrorCode::busy, "cannot checkpoint: readers hold the log"},
        {"a write built from a generation the file has left",
         [](const TempDir& dir) {
             Database database(written(dir));
             // The fixture's write made this generation 1. The next replace names no generation
             // and moves the file to 2, so the last one, built from 1, is refused. That both come
             // from one connection makes no difference, whatever the message says.
             const std::int64_t built_from = database.records.generation();
             database.records.replace({}, derive(fixture_contents()));
             database.records.replace({}, derive(fixture_contents()), built_from);
         },
         ErrorCode::moved, "another connection wrote since the write was built"},
        {"a file of a newer schema version",
         [](const TempDir& dir) {
             const auto path = dir / "state.db";
             // user_version is a number SQLite keeps in the file for the application, and here it
             // is set by hand to a version above the store's own.
             RawSqlite(path).execute("CREATE TABLE future (x); PRAGMA user_version = 7");
             const Connection connection(path);
         },
         ErrorCode::schema, "schema version 7 is newer"},
        {"another program's database",
         [](const TempDir& dir) {
             const auto path = dir / "state.db";
             // The file has a table but its user_version is still 0, the default. A file with
             // nothing in it would be taken as new; one with somebody else's table must not be.
             RawSqlite(path).execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY)");
             const Connection connection(path);
         },
         ErrorCode::schema, "not a state database"},
        {"a backup of a file without a schema",
         [](const TempDir& dir) {
             // Only the source is wrong here, as the target directory can be written to, so the
             // refusal has to come from looking at the source's schema.
             RawSqlite(dir / "empty.db").execute("CREATE TABLE accounts (id INTEGER)");
             backup(dir / "empty.db", dir / "copy.db");
         },
         ErrorCode::schema, "cannot back up: not a state database"},
        {"a file that is not a database",
         [](const TempDir& dir) {
             const auto path = dir / "state.db";
             // Some text is needed, because SQLite takes an empty file for a new database. The
             // temporary stream closes at the end of the statement, so the text is on disk before
             // the connection opens it.
             std::ofstream(path) << "recipient_id,user_id\nr1,u1\n" << std::string(5000, 'x');
             const Connection connection(path);
         },
         ErrorCode::corrupt, "file is not a database"},
        {"a stored list that does not decode",
         [](const TempDir& dir) {
             const auto path = written(dir);
             // SQLite stores the byte without complaint, as it knows nothing of the list's
             // encoding. The damage shows only when contents() decodes the first recipient.
             RawSqlite(path).execute(
                 "UPDATE recipients SET detail_list_1 = x'ff' WHERE position = 0");
             (void)Database(path).records.contents();
         },
         ErrorCode::corrupt, "a stored list is damaged"},
        {"a directory that does not exist",
         [](const TempDir& dir) { const Connection connection(dir / "missing" / "state.db"); },
         ErrorCode::io, "cannot open"},
        // Root may write anywhere: a directory that cannot be written to is
        // one that a regular file stands in the place of.
        {"a directory that cannot be written to",
         [](const TempDir& dir) {
             std::ofstream(dir / "file") << "not a directory";
             const Connection connection(dir / "file" / "state.db");
         },
         ErrorCode::io, "cannot open"},
        {"a backup into a directory that cannot be written to",
         [](const TempDir& dir) {
             std::ofstream(dir / "file") << "not a directory";
             // The source is a complete store, so the failure belongs to the target alone. It gets
             // the same code as a failed open but another message.
             backup(written(dir), dir / "file" / "copy.db");
         },
         ErrorCode::io, "cannot write"},
        {"derived rows that do not fit the recipients",
         [](const TempDir& dir) { Database(written(dir)).records.replace({}, Derived{}); },
         ErrorCode::other, "links and 0 truths for 4 recipients"},
        {"a write a trigger refuses, whatever its message",
         [](const TempDir& dir) {
             const auto path = written(dir);
             // The trigger's text imitates a lock error on purpose: a store that judged by the
             // message would report busy, and a caller would go on retrying. It fires because even
             // an empty replacement inserts the truths again.
             RawSqlite(path).execute(
                 "CREATE TRIGGER refuse BEFORE INSERT ON truths "
                 "BEGIN SELECT RAISE(ABORT, 'database is locked (not really)'); END");
             const Contents contents = fixture_contents();
             Database(path).records.replace({}, derive(contents));
         },
         ErrorCode::other, "cannot write: database is locked (not really)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, since the cases reuse names such as state.db and leave
        // damaged files behind.
        const TempDir dir;
        try {
            c.fail(dir);
            ADD_FAILURE() << "no StateError";
        } catch (const StateError& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// A record store appends its events in its own transactions only through an
// outbox on its connection.
TEST(Errors, ARecordStoreRefusesAnOutboxOfAnotherConnection) {
    const TempDir dir;
    Connection first(dir / "state.db");
    // Both connections are to the same file, so it is the connection that must match and not the
    // path. A transaction belongs to one connection, and events written through the other would
    // not be part of it.
    Connection second(dir / "state.db");
    Outbox elsewhere(second);
    try {
        // The refusal comes from the constructor, before a write could split records and events
        // between two transactions.
        const RecordStore records(first, elsewhere);
        ADD_FAILURE() << "no StateError";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), ErrorCode::other);
    }
}

}  // namespace
