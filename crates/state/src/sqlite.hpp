// Internal: a thin RAII layer over the sqlite3 C API. A `Connection` owns one
// database handle, a `Statement` one prepared statement, a `Transaction` a
// BEGIN ... COMMIT that rolls back unless committed. Every failure throws
// `StateError` naming the file and what was being done.

#ifndef SERVICE_STATE_SRC_SQLITE_HPP_
#define SERVICE_STATE_SRC_SQLITE_HPP_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <service/state/error.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace service::state::detail {

// The kind of failure that SQLite's result code `rc` (primary or extended)
// reports.
ErrorCode error_code(int rc);

class Connection {
public:
    // Opens (creating) the file read-write, with extended result codes.
    Connection(std::string name, const std::string& path, std::chrono::milliseconds busy_timeout);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }
    // The file's name as error messages show it.
    const std::string& name() const { return name_; }

    // Runs SQL text that is part of this program (never input), statement by
    // statement, discarding any rows.
    void execute(const char* sql, std::string_view doing);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    // Pages in the write-ahead log after this connection's last commit. The
    // connection then no longer checkpoints by itself: its owner does.
    int wal_pages() const { return wal_pages_; }

    // Throws `StateError` for result code `rc` of the last call on this
    // connection: "NAME: DOING: MESSAGE", or, when the database is busy,
    // "NAME: database is locked by another writer"; its code is
    // `error_code(rc)`.
    [[noreturn]] void fail(int rc, std::string_view doing) const;

private:
    // Waits for another connection's lock: tries again every 100 us at
    // first, then every millisecond, until the busy timeout has passed.
    // (SQLite's own handler sleeps up to 100 ms between tries, which costs a
    // waiter far more than the few milliseconds a write holds the lock.)
    static int on_busy(void* self, int count);

    std::string name_;
    sqlite3* db_ = nullptr;
    int wal_pages_ = 0;
    std::chrono::milliseconds busy_timeout_;
    std::chrono::steady_clock::time_point busy_since_{};
};

// One prepared statement, reusable: `step` through its rows, then `reset`
// (also done by `Reset` on scope exit, so no statement stays active after an
// exception). Texts bound with `bind` must outlive the step that reads them.
class Statement {
public:
    // `doing` (a literal) says what a failure was doing: "cannot write".
    Statement(Connection& connection, std::string_view sql, std::string_view doing);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as in SQL.
    void bind(int index, std::string_view text);
    void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
    void bind(int index, const std::optional<std::string>& text);
    void bind(int index, std::optional<std::string_view> text);
    void bind(int index, std::int64_t value);
    void bind_null(int index);
    void bind_blob(int index, std::string_view bytes);
    // As `bind` and `bind_blob`, but SQLite keeps a copy: for a buffer that
    // is reused before the statement runs.
    void bind_copy(int index, std::string_view text);
    void bind_blob_copy(int index, std::string_view bytes);

    // Advances to the next row: true when there is one, false when done.
    bool step();
    // Steps a statement that gives no rows.
    void run();
    // Ends the current use and clears the bindings.
    void reset();

    // Columns count from 0. A NULL column reads as the empty text/blob, or
    // absent through `optional_text`.
    std::int64_t integer(int column) const;
    bool is_null(int column) const;
    std::string_view text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::string_view blob(int column) const;

    // Resets the statement when the scope ends.
    class Reset {
    public:
        explicit Reset(Statement& statement) : statement_(statement) {}
        Reset(const Reset&) = delete;
        Reset& operator=(const Reset&) = delete;
        ~Reset() { statement_.reset(); }

    private:
        Statement& statement_;
    };

private:
    Connection& connection_;
    std::string_view doing_;
    sqlite3_stmt* statement_ = nullptr;
};

// A transaction: IMMEDIATE takes the write lock at once (waiting up to the
// busy timeout), so a writer never fails half-way on a lock upgrade;
// DEFERRED reads one consistent snapshot. Rolls back unless committed.
class Transaction {
public:
    enum class Kind { deferred, immediate };
    Transaction(Connection& connection, Kind kind);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();

private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_SQLITE_HPP_
