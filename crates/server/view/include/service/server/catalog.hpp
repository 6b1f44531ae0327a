// The served data: the database, the durable copy, and the view that answers
// reads, kept in step.
//
// Reads never wait on a write: a reader keeps the view it has until the
// generation (one atomic load) says a newer one is in, and then takes it
// under a lock held only for a pointer copy. Writes are serialized by one
// mutex: each builds the new derived data, commits it to the database in one
// transaction and only then swaps in the new view, so a failure leaves both
// as they were.
//
// Another process (`shopify-sync import`) may write the database between a
// write's building and its transaction. So each write names the database
// generation it was built from, the transaction refuses it when the file has
// moved on, and the write is built again from what the file now holds (a few
// times at most). A view served always shows one committed database state,
// and the periodic reload, which compares generations, brings in any later
// one.
//
// `apply` brings in what Shopify changed (from webhook signals or the
// reconciler): it diffs every recipient's report row before and after and
// writes an outbox event for each that changed, in the same transaction as the
// change, then wakes the `EventFeed`.

#ifndef SERVICE_SERVER_CATALOG_HPP_
#define SERVICE_SERVER_CATALOG_HPP_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <service/customer_linker.hpp>
#include <service/state/changes.hpp>
#include <service/state/connection.hpp>
#include <service/state/meta.hpp>
#include <service/state/outbox.hpp>
#include <service/state/record_store.hpp>

#include "service/server/view.hpp"

namespace service::server {

// What every write answers: how many recipients there are, how many linked.
struct WriteSummary {
    std::size_t recipients = 0;
    std::size_t linked = 0;

    bool operator==(const WriteSummary&) const = default;
};

// What an import leaves in the database.
struct ImportSummary {
    std::size_t recipients = 0;
    std::size_t linked = 0;
    std::size_t customers = 0;
    std::size_t orders = 0;
    // The events written: one per recipient whose member would notice the
    // import (none into a database never written).
    std::size_t events = 0;

    bool operator==(const ImportSummary&) const = default;
};

// Replaces the given parts of `records`' contents, and the links and truths
// derived from the result, in one transaction, without building a view (for
// `shopify-sync import`). The parts kept are read in the same transaction, so
// that no other process's write comes in between. Writes an event for each
// recipient whose member would notice the change (the order, either label,
// its name or tracking), without deliveries: the serving process gives them
// to its sinks. None into a database never written. Throws
// `state::StateError`. The shipment truths are found on up to `jobs` threads.
ImportSummary import_into(state::RecordStore& records, const state::Replacement& parts,
                          unsigned jobs = 1);

class EventFeed;

class Catalog {
public:
    // `jobs`: the threads a view is built on.
    Catalog(state::Connection connection, unsigned jobs);

    // The current view; null until data is loaded.
    std::shared_ptr<const View> view() const;
    // Changes whenever a new view is swapped in, so that a reader may keep a
    // view and ask again only when this moves.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // Replaces the given parts of the stored contents in one transaction (the
    // parts kept read in it) and serves the result; as `import_into`, writes
    // the events of what the database did not hold (with deliveries for the
    // sinks). Throws `state::StateError`.
    void load(state::Replacement parts);
    // Serves what the database holds; false (and nothing served) when it has
    // never been written.
    bool load_stored();
    // Serves the database anew when another process has written it since
    // the view was built; true when it did.
    bool reload_if_changed();

    // The recipient writes; each is one transaction, with an event (and its
    // deliveries) for each recipient whose member now sees another order or
    // its tracking (a link made, lost or moved to another customer). On a
    // database never written, they start from no customers and no store,
    // load it, and tell no one. Throw
    // `state::StateError` when the database fails; `state::GenerationMoved`
    // when other processes wrote it under each of `write_tries` tries.
    WriteSummary replace_recipients(std::vector<Recipient> recipients);
    // Each recipient replaces the first with its id in its place, or goes at
    // the end (`state::recipients_after_put`).
    WriteSummary add_recipients(std::vector<Recipient> recipients);
    // Removes every recipient with that id; absent (and nothing written)
    // when there is none.
    std::optional<WriteSummary> delete_recipient(std::string_view recipient_id);

    // Applies `change` to the stored records and serves the result; in the
    // same transaction writes one event per recipient whose report row
    // changed (with a pending delivery per sink of `set_sinks`) and marks the
    // deliveries `done` processed. No event is written for a recipient whose
    // customer the change redacts: the row before would keep what the redact
    // removes. Returns the events written. On a database never written, starts
    // from no records. Throws `state::StateError`.
    //
    // `fetched_at` is when the fetch that found the change began: a put or
    // delete of a record that a change fetched later has already applied is
    // dropped, so that a slow fetch (a reconciliation's pages) never rolls
    // back what a quicker one brought in meanwhile.
    std::vector<state::Event> apply(
        const state::StoreChange& change, std::span<const std::int64_t> done,
        std::chrono::steady_clock::time_point fetched_at = std::chrono::steady_clock::now());
    // Whether a fetch of `record` (an order's key, a customer's gid) that
    // began at or after `at` (a wall-clock time, such as when Shopify saw a
    // change) has been applied; the fetches are remembered for an hour past
    // the last one applied. From any thread.
    bool fetched_since(std::string_view record, std::chrono::system_clock::time_point at) const;

    // The sinks each new event gets a delivery for ("discord", "generic").
    void set_sinks(std::vector<std::string> sinks);
    // Told of every committed write with events; null: none. Must outlive
    // the catalog's use.
    void set_event_feed(EventFeed* feed);

    // Taken around each of the catalog's database writes; other writers of
    // this process to the same file (the webhook intake) take it too, so
    // that a writer waits here and goes on the moment the other is done,
    // not in SQLite's busy handler, which sleeps in steps of up to 100 ms.
    std::mutex& write_turn() { return write_turn_; }

    // How many times a write is built before it gives up on a database that
    // another process keeps writing under it.
    static constexpr int write_tries = 5;

private:
    // Under `writer_`: the current view, after serving the database anew
    // when another process has written it.
    std::shared_ptr<const View> current_for_write();
    // Under `writer_`: `attempt(base)` with the current view as `base`, again
    // from the database's new state each time its write finds that the
    // database moved past `base.generation`, up to `write_tries` times.
    template <typename Attempt>
    auto from_current(Attempt attempt);
    void reload_locked();
    // Swaps in `base` with `recipients` after the database has committed them,
    // and wakes the feed when the write had events.
    WriteSummary publish_recipients(const View& base,
                                    std::shared_ptr<const RecipientData> recipients,
                                    bool with_events);
    // The events of a recipient write from `base` to `next`: the members who
    // now see another order, or an order where there was none.
    std::vector<state::NewEvent> link_events(const View& base, const View& next);
    // `base` with the recipients of `list`, linked anew.
    View with_list(const View& base, std::shared_ptr<const RecipientList> list) const;
    // What a change does to `base`'s customers: their part anew (sharing
    // what it leaves), which handles' entries it rewrote or removed, and
    // whether the listed customers changed, so that every recipient is
    // linked anew. Reads the records it touches from the database, at
    // `base`'s generation (`state::GenerationMoved` when it moved).
    struct Changed {
        std::shared_ptr<const CustomerData> customers{};
        std::vector<bool> touched{};
        bool all_touched = false;
        bool relinked = false;
    };
    Changed change_customers(const View& base, const state::StoreChange& change);
    // The usernames of `next` anew, from the stored list (at `generation`)
    // as `change` edits it.
    void name_anew(CustomerData& next, std::int64_t generation, const state::StoreChange& change);
    void publish(View view);
    // One try of `apply` from `base`, with `fresh` kept of the change; the
    // events written.
    std::vector<state::Event> apply_to(const View& base, const state::StoreChange& fresh,
                                       std::span<const std::int64_t> done);
    // `change` less what a later fetch has applied; notes `fetched_at` for
    // what is kept.
    state::StoreChange keep_fresh(const state::StoreChange& change,
                                  std::chrono::steady_clock::time_point fetched_at);

    mutable std::mutex writer_;
    std::mutex write_turn_;
    // The database, on a connection of the catalog's own.
    state::Connection connection_;
    state::Outbox outbox_{connection_};
    state::RecordStore records_{connection_, outbox_};
    state::Meta meta_{connection_};
    unsigned jobs_;
    std::vector<std::string> sinks_;
    EventFeed* feed_ = nullptr;
    // When the fetch that last applied each order (by key) or customer (by
    // gid) began: for `apply`, which drops what a later fetch overtook, and
    // for the signal processor, which skips what such a fetch already saw.
    mutable std::mutex fetched_mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point, TextHash,
                       std::equal_to<>>
        fetched_;
    mutable std::mutex view_mutex_;
    std::shared_ptr<const View> view_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace service::server

#endif  // SERVICE_SERVER_CATALOG_HPP_
