// The signal processor: coalescing recorded deliveries into fetches, the
// passes on their worker with backoff, and forgetting what is old.

#include "service/server/signal_processor.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include <service/base/backoff.hpp>
#include <service/shopify/mapping.hpp>
#include <service/shopify/webhook.hpp>

#include "state_records.hpp"

namespace service::server {

using shopify::SignalKind;

// Reduces the pending deliveries to a plan of distinct records, fetches those from Shopify and
// applies the result together with the marks on the deliveries. `wake` sets `woken_` and then
// wakes the worker, whose `run_passes` clears the flag and repeats `pass` while batches come back
// full. `pass` chains `plan_signals`, `fetch_change` and `Catalog::apply`; a throw from them
// reaches `run_passes`, which backs off and sets the flag again. `mutex_` guards `woken_` and
// `idle_`, which `wait_idle` reads together, while `pending_` is an atomic count.
SignalPlan plan_signals(std::span<const state::StoredDelivery> deliveries,
                        const std::function<bool(const state::Delivery&)>& covered) {
    std::set<std::string> orders;
    std::set<std::string> customers;
    std::set<std::string> redacted;
    std::set<std::string> redacted_orders;
    SignalPlan plan;
    for (const state::StoredDelivery& stored : deliveries) {
        // Added whatever the topic, even when nothing is fetched for it; a delivery left out would
        // stay pending and be read again by each pass.
        plan.done.push_back(stored.seq);
        const state::Delivery& delivery = stored.delivery;
        // As the connector read the topic when the delivery came in.
        switch (shopify::signal_kind(delivery.topic)) {
            case SignalKind::order:
                // `covered` is tested first because it may be empty, and calling an empty
                // `std::function` throws.
                if (!delivery.resource.empty() && !(covered && covered(delivery))) {
                    orders.insert(delivery.resource);
                }
                break;
            case SignalKind::customer:
            case SignalKind::customer_deleted:
                // Either way the customer is fetched: absent means deleted.
                if (!delivery.resource.empty() && !(covered && covered(delivery))) {
                    customers.insert(delivery.resource);
                }
                break;
            case SignalKind::customer_redact:
                if (!delivery.resource.empty()) redacted.insert(delivery.resource);
                redacted_orders.insert(delivery.orders.begin(), delivery.orders.end());
                break;
            case SignalKind::shop_redact:
                plan.redact_shop = true;
                break;
            case SignalKind::data_request:
            case SignalKind::ignored:
                break;
        }
    }
    // Only the flag and `done` are returned; the records gathered so far are dropped.
    if (plan.redact_shop) return plan;
    // Done after the loop, so a redact wins over an update of the same customer whichever of them
    // arrived first.
    for (const std::string& id : redacted) customers.erase(id);
    for (const std::string& id : redacted_orders) orders.erase(id);
    plan.orders.assign(orders.begin(), orders.end());
    plan.customers.assign(customers.begin(), customers.end());
    plan.redacted_customers.assign(redacted.begin(), redacted.end());
    plan.redacted_orders.assign(redacted_orders.begin(), redacted_orders.end());
    return plan;
}

SignalProcessor::SignalProcessor(state::Connection connection, Catalog& catalog,
                                 const shopify::AdminApiSource& source, SignalSettings settings,
                                 Log log)
    : connection_(std::move(connection)),
      catalog_(catalog),
      source_(source),
      settings_(settings),
      log_(std::move(log)) {
    pending_.store(static_cast<std::int64_t>(deliveries_.pending_delivery_count()));
}

SignalProcessor::~SignalProcessor() { stop(); }

// `woken_` starts out true, so the first pass needs no `wake`.
void SignalProcessor::start() {
    worker_.start([this](const std::stop_token&) { run_passes(); });
}

void SignalProcessor::wake(std::size_t recorded) {
    pending_.fetch_add(static_cast<std::int64_t>(recorded), std::memory_order_relaxed);
    {
        const std::scoped_lock lock(mutex_);
        woken_ = true;
        idle_ = false;
    }
    changed_.notify_all();
    worker_.wake();
}

bool SignalProcessor::stop_by(std::chrono::steady_clock::time_point deadline) {
    return worker_.stop_by(deadline);
}

void SignalProcessor::stop() { worker_.stop(); }

bool SignalProcessor::wait_idle(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // Both flags are needed: `woken_` is already false while a pass runs, and `idle_` turns true
    // only after it.
    return changed_.wait_until(lock, deadline, [&] { return idle_ && !woken_; });
}

bool SignalProcessor::pause(std::chrono::milliseconds span) {
    const auto until = base::Worker::Clock::now() + span;
    // A `wake` can end the sleep early, so the clock decides; without the loop a steady stream of
    // deliveries would cut a backoff short.
    while (base::Worker::Clock::now() < until) {
        if (!worker_.sleep_until(until)) return false;
    }
    return !stopping();
}

void SignalProcessor::run_passes() {
    int failures = 0;
    for (;;) {
        if (stopping()) return;
        bool woken = false;
        {
            const std::scoped_lock lock(mutex_);
            woken = woken_;
        }
        if (!woken) {
            // Until `wake`, which sets `woken_` first.
            worker_.sleep_until(base::Worker::Clock::time_point::max());
            continue;
        }
        // Skipped on a retry, which has already waited out its backoff.
        if (failures == 0 && settings_.gather.count() > 0 && !pause(settings_.gather)) return;
        {
            const std::scoped_lock lock(mutex_);
            // Cleared before the pass reads: a `wake` that comes during the pass sets it again and
            // brings another pass. Cleared afterwards, that wake would be lost.
            woken_ = false;
        }
        bool more = true;
        try {
            while (more) more = pass();
            failures = 0;
        } catch (const std::exception& e) {
            // A call cut short by the stop.
            if (stopping()) return;
            // The deliveries stay pending: try again after a while.
            ++failures;
            log_.error("webhooks",
                       {{"outcome", "retry"}, {"attempt", failures}, {"error", e.what()}});
            // With the default settings the waits are 500 ms, 1 s, 2 s and so on; the eighth would
            // be 64 s and is held to 60 s.
            const base::Backoff backoff{.base = settings_.backoff_base,
                                        .cap = settings_.backoff_cap};
            if (!pause(backoff.ceiling(static_cast<unsigned>(failures)))) return;
            const std::scoped_lock lock(mutex_);
            // It was cleared before the failed pass; unless set again, the loop would sleep until
            // some new delivery came.
            woken_ = true;
            continue;
        }
        forget_old();
        const std::scoped_lock lock(mutex_);
        if (!woken_) idle_ = true;
        changed_.notify_all();
    }
}

void SignalProcessor::forget_old() {
    const auto now = std::chrono::steady_clock::now();
    // The default time point means not yet run. It is tested apart because a steady clock may
    // itself read less than an hour.
    if (forgotten_at_ != std::chrono::steady_clock::time_point{} &&
        now - forgotten_at_ < std::chrono::hours(1)) {
        return;
    }
    // Set before the attempt, so a failed one also waits an hour.
    forgotten_at_ = now;
    try {
        // These deletes go through the processor's own connection rather than `Catalog::apply`, so
        // the turn is taken here.
        const std::scoped_lock turn(catalog_.write_turn());
        const auto wall = std::chrono::system_clock::now();
        deliveries_.forget_deliveries(wall - settings_.keep_processed);
        outbox_.forget_events(wall - settings_.keep_delivered_events);
    } catch (const std::exception& e) {
        log_.error("forget", {{"error", e.what()}});
    }
}

template <class Record, class Fetch>
std::optional<std::vector<Record>> SignalProcessor::fetch_all(const std::vector<std::string>& ids,
                                                              const Fetch& fetch) const {
    std::vector<Record> found;
    // A chunk of 0 would never advance the loop. With 50, 120 ids are fetched as 50, 50 and 20.
    const std::size_t chunk = std::max<std::size_t>(1, settings_.fetch_chunk);
    for (std::size_t begin = 0; begin < ids.size(); begin += chunk) {
        // Absent, not a partial list: `fetch_change` would take the ids missing from it for
        // deleted records.
        if (stopping()) return std::nullopt;
        const std::span<const std::string> part(ids.data() + begin,
                                                std::min(chunk, ids.size() - begin));
        std::vector<Record> records = fetch(part);
        found.insert(found.end(), std::make_move_iterator(records.begin()),
                     std::make_move_iterator(records.end()));
    }
    return found;
}

std::optional<state::StoreChange> SignalProcessor::fetch_change(const SignalPlan& plan) const {
    state::StoreChange change;
    change.redact_shop = plan.redact_shop;
    if (!plan.redact_shop) {
        const std::set<std::string_view> redacted(plan.redacted_customers.begin(),
                                                  plan.redacted_customers.end());
        // Holds views into the fetched records, which must stay alive and unchanged while it is
        // searched.
        std::set<std::string_view> found;
        const auto orders = fetch_all<shopify::OrderState>(
            plan.orders,
            [&](std::span<const std::string> ids) { return source_.fetch_orders(ids); });
        if (!orders) return std::nullopt;
        for (const shopify::OrderState& order : *orders) {
            // The store knows an order by its key, not its gid.
            found.insert(order.order.id);
            // The redact in this pass removes what is filed under it.
            if (redacted.contains(order.order.customer_id)) continue;
            change.orders.push_back(order_put(order));
        }
        // An order asked for and not returned counts as deleted. One skipped above for its
        // redacted customer is in `found`, so it is not listed here.
        for (const std::string& gid : plan.orders) {
            std::string key = shopify::order_key(gid);
            if (!found.contains(key)) change.deleted_orders.push_back(std::move(key));
        }
        found.clear();
        const auto customers = fetch_all<shopify::CustomerState>(
            plan.customers,
            [&](std::span<const std::string> ids) { return source_.fetch_customers(ids); });
        if (!customers) return std::nullopt;
        for (const shopify::CustomerState& customer : *customers) {
            found.insert(customer.customer.id);
            change.customers.push_back(customer_put(customer));
        }
        for (const std::string& id : plan.customers) {
            if (!found.contains(id)) change.deleted_customers.push_back(id);
        }
        change.redacted_customers = plan.redacted_customers;
        for (const std::string& gid : plan.redacted_orders) {
            change.deleted_orders.push_back(shopify::order_key(gid));
        }
    }
    return change;
}

bool SignalProcessor::pass() {
    const std::vector<state::StoredDelivery> pending =
        deliveries_.pending_deliveries(settings_.batch);
    if (pending.empty()) {
        pending_.store(0, std::memory_order_relaxed);
        return false;
    }
    // A fetch that began after an event was triggered saw it; the allowance
    // covers a skew between Shopify's clock and this one. The catalog knows
    // every fetch applied, the reconciler's too.
    constexpr std::chrono::seconds skew{1};
    const SignalPlan plan = plan_signals(pending, [&](const state::Delivery& delivery) {
        // Without a trigger time nothing shows that an earlier fetch saw the event, so the record
        // is fetched.
        if (!delivery.triggered_at) return false;
        const bool order = shopify::signal_kind(delivery.topic) == SignalKind::order;
        return catalog_.fetched_since(
            order ? shopify::order_key(delivery.resource) : delivery.resource,
            *delivery.triggered_at + skew);
    });
    // Taken before the fetch, so that an event triggered while it runs does not count as covered
    // by it.
    const auto fetched_at = std::chrono::steady_clock::now();
    const std::optional<state::StoreChange> change = fetch_change(plan);
    // Stopped between fetches: nothing is applied and the deliveries stay pending.
    if (!change) return false;
    // Called even when the change is empty, since the deliveries in `done` must still be marked.
    const std::size_t events = catalog_.apply(*change, plan.done, fetched_at).size();
    log_.info("webhooks", {{"deliveries", pending.size()},
                           {"orders", plan.orders.size()},
                           {"customers", plan.customers.size()},
                           {"redacted_customers", plan.redacted_customers.size()},
                           {"redacted_orders", plan.redacted_orders.size()},
                           {"redacted_shop", plan.redact_shop},
                           {"events", events},
                           {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - fetched_at)
                                           .count()}});
    // Counted afresh rather than reduced by the batch, as the intake may have recorded more
    // meanwhile.
    pending_.store(static_cast<std::int64_t>(deliveries_.pending_delivery_count()),
                   std::memory_order_relaxed);
    // Exactly 10'000 pending also counts as full; the next pass then finds none and ends the loop.
    return pending.size() >= settings_.batch;
}

}  // namespace service::server
