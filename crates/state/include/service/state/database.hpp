// The durable store of the service: the library's records and what the
// service derives from them, in one SQLite file.
//
// `Database` owns one connection. Every write is one transaction: it lands
// whole or not at all, also when the process is killed in the middle. The
// file is in WAL mode with foreign keys on; its schema carries a version
// (`PRAGMA user_version`) and is migrated from every earlier version when
// opened. Every statement is prepared; no SQL is ever built from input text.
//
// `StoredSource` answers `ShopifyDataSource` from the stored records, so the
// normalizer runs on a database unchanged.
//
// Beside the records, the file holds the webhook deliveries recorded at
// intake, the outbox of events and their deliveries per sink, and the
// reconciliation cursor (changes.hpp).
//
// Connections: one `Database` is used by one thread at a time. Several
// `Database` objects on one file (in one process or several) are safe
// together: their writes take turns (each waits up to its busy timeout for
// the other's transaction), and each read sees one committed state. So the
// intake may record deliveries on a connection of its own while another
// applies changes and delivers events; what one commits the other reads at
// its next call.

#ifndef SERVICE_STATE_DATABASE_HPP_
#define SERVICE_STATE_DATABASE_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>
#include <service/state/changes.hpp>

namespace service::state {

// A database that cannot be opened, read or written. `what()` names the file
// and what was being done ("state.db: cannot open: unable to open database
// file"); a database held by another writer past the busy timeout says so
// ("...: database is locked by another writer").
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A write refused, with nothing written, because the file was no longer at
// the generation the caller built the write from: another connection wrote
// in between. Build it anew from what the file now holds and try again.
class GenerationMoved : public StateError {
public:
    using StateError::StateError;
};

// Everything the store holds, as the library's records. `store`'s maps keep
// their keys and each list its order exactly; records are never checked
// against the key they are filed under.
struct Contents {
    std::vector<Recipient> recipients{};
    std::vector<ShopifyCustomer> customers{};
    InMemoryShopifySource store{};
};

// What the service derives from the contents: one link per recipient in list
// order, and for each the shipment truth of its customer (absent when the
// recipient is not linked).
struct Derived {
    std::vector<LinkedRecipient> links{};
    std::vector<std::optional<ShipmentTruth>> truths{};

    bool operator==(const Derived&) const = default;
};

// Everything stored and derived, and when it was written, all as of one
// committed write: consistent even while another process writes.
struct Snapshot {
    Contents contents{};
    Derived derived{};
    std::optional<std::chrono::system_clock::time_point> updated_at{};
    // The file's generation (`Database::generation`) at that write.
    std::int64_t generation = 0;
};

// Where a committed write left the file.
struct WriteStamp {
    std::int64_t generation = 0;
    std::chrono::system_clock::time_point updated_at{};
};

// The parts of the contents a load replaces; an absent part is kept as it is.
// What a file held before a write, for the write to compare with.
struct Prior {
    // False for a file never written: what a write brings to it is the
    // baseline, which tells of no change.
    bool loaded = false;
    // One link and one truth per recipient of the list before.
    Derived derived{};
    // The records before, read on demand (in the write's transaction).
    const ShopifyDataSource* records = nullptr;
};

// What a replacement derives in its own transaction: the derived rows, and
// the events of what it changed for members.
struct Derivation {
    Derived derived{};
    std::vector<NewEvent> events{};

    bool operator==(const Derivation&) const = default;
};

struct Replacement {
    std::optional<std::vector<Recipient>> recipients{};
    std::optional<std::vector<ShopifyCustomer>> customers{};
    std::optional<InMemoryShopifySource> store{};
};

// What a Discord member chose, and what the service learnt of them.
struct MemberSettings {
    // Whether they take notices (/order-updates on|off); on by default.
    bool notices = true;
    // Their DM channel with the bot, once opened.
    std::optional<std::string> dm_channel{};
    // When Discord last refused a DM to them (code 50007).
    std::optional<std::chrono::system_clock::time_point> dms_closed_at{};

    bool operator==(const MemberSettings&) const = default;
};

class Database {
public:
    // The schema version this build writes; older files are migrated.
    static constexpr int schema_version = 4;

    // How long a write waits for another connection's write to finish
    // before it fails with "database is locked by another writer".
    static constexpr std::chrono::milliseconds default_busy_timeout{5000};

    // Opens the database at `path`, creating the file when missing. Throws
    // `StateError` when it cannot be opened, is not a database, or has a
    // schema version newer than `schema_version`.
    explicit Database(const std::filesystem::path& path,
                      std::chrono::milliseconds busy_timeout = default_busy_timeout);
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    // Closes the file, after waiting for a checkpoint in progress (after a
    // large write, the copy of the log into the file runs on a thread).
    ~Database();

    // Whether any write has been committed: a service can then be ready from
    // the database alone.
    bool loaded() const;
    // When the last write was committed; absent before the first.
    std::optional<std::chrono::system_clock::time_point> updated_at() const;
    // How many of the writes below (`replace` to `apply`) the file has
    // committed, by any connection; 0 before the first. Unlike `updated_at`,
    // a wall-clock time, it always moves: two reads that see the same
    // generation see the same records and derived rows.
    std::int64_t generation() const;
    // Where this object's last committed write of those left the file;
    // generation 0 before it made one.
    WriteStamp last_write() const;

    // Everything stored, and what was derived from it at the last write.
    Contents contents() const;
    Derived derived() const;
    // Both and `updated_at`, as of one write (the large tables are read on
    // threads of their own).
    Snapshot snapshot() const;

    // Each write also replaces the derived rows with `derived`, which must
    // hold one link and one truth per recipient of the list as it is after
    // the write (`recipients_after_put`, `recipients_after_delete`);
    // otherwise it throws `StateError` and writes nothing.
    //
    // `derived` (and the events of `apply`) are computed from what the file
    // held at some generation; given that generation as `expected`, a write
    // checks inside its transaction that the file is still there, and
    // otherwise throws `GenerationMoved` and writes nothing. Without it the
    // write lands whatever was written meanwhile.

    // The recipient writes (`replace` of the recipients, `put_recipients`,
    // `delete_recipient`) also append `events` to the outbox, with one
    // pending delivery per sink of `sinks`, in the same transaction.

    // Replaces the given parts and the derived rows, in one transaction.
    void replace(const Replacement& parts, const Derived& derived,
                 std::optional<std::int64_t> expected = std::nullopt,
                 std::span<const NewEvent> events = {}, std::span<const std::string> sinks = {});
    // As `replace`, with the derived rows and events that `derive` computes
    // from the parts not replaced (those replaced are left empty; `derive`
    // may take from them) and from what the file held before, all read
    // inside the same write transaction: nothing can be written in between,
    // so it never has to be tried again. The events are appended with one
    // pending delivery per sink of `sinks`; returns them as written. Other
    // writers wait for it meanwhile (up to their busy timeout). An exception
    // from `derive` writes nothing.
    std::vector<Event> replace_deriving(
        const Replacement& parts, const std::function<Derivation(Contents&, const Prior&)>& derive,
        std::span<const std::string> sinks = {});
    // Adds each recipient, or replaces the one with the same `recipient_id`
    // in its place; new ones go at the end in the order given.
    void put_recipients(std::span<const Recipient> recipients, const Derived& derived,
                        std::optional<std::int64_t> expected = std::nullopt,
                        std::span<const NewEvent> events = {},
                        std::span<const std::string> sinks = {});
    // Removes the recipient with that id; false (and nothing written) when
    // there is none.
    bool delete_recipient(std::string_view recipient_id, const Derived& derived,
                          std::optional<std::int64_t> expected = std::nullopt,
                          std::span<const NewEvent> events = {},
                          std::span<const std::string> sinks = {});

    // In one transaction: applies `change` to the stored records (writing
    // only the records it touches), replaces the derived rows with
    // `derived`, appends `events` to the outbox with one pending delivery
    // per sink of `sinks`, due at once, and marks the deliveries `done`
    // processed. The records are then exactly what `apply_change` leaves.
    // Returns the events as written, with their seq and event id: beside a
    // redaction, the events of a recipient linked to a redacted customer (by
    // the derived rows before the change) or naming one, and with
    // `redact_shop` every event, are not written.
    std::vector<Event> apply(const StoreChange& change, const Derived& derived,
                             std::span<const NewEvent> events, std::span<const std::string> sinks,
                             std::span<const std::int64_t> done,
                             std::optional<std::int64_t> expected = std::nullopt);

    // Intake.

    // Records each delivery whose event id and digest are not recorded yet,
    // in one transaction for the whole batch; for each, whether it was new (a
    // repeated event id or digest, within the batch or already recorded, is
    // not).
    // When it returns the batch survives the process being killed.
    std::vector<bool> record_deliveries(std::span<const Delivery> deliveries);
    // Up to `limit` deliveries recorded and not yet processed, oldest first.
    std::vector<StoredDelivery> pending_deliveries(std::size_t limit) const;
    // How many deliveries wait to be processed.
    std::size_t pending_delivery_count() const;
    // Removes the deliveries processed before `before`; how many. Their
    // event ids no longer count as recorded: keep them for longer than
    // Shopify retries a delivery.
    std::size_t forget_deliveries(std::chrono::system_clock::time_point before);

    // Outbox.

    // Up to `limit` events with a seq after `cursor`, in seq order.
    std::vector<Event> events_after(std::int64_t cursor, std::size_t limit) const;
    // The feed's ends, as of one read.
    FeedBounds feed_bounds() const;
    // Up to `limit` deliveries that failed for good, oldest event first.
    std::vector<EventDelivery> failed_deliveries(std::size_t limit) const;
    // Up to `limit` pending deliveries of `sink` due by `now`, oldest event
    // first, and of each recipient only its oldest pending one: a recipient's
    // events go out in order, each after the one before is delivered or has
    // failed for good.
    std::vector<EventDelivery> due_deliveries(std::string_view sink,
                                              std::chrono::system_clock::time_point now,
                                              std::size_t limit) const;
    // When the next of `sink`'s deliveries that `due_deliveries` would give
    // is due (each recipient's oldest pending one); absent when none is
    // pending.
    std::optional<std::chrono::system_clock::time_point> next_due(std::string_view sink) const;
    // The outcome of a try of event `seq` to `sink`: delivered; to be tried
    // again at `next_attempt` after `attempts` tries; failed for good. Each
    // sets the first attempt when there was none. A delivery that does not
    // exist (removed by a redaction meanwhile) is left alone.
    void mark_delivered(std::int64_t seq, std::string_view sink);
    void mark_retry(std::int64_t seq, std::string_view sink, int attempts,
                    std::chrono::system_clock::time_point next_attempt, std::string_view error);
    void mark_failed(std::int64_t seq, std::string_view sink, std::string_view error);
    // Makes the failed delivery of event `seq` to `sink` pending again, due at
    // once and with its tries counted afresh (a person asked for it, after
    // fixing the receiver); false when there is no such failed delivery.
    bool retry_failed(std::int64_t seq, std::string_view sink);
    // Gives `sink` a pending delivery, due at once, of each event written
    // since the last call for it that has none yet: events that a writer
    // which knows no sinks wrote (an import by another process, or one made
    // while the sink was not configured). The first call for a sink only
    // notes where the feed stands, so that a sink newly set up is not sent
    // the past. One transaction; how many deliveries were added.
    std::size_t enqueue_new_events(std::string_view sink);
    // Removes the events written before `before` that every sink has
    // delivered (failed ones stay, to be listed), and raises the feed's
    // `forgotten` bound to the greatest removed; how many.
    std::size_t forget_events(std::chrono::system_clock::time_point before);
    using OutboxCounts = state::OutboxCounts;
    OutboxCounts outbox_counts() const;

    // A Discord member's settings (a member never seen has the defaults).
    MemberSettings member(std::string_view user_id) const;
    // The user ids of the members who turned their notices off.
    std::vector<std::string> members_without_notices() const;
    // Each one write of its own.
    void set_notices(std::string_view user_id, bool on);
    void set_dm_channel(std::string_view user_id, std::string_view channel_id);
    // When Discord refused a DM to them (closed DMs); absent: clears it.
    void set_dms_closed(std::string_view user_id,
                        std::optional<std::chrono::system_clock::time_point> at);

    // When the last successful reconciliation pass started; absent before
    // the first.
    std::optional<std::chrono::system_clock::time_point> reconciled_at() const;
    void set_reconciled_at(std::chrono::system_clock::time_point at);

    // Copies the log into the file and truncates it (waiting up to the busy
    // timeout for readers): after a redaction, so that no copy of what was
    // removed stays in the log. Throws `StateError` when readers kept it
    // from completing.
    void checkpoint();

private:
    friend class StoredSource;
    friend class RecordScan;
    friend class RecordLookup;
    // In the open write transaction: appends `events` with a pending
    // delivery per sink.
    std::vector<Event> append_events(std::span<const NewEvent> events,
                                     std::span<const std::string> sinks);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The recipient list that `Database::put_recipients(put, ...)` leaves when
// it held `list`: each of `put` in turn replaces the first recipient with its
// `recipient_id` in its place, or is appended (so a later one with the same
// id replaces an earlier appended one).
std::vector<Recipient> recipients_after_put(std::span<const Recipient> list,
                                            std::span<const Recipient> put);

// The list that `Database::delete_recipient(recipient_id, ...)` leaves: every
// recipient with that id removed, the others in order.
std::vector<Recipient> recipients_after_delete(std::span<const Recipient> list,
                                               std::string_view recipient_id);

// What `backup` made.
struct BackupSummary {
    // The copy's size in bytes.
    std::uintmax_t bytes = 0;
    // The newest seq the copy's outbox has given out (the cursor of
    // GET /v1/events that follows it); 0 before any event.
    std::int64_t newest_seq = 0;
};

// Copies the database at `source` to `target` as of one committed write
// (VACUUM INTO: a reader, so the writers of a running service go on
// meanwhile), checks the copy with `PRAGMA integrity_check`, syncs it and
// renames it over `target`: an existing `target` is replaced only by a
// checked copy. The copy is one compact file, mode 0600, with no -wal or
// -shm beside it. Reads `source` without changing it. Throws `StateError`
// when `source` cannot be opened or is not a state database, or the copy
// cannot be written or fails its check (and then leaves nothing behind).
BackupSummary backup(const std::filesystem::path& source, const std::filesystem::path& target);

// `ShopifyDataSource` over the records of `database`, read through prepared
// statements at each call. Borrows the database, which must outlive it; like
// the database, it is used from one thread at a time. Throws `StateError`
// when a read fails.
class StoredSource final : public ShopifyDataSource {
public:
    explicit StoredSource(const Database& database);

    std::vector<ShopifyOrder> orders_for_customer(std::string_view customer_id) const override;
    std::vector<ShopifyFulfillment> fulfillments_for_order(
        std::string_view order_id) const override;
    std::vector<ShopifyTracking> tracking_for_order(std::string_view order_id) const override;
    std::vector<ShopifyCustomerProfile> find_customer_profiles(
        std::string_view key, std::string_view second) const override;

private:
    const Database* database_;
};

}  // namespace service::state

#endif  // SERVICE_STATE_DATABASE_HPP_
