// Many threads over the same shared, const inputs: every call must give the
// single-threaded answer. Run under the tsan preset this is also the evidence
// that the library keeps no state that calls could race on.
//
// The worker threads never call GoogleTest (whose Debian build is not
// instrumented for ThreadSanitizer): each counts its own mismatches in a slot
// of its own, and the main thread checks the counts after joining them.

#include <algorithm>
#include <cstddef>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/customer_index.hpp"
#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"

namespace {

using service::InMemoryShopifySource;
using service::LinkedRecipient;
using service::Recipient;
using service::ShipmentTruth;
using service::ShopifyCustomer;
using service::ShopifyCustomerProfile;
using service::ShopifyFulfillment;
using service::ShopifyOrder;
using service::ShopifyTracking;

constexpr std::size_t kThreads = 16;
constexpr int kRounds = 40;

// Recipients whose usernames need trimming and folding, some absent, some
// unmatched, some invalid UTF-8.
std::vector<Recipient> make_recipients() {
    std::vector<Recipient> out;
    for (int i = 0; i < 96; ++i) {
        const std::string n = std::to_string(i);
        Recipient r;
        r.user_id = "user-" + n;
        r.recipient_id = "r" + n;
        r.detail_list_1 = {"carried", n};
        switch (i % 6) {
            case 0:
                r.discord_username = "  Member" + n + "\t";
                break;
            case 1:
                r.discord_username = "MEMBER" + n;
                break;
            case 2:
                r.discord_username = "\u3000member" + n + "\u00A0";
                break;
            case 3:
                break;  // absent
            case 4:
                r.discord_username = "stranger" + n;
                break;
            default:
                r.discord_username = "member" + n + "\xFF";
                break;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Customers for most members, a few duplicates (the first must win) and some
// without a username.
std::vector<ShopifyCustomer> make_customers() {
    std::vector<ShopifyCustomer> out;
    for (int i = 0; i < 96; ++i) {
        const std::string n = std::to_string(i);
        if (i % 7 != 3)
            out.push_back({.id = "c" + n, .detail = n, .discord_username = "member" + n});
        if (i % 5 == 0)
            out.push_back({.id = "dup" + n, .detail = {}, .discord_username = "member" + n});
        if (i % 11 == 0) out.push_back({.id = "none" + n, .detail = {}, .discord_username = {}});
    }
    out.push_back({.id = "invalid", .detail = {}, .discord_username = "member5\xFF"});
    return out;
}

const char* const kFulfillmentStatuses[] = {"delivered", "in_transit", "fulfilled", "pending", ""};
const char* const kTrackingStatuses[] = {"delivered", "in_transit", "label_created", "lost"};

// Customer k has k % 5 orders, each with its own fulfillments and tracking.
InMemoryShopifySource make_source() {
    service::OrdersByCustomer orders;
    service::FulfillmentsByOrder fulfillments;
    service::TrackingByOrder tracking;
    std::vector<ShopifyCustomerProfile> profiles;
    for (int k = 0; k < 40; ++k) {
        const std::string customer = "cust-" + std::to_string(k);
        std::vector<ShopifyOrder>& list = orders[customer];
        for (int j = 0; j < k % 5; ++j) {
            const std::string id = "o" + std::to_string(k) + "-" + std::to_string((j * 7) % 5);
            list.push_back({.id = id, .customer_id = customer, .detail_list = {"d"}});
            for (int f = 0; f <= (k + j) % 3; ++f) {
                fulfillments[id].push_back({.order_id = id,
                                            .status = kFulfillmentStatuses[(k + j + f) % 5],
                                            .detail = {},
                                            .detail_list = {}});
            }
            for (int t = 0; t < (k * j) % 4; ++t) {
                tracking[id].push_back({.order_id = id, .status = kTrackingStatuses[(k + t) % 4]});
            }
        }
        ShopifyCustomerProfile profile;
        profile.profile_detail_1 = customer;
        profile.match_keys = {"Key" + std::to_string(k % 10), customer};
        profiles.push_back(std::move(profile));
    }
    return {std::move(orders), std::move(fulfillments), std::move(tracking), std::move(profiles)};
}

// The customer ids asked for: every known one and some unknown ones.
std::vector<std::string> customer_ids() {
    std::vector<std::string> ids;
    for (int k = 0; k < 44; ++k) ids.push_back("cust-" + std::to_string(k));
    ids.emplace_back("");
    ids.emplace_back("CUST-1");
    return ids;
}

const std::vector<std::string> kProfileKeys = {"key3", "KEY7", "cust-12", "nobody", ""};

TEST(Concurrency, SharedInputsGiveTheSingleThreadedAnswerEverywhere) {
    const std::vector<Recipient> recipients = make_recipients();
    const std::vector<ShopifyCustomer> customers = make_customers();
    const InMemoryShopifySource source = make_source();
    const std::vector<std::string> ids = customer_ids();
    const service::CustomerIndex index(customers);

    // The single-threaded answers.
    const std::vector<LinkedRecipient> expected_links = link_recipients(recipients, customers);
    std::vector<std::optional<std::size_t>> expected_finds;
    for (const Recipient& r : recipients) {
        expected_finds.push_back(index.find(r.discord_username.value_or("")));
    }
    std::vector<ShipmentTruth> expected_truths;
    for (const std::string& id : ids) {
        expected_truths.push_back(service::normalize_shipment_truth(source, id));
    }
    std::vector<std::vector<ShopifyCustomerProfile>> expected_profiles;
    for (const std::string& key : kProfileKeys) {
        expected_profiles.push_back(source.find_customer_profiles(key, ""));
    }

    // The inputs are not trivial: matches and misses, orders and none.
    const auto matched =
        std::count_if(expected_links.begin(), expected_links.end(),
                      [](const LinkedRecipient& l) { return l.shopify_customer_id; });
    ASSERT_EQ(expected_links.size(), recipients.size());
    EXPECT_EQ(matched, 44);
    EXPECT_EQ(expected_links[0].shopify_customer_id, "c0");  // before "dup0"
    EXPECT_EQ(expected_links[1].shopify_customer_id, "c1");
    const auto with_orders = std::count_if(expected_truths.begin(), expected_truths.end(),
                                           [](const ShipmentTruth& t) { return t.order_id; });
    EXPECT_EQ(with_orders, 32);
    EXPECT_EQ(expected_profiles[0].size(), 4U);

    std::vector<int> mismatches(kThreads, 0);
    std::vector<int> calls(kThreads, 0);
    std::latch start(static_cast<std::ptrdiff_t>(kThreads));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            int& bad = mismatches[t];
            int& done = calls[t];
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                if (link_recipients(recipients, customers) != expected_links) ++bad;
                ++done;
                if (index.link(recipients) != expected_links) ++bad;
                ++done;
                const std::size_t r = (static_cast<std::size_t>(round) * 7 + t) % recipients.size();
                if (index.find(recipients[r].discord_username.value_or("")) != expected_finds[r]) {
                    ++bad;
                }
                ++done;
                // Each thread walks the ids from its own offset, so that
                // different threads ask for different customers at once.
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    const std::size_t at = (i + t * 3) % ids.size();
                    if (service::normalize_shipment_truth(source, ids[at]) != expected_truths[at]) {
                        ++bad;
                    }
                    ++done;
                }
                const std::size_t k = (static_cast<std::size_t>(round) + t) % kProfileKeys.size();
                if (source.find_customer_profiles(kProfileKeys[k], "x") != expected_profiles[k])
                    ++bad;
                ++done;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (std::size_t t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(mismatches[t], 0);
        EXPECT_EQ(calls[t], kRounds * static_cast<int>(ids.size() + 4));
    }
    // The shared inputs are unchanged.
    EXPECT_EQ(recipients, make_recipients());
    EXPECT_EQ(customers, make_customers());
    EXPECT_EQ(source.customer_profiles, make_source().customer_profiles);
    EXPECT_EQ(source.orders_by_customer, make_source().orders_by_customer);
}

}  // namespace
