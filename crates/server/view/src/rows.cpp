// The service's JSON rows, written by the tool's own writers, and the facts
// of the order a truth is about.

#include "service/server/rows.hpp"

#include <service/shopify/mapping.hpp>

#include "json_writer.hpp"

namespace service::server {

// Finds the facts of the order a truth names and writes the JSON rows that carry them. The row
// functions do no lookup of their own: the caller first gets the facts here, then passes them with
// the same truth, and each row is appended to an empty string. A truth without an order id, an
// unknown customer and an order id not in the customer's list all give empty facts.
shopify::OrderFacts order_facts_of(const InMemoryShopifySource& store, std::string_view customer_id,
                                   const ShipmentTruth& truth) {
    if (!truth.order_id) return {};
    const auto found = store.orders_by_customer.find(customer_id);
    if (found == store.orders_by_customer.end()) return {};
    for (const ShopifyOrder& order : found->second) {
        // Ids are compared in list order and the first match returns, so of two orders with one id
        // the earlier gives the facts.
        if (order.id != *truth.order_id) continue;
        const auto filed = store.fulfillments_by_order.find(order.id);
        // No fulfillments filed is not the same as no order: the order is still passed on, with an
        // empty list.
        if (filed == store.fulfillments_by_order.end()) return shopify::order_facts(order, {});
        return shopify::order_facts(order, filed->second);
    }
    return {};
}

std::string report_row(const LinkedRecipient& link, const std::optional<ShipmentTruth>& truth,
                       const shopify::OrderFacts& order) {
    std::string row;
    shopify_sync::append_report_json(row, link, truth, order);
    return row;
}

std::string status_row(std::string_view customer_id, const ShipmentTruth& truth,
                       const shopify::OrderFacts& order) {
    std::string row;
    shopify_sync::append_status_json(row, customer_id, truth, order);
    return row;
}

std::string lookup_row(std::string_view discord_username, std::string_view customer_id,
                       const ShipmentTruth& truth, const shopify::OrderFacts& order) {
    std::string row;
    shopify_sync::append_lookup_json(row, {.discord_username = std::string(discord_username),
                                           .customer_id = std::string(customer_id),
                                           .truth = truth,
                                           .order = order});
    return row;
}

}  // namespace service::server
