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

#include <service/customer_index.hpp>
#include <service/state/database.hpp>

namespace {

using namespace service;
using namespace service::state;
using Clock = std::chrono::steady_clock;

// `a` then `b` (GCC 12 misreports "literal" + std::string under -O3).
std::string concat(std::string_view a, std::string_view b) {
    std::string text(a);
    text += b;
    return text;
}

constexpr std::string_view statuses[] = {"delivered", "in_transit", "fulfilled", "pending",
                                         "label_created"};

Contents generate(std::size_t customers, std::size_t recipients, std::size_t orders) {
    std::mt19937_64 rng(20241220);
    Contents contents;
    contents.customers.reserve(customers);
    contents.store.customer_profiles.reserve(customers);
    for (std::size_t c = 0; c < customers; ++c) {
        const std::string tail = std::to_string(6000000000000 + c);
        const std::string gid = concat("gid://shopify/Customer/", tail);
        std::optional<std::string> username;
        if (rng() % 5 != 0) username = concat("member_", tail);
        contents.customers.push_back(
            {.id = gid, .detail = concat("Customer ", tail), .discord_username = username});
        ShopifyCustomerProfile profile{
            .profile_detail_1 = gid,
            .profile_detail_2 = concat(concat("customer", tail), "@example.com"),
            .profile_detail_3 = concat("Customer ", tail),
            .profile_detail_4 = tail,
            .profile_detail_5 = "2024-03-14T12:34:56Z",
            .profile_detail_6 = std::nullopt,
            .profile_detail_7 = username,
            .match_keys = {}};
        if (rng() % 3 == 0) profile.profile_detail_6 = concat("+1613555", tail.substr(9));
        if (username) profile.match_keys.push_back(*username);
        contents.store.customer_profiles.push_back(std::move(profile));
    }
    auto& store = contents.store;
    store.orders_by_customer.reserve(customers);
    store.fulfillments_by_order.reserve(orders);
    store.tracking_by_order.reserve(orders);
    std::uint64_t fulfillment_id = 0;
    for (std::size_t o = 0; o < orders; ++o) {
        const std::string& customer = contents.customers[rng() % customers].id;
        const std::string tail = std::to_string(5000000000000 + o);
        const std::string gid = concat("gid://shopify/Order/", tail);
        store.orders_by_customer[customer].push_back(
            {.id = tail,
             .customer_id = customer,
             .detail_list = {gid, concat("#", std::to_string(1001 + o))}});
        auto& fulfillments = store.fulfillments_by_order[tail];
        auto& tracking = store.tracking_by_order[tail];
        for (std::uint64_t f = 0, n = 1 + rng() % 3; f < n; ++f) {
            const std::string number =
                concat("1Z", std::to_string(100000000000 + fulfillment_id++));
            fulfillments.push_back(
                {.order_id = tail,
                 .status = std::string(statuses[rng() % 3]),
                 .detail = number,
                 .detail_list = {concat("https://www.ups.com/track?tracknum=", number)}});
        }
        for (std::uint64_t t = 0, n = 1 + rng() % 3; t < n; ++t)
            tracking.push_back({.order_id = tail, .status = std::string(statuses[rng() % 5])});
    }
    contents.recipients.reserve(recipients);
    for (std::size_t r = 0; r < recipients; ++r) {
        std::optional<std::string> username = concat("stranger_", std::to_string(r));
        if (r % 2 == 0) username = contents.customers[rng() % customers].discord_username;
        contents.recipients.push_back(
            {.user_id = std::to_string(100000000000000000 + rng() % 1000000),
             .discord_username = username,
             .user_detail_1 = concat("Member ", std::to_string(r)),
             .recipient_id = concat("rcp-", std::to_string(r)),
             .recipient_detail_1 = std::to_string(r % 999) + " High Street",
             .detail_list_1 = {"note"}});
    }
    return contents;
}

Derived derive(const Contents& contents) {
    Derived derived;
    derived.links = CustomerIndex(contents.customers).link(contents.recipients);
    for (const LinkedRecipient& link : derived.links) {
        if (link.shopify_customer_id)
            derived.truths.emplace_back(
                normalize_shipment_truth(contents.store, *link.shopify_customer_id));
        else
            derived.truths.emplace_back(std::nullopt);
    }
    return derived;
}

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
            database->replace(all, derived);
            figures->push_back(seconds_since(start));
            // Closing waits for the checkpoint that the write started.
            start = Clock::now();
            database.reset();
            (figures == &fresh ? fresh_close : full_close).push_back(seconds_since(start));
        }
        bytes = size_of_files(db);
        start = Clock::now();
        const Database database(db);
        const Snapshot snapshot = database.snapshot();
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
    const StoredSource stored(database);
    std::size_t found = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < lookups; ++i)
        found += normalize_shipment_truth(stored, contents.customers[(i * 7919) % customers].id)
                     .order_id.has_value();
    const double stored_seconds = seconds_since(start);
    start = Clock::now();
    for (std::size_t i = 0; i < lookups; ++i)
        found -=
            normalize_shipment_truth(contents.store, contents.customers[(i * 7919) % customers].id)
                .order_id.has_value();
    const double memory_seconds = seconds_since(start);
    if (found != 0) {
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
