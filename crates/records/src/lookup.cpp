// The rows of the store's records (lookup.hpp): the chosen order's facts,
// the rows built from a truth and those facts, and the look-up of a username.

#include <string>
#include <vector>

#include <service/records/lookup.hpp>

namespace service::records {
namespace {

// The facts of the order with id `order_id` among `orders`, with the
// fulfillments that `fulfillments_of(id)` gives for it.
template <class Orders, class FulfillmentsOf>
service::shopify::OrderFacts facts_among(const Orders& orders, const std::string& order_id,
                                         const FulfillmentsOf& fulfillments_of) {
    for (const service::ShopifyOrder& order : orders) {
        if (order.id == order_id)
            return service::shopify::order_facts(order, fulfillments_of(order.id));
    }
    return {};
}

// The shipment of `truth` (all absent when null) with the facts of its order.
Shipment shipment_with(const service::ShipmentTruth* truth,
                       const service::shopify::OrderFacts& order) {
    Shipment shipment{.order_name = order.order_name,
                      .tracking_url = order.tracking_url,
                      .tracking_number = order.tracking_number};
    if (truth != nullptr) {
        shipment.order_id = truth->order_id;
        shipment.fulfillment_status = truth->fulfillment_status;
        shipment.tracking_status = truth->tracking_status;
    }
    return shipment;
}

}  // namespace

service::shopify::OrderFacts order_facts_of(const service::ShopifyDataSource& store,
                                            std::string_view customer_id,
                                            const service::ShipmentTruth& truth) {
    if (!truth.order_id) return {};
    // Records held in memory are read where they are, without the copies
    // that the interface's look-ups return.
    if (const auto* memory = dynamic_cast<const service::InMemoryShopifySource*>(&store)) {
        const auto found = memory->orders_by_customer.find(customer_id);
        if (found == memory->orders_by_customer.end()) return {};
        return facts_among(found->second, *truth.order_id,
                           [&](const std::string& id) -> std::span<const ShopifyFulfillment> {
                               const auto filed = memory->fulfillments_by_order.find(id);
                               if (filed == memory->fulfillments_by_order.end()) return {};
                               return filed->second;
                           });
    }
    return facts_among(store.orders_for_customer(customer_id), *truth.order_id,
                       [&](const std::string& id) { return store.fulfillments_for_order(id); });
}

Shipment shipment_of(const std::optional<service::ShipmentTruth>& truth,
                     const service::shopify::OrderFacts& order) {
    return shipment_with(truth ? &*truth : nullptr, order);
}

ReportRow report_row(const service::LinkedRecipient& link,
                     const std::optional<service::ShipmentTruth>& truth,
                     const service::shopify::OrderFacts& order) {
    return {.recipient_id = link.recipient_id,
            .user_id = link.user_id,
            .shopify_customer_id = link.shopify_customer_id,
            .missing_fields = link.missing_fields,
            .shipment = shipment_of(truth, order)};
}

StatusRow status_row(std::string_view customer_id, const service::ShipmentTruth& truth,
                     const service::shopify::OrderFacts& order) {
    return {.customer_id = std::string(customer_id), .shipment = shipment_with(&truth, order)};
}

LookupRow look_up(std::string_view discord_username, const service::CustomerIndex& index,
                  std::span<const service::ShopifyCustomer> customers,
                  const service::ShopifyDataSource& store) {
    LookupRow row{.discord_username = std::string(discord_username)};
    const std::optional<std::size_t> position = index.find(discord_username);
    if (!position) return row;
    const std::string& id = customers[*position].id;
    row.customer_id = id;
    const service::ShipmentTruth truth = service::normalize_shipment_truth(store, id);
    row.shipment = shipment_with(&truth, order_facts_of(store, id, truth));
    return row;
}

}  // namespace service::records
