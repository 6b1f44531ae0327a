// Internal: what a `Connection` and the facades over it hold, and the reads
// and writes their members are made of. Each write function expects an open
// write transaction; each read function reads within whatever transaction is
// open.

#ifndef SERVICE_STATE_SRC_IMPL_HPP_
#define SERVICE_STATE_SRC_IMPL_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <service/base/worker.hpp>
#include <service/state/database.hpp>

#include "schema.hpp"
#include "sqlite.hpp"

namespace service::state::detail {

// The derived rows as this connection last wrote them, at the recipients'
// positions, and the generation its write left: while the file is at that
// generation they are what the file holds, and a write of the derived rows
// need only compare with them.
struct DerivedRows {
    std::int64_t generation = -1;
    std::vector<std::int64_t> positions{};
    Derived derived{};
};

// What a `Connection` owns: the file, opened, configured and migrated once,
// and the checkpoint that runs after large writes. The facades hold it by
// reference, so that it stays where it is when the connection is moved.
struct FileState {
    FileState(std::string name, const std::string& file, std::chrono::milliseconds timeout,
              Sharing sharing = Sharing::shared);
    FileState(const FileState&) = delete;
    FileState& operator=(const FileState&) = delete;
    // Waits for a checkpoint in progress.
    ~FileState();

    // Called after each committed write: starts a checkpoint when the log
    // has grown past `checkpoint_pages` (SQLite's own default) and none is
    // running; a write never waits for one.
    void after_write();
    static constexpr int checkpoint_pages = 1000;

    std::string path;
    std::chrono::milliseconds busy_timeout;
    Connection connection;
    // Brings the file to the current schema before anything is prepared.
    struct Migrated {
        Migrated(Connection& connection, Sharing sharing);
    } migrated;
    std::optional<base::Worker> checkpointer;
    // Set while `checkpointer` runs.
    std::atomic<bool> checkpointing{false};
};

// What an `Outbox` holds.
struct OutboxState {
    explicit OutboxState(FileState& opened);

    // In the open write transaction: appends `events` with a pending
    // delivery per sink (none when `events` is empty).
    std::vector<Event> append(std::span<const NewEvent> events, std::span<const std::string> sinks);
    void after_write() { file.after_write(); }

    FileState& file;
    Connection& connection;
    // `meta`'s outbox_id, read at the first event written.
    std::string outbox_id;
};

// What a `RecordStore` holds.
struct RecordState {
    RecordState(FileState& opened, OutboxState& appender);

    // After the commit of a write that replaced the derived rows: keeps
    // where it left the file, and `derived` as the rows it wrote at
    // `positions`; then `after_write`.
    void committed(const WriteStamp& stamp, std::vector<std::int64_t> positions,
                   const Derived& derived);
    void after_write() { file.after_write(); }

    FileState& file;
    Connection& connection;
    // Where the events of the records' writes go, on the same connection.
    OutboxState& outbox;
    // The look-ups of `StoredSource`, prepared once.
    Statement orders_for_customer;
    Statement fulfillments_for_order;
    Statement tracking_for_order;
    Statement find_profiles;
    // The derived rows as this connection last wrote or read them.
    DerivedRows derived_rows;
    // Where this connection's last write of the records left the file.
    WriteStamp written;
};

// What a `DeliveryLog` holds.
struct DeliveryState {
    explicit DeliveryState(FileState& opened);
    void after_write() { file.after_write(); }

    FileState& file;
    Connection& connection;
    // The intake's insert, prepared once: it runs for every delivery.
    Statement record_delivery;
};

// Times as stored: nanoseconds since 1970 UTC.
inline std::int64_t to_nanos(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}
inline std::chrono::system_clock::time_point from_nanos(std::int64_t nanos) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos)));
}

// The targeted writes of a change (apply.cpp), in the steps of
// `apply_change`. Redactions also remove the events they name (whose
// recipient `links` links to a redacted customer, so before the derived rows
// are replaced) and clear the pending deliveries that name them.
void write_change(Connection& connection, const StoreChange& change);
// Whether a new event may be written beside `change`: not when it names a
// redacted customer, or belongs to a recipient linked to one (by `links` as
// they are before the derived rows are replaced), or the shop is redacted.
// Returns a predicate over events.
std::function<bool(const NewEvent&)> event_filter(Connection& connection,
                                                  const StoreChange& change);
// Appends the events with one pending delivery per sink, due at the event's
// time; `outbox_id` prefixes their ids.
std::vector<Event> append_events(Connection& connection, std::string_view outbox_id,
                                 std::span<const NewEvent> events,
                                 std::span<const std::string> sinks);
// Marks the deliveries processed at `now`, keeping only their event ids.
void mark_processed(Connection& connection, std::span<const std::int64_t> done,
                    std::chrono::system_clock::time_point now);
// A `meta` value as an integer; absent when there is none.
std::optional<std::int64_t> read_meta(Connection& connection, std::string_view name);
void write_meta(Connection& connection, std::string_view name, std::int64_t value);

// Writes: each replaces its table(s) whole.
void write_recipients(Connection& connection, std::span<const Recipient> recipients);
void write_customers(Connection& connection, std::span<const ShopifyCustomer> customers);
void write_store(Connection& connection, const records::PackedStore& store);
// Replaces the derived rows, one per recipient as now stored, in list order.
// Returns the recipients' positions, in list order.
std::vector<std::int64_t> write_derived(Connection& connection, const Derived& derived);
// The derived rows as the file holds them, and its generation.
DerivedRows read_derived_rows(Connection& connection);
// The same, writing only the rows that differ from those held: `held` when
// it is of the file's current generation, else as read from the file.
// Returns the rows now held (of the generation before the write).
DerivedRows write_derived_changes(Connection& connection, const Derived& derived, DerivedRows held);
// Sets `updated_at` to now and counts the write in the generation; returns
// both as the write leaves them.
WriteStamp write_updated_at(Connection& connection);
// Throws `GenerationMoved` when `expected` is given and the file, as the open
// write transaction sees it, is at another generation.
void expect_generation(Connection& connection, std::optional<std::int64_t> expected);
// Upserts by recipient id (see `recipients_after_put`).
void upsert_recipients(Connection& connection, std::span<const Recipient> recipients);
// Removes every recipient with that id; how many there were.
int remove_recipient(Connection& connection, std::string_view recipient_id);

// Reads, part by part, and all parts.
std::vector<Recipient> read_recipients(Connection& connection);
std::vector<ShopifyCustomer> read_customers(Connection& connection);
OrdersByCustomer read_orders(Connection& connection);
FulfillmentsByOrder read_fulfillments(Connection& connection);
TrackingByOrder read_tracking(Connection& connection);
std::vector<ShopifyCustomerProfile> read_profiles(Connection& connection);
Contents read_contents(Connection& connection);
// The count of writes committed to the file so far: two read transactions
// that see the same generation see the same contents.
std::int64_t read_generation(Connection& connection);
Derived read_derived(Connection& connection);
std::optional<std::chrono::system_clock::time_point> read_updated_at(Connection& connection);

// Everything, read on several threads from one generation of the file at
// `path`, with `connection` open on it.
Snapshot read_all(Connection& connection, const std::string& path,
                  std::chrono::milliseconds busy_timeout);

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_IMPL_HPP_
