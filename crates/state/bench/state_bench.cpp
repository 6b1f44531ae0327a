// Times the durable store on generated data of the service's target size:
//
//   state_bench [DIR] [CUSTOMERS] [RECIPIENTS] [ORDERS] [RUNS]
//       (default: a temporary directory, 100000 20000 140000, 3 runs)
//
// The data has the shape the Shopify connector gives (customers with a
// Discord username for four in five, a profile per customer, each order
// under its customer's gid with {gid, name} as its details, one to three
// fulfillments with tracking numbers and URLs and one to three tracking
// records per order); half the recipients name a customer. Prints, median
// and best of RUNS: `replace` of everything into a new file and then again
// into the full one, each followed by closing the database (which waits for
// the checkpoint the write started on its own thread); what a restarting
// service does, opening the file and reading `snapshot()` (contents and
// derived); `normalize_shipment_truth` through `StoredSource` beside the
// in-memory source; and the file's size.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <service/state/database.hpp>

#include "generated.hpp"

namespace {

using namespace service;
using namespace service::state;
using Clock = std::chrono::steady_clock;
using service::state::bench::derive;
using service::state::bench::generate;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uintmax_t size_of_files(const std::filesystem::path& db) {
    std::uintmax_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code error;
        const auto size = std::filesystem::file_size(db.string() + suffix, error);
        if (!error) total += size;
    }
    return total;
}

int run(const std::filesystem::path& dir, std::size_t customers, std::size_t recipients,
        std::size_t orders, int runs) {
    auto start = Clock::now();
    const Contents contents = generate(customers, recipients, orders);
    const Derived derived = derive(contents);
    std::size_t fulfillments = 0;
    std::size_t tracking = 0;
    for (const auto& [key, list] : contents.store.fulfillments_by_order)
        fulfillments += list.size();
    for (const auto& [key, list] : contents.store.tracking_by_order) tracking += list.size();
    std::printf(
        "data: %zu customers and profiles, %zu recipients, %zu orders, %zu fulfillments, "
        "%zu tracking records (generated in %.2f s)\n",
        customers, recipients, orders, fulfillments, tracking, seconds_since(start));
    const Replacement all{.recipients = contents.recipients,
                          .customers = contents.customers,
                          .store = contents.store};

    const std::filesystem::path db = dir / "state_bench.db";
    // Each figure per run; the median and the best are printed.
    std::vector<double> fresh;
    std::vector<double> fresh_close;
    std::vector<double> full;
    std::vector<double> full_close;
    std::vector<double> restart;
    std::uintmax_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(db.string() + suffix);
        for (auto* figures : {&fresh, &full}) {
            auto database = std::make_unique<Database>(db);
            start = Clock::now();
            database->records.replace(all, derived);
            figures->push_back(seconds_since(start));
            // Closing waits for the checkpoint that the write started.
            start = Clock::now();
            database.reset();
            (figures == &fresh ? fresh_close : full_close).push_back(seconds_since(start));
        }
        bytes = size_of_files(db);
        start = Clock::now();
        const Database database(db);
        const Snapshot snapshot = database.records.snapshot();
        restart.push_back(seconds_since(start));
        if (snapshot.contents.customers.size() != customers ||
            snapshot.derived.links.size() != recipients) {
            std::cerr << "state_bench: read back something else\n";
            return 1;
        }
    }
    const auto print = [](const char* what, std::vector<double> figures) {
        std::sort(figures.begin(), figures.end());
        std::printf("%-44s median %.3f s, best %.3f s\n", what, figures[figures.size() / 2],
                    figures.front());
    };
    // Look-ups through StoredSource, as the normalizer makes them, beside the
    // same on the in-memory source.
    constexpr std::size_t lookups = 20000;
    const Database database(db);
    const StoredSource stored(database.records);
    std::size_t found_stored = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < lookups; ++i) {
        const std::string& id = contents.customers[(i * 7919) % customers].id;
        if (normalize_shipment_truth(stored, id).order_id) ++found_stored;
    }
    const double stored_seconds = seconds_since(start);
    std::size_t found_memory = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < lookups; ++i) {
        const std::string& id = contents.customers[(i * 7919) % customers].id;
        if (normalize_shipment_truth(contents.store, id).order_id) ++found_memory;
    }
    const double memory_seconds = seconds_since(start);
    if (found_stored != found_memory) {
        std::cerr << "state_bench: the sources disagree\n";
        return 1;
    }

    print("replace everything, new file:", fresh);
    print("  then closing (waits for its checkpoint):", fresh_close);
    print("replace everything, full file:", full);
    print("  then closing (waits for its checkpoint):", full_close);
    print("open + snapshot() (contents and derived):", restart);
    std::printf(
        "normalize_shipment_truth on StoredSource:    %.1f us per customer (in memory: %.2f us)\n",
        stored_seconds / lookups * 1e6, memory_seconds / lookups * 1e6);
    std::printf("file size after close:                       %.1f MB\n",
                static_cast<double>(bytes) / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string_view> args(argv + 1, argv + argc);
        const auto number = [&](std::size_t i, std::size_t fallback) {
            return args.size() > i ? std::stoull(std::string(args[i])) : fallback;
        };
        std::filesystem::path dir;
        bool temporary = args.empty();
        if (temporary) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "state-bench-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            dir = pattern;
        } else {
            dir = std::string(args[0]);
        }
        const int status = run(dir, number(1, 100000), number(2, 20000), number(3, 140000),
                               static_cast<int>(number(4, 3)));
        if (temporary) std::filesystem::remove_all(dir);
        return status;
    } catch (const std::exception& e) {
        std::cerr << "state_bench: " << e.what() << "\n";
        return 1;
    }
}
