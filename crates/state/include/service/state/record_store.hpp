// The library's records and what the service derives from them, kept in the
// store's file: `RecordStore`, a facade over a `Connection` (connection.hpp),
// and the list arithmetic its recipient writes share with their callers.
//
// Every write is one transaction: it lands whole or not at all, also when the
// process is killed in the middle. The writes that come with events append
// them to an `Outbox` (outbox.hpp) on the same connection, in the same
// transaction. Every statement is prepared; no SQL is ever built from input
// text.

#ifndef SERVICE_STATE_RECORD_STORE_HPP_
#define SERVICE_STATE_RECORD_STORE_HPP_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <service/customer_linker.hpp>
#include <service/records/packed_store.hpp>
#include <service/shipment_truth.hpp>
#include <service/state/changes.hpp>
#include <service/state/connection.hpp>
#include <service/state/error.hpp>

namespace service::state {

class Outbox;

namespace detail {
struct RecordState;
}  // namespace detail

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
    // The file's generation (`RecordStore::generation`) at that write.
    std::int64_t generation = 0;
};

// Where a committed write left the file.
struct WriteStamp {
    std::int64_t generation = 0;
    std::chrono::system_clock::time_point updated_at{};
};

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

// The parts of the contents a load replaces; an absent part is kept as it is.
// The store's records are packed (an `InMemoryShopifySource` converts).
struct Replacement {
    std::optional<std::vector<Recipient>> recipients{};
    std::optional<std::vector<ShopifyCustomer>> customers{};
    std::optional<records::PackedStore> store{};
};

// The records (recipients, customers, the store's maps, profiles), the
// derived rows (links, truths) and the generation that counts their writes.
// Prepares the look-ups of `StoredSource` (stored_source.hpp) once. Borrows
// the connection and the outbox, which must be on that connection and
// outlive it.
class RecordStore {
public:
    // Throws `StateError` when `outbox` is over another connection (its
    // appends would not be in the records' transactions).
    RecordStore(Connection& connection, Outbox& outbox);
    RecordStore(RecordStore&& other) noexcept;
    RecordStore& operator=(RecordStore&& other) noexcept;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;
    ~RecordStore();

    // How many of the writes below (`replace` to `apply`) the file has
    // committed, by any connection; 0 before the first. Unlike `updated_at`
    // (meta.hpp), a wall-clock time, it always moves: two reads that see the
    // same generation see the same records and derived rows.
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
    // per sink of `sinks`, due at once, and marks the intake's deliveries
    // `done` processed. The records are then exactly what `apply_change`
    // leaves. Returns the events as written, with their seq and event id:
    // beside a redaction, the events of a recipient linked to a redacted
    // customer (by the derived rows before the change) or naming one, and
    // with `redact_shop` every event, are not written.
    std::vector<Event> apply(const StoreChange& change, const Derived& derived,
                             std::span<const NewEvent> events, std::span<const std::string> sinks,
                             std::span<const std::int64_t> done,
                             std::optional<std::int64_t> expected = std::nullopt);

private:
    friend class StoredSource;
    friend class RecordScan;
    friend class RecordLookup;
    // In the open write transaction: appends `events` to the outbox with a
    // pending delivery per sink.
    std::vector<Event> append_events(std::span<const NewEvent> events,
                                     std::span<const std::string> sinks);
    std::unique_ptr<detail::RecordState> impl_;
};

// The recipient list that `RecordStore::put_recipients(put, ...)` leaves
// when it held `list`: each of `put` in turn replaces the first recipient
// with its `recipient_id` in its place, or is appended (so a later one with
// the same id replaces an earlier appended one).
std::vector<Recipient> recipients_after_put(std::span<const Recipient> list,
                                            std::span<const Recipient> put);

// The list that `RecordStore::delete_recipient(recipient_id, ...)` leaves:
// every recipient with that id removed, the others in order.
std::vector<Recipient> recipients_after_delete(std::span<const Recipient> list,
                                               std::string_view recipient_id);

}  // namespace service::state

#endif  // SERVICE_STATE_RECORD_STORE_HPP_
