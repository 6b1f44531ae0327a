// Bench support: generated contents of the service's target size, in the
// shape the Shopify connector gives (customers with a Discord username for
// four in five, a profile per customer, each order under its customer's gid
// with {gid, name} as its details, one to three fulfillments with tracking
// numbers and URLs and one to three tracking records per order; half the
// recipients name a customer), and the derived rows of contents.

#ifndef SERVICE_STATE_BENCH_GENERATED_HPP_
#define SERVICE_STATE_BENCH_GENERATED_HPP_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <service/customer_index.hpp>
#include <service/state/database.hpp>

namespace service::state::bench {

// `a` then `b` (GCC 12 misreports "literal" + std::string under -O3).
inline std::string concat(std::string_view a, std::string_view b) {
    std::string text(a);
    text += b;
    return text;
}

// The order matters: `generate` draws fulfillment statuses from the first three entries only and
// tracking statuses from all five, so "pending" and "label_created" occur only on tracking
// records.
constexpr std::string_view statuses[] = {"delivered", "in_transit", "fulfilled", "pending",
                                         "label_created"};

// The fixed seed makes the same three counts give the same contents on each run with the same
// library. Every value comes from one generator, so adding, removing or moving a draw changes all
// the data after it. `customers` must be at least 1 when there are orders or recipients, since
// both pick a customer with `rng() % customers`.
inline Contents generate(std::size_t customers, std::size_t recipients, std::size_t orders) {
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
        // The tail has 13 digits, so `substr(9)` keeps the last four: customer 42 has tail
        // 6000000000042 and gets "+16135550042". These numbers repeat after 10000 customers.
        if (rng() % 3 == 0) profile.profile_detail_6 = concat("+1613555", tail.substr(9));
        if (username) profile.match_keys.push_back(*username);
        contents.store.customer_profiles.push_back(std::move(profile));
    }
    auto& store = contents.store;
    // An upper bound: customers are drawn at random, so some get several orders and one that is
    // never drawn gets no key here.
    store.orders_by_customer.reserve(customers);
    store.fulfillments_by_order.reserve(orders);
    store.tracking_by_order.reserve(orders);
    std::uint64_t fulfillment_id = 0;
    for (std::size_t o = 0; o < orders; ++o) {
        // The reference stays valid because `contents.customers` no longer grows after the first
        // loop.
        const std::string& customer = contents.customers[rng() % customers].id;
        // The bare digits are the order's id and the key of both per-order maps; the gid form goes
        // only into `detail_list`.
        const std::string tail = std::to_string(5000000000000 + o);
        const std::string gid = concat("gid://shopify/Order/", tail);
        store.orders_by_customer[customer].push_back(
            {.id = tail,
             .customer_id = customer,
             .detail_list = {gid, concat("#", std::to_string(1001 + o))}});
        auto& fulfillments = store.fulfillments_by_order[tail];
        auto& tracking = store.tracking_by_order[tail];
        for (std::uint64_t f = 0, n = 1 + rng() % 3; f < n; ++f) {
            // `fulfillment_id` runs on across orders, so no two fulfillments share a number; the
            // first is "1Z100000000000".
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
        // Even recipients take the username of a random customer, which is absent for about one in
        // five, so roughly 40% of all recipients end up with a customer's name. Odd ones keep
        // "stranger_", which no generated customer has.
        if (r % 2 == 0) username = contents.customers[rng() % customers].discord_username;
        // `user_id` is drawn from a million values and may repeat, while `recipient_id` is built
        // from `r` and is unique.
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

// Builds the rows that `Database::replace` requires beside these contents: `truths[i]` belongs to
// `links[i]`.
inline Derived derive(const Contents& contents) {
    Derived derived;
    derived.links = CustomerIndex(contents.customers).link(contents.recipients);
    for (const LinkedRecipient& link : derived.links) {
        // An unlinked recipient still adds an empty truth; skipping it would shift the later
        // truths against their links.
        if (link.shopify_customer_id)
            derived.truths.emplace_back(
                normalize_shipment_truth(contents.store, *link.shopify_customer_id));
        else
            derived.truths.emplace_back(std::nullopt);
    }
    return derived;
}

}  // namespace service::state::bench

#endif  // SERVICE_STATE_BENCH_GENERATED_HPP_
