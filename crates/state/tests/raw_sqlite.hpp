// Test support: a plain sqlite3 connection beside the store, to look at a
// file the way another program would, or to tamper with it.

#ifndef SERVICE_STATE_TESTS_RAW_SQLITE_HPP_
#define SERVICE_STATE_TESTS_RAW_SQLITE_HPP_

#include <filesystem>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

namespace service::state::testing {

class RawSqlite {
public:
    explicit RawSqlite(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + path.string() + ": " + message);
        }
    }
    RawSqlite(const RawSqlite&) = delete;
    RawSqlite& operator=(const RawSqlite&) = delete;
    ~RawSqlite() { sqlite3_close(db_); }

    // Runs test-written SQL; throws with SQLite's message on failure.
    void execute(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + message);
        }
    }

    // The first column of the first row as text ("" for none or NULL).
    std::string text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        std::string result;
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return result;
    }

private:
    sqlite3* db_ = nullptr;
};

// `text` as an SQL string literal.
inline std::string sql_text(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

// SQL that takes the events table of a file of this version back to the
// layout of version 4, which held each row as JSON text (`before_row`, NULL
// for none, and `after_row`), and the file to version 4: for the tests of
// the migrations of older files.
inline std::string events_back_to_version_4() {
    std::string sql =
        "ALTER TABLE events ADD COLUMN before_row TEXT; "
        "ALTER TABLE events ADD COLUMN after_row TEXT NOT NULL DEFAULT '{}'; ";
    for (const char* side : {"before_", "after_"}) {
        for (const char* field : {"recipient_id", "user_id", "shopify_customer_id",
                                  "missing_fields", "order_id", "order_name", "fulfillment_status",
                                  "tracking_status", "tracking_url", "tracking_number"}) {
            sql.append("ALTER TABLE events DROP COLUMN ").append(side).append(field).append("; ");
        }
    }
    return sql + "PRAGMA user_version = 4";
}

}  // namespace service::state::testing

#endif  // SERVICE_STATE_TESTS_RAW_SQLITE_HPP_
