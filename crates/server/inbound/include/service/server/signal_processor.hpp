// Turns recorded webhook deliveries into changes of the served data.
//
// A delivery is a signal, not the truth: the processor takes the order or
// customer each names, coalesces the signals by record (many deliveries for
// one order cost one fetch), fetches what Shopify holds now through the live
// source and applies it with `Catalog::apply`, which marks the deliveries
// processed in the same transaction. A late or repeated delivery therefore
// cannot roll a record back. A fetch or write that fails leaves the
// deliveries pending and is retried with capped exponential backoff; at
// start, everything still pending (say, after a crash between acknowledging
// and processing) is processed first.

#ifndef SERVICE_SERVER_SIGNAL_PROCESSOR_HPP_
#define SERVICE_SERVER_SIGNAL_PROCESSOR_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <service/base/worker.hpp>
#include <service/shopify/admin_api_source.hpp>
#include <service/state/changes.hpp>
#include <service/state/connection.hpp>
#include <service/state/delivery_log.hpp>
#include <service/state/outbox.hpp>

#include "service/server/catalog.hpp"
#include "service/server/log.hpp"

namespace service::server {

struct SignalSettings {
    // The most deliveries one pass reads (and coalesces).
    std::size_t batch = 10'000;
    // After a wake, how long further deliveries may gather before a pass
    // reads them: a burst for one order then costs one fetch.
    std::chrono::milliseconds gather{20};
    // Records per fetch call; a stop waits for one call at most (the pass is
    // then dropped, its deliveries left pending for the next run).
    std::size_t fetch_chunk = 50;
    // Processed deliveries are kept this long for their event ids (Shopify
    // retries a delivery for up to 48 h), then forgotten, once an hour.
    std::chrono::hours keep_processed{72};
    // Outbox events every sink has delivered are kept this long for the
    // readers of GET /v1/events, then forgotten with the deliveries; failed
    // and pending ones stay.
    std::chrono::hours keep_delivered_events{24 * 30};
    // Backoff after a failed pass: base * 2^(n-1), at most `backoff_cap`.
    std::chrono::milliseconds backoff_base{500};
    std::chrono::milliseconds backoff_cap{60'000};

    bool operator==(const SignalSettings&) const = default;
};

// What one pass asks of Shopify and the store, coalesced from its deliveries.
struct SignalPlan {
    std::vector<std::string> orders{};     // order gids to fetch
    std::vector<std::string> customers{};  // customer gids to fetch
    std::vector<std::string> redacted_customers{};
    std::vector<std::string> redacted_orders{};
    bool redact_shop = false;
    // The deliveries the pass marks processed.
    std::vector<std::int64_t> done{};

    bool operator==(const SignalPlan&) const = default;
};

// Coalesces `deliveries` (in arrival order): each record once; a redacted
// customer and its orders are not fetched; after a shop redact nothing is.
// An order or customer delivery that `covered` says an earlier fetch saw
// already is only marked processed, as is one whose topic the connector
// does not read (`shopify::signal_kind`).
SignalPlan plan_signals(std::span<const state::StoredDelivery> deliveries,
                        const std::function<bool(const state::Delivery&)>& covered = {});

class SignalProcessor {
public:
    // Reads the deliveries through `connection` (one of its own) and
    // applies through `catalog`; `source` must outlive the processor. `log`
    // takes one "webhooks" line per pass (the deliveries, the records
    // fetched, the events written, how long), and its failures.
    SignalProcessor(state::Connection connection, Catalog& catalog,
                    const shopify::AdminApiSource& source, SignalSettings settings = {},
                    Log log = {});
    SignalProcessor(const SignalProcessor&) = delete;
    SignalProcessor& operator=(const SignalProcessor&) = delete;
    // Stops, as `stop` does.
    ~SignalProcessor();

    // Starts the thread, which first processes every delivery pending.
    void start();
    // `recorded` new deliveries were committed: process them.
    void wake(std::size_t recorded);
    // Finishes the pass in progress, then ends the thread.
    void stop();
    // Asks the thread to end and waits for it until `deadline`; false when
    // it is still in a call to Shopify then (a held request, an empty cost
    // bucket). Nothing of that pass is written yet, so a process that exits
    // then loses nothing: the next start takes it up again.
    bool stop_by(std::chrono::steady_clock::time_point deadline);

    // Deliveries recorded and not yet processed, as last counted.
    std::int64_t pending() const { return pending_.load(std::memory_order_relaxed); }
    // Waits until the processor has nothing pending or `deadline` passes;
    // true when it has nothing pending.
    bool wait_idle(std::chrono::steady_clock::time_point deadline) const;

private:
    void run_passes();
    // Forgets the deliveries processed before `keep_processed` and the
    // delivered events older than `keep_delivered_events`, at most once an
    // hour, so that neither table grows without bound.
    void forget_old();
    // One pass over what is pending; true when the batch was full (more
    // may be waiting).
    bool pass();
    // What Shopify holds now for the records of `plan`; absent when stopped
    // between fetches.
    std::optional<state::StoreChange> fetch_change(const SignalPlan& plan) const;
    // Waits `span` (whatever wakes it meanwhile) unless stopped first; false
    // when stopped.
    bool pause(std::chrono::milliseconds span);
    bool stopping() const { return worker_.stop_requested(); }
    // Fetches `ids` a chunk at a time; absent when stopped in between.
    template <class Record, class Fetch>
    std::optional<std::vector<Record>> fetch_all(const std::vector<std::string>& ids,
                                                 const Fetch& fetch) const;

    state::Connection connection_;
    state::DeliveryLog deliveries_{connection_};
    state::Outbox outbox_{connection_};
    Catalog& catalog_;
    const shopify::AdminApiSource& source_;
    SignalSettings settings_;
    Log log_;
    std::atomic<std::int64_t> pending_{0};
    std::chrono::steady_clock::time_point forgotten_at_{};
    // Whether deliveries wait to be processed, and whether a pass found none
    // since the last wake, for `wait_idle`.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool woken_ = true;
    bool idle_ = false;
    // Last: started by `start`, joined first.
    base::Worker worker_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_SIGNAL_PROCESSOR_HPP_
