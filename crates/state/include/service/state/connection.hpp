// One connection to the store's SQLite file: opened, configured (WAL, foreign
// keys, busy timeout) and migrated to the current schema once, when it is
// made. The store's facades work over it, each on its own tables:
// `RecordStore` (record_store.hpp), `DeliveryLog` (delivery_log.hpp),
// `Outbox` (outbox.hpp) and `Meta` (meta.hpp). Making a facade prepares its
// own statements and nothing else: it does not open or migrate the file
// again.
//
// A connection and the facades over it are used by one thread at a time.
// Several connections on one file (in one process or several) are safe
// together: their writes take turns (each waits up to its busy timeout for
// the other's transaction), and each read sees one committed state. So the
// intake may record deliveries on a connection of its own while another
// applies changes and delivers events; what one commits the other reads at
// its next call.

#ifndef SERVICE_STATE_CONNECTION_HPP_
#define SERVICE_STATE_CONNECTION_HPP_

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <service/state/error.hpp>

namespace service::state {

namespace detail {
struct FileState;
}  // namespace detail

class Connection {
public:
    // The schema version this build writes; older files are migrated.
    static constexpr int schema_version = 5;

    // How long a write waits for another connection's write to finish
    // before it fails with "database is locked by another writer".
    static constexpr std::chrono::milliseconds default_busy_timeout{5000};

    // Opens the database at `path`, creating the file when missing, and
    // migrates it. Throws `StateError` when it cannot be opened, is not a
    // database, or has a schema version newer than `schema_version`.
    explicit Connection(const std::filesystem::path& path,
                        std::chrono::milliseconds busy_timeout = default_busy_timeout);
    // The facades made over a connection stay valid when it is moved (they
    // hold what it owns, not the object).
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closes the file, after waiting for a checkpoint in progress (after a
    // large write, the copy of the log into the file runs on a thread).
    ~Connection();

    // Copies the log into the file and truncates it (waiting up to the busy
    // timeout for readers): after a redaction, so that no copy of what was
    // removed stays in the log. Throws `StateError` (`ErrorCode::busy`) when
    // readers kept it from completing.
    void checkpoint();

private:
    explicit Connection(std::unique_ptr<detail::FileState> file);

    friend class NewFile;
    friend class RecordStore;
    friend class DeliveryLog;
    friend class Outbox;
    friend class Meta;
    std::unique_ptr<detail::FileState> file_;
};

// A database file built whole before anything is at its path: for a first
// import, whose every page is then written once and synced once (a shared
// file's log is written, synced, copied into the file and synced again). It
// is built under a temporary name beside the path, with no log on disk, and
// renamed to the path by `publish`, only if nothing appeared there
// meanwhile. Until then nothing is at the path; a failure leaves nothing
// there, and the temporary file is removed (unless the process is killed).
class NewFile {
public:
    // Whether a file can be built this way at `path`: nothing is there, nor
    // a log or index that SQLite would take as the file's.
    static bool possible(const std::filesystem::path& path);

    // Makes the temporary file and opens it. Throws `StateError` when it
    // cannot.
    explicit NewFile(const std::filesystem::path& path);
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    // Removes the temporary file unless it was published.
    ~NewFile();

    // The connection to the file being built; the facades over it go before
    // `publish`.
    Connection& connection() { return *connection_; }

    // Turns the file to WAL, as the store opens it, closes it, syncs it and
    // renames it to the path, then syncs the directory. Throws `StateError`
    // when a file appeared at the path meanwhile (the temporary file is then
    // removed) or a step fails.
    void publish();

private:
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    std::optional<Connection> connection_;
    bool published_ = false;
};

}  // namespace service::state

#endif  // SERVICE_STATE_CONNECTION_HPP_
