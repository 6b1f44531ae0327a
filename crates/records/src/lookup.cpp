#include <service/records/json_records.hpp>
#include <service/records/lookup.hpp>
#include <service/shopify/mapping.hpp>

namespace service::records {

service::shopify::OrderFacts order_facts_of(const service::ShopifyDataSource& store,
                                            std::string_view customer_id,
                                            const service::ShipmentTruth& truth) {
    if (!truth.order_id) return {};
    for (const service::ShopifyOrder& order : store.orders_for_customer(customer_id)) {
        if (order.id == *truth.order_id)
            return service::shopify::order_facts(order, store.fulfillments_for_order(order.id));
    }
    return {};
}

Lookup look_up(std::string_view discord_username, const service::CustomerIndex& index,
               std::span<const service::ShopifyCustomer> customers,
               const service::ShopifyDataSource& store) {
    Lookup lookup{.discord_username = std::string(discord_username)};
    const std::optional<std::size_t> position = index.find(discord_username);
    if (!position) return lookup;
    lookup.customer_id = customers[*position].id;
    lookup.truth = service::normalize_shipment_truth(store, *lookup.customer_id);
    lookup.order = order_facts_of(store, *lookup.customer_id, lookup.truth);
    return lookup;
}

nlohmann::ordered_json lookup_json(const Lookup& lookup) {
    nlohmann::ordered_json out;
    out["discord_username"] = lookup.discord_username;
    nlohmann::ordered_json status =
        status_json(lookup.customer_id.value_or(std::string()), lookup.truth, lookup.order);
    for (const auto& item : status.items()) out[item.key()] = item.value();
    if (!lookup.customer_id) out["customer_id"] = nullptr;
    return out;
}

}  // namespace service::records
