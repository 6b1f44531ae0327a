// Opening files: new, empty, older, newer, foreign and not a database; and
// a new file built whole before it is put in place.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <service/state/database.hpp>

#include "raw_sqlite.hpp"
#include "state_fixture.hpp"

namespace {

using namespace service::state;
using service::state::testing::derive;
using service::state::testing::fixture_contents;
using service::state::testing::RawSqlite;
using service::state::testing::TempDir;

// The StateError that opening `path` throws, or "" when it opens.
std::string open_error(const std::filesystem::path& path) {
    try {
        // The database is closed again on return. Only StateError is caught, so an exception of
        // another type fails the calling test.
        const Database database(path);
        return "";
    } catch (const StateError& e) {
        return e.what();
    }
}

// The bytes of a regular file; "" for anything else.
std::string bytes_of(const std::filesystem::path& path) {
    if (!std::filesystem::is_regular_file(path)) return "";
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing file and an empty one (version 0) both become the current
// schema, in WAL mode, and the store works on them.
TEST(Open, CreatesOrMigratesVersionZero) {
    for (const bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "empty file" : "no file");
        const TempDir dir;
        const auto path = dir / "state.db";
        if (empty_file) std::ofstream(path).flush();
        {
            Database database(path);
            database.records.replace(
                {.customers = std::vector<service::ShopifyCustomer>{{.id = "c"}}}, {});
        }
        RawSqlite raw(path);
        EXPECT_EQ(raw.text("PRAGMA user_version"), std::to_string(Connection::schema_version));
        EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw.text("SELECT id FROM customers"), "c");
        EXPECT_EQ(Database(path).records.contents().customers.size(), 1U);
    }
}

TEST(Open, RefusesWhatItCannotUse) {
    const TempDir dir;
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path&);
        std::vector<std::string> message_parts;
    };
    const Case cases[] = {
        {"newer schema",
         [](const std::filesystem::path& path) {
             RawSqlite(path).execute("CREATE TABLE future (x); PRAGMA user_version = 7");
         },
         {"newer.db: schema version 7 is newer than this build's " +
          std::to_string(Connection::schema_version)}},
        {"not a database",
         [](const std::filesystem::path& path) {
             std::ofstream(path) << "recipient_id,user_id\nr1,u1\n" << std::string(5000, 'x');
         },
         {"notdb.db: cannot open: file is not a database"}},
        {"another program's database",
         [](const std::filesystem::path& path) {
             RawSqlite(path).execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY)");
         },
         {"foreign.db: cannot open: holds tables but no schema version"}},
        {"a directory",
         [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
         {"dir.db: cannot open: "}},
        {"a missing directory",
         [](const std::filesystem::path&) {},
         {"missing/state.db: cannot open: unable to open database file"}},
    };
    const char* names[] = {"newer.db", "notdb.db", "foreign.db", "dir.db", "missing/state.db"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto path = dir / names[i];
        cases[i].make(path);
        const std::string before = bytes_of(path);
        const std::string error = open_error(path);
        // Refused files are left byte for byte (not switched to WAL), with no
        // log beside them.
        EXPECT_EQ(bytes_of(path), before);
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            EXPECT_FALSE(std::filesystem::exists(path.string() + suffix)) << suffix;
        }
        for (const std::string& part : cases[i].message_parts)
            EXPECT_NE(error.find(part), std::string::npos) << error;
        EXPECT_NE(error.find(dir.path().string()), std::string::npos) << error;
    }
    // Refused files are left as they were.
    EXPECT_EQ(RawSqlite(dir / "newer.db").text("PRAGMA user_version"), "7");
    EXPECT_EQ(RawSqlite(dir / "foreign.db").text("SELECT count(*) FROM sqlite_schema"), "1");
}

// The entries of `dir`, by name.
std::vector<std::string> entries_of(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Replaces everything in the store over `connection` with the fixture.
void write_fixture(Connection& connection) {
    Outbox outbox(connection);
    RecordStore records(connection, outbox);
    const Contents contents = fixture_contents();
    records.replace({.recipients = contents.recipients,
                     .customers = contents.customers,
                     .store = contents.store},
                    derive(contents));
}

// Built under another name, the file appears at its path only once
// published: then as a shared file holding what was written, with nothing
// else left beside it.
TEST(NewFile, AppearsWholeWhenPublished) {
    const TempDir dir;
    const auto path = dir / "state.db";
    ASSERT_TRUE(NewFile::possible(path));
    {
        NewFile file(path);
        write_fixture(file.connection());
        EXPECT_FALSE(std::filesystem::exists(path));
        file.publish();
    }
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"state.db"});
    RawSqlite raw(path);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_SAME_CONTENTS(Database(path).records.contents(), fixture_contents());
}

// A build that fails or is never published leaves nothing; a file that
// appears at the path meanwhile is kept as it is, and the build fails.
TEST(NewFile, LeavesNothingBehindAndReplacesNothing) {
    const TempDir dir;
    const auto path = dir / "state.db";
    {
        NewFile file(path);
        write_fixture(file.connection());
    }
    EXPECT_TRUE(entries_of(dir.path()).empty());

    NewFile file(path);
    write_fixture(file.connection());
    std::ofstream(path) << "someone else's";
    EXPECT_THROW(file.publish(), StateError);
    EXPECT_EQ(bytes_of(path), "someone else's");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"state.db"});
}

// Not where a file, or a log or index SQLite would read as its own, is.
TEST(NewFile, IsPossibleOnlyWhereNothingIs) {
    for (const char* present : {"state.db", "state.db-wal", "state.db-shm", "state.db-journal"}) {
        SCOPED_TRACE(present);
        const TempDir dir;
        std::ofstream(dir / present).flush();
        EXPECT_FALSE(NewFile::possible(dir / "state.db"));
    }
    const TempDir dir;
    std::filesystem::create_symlink(dir / "elsewhere.db", dir / "state.db");
    EXPECT_FALSE(NewFile::possible(dir / "state.db"));
    EXPECT_TRUE(NewFile::possible(dir / "other.db"));
}

}  // namespace
