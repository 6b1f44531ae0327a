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
    friend class RecordStore;
    friend class DeliveryLog;
    friend class Outbox;
    friend class Meta;
    std::unique_ptr<detail::FileState> file_;
};

}  // namespace service::state

#endif  // SERVICE_STATE_CONNECTION_HPP_
