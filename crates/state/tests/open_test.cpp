// Opening files: new, empty, older, newer, foreign and not a database.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <service/state/database.hpp>

#include "raw_sqlite.hpp"
#include "state_fixture.hpp"

namespace {

using namespace service::state;
using service::state::testing::RawSqlite;
using service::state::testing::TempDir;

// The StateError that opening `path` throws, or "" when it opens.
std::string open_error(const std::filesystem::path& path) {
    try {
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

}  // namespace
