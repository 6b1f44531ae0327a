// Test support: a temporary directory per test, a fixture of contents that
// holds every kind of field value the store must keep apart, and the derived
// rows the service would compute for given contents.

#ifndef SERVICE_STATE_TESTS_STATE_FIXTURE_HPP_
#define SERVICE_STATE_TESTS_STATE_FIXTURE_HPP_

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>
#include <service/state/database.hpp>
#include <unistd.h>

#include "printers.hpp"
#include "support/temp_dir.hpp"

namespace service::state::testing {

using service::testing::TempDir;

// Texts that a store built on string concatenation or C strings would break.
inline const std::string sql_injection = "'; DROP TABLE recipients; --";
inline const std::string quotes = R"("double" 'single' `back` \back\slash)";
inline const std::string utf8 = "Zo\xc3\xab \xe2\x9c\x93 \xf0\x9f\x93\xa6 \xe6\x97\xa5\xe6\x9c\xac";
inline const std::string control = "tab\there\nnewline\r\x01\x7f";

// Contents with absent and empty optionals, empty and many-element lists, an
// empty key and a key filed with an empty list in every map.
inline Contents fixture_contents() {
    Contents contents;
    contents.recipients = {
        {.user_id = "u1",
         .discord_username = " Alice\t",
         .user_detail_1 = "",
         .user_detail_2 = sql_injection,
         .user_detail_3 = std::nullopt,
         .recipient_id = "r1",
         .recipient_detail_1 = quotes,
         .recipient_detail_2 = utf8,
         .recipient_detail_3 = control,
         .recipient_detail_4 = "",
         .recipient_detail_5 = std::nullopt,
         .detail_list_1 = {"", "a", sql_injection, "", utf8},
         .detail_list_2 = {}},
        {.user_id = "", .recipient_id = "r2"},
        {.user_id = "u3",
         .discord_username = "",
         .recipient_id = sql_injection,
         .detail_list_1 = {""},
         .detail_list_2 = {quotes, control}},
        {.user_id = "u4", .discord_username = "bob", .recipient_id = "r4"},
    };
    contents.customers = {
        {.id = "c-alice", .detail = "VIP", .discord_username = "alice"},
        {.id = "", .detail = "", .discord_username = ""},
        {.id = "c-none", .detail = std::nullopt, .discord_username = std::nullopt},
        {.id = "c-bob", .detail = utf8, .discord_username = "bob"},
    };
    InMemoryShopifySource& store = contents.store;
    store.orders_by_customer["c-alice"] = {
        {.id = "o1", .customer_id = "c-alice", .detail_list = {"gid://shopify/Order/1", "#1001"}},
        {.id = "o2", .customer_id = "c-alice", .detail_list = {}},
        {.id = "o10", .customer_id = "someone else", .detail_list = {"", sql_injection}},
    };
    store.orders_by_customer[""] = {{.id = "", .customer_id = "", .detail_list = {""}}};
    store.orders_by_customer["c-empty"] = {};
    store.orders_by_customer[sql_injection] = {{.id = quotes, .customer_id = utf8}};
    store.orders_by_customer["c-bob"] = {{.id = "ob", .customer_id = "c-bob"},
                                         {.id = "ob2", .customer_id = ""}};
    store.fulfillments_by_order["o2"] = {
        {.order_id = "o2", .status = "in_transit", .detail = std::nullopt, .detail_list = {}},
        {.order_id = "o2", .status = "", .detail = "", .detail_list = {"1Z", "", "https://x"}},
        // records whose id is not the key they are filed under, the empty one too
        {.order_id = "", .status = "fulfilled"},
        {.order_id = "o3", .status = "delivered"},
    };
    store.fulfillments_by_order[""] = {{.order_id = "", .status = "delivered", .detail = control}};
    store.fulfillments_by_order["o-empty"] = {};
    store.tracking_by_order["o2"] = {{.order_id = "o2", .status = "label_created"},
                                     {.order_id = "", .status = "in_transit"},
                                     {.order_id = "O2", .status = "delivered"}};
    store.tracking_by_order[sql_injection] = {{.order_id = sql_injection, .status = quotes}};
    store.tracking_by_order["o-empty"] = {};
    store.customer_profiles = {
        {.profile_detail_1 = "gid://shopify/Customer/1",
         .profile_detail_2 = "alice@example.com",
         .profile_detail_3 = "Alice",
         .profile_detail_4 = "1",
         .profile_detail_5 = "2024-01-01T00:00:00Z",
         .profile_detail_6 = std::nullopt,
         .profile_detail_7 = "Alice",
         .match_keys = {"Alice", "ALICE", "alice"}},
        {.profile_detail_1 = "", .profile_detail_2 = "", .match_keys = {}},
        {.profile_detail_1 = "gid://shopify/Customer/3",
         .profile_detail_3 = utf8,
         .profile_detail_6 = "",
         .match_keys = {"bob", "\303\234ber", sql_injection, "", " padded "}},
        {.profile_detail_1 = "gid://shopify/Customer/4", .match_keys = {"BOB"}},
    };
    return contents;
}

// What the service derives: the links, and the truth of each linked one.
inline Derived derive(const Contents& contents) {
    Derived derived;
    derived.links = link_recipients(contents.recipients, contents.customers);
    for (const LinkedRecipient& link : derived.links) {
        if (link.shopify_customer_id)
            derived.truths.emplace_back(
                normalize_shipment_truth(contents.store, *link.shopify_customer_id));
        else
            derived.truths.emplace_back(std::nullopt);
    }
    return derived;
}

// Contents compared part by part, so a failure says which part differs.
#define EXPECT_SAME_CONTENTS(actual, expected)                                     \
    do {                                                                           \
        const ::service::state::Contents& a_ = (actual);                           \
        const ::service::state::Contents& e_ = (expected);                         \
        EXPECT_EQ(a_.recipients, e_.recipients);                                   \
        EXPECT_EQ(a_.customers, e_.customers);                                     \
        EXPECT_EQ(a_.store.orders_by_customer, e_.store.orders_by_customer);       \
        EXPECT_EQ(a_.store.fulfillments_by_order, e_.store.fulfillments_by_order); \
        EXPECT_EQ(a_.store.tracking_by_order, e_.store.tracking_by_order);         \
        EXPECT_EQ(a_.store.customer_profiles, e_.store.customer_profiles);         \
    } while (false)

}  // namespace service::state::testing

#endif  // SERVICE_STATE_TESTS_STATE_FIXTURE_HPP_
