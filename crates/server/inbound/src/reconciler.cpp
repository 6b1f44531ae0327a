// Reconciliation with the store: the interval parser, one pass (the orders
// and customers updated since the cursor, less an overlap) and the passes
// on their worker.

#include "service/server/reconciler.hpp"

#include <charconv>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "state_records.hpp"

namespace service::server {

// Catches the served data up with Shopify in repeated passes on a worker thread, and parses
// interval texts. A pass reads the cursor, fetches what changed since, applies it through the
// catalog and only then moves the cursor, so a throw on the way leaves the cursor where it was.
// `run_passes` turns such a throw into a log line and a retry. `start` and `stop` act on the
// worker alone, while `pass_mutex_` keeps a direct call of `reconcile` apart from the thread's
// pass.
std::chrono::milliseconds parse_interval(std::string_view text) {
    const auto bad = [&] {
        // Appended piece by piece: GCC 12 misreads "literal" + string (-Wrestrict).
        std::string message = "\"";
        message += text;
        message +=
            "\" is not an interval: give a whole number and s, m or h (\"30s\", \"10m\", "
            "\"1h\"), or 0 for none";
        return std::invalid_argument(message);
    };
    if (text == "0") return std::chrono::milliseconds{0};
    // A lone digit such as "5" has no unit; an empty text must not reach `substr` and `back`
    // below.
    if (text.size() < 2) throw bad();
    long long count = 0;
    const std::string_view digits = text.substr(0, text.size() - 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // `from_chars` stops at the first character that is no digit, so "1.5h" leaves `end` at the
    // dot and is refused. The upper limit keeps the conversion in range: 100'000'000 hours are
    // 3.6e14 ms.
    if (error != std::errc{} || end != digits.data() + digits.size() || count < 0 ||
        count > 100'000'000) {
        throw bad();
    }
    switch (text.back()) {
        case 's':
            return std::chrono::seconds(count);
        case 'm':
            return std::chrono::minutes(count);
        case 'h':
            return std::chrono::hours(count);
        default:
            throw bad();
    }
}

Reconciler::Reconciler(state::Connection connection, Catalog& catalog,
                       const shopify::AdminApiSource& source, ReconcileSettings settings, Log log)
    : connection_(std::move(connection)),
      catalog_(catalog),
      source_(source),
      settings_(settings),
      log_(std::move(log)) {}

Reconciler::~Reconciler() { stop(); }

void Reconciler::start() {
    worker_.start([this](const std::stop_token&) { run_passes(); });
}

bool Reconciler::stop_by(std::chrono::steady_clock::time_point deadline) {
    return worker_.stop_by(deadline);
}

void Reconciler::stop() { worker_.stop(); }

ReconcileSummary Reconciler::reconcile() {
    const std::scoped_lock pass(pass_mutex_);
    // Taken before the reads, so that a change made while they run falls after the new cursor and
    // is read by the next pass.
    const auto started = std::chrono::system_clock::now();
    const auto fetched_at = std::chrono::steady_clock::now();
    const std::optional<std::chrono::system_clock::time_point> cursor = meta_.reconciled_at();
    if (!cursor) {
        meta_.set_reconciled_at(started);
        return {};
    }
    // With the cursor at 12:00 and an overlap of 2 minutes, this reads from 11:58.
    const auto since = *cursor - settings_.overlap;
    state::StoreChange change;
    for (const shopify::OrderState& order : source_.orders_updated_since(since)) {
        change.orders.push_back(order_put(order));
    }
    for (const shopify::CustomerState& customer : source_.customers_updated_since(since)) {
        change.customers.push_back(customer_put(customer));
    }
    ReconcileSummary summary{
        .read = true, .orders = change.orders.size(), .customers = change.customers.size()};
    if (!change.empty()) summary.events = catalog_.apply(change, {}, fetched_at).size();
    meta_.set_reconciled_at(started);
    log_.info("sync", {{"kind", "reconcile"},
                       {"orders", summary.orders},
                       {"customers", summary.customers},
                       {"events", summary.events},
                       {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - fetched_at)
                                       .count()}});
    return summary;
}

void Reconciler::run_passes() {
    for (;;) {
        std::chrono::milliseconds next = settings_.every;
        try {
            reconcile();
        } catch (const std::exception& e) {
            // With `every` at 10 minutes and `retry` at 30 s the next pass comes in 30 s; with
            // `every` at 10 s it stays 10 s. Zero would mean sleeping until a stop, so a failure
            // takes `retry` there too.
            if (next.count() == 0 || settings_.retry < next) next = settings_.retry;
            log_.error("sync", {{"kind", "reconcile"},
                                {"outcome", "failed"},
                                {"retry_in_ms", next.count()},
                                {"error", e.what()}});
        }
        // Nothing wakes the reconciler: it sleeps until the next pass or a stop.
        const auto until = next.count() == 0 ? base::Worker::Clock::time_point::max()
                                             : base::Worker::Clock::now() + next;
        while (worker_.sleep_until(until)) {
            if (base::Worker::Clock::now() >= until) break;
        }
        if (worker_.stop_requested()) return;
    }
}

}  // namespace service::server
