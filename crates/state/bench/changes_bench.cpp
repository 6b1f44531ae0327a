// Times what keeps the store current, on real files in a temporary
// directory:
//
//   state_changes_bench [--benchmark_filter=...]
//
// - RecordDeliveries/N: the intake's group commit of N new deliveries.
// - RecordBesideApply/N/P: the same on a connection of its own while another
//   connection applies one-order changes to a store of the service's target
//   size, pausing P ms after each (the intake waits for each of those
//   writes).
// - ApplyOneOrder: `RecordStore::apply` of one order's new fulfillment status
//   with one event, on that store (100 000 customers, 20 000 recipients,
//   140 000 orders); the derived rows are computed beforehand.
// - CountOutbox, DueDeliveries: /metrics' counts, and a worker's look for
//   due deliveries, beside 100 000 delivered events (two sinks) and 100
//   pending.
// - ApplyChangeInMemory, ApplyChangeInMemoryFiled: `apply_change` of that
//   change on the contents, without and with the orders' filing.
// Each reports the mean and, as counters, the median, the 99th percentile
// and the slowest of the timed calls (p50_ms, p99_ms, max_ms).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <service/state/changes.hpp>
#include <service/state/database.hpp>

#include "generated.hpp"

namespace {

using namespace service;
using namespace service::state;
using Clock = std::chrono::steady_clock;

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "state-changes-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Times one call for manual timing, and keeps it for the percentiles.
class Samples {
public:
    template <typename Call>
    void time(benchmark::State& state, Call call) {
        const auto start = Clock::now();
        call();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        seconds_.push_back(seconds);
    }
    void report(benchmark::State& state) {
        if (seconds_.empty()) return;
        std::sort(seconds_.begin(), seconds_.end());
        const auto at = [&](double q) {
            return seconds_[std::min(
                       seconds_.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(seconds_.size())))] *
                   1e3;
        };
        state.counters["p50_ms"] = at(0.50);
        state.counters["p99_ms"] = at(0.99);
        state.counters["max_ms"] = seconds_.back() * 1e3;
    }

private:
    std::vector<double> seconds_;
};

// N deliveries with event ids not used before.
std::vector<Delivery> batch(std::size_t n, std::size_t& next) {
    std::vector<Delivery> deliveries(n);
    for (Delivery& d : deliveries) {
        const std::string id = std::to_string(next++);
        d.event_id = "e7c1b2a0-" + id;
        d.topic = "fulfillment_events/create";
        d.resource = "gid://shopify/Order/5" + id;
        d.received_at = std::chrono::system_clock::now();
    }
    return deliveries;
}

void RecordDeliveries(benchmark::State& state) {
    const TempDir dir;
    Database database(dir / "state.db");
    const auto n = static_cast<std::size_t>(state.range(0));
    std::size_t next = 0;
    Samples samples;
    for (auto _ : state) {
        (void)_;
        auto deliveries = batch(n, next);
        samples.time(state, [&] {
            benchmark::DoNotOptimize(database.deliveries.record_deliveries(deliveries));
        });
    }
    samples.report(state);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RecordDeliveries)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The target-size store, written to a file, with two versions of one
// order's fulfillments and the derived rows after each.
struct Store {
    // Written to `path`.
    explicit Store(const std::filesystem::path& path) {
        Contents contents = bench::generate(100000, 20000, 140000);
        Database database(path);
        database.records.replace({.recipients = contents.recipients,
                                  .customers = contents.customers,
                                  .store = contents.store},
                                 bench::derive(contents));
        make_changes(contents);
    }
    // In memory only.
    explicit Store(Contents contents) { make_changes(contents); }

    void make_changes(Contents& contents) {
        // A linked recipient's customer's last order.
        const auto& links = bench::derive(contents).links;
        const auto linked = std::find_if(links.begin(), links.end(), [](const LinkedRecipient& l) {
            return l.shopify_customer_id.has_value();
        });
        const auto& orders = contents.store.orders_by_customer.at(*linked->shopify_customer_id);
        const ShopifyOrder& order = *std::max_element(
            orders.begin(), orders.end(),
            [](const ShopifyOrder& a, const ShopifyOrder& b) { return a.id < b.id; });
        for (const char* status : {"in_transit", "delivered"}) {
            OrderPut put{.order = order,
                         .fulfillments = contents.store.fulfillments_by_order.at(order.id),
                         .tracking = contents.store.tracking_by_order.at(order.id)};
            for (auto& f : put.fulfillments) f.status = status;
            changes.push_back({.orders = {put}});
            apply_change(contents, changes.back());
            derived.push_back(bench::derive(contents));
        }
        event = {
            .recipient_id = linked->recipient_id,
            .user_id = linked->user_id,
            .before_row = records::ReportRow{.shipment = {.order_name = "#1001",
                                                          .fulfillment_status = "In Transit"}},
            .after_row = {.shipment = {.order_name = "#1001", .fulfillment_status = "Delivered"}}};
    }
    std::vector<StoreChange> changes;
    std::vector<Derived> derived;
    NewEvent event;
};

void ApplyOneOrder(benchmark::State& state) {
    const TempDir dir;
    const Store store(dir / "state.db");
    Database database(dir / "state.db");
    const std::vector<std::string> sinks{"discord"};
    Samples samples;
    std::size_t i = 0;
    for (auto _ : state) {
        (void)_;
        const std::size_t which = i++ % 2;
        samples.time(state, [&] {
            database.records.apply(store.changes[which], store.derived[which],
                                   std::span(&store.event, 1), sinks, {});
        });
    }
    samples.report(state);
}
BENCHMARK(ApplyOneOrder)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same change to the contents in memory, as the catalog makes it to a
// copy of its contents (the copy not timed).
void ApplyChangeInMemory(benchmark::State& state) {
    Contents contents = bench::generate(100000, 20000, 140000);
    const Store store(contents);
    Samples samples;
    std::size_t i = 0;
    for (auto _ : state) {
        (void)_;
        const std::size_t which = i++ % 2;
        samples.time(state, [&] { apply_change(contents, store.changes[which]); });
    }
    samples.report(state);
}
BENCHMARK(ApplyChangeInMemory)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same with the filing of the orders kept beside the contents.
void ApplyChangeInMemoryFiled(benchmark::State& state) {
    Contents contents = bench::generate(100000, 20000, 140000);
    const Store store(contents);
    OrderFiling filing = file_orders(contents.store.orders_by_customer);
    Samples samples;
    std::size_t i = 0;
    for (auto _ : state) {
        (void)_;
        const std::size_t which = i++ % 2;
        samples.time(state, [&] { apply_change(contents, store.changes[which], filing); });
    }
    samples.report(state);
}
BENCHMARK(ApplyChangeInMemoryFiled)->UseManualTime()->Unit(benchmark::kMillisecond);

// An outbox of 100 000 events delivered to two sinks and 100 pending.
struct FullOutbox {
    FullOutbox() : database(dir / "state.db") {
        database.records.replace({}, {});
        const std::vector<std::string> sinks{"discord", "generic"};
        std::vector<NewEvent> events(1000);
        for (std::size_t i = 0; i < events.size(); ++i) {
            events[i].recipient_id = std::to_string(i % 300);
            events[i].after_row = {
                .shipment = {.order_name = "#1001", .fulfillment_status = "Delivered"}};
            events[i].time = std::chrono::system_clock::now();
        }
        for (int round = 0; round < 100; ++round) {
            for (const Event& e : database.records.apply({}, {}, events, sinks, {}))
                for (const std::string& sink : sinks) database.outbox.mark_delivered(e.seq, sink);
        }
        database.records.apply({}, {}, std::span(events).first(100), sinks, {});
    }
    TempDir dir;
    Database database;
};

void CountOutbox(benchmark::State& state) {
    FullOutbox outbox;
    Samples samples;
    for (auto _ : state) {
        (void)_;
        samples.time(state,
                     [&] { benchmark::DoNotOptimize(outbox.database.outbox.outbox_counts()); });
    }
    samples.report(state);
}
BENCHMARK(CountOutbox)->UseManualTime()->Unit(benchmark::kMillisecond);

void DueDeliveries(benchmark::State& state) {
    FullOutbox outbox;
    Samples samples;
    for (auto _ : state) {
        (void)_;
        samples.time(state, [&] {
            benchmark::DoNotOptimize(outbox.database.outbox.due_deliveries(
                "discord", std::chrono::system_clock::now(), 50));
        });
    }
    samples.report(state);
}
BENCHMARK(DueDeliveries)->UseManualTime()->Unit(benchmark::kMillisecond);

void RecordBesideApply(benchmark::State& state) {
    const TempDir dir;
    const Store store(dir / "state.db");
    Database intake(dir / "state.db");
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> applied{0};
    std::thread catalog([&] {
        Database database(dir / "state.db");
        const std::vector<std::string> sinks{"discord"};
        for (std::size_t i = 0; !stop; ++i) {
            database.records.apply(store.changes[i % 2], store.derived[i % 2],
                                   std::span(&store.event, 1), sinks, {});
            ++applied;
            // What the catalog does between writes (the view, the rows'
            // differences) takes about as long as the write.
            std::this_thread::sleep_for(std::chrono::milliseconds(state.range(1)));
        }
    });
    const auto n = static_cast<std::size_t>(state.range(0));
    std::size_t next = 0;
    Samples samples;
    for (auto _ : state) {
        (void)_;
        auto deliveries = batch(n, next);
        samples.time(state, [&] {
            benchmark::DoNotOptimize(intake.deliveries.record_deliveries(deliveries));
        });
    }
    stop = true;
    catalog.join();
    samples.report(state);
    state.counters["applies"] = static_cast<double>(applied);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RecordBesideApply)
    ->Args({100, 0})
    ->Args({100, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
