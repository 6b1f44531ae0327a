#include "service/server/rows.hpp"

#include <service/shopify/mapping.hpp>

#include "json_records.hpp"

namespace service::server {
namespace {

// As the tool writes its rows: compact, invalid UTF-8 replaced.
std::string dump(const nlohmann::ordered_json& row) {
    return row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> order_name_of(const ShopifyDataSource& store,
                                         std::string_view customer_id, const ShipmentTruth& truth) {
    if (!truth.order_id) return std::nullopt;
    for (const ShopifyOrder& order : store.orders_for_customer(customer_id)) {
        if (order.id == *truth.order_id) return shopify::order_name(order);
    }
    return std::nullopt;
}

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
    return dump(shopify_sync::report_json(link, truth, order_name));
}

std::string status_row(std::string_view customer_id, const ShipmentTruth& truth,
                       const std::optional<std::string>& order_name) {
    return dump(shopify_sync::status_json(customer_id, truth, order_name));
}

std::string lookup_row(std::string_view status_row, std::string_view discord_username) {
    // The status row's members, then one more: the object's closing brace
    // gives way to it.
    const std::string name = dump(nlohmann::ordered_json(discord_username));
    constexpr std::string_view key = ",\"discord_username\":";
    std::string row;
    row.reserve(status_row.size() + key.size() + name.size());
    row.append(status_row.substr(0, status_row.size() - 1)).append(key).append(name).append("}");
    return row;
}

}  // namespace service::server
