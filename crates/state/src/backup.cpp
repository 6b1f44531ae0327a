// `backup`: a consistent, checked copy of a database that may be in use.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <service/state/backup.hpp>
#include <service/state/error.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include "sqlite.hpp"

namespace service::state {

namespace {

// One sqlite3 handle, opened without creating the file.
class Handle {
public:
    Handle(const std::filesystem::path& path, int flags) : name_(path.string()) {
        const int rc = sqlite3_open_v2(
            name_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
        if (rc != SQLITE_OK) {
            const std::string message =
                db_ != nullptr ? sqlite3_errmsg(db_) : std::string(sqlite3_errstr(rc));
            sqlite3_close_v2(db_);
            throw StateError(detail::error_code(rc), name_ + ": cannot open: " + message);
        }
        // A reader waits only while a writer recovers the log after a crash.
        sqlite3_busy_timeout(db_, 5000);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { sqlite3_close_v2(db_); }

    [[noreturn]] void fail(std::string_view doing) const {
        throw StateError(detail::error_code(sqlite3_extended_errcode(db_)),
                         name_ + ": " + std::string(doing) + ": " + sqlite3_errmsg(db_));
    }

    // The one integer a query gives (0 when it gives no row).
    std::int64_t integer(const char* sql, std::string_view doing) const {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail(doing);
        const int rc = sqlite3_step(statement);
        const std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
        sqlite3_finalize(statement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(doing);
        return value;
    }

    // Every row of `PRAGMA integrity_check`: "ok" alone for a sound file.
    std::string integrity() const {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK)
            fail("cannot check the copy");
        std::string rows;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            if (!rows.empty()) rows += "; ";
            rows += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) fail("cannot check the copy");
        return rows;
    }

    sqlite3* get() const { return db_; }

private:
    std::string name_;
    sqlite3* db_ = nullptr;
};

[[noreturn]] void fail_file(const std::filesystem::path& path, std::string_view doing) {
    throw StateError(ErrorCode::io,
                     path.string() + ": " + std::string(doing) + ": " + std::strerror(errno));
}

void sync_path(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) fail_file(path, "cannot sync");
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) fail_file(path, "cannot sync");
}

// The copy in the making, removed unless `keep` was called.
class Partial {
public:
    explicit Partial(const std::filesystem::path& target) {
        // Beside the target, so that the rename is atomic; mkstemp makes it
        // empty (as VACUUM INTO needs) and 0600 (the records are customers').
        std::string pattern = target.string() + ".partial-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) fail_file(target, "cannot write");
        ::close(fd);
        path_ = pattern;
    }
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;
    ~Partial() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    const std::filesystem::path& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::filesystem::path path_;
};

}  // namespace

BackupSummary backup(const std::filesystem::path& source, const std::filesystem::path& target) {
    Partial partial(target);
    {
        const Handle from(source, SQLITE_OPEN_READONLY);
        // The first read of the file: one that is not a database fails here.
        if (from.integer("PRAGMA user_version", "cannot read") == 0) {
            throw StateError(ErrorCode::schema,
                             source.string() + ": cannot back up: not a state database");
        }
        sqlite3_stmt* vacuum = nullptr;
        if (sqlite3_prepare_v2(from.get(), "VACUUM INTO ?1", -1, &vacuum, nullptr) != SQLITE_OK)
            from.fail("cannot back up");
        const std::string into = partial.path().string();
        sqlite3_bind_text(vacuum, 1, into.c_str(), static_cast<int>(into.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(vacuum);
        sqlite3_finalize(vacuum);
        if (rc != SQLITE_DONE) from.fail("cannot back up");
    }
    BackupSummary summary;
    {
        const Handle copy(partial.path(), SQLITE_OPEN_READONLY);
        const std::string integrity = copy.integrity();
        if (integrity != "ok") {
            throw StateError(ErrorCode::corrupt, target.string() +
                                                     ": the copy fails its integrity check: " +
                                                     integrity.substr(0, 500));
        }
        // As the outbox counts: past every seq given out, also those of
        // events removed since.
        if (copy.integer("SELECT count(*) FROM sqlite_schema WHERE name = 'events'",
                         "cannot read the copy") != 0) {
            summary.newest_seq = copy.integer(
                "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'events'), 0), "
                "coalesce((SELECT max(seq) FROM events), 0))",
                "cannot read the copy");
        }
    }
    sync_path(partial.path(), O_RDONLY);
    if (::rename(partial.path().c_str(), target.c_str()) != 0) fail_file(target, "cannot write");
    partial.keep();
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    sync_path(directory, O_RDONLY | O_DIRECTORY);
    summary.bytes = std::filesystem::file_size(target);
    return summary;
}

}  // namespace service::state
