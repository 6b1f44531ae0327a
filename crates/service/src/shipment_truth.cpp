/*
 * Reduces a customer's orders, fulfillments and tracking records to one order id with two display
 * labels, and implements a data source that answers from in-memory containers. Choosing the order
 * comes first, because the fulfillment and tracking queries are keyed by its id; the records they
 * return then go through the label functions. An absent label means there were no records, while
 * records with an unlisted status still get a fallback label.
 */
#include "service/shipment_truth.hpp"

#include <algorithm>
#include <utility>

#include "ascii.hpp"

namespace service {
namespace {

bool any_status(std::span<const ShopifyFulfillment> fulfillments, std::string_view status) {
    return std::any_of(fulfillments.begin(), fulfillments.end(),
                       [status](const ShopifyFulfillment& f) { return f.status == status; });
}

using detail::ascii_lower;

// True when `entry` equals `lowered_key` with A-Z of `entry` read as a-z.
bool equals_ascii_folded(std::string_view entry, std::string_view lowered_key) {
    // The size test must come first, since this form of std::equal reads as many bytes of the key
    // as the entry has.
    return entry.size() == lowered_key.size() &&
           std::equal(entry.begin(), entry.end(), lowered_key.begin(),
                      [](char e, char k) { return ascii_lower(e) == k; });
}

// An unknown key yields an empty list, and find leaves the map unchanged, so const queries can
// share it.
template <class Map>
auto copy_of_list(const Map& map, std::string_view key) {
    const auto it = map.find(key);
    return it == map.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

ShipmentTruth normalize_shipment_truth(const ShopifyDataSource& source,
                                       std::string_view customer_id) {
    const std::vector<ShopifyOrder> orders = source.orders_for_customer(customer_id);
    // Besides giving a customer without orders an empty result, this keeps front() below from
    // being called on an empty vector.
    if (orders.empty()) return {};
    // The last element of a stable ascending sort by id, found in one pass:
    // among equal greatest ids the one listed last wins.
    const ShopifyOrder* chosen = &orders.front();
    for (const ShopifyOrder& order : orders) {
        // Ids compare as text, not as numbers, so "o9" beats "o10". The negated less-than also
        // accepts a tie, which moves the choice to the later order.
        if (!(order.id < chosen->id)) chosen = &order;
    }
    return shipment_truth_for_order(source, *chosen);
}

ShipmentTruth shipment_truth_for_order(const ShopifyDataSource& source, const ShopifyOrder& order) {
    const std::vector<ShopifyFulfillment> fulfillments = source.fulfillments_for_order(order.id);
    const std::vector<ShopifyTracking> tracking = source.tracking_for_order(order.id);
    return ShipmentTruth{
        .order_id = order.id,
        .fulfillment_status = fulfillment_status_label(fulfillments),
        .tracking_status = latest_tracking_status_label(tracking),
    };
}

std::optional<std::string> fulfillment_status_label(
    std::span<const ShopifyFulfillment> fulfillments) {
    // Rank decides, not position: "fulfilled" followed by "delivered" gives "Delivered".
    if (any_status(fulfillments, "delivered")) return "Delivered";
    if (any_status(fulfillments, "in_transit")) return "In Transit";
    if (any_status(fulfillments, "fulfilled")) return "Shipped";
    // Separates no fulfillments from fulfillments whose statuses all missed the tests above, which
    // become "Pending".
    if (fulfillments.empty()) return std::nullopt;
    return "Pending";
}

std::optional<std::string> latest_tracking_status_label(std::span<const ShopifyTracking> tracking) {
    if (tracking.empty()) return std::nullopt;
    // Latest means last in the list as supplied; nothing here sorts the entries.
    return tracking_status_label(tracking.back());
}

std::string tracking_status_label(const ShopifyTracking& tracking) {
    if (tracking.status == "delivered") return "Delivered";
    if (tracking.status == "in_transit") return "In Transit";
    if (tracking.status == "label_created") return "Packing";
    return "Unknown";
}

InMemoryShopifySource::InMemoryShopifySource(OrdersByCustomer orders,
                                             FulfillmentsByOrder fulfillments,
                                             TrackingByOrder tracking,
                                             std::vector<ShopifyCustomerProfile> profiles)
    : orders_by_customer(std::move(orders)),
      fulfillments_by_order(std::move(fulfillments)),
      tracking_by_order(std::move(tracking)),
      customer_profiles(std::move(profiles)) {}

std::vector<ShopifyOrder> InMemoryShopifySource::orders_for_customer(
    std::string_view customer_id) const {
    return copy_of_list(orders_by_customer, customer_id);
}

std::vector<ShopifyFulfillment> InMemoryShopifySource::fulfillments_for_order(
    std::string_view order_id) const {
    return copy_of_list(fulfillments_by_order, order_id);
}

std::vector<ShopifyTracking> InMemoryShopifySource::tracking_for_order(
    std::string_view order_id) const {
    return copy_of_list(tracking_by_order, order_id);
}

std::vector<ShopifyCustomerProfile> InMemoryShopifySource::find_customer_profiles(
    std::string_view key, std::string_view /*second*/) const {
    // Lowering the key once lets the scan fold only the stored entries: "KEY7" becomes "key7" and
    // matches a stored "Key7". Whitespace is not trimmed.
    std::string lowered_key(key);
    for (char& c : lowered_key) c = ascii_lower(c);
    std::vector<ShopifyCustomerProfile> found;
    for (const ShopifyCustomerProfile& profile : customer_profiles) {
        const bool selected = std::any_of(
            profile.match_keys.begin(), profile.match_keys.end(),
            [&](const std::string& entry) { return equals_ascii_folded(entry, lowered_key); });
        // A profile is added once even when several of its keys match, and results keep the stored
        // order.
        if (selected) found.push_back(profile);
    }
    return found;
}

}  // namespace service
