// `Connection`: opening, migrating and checkpointing the file; and
// `RecordStore`: its write transactions, its reads, and the recipient list
// arithmetic that the writes share with their callers.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <service/state/database.hpp>

#include "impl.hpp"
#include "order_rows.hpp"
#include "profile_row.hpp"
#include "schema.hpp"
#include "sql_text.hpp"

namespace service::state {

using detail::Transaction;

namespace detail {

namespace {

// Reads one part through a connection of its own, in a read transaction
// that must see `generation`; absent when a write came in between.
template <typename Read>
auto read_part(const std::string& name, const std::string& path,
               std::chrono::milliseconds busy_timeout, std::int64_t generation, Read read)
    -> std::optional<decltype(read(std::declval<Connection&>()))> {
    // Each part has its own connection because a transaction belongs to one connection, and the
    // parts are read at the same time.
    Connection connection(name, path, busy_timeout);
    Transaction transaction(connection, Transaction::Kind::deferred);
    // A deferred transaction fixes its view of the file at its first read. Once the generation
    // matches here, the part read next belongs to the same state as the caller's, even if a write
    // commits meanwhile.
    if (read_generation(connection) != generation) return std::nullopt;
    auto part = read(connection);
    transaction.commit();
    return part;
}

}  // namespace

Snapshot read_all(Connection& connection, const std::string& path,
                  std::chrono::milliseconds busy_timeout) {
    // The large parts are read on threads of their own, each through its
    // own connection; all must see the generation that this transaction
    // sees. A write in between makes them try again, and after a few tries
    // everything is read here, in this one transaction.
    constexpr int parallel_tries = 3;
    // Attempts 0, 1 and 2 read in parallel; attempt 3 reads alone and cannot be disturbed, so a
    // busy writer cannot keep the loop going forever.
    for (int attempt = 0; attempt <= parallel_tries; ++attempt) {
        Transaction transaction(connection, Transaction::Kind::deferred);
        // Read first, so that this transaction's view is fixed before any thread starts; the
        // threads compare their own view with this number.
        const std::int64_t generation = read_generation(connection);
        Snapshot snapshot;
        if (attempt == parallel_tries) {
            snapshot.contents = read_contents(connection);
        } else {
            // The task keeps references to `connection`, `path` and `busy_timeout`. They stay
            // valid because a future from `std::async` waits for its thread when destroyed, so no
            // way out of this scope leaves a thread running. `read` and `generation` are copied,
            // since `read` is a parameter that ends with the call to `launch`.
            const auto launch = [&](auto read) {
                return std::async(std::launch::async, [&, generation, read] {
                    return read_part(connection.name(), path, busy_timeout, generation, read);
                });
            };
            // Declared outside the `try` so that they outlive it, and after `transaction`, so that
            // on the way out the threads are waited for before the transaction object goes.
            std::future<std::optional<OrdersByCustomer>> orders;
            std::future<std::optional<FulfillmentsByOrder>> fulfillments;
            std::future<std::optional<TrackingByOrder>> tracking;
            std::future<std::optional<std::vector<ShopifyCustomerProfile>>> profiles;
            try {
                // Only the launches are inside the `try`: an error raised while a thread reads is
                // kept in its future and comes out of `get` below, not here as a lack of threads.
                orders = launch(read_orders);
                fulfillments = launch(read_fulfillments);
                tracking = launch(read_tracking);
                profiles = launch(read_profiles);
            } catch (const std::system_error&) {
                // No threads to be had: read everything here (the futures
                // already started are waited for as they go).
                attempt = parallel_tries - 1;
                // `attempt` is now 2 and the loop's increment makes it 3, which is the try that
                // reads everything here.
                continue;
            }
            // The remaining parts are read on this thread while the others work, in the
            // transaction that gave `generation`.
            snapshot.contents.recipients = read_recipients(connection);
            snapshot.contents.customers = read_customers(connection);
            snapshot.derived = read_derived(connection);
            snapshot.updated_at = read_updated_at(connection);
            snapshot.generation = generation;
            // `get` waits for the thread and rethrows what it threw, so a failed read ends the
            // whole call; only an absent part leads to another try.
            auto o = orders.get();
            auto f = fulfillments.get();
            auto t = tracking.get();
            auto p = profiles.get();
            // One absent part discards all of them, as the others may match a generation that is
            // already out of date; the next try starts with a new transaction and an empty
            // snapshot.
            if (!o || !f || !t || !p) continue;
            snapshot.contents.store.orders_by_customer = std::move(*o);
            snapshot.contents.store.fulfillments_by_order = std::move(*f);
            snapshot.contents.store.tracking_by_order = std::move(*t);
            snapshot.contents.store.customer_profiles = std::move(*p);
            transaction.commit();
            return snapshot;
        }
        // Same transaction as `read_contents` above, so contents, derived values and generation
        // agree without any comparison.
        snapshot.derived = read_derived(connection);
        snapshot.updated_at = read_updated_at(connection);
        snapshot.generation = generation;
        transaction.commit();
        return snapshot;
    }
    return {};  // not reached: the last try reads in one transaction
}

}  // namespace detail

// Does its work in the constructor so that the schema is opened while `FileState` is being built;
// if that throws, no `FileState` comes into being.
detail::FileState::Migrated::Migrated(Connection& connection, Sharing sharing) {
    open_schema(connection, sharing);
}

detail::FileState::FileState(std::string name, const std::string& file,
                             std::chrono::milliseconds timeout, Sharing sharing)
    : path(file),
      busy_timeout(timeout),
      connection(std::move(name), file, timeout),
      migrated(connection, sharing) {}

// Dropped before any other member is destroyed, because the checkpoint's task writes
// `checkpointing` through `this`.
detail::FileState::~FileState() { checkpointer.reset(); }

// A checkpoint copies the log into the database file and syncs both: after a
// large write it takes about as long again as the write. The commit is
// already durable in the log, so the checkpoint runs on a thread and a
// connection of its own, PASSIVE, and readers and writers go on meanwhile.
// A checkpoint that cannot run, or would overlap one still running, is left
// to the next write, or to the close.
void detail::FileState::after_write() {
    // Both conditions leave the log as it is: too few pages to be worth a checkpoint, or an
    // earlier one that has not finished.
    if (connection.wal_pages() < checkpoint_pages || checkpointing) return;
    checkpointer.reset();  // ended: `checkpointing` is false
    // Set before the start, not after it: a quick task could clear the flag first, and setting it
    // then would block every later checkpoint.
    checkpointing = true;
    try {
        checkpointer.emplace().start(
            [this, name = connection.name(), file = path](const std::stop_token&) {
                // Nothing may escape, or the line that clears the flag would be skipped. The write
                // that led here is committed already, so a failure costs only a longer log. The
                // zero timeout makes the task give up on a lock instead of waiting for it.
                try {
                    detail::Connection own(name, file, std::chrono::milliseconds(0));
                    own.execute("PRAGMA wal_checkpoint(PASSIVE)", "cannot checkpoint");
                } catch (const std::exception&) {
                }
                checkpointing = false;
            });
    } catch (const std::system_error&) {
        // No thread was started, so nobody else would clear the flag; the next write may try
        // again.
        checkpointing = false;
    }
}

// The path serves twice: as the name shown in error messages and as the file to open.
Connection::Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
    : file_(std::make_unique<detail::FileState>(path.string(), path.string(), busy_timeout)) {}

Connection::Connection(std::unique_ptr<detail::FileState> file) : file_(std::move(file)) {}

// A move hands over the pointer only. The `FileState` keeps its address, so record stores built on
// it and a running checkpoint, which refer to it directly, remain valid.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

void Connection::checkpoint() {
    // The background checkpoint is let go first, so that this one does not compete with it for the
    // same log.
    file_->checkpointer.reset();
    // Unlike the PASSIVE kind, TRUNCATE waits for readers and writers within the busy timeout and,
    // when it completes, cuts the log file to zero bytes.
    detail::Statement statement(file_->connection, "PRAGMA wal_checkpoint(TRUNCATE)",
                                "cannot checkpoint");
    const detail::Statement::Reset reset(statement);
    // One row: whether readers kept it from completing, then page counts.
    if (statement.step() && statement.integer(0) != 0)
        throw StateError(
            ErrorCode::busy,
            file_->connection.name() + ": cannot checkpoint: readers hold the log; try again");
}

// The lookups are prepared once, here, and kept for reuse. Preparing them needs their tables, so
// the file must have been through `Migrated` before.
detail::RecordState::RecordState(FileState& opened, OutboxState& appender)
    : file(opened),
      connection(opened.connection),
      outbox(appender),
      orders_for_customer(connection, keyed_lookup<OrderRow>(), "cannot read"),
      fulfillments_for_order(connection, keyed_lookup<FulfillmentRow>(), "cannot read"),
      tracking_for_order(connection, keyed_lookup<TrackingRow>(), "cannot read"),
      // The primary key (folded_key, profile) gives each profile once, in
      // stored order.
      find_profiles(connection,
                    sql("SELECT ", ProfileRow::fields,
                        " FROM profile_keys AS k JOIN profiles AS p ON p.position = k.profile "
                        "WHERE k.folded_key = ?1 ORDER BY k.profile"),
                    "cannot read") {}

// To be called only after the commit: a write that throws earlier then leaves the previous stamp
// and rows in memory, matching what the file still holds.
void detail::RecordState::committed(const WriteStamp& stamp, std::vector<std::int64_t> positions,
                                    const Derived& derived) {
    written = stamp;
    // The generation is stored beside the positions and values so that they can be tied to the one
    // state of the file they describe.
    derived_rows = {
        .generation = stamp.generation, .positions = std::move(positions), .derived = derived};
    after_write();
}

RecordStore::RecordStore(Connection& connection, Outbox& outbox) {
    // Compares addresses, not paths, so a second connection to the same file is refused too.
    // Events are appended inside the record writes' transactions, and an outbox on another
    // connection would fall outside them.
    if (&outbox.impl_->file != connection.file_.get()) {
        throw StateError(ErrorCode::other,
                         connection.file_->connection.name() +
                             ": the outbox of a record store must be on its connection");
    }
    impl_ = std::make_unique<detail::RecordState>(*connection.file_, *outbox.impl_);
}

RecordStore::RecordStore(RecordStore&&) noexcept = default;
RecordStore& RecordStore::operator=(RecordStore&&) noexcept = default;
RecordStore::~RecordStore() = default;

std::vector<Event> RecordStore::append_events(std::span<const NewEvent> events,
                                              std::span<const std::string> sinks) {
    // Begins no transaction here. The writes below call it between their own begin and commit, so
    // records and events are kept or lost together.
    return impl_->outbox.append(events, sinks);
}

// Asks the database each time, so it also sees writes made through other connections; `last_write`
// returns a stamp held in memory and does not.
std::int64_t RecordStore::generation() const { return detail::read_generation(impl_->connection); }

WriteStamp RecordStore::last_write() const { return impl_->written; }

Contents RecordStore::contents() const {
    // Costs as much as `snapshot`: the derived values are read as well and then dropped.
    return detail::read_all(impl_->connection, impl_->file.path, impl_->file.busy_timeout).contents;
}

Derived RecordStore::derived() const {
    // One transaction around the read, so that all of the derived values come from the same state
    // of the file.
    Transaction transaction(impl_->connection, Transaction::Kind::deferred);
    Derived derived = detail::read_derived(impl_->connection);
    transaction.commit();
    return derived;
}

Snapshot RecordStore::snapshot() const {
    return detail::read_all(impl_->connection, impl_->file.path, impl_->file.busy_timeout);
}

namespace {

// The writes of a replacement, in the open write transaction; the
// recipients' positions.
std::vector<std::int64_t> write_parts(detail::Connection& connection, const Replacement& parts,
                                      const Derived& derived) {
    // An absent part stays as it is in the file, whereas an empty but present one is written as
    // empty. The derived values are written in every case.
    if (parts.recipients) detail::write_recipients(connection, *parts.recipients);
    if (parts.customers) detail::write_customers(connection, *parts.customers);
    if (parts.store) detail::write_store(connection, *parts.store);
    return detail::write_derived(connection, derived);
}

}  // namespace

void RecordStore::replace(const Replacement& parts, const Derived& derived,
                          std::optional<std::int64_t> expected, std::span<const NewEvent> events,
                          std::span<const std::string> sinks) {
    detail::Connection& connection = impl_->connection;
    // Immediate takes the write lock at once, so no other writer can change the generation between
    // the check below and the commit.
    Transaction transaction(connection, Transaction::Kind::immediate);
    detail::expect_generation(connection, expected);
    auto positions = write_parts(connection, parts, derived);
    append_events(events, sinks);
    // Stamped inside the transaction, so the new stamp becomes visible together with the records
    // it belongs to.
    const WriteStamp stamp = detail::write_updated_at(connection);
    transaction.commit();
    impl_->committed(stamp, std::move(positions), derived);
}

std::vector<Event> RecordStore::replace_deriving(
    const Replacement& parts, const std::function<Derivation(Contents&, const Prior&)>& derive,
    std::span<const std::string> sinks) {
    detail::Connection& connection = impl_->connection;
    Transaction transaction(connection, Transaction::Kind::immediate);
    // `prior` points to this local object, so `derive` must not keep the pointer beyond its call.
    const StoredSource records(*this);
    // A file without an update time counts as not loaded, and `prior.derived` then keeps its
    // default value.
    Prior prior{.loaded = detail::read_updated_at(connection).has_value(), .records = &records};
    if (prior.loaded) prior.derived = detail::read_derived(connection);
    // Holds just the parts that are not being replaced. If only `recipients` is given, `kept` has
    // the customers and the store but an empty recipient list; the caller already has the new one.
    Contents kept;
    if (!parts.recipients) kept.recipients = detail::read_recipients(connection);
    if (!parts.customers) kept.customers = detail::read_customers(connection);
    if (!parts.store) {
        // Read on this connection, not through `read_all`, so that the reads belong to the write
        // transaction and cannot be outdated by another writer.
        kept.store.orders_by_customer = detail::read_orders(connection);
        kept.store.fulfillments_by_order = detail::read_fulfillments(connection);
        kept.store.tracking_by_order = detail::read_tracking(connection);
        kept.store.customer_profiles = detail::read_profiles(connection);
    }
    // Runs before the first write, so it sees the old records, and an exception from it leaves
    // with nothing written. Other writers wait meanwhile, so it should be quick. Its changes to
    // `kept` are not stored; only the returned derivation is.
    Derivation derivation = derive(kept, prior);
    auto positions = write_parts(connection, parts, derivation.derived);
    std::vector<Event> written = append_events(derivation.events, sinks);
    const WriteStamp stamp = detail::write_updated_at(connection);
    transaction.commit();
    impl_->committed(stamp, std::move(positions), derivation.derived);
    return written;
}

void RecordStore::put_recipients(std::span<const Recipient> recipients, const Derived& derived,
                                 std::optional<std::int64_t> expected,
                                 std::span<const NewEvent> events,
                                 std::span<const std::string> sinks) {
    detail::Connection& connection = impl_->connection;
    Transaction transaction(connection, Transaction::Kind::immediate);
    detail::expect_generation(connection, expected);
    // Writes just the given recipients, while `derived` replaces the stored values as a whole and
    // so must describe the list as it will be afterwards; `recipients_after_put` computes that
    // list.
    detail::upsert_recipients(connection, recipients);
    auto positions = detail::write_derived(connection, derived);
    append_events(events, sinks);
    const WriteStamp stamp = detail::write_updated_at(connection);
    transaction.commit();
    impl_->committed(stamp, std::move(positions), derived);
}

bool RecordStore::delete_recipient(std::string_view recipient_id, const Derived& derived,
                                   std::optional<std::int64_t> expected,
                                   std::span<const NewEvent> events,
                                   std::span<const std::string> sinks) {
    detail::Connection& connection = impl_->connection;
    Transaction transaction(connection, Transaction::Kind::immediate);
    detail::expect_generation(connection, expected);
    // An unknown id ends here, before the derived values, events and stamp are written, so the
    // caller's events are not sent for a deletion that did not happen.
    if (detail::remove_recipient(connection, recipient_id) == 0) return false;
    auto positions = detail::write_derived(connection, derived);
    append_events(events, sinks);
    const WriteStamp stamp = detail::write_updated_at(connection);
    transaction.commit();
    impl_->committed(stamp, std::move(positions), derived);
    return true;
}

std::vector<Recipient> recipients_after_put(std::span<const Recipient> list,
                                            std::span<const Recipient> put) {
    std::vector<Recipient> result(list.begin(), list.end());
    // The search also covers what this loop has appended, so the last of several puts with one id
    // wins. A list A, B with puts B2, C1, C2 (same id as C1) gives A, B2, C2. Only the first match
    // in the list is replaced.
    for (const Recipient& r : put) {
        const auto same = std::find_if(result.begin(), result.end(), [&](const Recipient& held) {
            return held.recipient_id == r.recipient_id;
        });
        if (same != result.end())
            *same = r;
        else
            result.push_back(r);
    }
    return result;
}

std::vector<Recipient> recipients_after_delete(std::span<const Recipient> list,
                                               std::string_view recipient_id) {
    std::vector<Recipient> result;
    result.reserve(list.size());
    // Drops every match and keeps the order of the rest; an unknown id gives back an equal list.
    for (const Recipient& r : list)
        if (r.recipient_id != recipient_id) result.push_back(r);
    return result;
}

}  // namespace service::state
