// The mapping functions with the order key already computed, so that a
// caller that files one order's records computes it once.

#ifndef SERVICE_SHOPIFY_SRC_KEYED_HPP_
#define SERVICE_SHOPIFY_SRC_KEYED_HPP_

#include <string>
#include <vector>

#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>

namespace service::shopify {

// As the functions of the same names, with `id` == `order_key(order.gid)`.
ShopifyOrder map_order(const Order& order, std::string id);
std::vector<ShopifyFulfillment> map_fulfillments(const Order& order, const std::string& id);
std::vector<ShopifyTracking> tracking_from_events(const Order& order, const std::string& id);
std::vector<ShopifyTracking> tracking_from_timestamps(const Order& order, const std::string& id);

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_SRC_KEYED_HPP_
