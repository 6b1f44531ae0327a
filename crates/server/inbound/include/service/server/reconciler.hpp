// Reconciliation: at start and then every so often, asks Shopify for the
// orders and customers updated since the last successful pass (less a small
// overlap) and applies them, so that a change no webhook told of (a lost
// delivery, downtime) is caught up by itself.
//
// The cursor is the database's `reconciled_at`; a pass moves it to when the
// pass began, only once its change is committed. Without a cursor a pass
// reads nothing and sets it: the data then comes from a full load.

#ifndef SERVICE_SERVER_RECONCILER_HPP_
#define SERVICE_SERVER_RECONCILER_HPP_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include <service/base/worker.hpp>
#include <service/shopify/admin_api_source.hpp>
#include <service/state/connection.hpp>
#include <service/state/meta.hpp>

#include "service/server/catalog.hpp"
#include "service/server/log.hpp"

namespace service::server {

struct ReconcileSettings {
    // Between passes; zero: no passes but those asked for.
    std::chrono::milliseconds every{std::chrono::minutes(10)};
    // Reads from this long before the cursor, for clocks and commits that
    // straddle it.
    std::chrono::milliseconds overlap{std::chrono::minutes(2)};
    // After a failed pass, the next comes this soon (but never later than `every`).
    std::chrono::milliseconds retry{std::chrono::seconds(30)};

    bool operator==(const ReconcileSettings&) const = default;
};

// What one pass found.
struct ReconcileSummary {
    // False when there was no cursor (nothing read).
    bool read = false;
    std::size_t orders = 0;
    std::size_t customers = 0;
    std::size_t events = 0;

    bool operator==(const ReconcileSummary&) const = default;
};

// Parses "0", "30s", "10m", "1h" (a whole number and a unit; a bare 0) into
// a duration. Throws `std::invalid_argument` naming what is wrong.
std::chrono::milliseconds parse_interval(std::string_view text);

class Reconciler {
public:
    // Reads and moves the cursor through `connection` (one of its own) and
    // applies through `catalog`; `source` must outlive it. `log` takes one
    // "sync" line per pass (what it read and changed, how long), and its
    // failures.
    Reconciler(state::Connection connection, Catalog& catalog,
               const shopify::AdminApiSource& source, ReconcileSettings settings = {},
               Log log = {});
    Reconciler(const Reconciler&) = delete;
    Reconciler& operator=(const Reconciler&) = delete;
    // Stops, as `stop` does.
    ~Reconciler();

    // Starts the thread: a pass now, then one every `every` (none when it
    // is zero).
    void start();
    // Ends the thread after the pass in progress.
    void stop();
    // Asks the thread to end and waits for it until `deadline`; false when
    // it is still in a call to Shopify then (a held request, an empty cost
    // bucket). Nothing of that pass is written yet, so a process that exits
    // then loses nothing: the next start takes it up again.
    bool stop_by(std::chrono::steady_clock::time_point deadline);

    // One pass on the caller's thread. Throws `shopify::ApiError` or
    // `state::StateError`; the cursor then stays.
    ReconcileSummary reconcile();

private:
    void run_passes();

    state::Connection connection_;
    state::Meta meta_{connection_};
    Catalog& catalog_;
    const shopify::AdminApiSource& source_;
    ReconcileSettings settings_;
    Log log_;
    // One pass at a time: the thread's and a caller's of `reconcile`.
    std::mutex pass_mutex_;
    // Last: started by `start`, joined first.
    base::Worker worker_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_RECONCILER_HPP_
