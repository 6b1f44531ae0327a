// Sixteen threads share one AdminApiSource against a fake Admin API that
// enforces a leaky bucket: the shared client-side bucket keeps them all under
// the store's budget, so the server never has to refuse a query, and every
// thread gets the single-threaded answers. Meant to run under the tsan preset
// too; worker threads never call GoogleTest, whose Debian build is not
// instrumented.

#include <chrono>
#include <cstddef>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/shipment_truth.hpp"
#include "service/shopify/admin_api_source.hpp"
#include "support/fake_admin_api.hpp"

namespace {

using namespace std::chrono_literals;
using service::ShipmentTruth;
using service::shopify::AdminApiSettings;
using service::shopify::AdminApiSource;
using service::shopify::testing::FakeAdminApi;
using service::shopify::testing::kFakeToken;

constexpr std::size_t kThreads = 16;
constexpr int kRounds = 2;

std::string export_text() {
    std::ifstream in(SHOPIFY_FIXTURE_EXPORT, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one worker saw: answers that differ from the expected ones, and
// errors.
struct Tally {
    std::size_t mismatches = 0;
    std::size_t errors = 0;
};

Tally work(const AdminApiSource& live, const std::vector<service::ShopifyCustomer>& customers,
           const std::vector<ShipmentTruth>& expected) {
    Tally tally;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < customers.size(); ++i) {
            try {
                if (service::normalize_shipment_truth(live, customers[i].id) != expected[i])
                    ++tally.mismatches;
            } catch (const std::exception&) {
                ++tally.errors;
            }
        }
    }
    return tally;
}

// The sum of the threads' tallies of `work`, all threads started at once.
Tally run_threads(const AdminApiSource& live,
                  const std::vector<service::ShopifyCustomer>& customers,
                  const std::vector<ShipmentTruth>& expected) {
    std::vector<Tally> tallies(kThreads);
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            tallies[t] = work(live, customers, expected);
        });
    }
    threads.clear();  // joins
    Tally total;
    for (const Tally& tally : tallies) {
        total.mismatches += tally.mismatches;
        total.errors += tally.errors;
    }
    return total;
}

TEST(AdminApiSourceConcurrency, ThreadsShareTheRateLimit) {
    FakeAdminApi api(service::shopify::testing::store_from_export(export_text()));
    api.set_page_cap(250);
    AdminApiSettings settings;
    settings.endpoint = api.endpoint();
    settings.access_token = std::string(kFakeToken);
    settings.max_attempts = 3;
    // The answers of a source used from one thread alone.
    const AdminApiSource alone(settings);
    const std::vector<service::ShopifyCustomer> customers = alone.fetch_customers();
    std::vector<ShipmentTruth> expected;
    expected.reserve(customers.size());
    for (const auto& customer : customers)
        expected.push_back(service::normalize_shipment_truth(alone, customer.id));

    ASSERT_FALSE(customers.empty());
    // A bucket of 30 points refilling at 2000 a second, 5 points a query:
    // hundreds of queries from sixteen threads must wait for it.
    api.enforce_bucket(30, 2000, 5);
    const AdminApiSource live(settings);
    const std::size_t before = api.requests();
    const Tally total = run_threads(live, customers, expected);
    EXPECT_EQ(total.mismatches, 0U);
    EXPECT_EQ(total.errors, 0U);
    EXPECT_GT(api.requests() - before, kThreads * kRounds * customers.size());
    EXPECT_EQ(api.throttled(), 0U);
    EXPECT_GT(live.rate_limit_waits(), 0U);
}

// Threads that each fetch their own orders by id (a signal processor beside a
// reconciler) size their chunks to the one bucket they share: Shopify never
// refuses a chunk.
TEST(AdminApiSourceConcurrency, ThreadsChunkToTheSharedBucket) {
    service::shopify::testing::FakeStore store;
    constexpr std::size_t kEach = 150;
    for (std::size_t i = 0; i < kThreads * kEach; ++i) {
        store.orders.push_back(
            service::shopify::Order{.gid = "gid://shopify/Order/" + std::to_string(100000 + i),
                                    .name = {},
                                    .customer_gid = std::nullopt,
                                    .fulfillments = {}});
    }
    FakeAdminApi api(store);
    api.set_page_cap(250);
    // 100 points refilling at 20 000 a second, 2 points an id.
    api.enforce_bucket(100, 20'000, 5);
    api.set_node_cost(2);
    AdminApiSettings settings;
    settings.endpoint = api.endpoint();
    settings.access_token = std::string(kFakeToken);
    settings.max_attempts = 3;
    const AdminApiSource live(settings);

    std::vector<std::size_t> found(kThreads);
    std::vector<std::size_t> errors(kThreads);
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::string> mine;
            for (std::size_t i = t * kEach; i < (t + 1) * kEach; ++i)
                mine.push_back(store.orders[i].gid);
            start.arrive_and_wait();
            try {
                found[t] = live.fetch_orders(mine).size();
            } catch (const std::exception&) {
                ++errors[t];
            }
        });
    }
    threads.clear();  // joins
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(found[t], kEach) << t;
        EXPECT_EQ(errors[t], 0U) << t;
    }
    EXPECT_EQ(api.throttled(), 0U);
    for (const auto& request : api.node_requests()) EXPECT_LE(request.size() * 2, 100U);
}

}  // namespace
