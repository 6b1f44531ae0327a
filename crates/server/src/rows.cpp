/*
 * Builds the single rows of customer and shipment data that answers are made of, as JSON text.
 * Each row function appends to a fresh string through a shared shopify_sync writer and returns it,
 * and order_name_of finds the order name that callers can pass in.
 */
#include "service/server/rows.hpp"

#include <service/shopify/mapping.hpp>

#include "json_writer.hpp"

namespace service::server {

// Searches the given customer's orders alone, one by one, for the id in the truth. The result is
// empty when the truth has no order id, when the customer has no entry in the store, or when none
// of the customer's orders has that id.
std::optional<std::string> order_name_of(const InMemoryShopifySource& store,
                                         std::string_view customer_id, const ShipmentTruth& truth) {
    if (!truth.order_id) return std::nullopt;
    const auto found = store.orders_by_customer.find(customer_id);
    if (found == store.orders_by_customer.end()) return std::nullopt;
    for (const ShopifyOrder& order : found->second) {
        if (order.id == *truth.order_id) return shopify::order_name(order);
    }
    return std::nullopt;
}

std::string report_row(const LinkedRecipient& link, const std::optional<ShipmentTruth>& truth,
                       const std::optional<std::string>& order_name) {
    std::string row;
    shopify_sync::append_report_json(row, link, truth, order_name);
    return row;
}

std::string status_row(std::string_view customer_id, const ShipmentTruth& truth,
                       const std::optional<std::string>& order_name) {
    std::string row;
    shopify_sync::append_status_json(row, customer_id, truth, order_name);
    return row;
}

// The two views are copied into strings because the record given to the writer is built with
// strings of its own.
std::string lookup_row(std::string_view discord_username, std::string_view customer_id,
                       const ShipmentTruth& truth, const std::optional<std::string>& order_name) {
    std::string row;
    shopify_sync::append_lookup_json(row, {.discord_username = std::string(discord_username),
                                           .customer_id = std::string(customer_id),
                                           .truth = truth,
                                           .order_name = order_name});
    return row;
}

}  // namespace service::server
