// Links a store's recipients to its Shopify customers, then reports where each
// linked customer's latest order stands.
//
// Build it in this project (target `link_and_track`) or, as a consumer, with
//   find_package(service CONFIG REQUIRED)
//   target_link_libraries(app PRIVATE service::service)

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"

namespace {

// A recipient with only the fields that linking reads; the rest stay empty.
service::Recipient recipient(std::string user_id, std::optional<std::string> discord_username,
                             std::string recipient_id) {
    service::Recipient r;
    r.user_id = std::move(user_id);
    r.discord_username = std::move(discord_username);
    r.recipient_id = std::move(recipient_id);
    return r;
}

const char* or_absent(const std::optional<std::string>& text) {
    return text ? text->c_str() : "(absent)";
}

}  // namespace

int main() {
    // Usernames as people typed them: the linker trims whitespace and lowers
    // A-Z before comparing, but takes customers' usernames as stored.
    const std::vector<service::Recipient> recipients{
        recipient("u1", " Alice\t", "r1"),
        recipient("u2", "bob", "r2"),
        recipient("u3", "@carol", "r3"),
        recipient("u4", std::nullopt, "r4"),
    };
    const std::vector<service::ShopifyCustomer> customers{
        {.id = "c-alice", .detail = std::nullopt, .discord_username = "alice"},
        {.id = "c-bob", .detail = std::nullopt, .discord_username = "bob"},
        {.id = "c-carol", .detail = std::nullopt, .discord_username = "carol"},
    };
    const std::vector<service::LinkedRecipient> linked =
        service::link_recipients(recipients, customers);

    // Alice has two orders; the one with the greater id ("o2") is reported, and
    // its last tracking record is the current state. Bob has no orders.
    const service::InMemoryShopifySource source(
        {
            {"c-alice",
             {
                 {.id = "o1", .customer_id = "c-alice", .detail_list = {}},
                 {.id = "o2", .customer_id = "c-alice", .detail_list = {}},
             }},
        },
        {
            {"o1", {{.order_id = "o1", .status = "delivered", .detail = {}, .detail_list = {}}}},
            {"o2", {{.order_id = "o2", .status = "in_transit", .detail = {}, .detail_list = {}}}},
        },
        {
            {"o2",
             {
                 {.order_id = "o2", .status = "in_transit"},
                 {.order_id = "o2", .status = "delivered"},
             }},
        },
        {});

    for (const service::LinkedRecipient& link : linked) {
        if (!link.shopify_customer_id) {
            std::printf("%s (user %s): no Shopify customer; missing %s\n",
                        link.recipient_id.c_str(), link.user_id.c_str(),
                        link.missing_fields.empty() ? "-" : link.missing_fields.front().c_str());
            continue;
        }
        const service::ShipmentTruth truth =
            service::normalize_shipment_truth(source, *link.shopify_customer_id);
        std::printf("%s (user %s): customer %s, order %s, fulfillment %s, tracking %s\n",
                    link.recipient_id.c_str(), link.user_id.c_str(),
                    link.shopify_customer_id->c_str(), or_absent(truth.order_id),
                    or_absent(truth.fulfillment_status), or_absent(truth.tracking_status));
    }
    return 0;
}
