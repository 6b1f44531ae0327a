// The RAII layer over sqlite3; see sqlite.hpp.

#include "sqlite.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include <service/state/error.hpp>
#include <sqlite3.h>

namespace service::state::detail {

namespace {

// A non-null pointer for the empty text: sqlite3 binds a null pointer as NULL,
// which would turn "" into an absent value.
const char* data_of(std::string_view text) { return text.data() != nullptr ? text.data() : ""; }

}  // namespace

// Connections are opened with extended result codes, so the mask keeps the low byte, the primary
// code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff = 5, SQLITE_BUSY.
ErrorCode error_code(int rc) {
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_PROTOCOL:
            return ErrorCode::busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ErrorCode::corrupt;
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_NOLFS:
            return ErrorCode::io;
        default:
            return ErrorCode::other;
    }
}

Connection::Connection(std::string name, const std::string& path,
                       std::chrono::milliseconds busy_timeout)
    : name_(std::move(name)), busy_timeout_(std::max(busy_timeout, std::chrono::milliseconds(0))) {
    // One thread at a time uses a connection, so sqlite3's own mutexes on it
    // are not needed.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle that carries the message; it is null when
        // SQLite could not allocate one. The text is copied, as closing the handle frees it.
        const std::string message =
            db_ != nullptr ? sqlite3_errmsg(db_) : std::string(sqlite3_errstr(rc));
        // The destructor does not run when the constructor throws, so the handle is released here.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw StateError(error_code(rc), name_ + ": cannot open: " + message);
    }
    // SQLite's automatic checkpoint is itself a WAL hook, and a connection has just one, so
    // setting this replaces it. SQLite keeps `this`, so the object must stay at its address.
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int pages) {
            static_cast<Connection*>(self)->wal_pages_ = pages;
            return SQLITE_OK;
        },
        this);
    sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

// SQLite passes how often it has already called for the same lock, so 0 starts the clock.
// Returning 0 gives up, and the blocked call fails with SQLITE_BUSY; 1 tries again. With a timeout
// of 0 the first call gives up without sleeping. The first 20 tries sleep about 2 ms in all.
int Connection::on_busy(void* self, int count) {
    auto& connection = *static_cast<Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) connection.busy_since_ = now;
    if (now - connection.busy_since_ >= connection.busy_timeout_) return 0;
    std::this_thread::sleep_for(count < 20 ? std::chrono::microseconds(100)
                                           : std::chrono::microseconds(1000));
    return 1;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

// Stops at the first statement that fails; those before it keep their effect unless a surrounding
// transaction rolls them back, as in the migrations.
void Connection::execute(const char* sql, std::string_view doing) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc, doing);
}

// Rows removed by a foreign key's ON DELETE CASCADE are not counted.
int Connection::changes() const { return sqlite3_changes(db_); }

// Reads the connection's last error, so it must run before any other call on that connection.
// SQLITE_LOCKED also gets the code `busy`, but keeps SQLite's own message.
void Connection::fail(int rc, std::string_view doing) const {
    if ((rc & 0xff) == SQLITE_BUSY)
        throw StateError(ErrorCode::busy, name_ + ": database is locked by another writer");
    std::string message = name_;
    message.append(": ").append(doing).append(": ").append(sqlite3_errmsg(db_));
    throw StateError(error_code(rc), message);
}

// Only the first statement in `sql` is compiled. `doing` is kept as a view, so its text must
// outlive the statement.
Statement::Statement(Connection& connection, std::string_view sql, std::string_view doing)
    : connection_(connection), doing_(doing) {
    const int rc = sqlite3_prepare_v3(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
    if (rc != SQLITE_OK) connection_.fail(rc, doing_);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::bind(int index, std::string_view text) {
    const int rc = sqlite3_bind_text64(statement_, index, data_of(text), text.size(), SQLITE_STATIC,
                                       SQLITE_UTF8);
    if (rc != SQLITE_OK) connection_.fail(rc, doing_);
}

// An absent value is stored as NULL, a present empty text as ''.
void Statement::bind(int index, const std::optional<std::string>& text) {
    if (text) return bind(index, std::string_view(*text));
    bind_null(index);
}

void Statement::bind(int index, std::optional<std::string_view> text) {
    if (text) return bind(index, *text);
    bind_null(index);
}

void Statement::bind_null(int index) {
    const int rc = sqlite3_bind_null(statement_, index);
    if (rc != SQLITE_OK) connection_.fail(rc, doing_);
}

void Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement_, index, value);
    if (rc != SQLITE_OK) connection_.fail(rc, doing_);
}

// Empty bytes are bound as a zero-length blob, not NULL, so they satisfy a NOT NULL column.
void Statement::bind_blob(int index, std::string_view bytes) {
    const int rc =
        sqlite3_bind_blob64(statement_, index, data_of(bytes), bytes.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) connection_.fail(rc, doing_);
}

void Statement::bind_copy(int index, std::string_view text) {
    const int rc = sqlite3_bind_text64(statement_, index, data_of(text), text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) connection_.fail(rc, doing_);
}

void Statement::bind_blob_copy(int index, std::string_view bytes) {
    const int rc =
        sqlite3_bind_blob64(statement_, index, data_of(bytes), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) connection_.fail(rc, doing_);
}

// After a row the statement stays active, and holds its read of the database open until it is
// reset.
bool Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_.fail(rc, doing_);
}

// The bindings are cleared on the way out, also after a failure, so each run needs its parameters
// bound afresh.
void Statement::run() {
    const Reset reset(*this);
    while (step()) {
    }
}

void Statement::reset() {
    // The result is ignored: it only repeats the error of the last step, which `step` has already
    // thrown.
    sqlite3_reset(statement_);
    // Drops the pointers to callers' buffers; a parameter not bound again reads as NULL.
    sqlite3_clear_bindings(statement_);
}

// A NULL column reads as 0, so use `is_null` where the two differ.
std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// The view points into SQLite's memory and ends with the next step or reset; copy the text to keep
// it.
std::string_view Statement::text(int column) const {
    // The pointer first, then the size, as sqlite3 asks.
    const auto* data = sqlite3_column_text(statement_, column);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    if (data == nullptr) return {};
    return {reinterpret_cast<const char*>(data), size};
}

std::optional<std::string> Statement::optional_text(int column) const {
    // Asked before the text is read, since a conversion by `text` would leave the column's type
    // undefined.
    if (is_null(column)) return std::nullopt;
    return std::string(text(column));
}

std::string_view Statement::blob(int column) const {
    const void* data = sqlite3_column_blob(statement_, column);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    // SQLite gives a null pointer for a zero-length blob as well as for NULL.
    if (data == nullptr) return {};
    return {static_cast<const char*>(data), size};
}

// If BEGIN fails, the constructor throws and no ROLLBACK is sent. A deferred transaction takes its
// snapshot at its first read, not here.
Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
    connection_.execute(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED",
                        kind == Kind::immediate ? "cannot write" : "cannot read");
}

// A failed rollback is ignored, as a destructor must not throw.
Transaction::~Transaction() {
    if (open_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    const int rc = sqlite3_exec(connection_.handle(), "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) connection_.fail(rc, "cannot commit");
    // Cleared only after success: a COMMIT that fails can leave the transaction open, and the
    // destructor then rolls it back.
    open_ = false;
}

}  // namespace service::state::detail
