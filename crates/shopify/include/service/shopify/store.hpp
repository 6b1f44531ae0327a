// A snapshot of a Shopify store in the library's records, and the steps that
// fill it from the mapping's input structs.

#ifndef SERVICE_SHOPIFY_STORE_HPP_
#define SERVICE_SHOPIFY_STORE_HPP_

#include <vector>

#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>

namespace service::shopify {

// What a store holds, ready for the library: `customers` for
// `link_recipients` and `source` for `normalize_shipment_truth` (its
// `customer_profiles` filled too).
struct Store {
    std::vector<ShopifyCustomer> customers{};
    InMemoryShopifySource source{};
};

// Where the tracking records of an order come from.
enum class TrackingFrom {
    events,      // `tracking_from_events`: the live API
    timestamps,  // `tracking_from_timestamps`: exports
};

// Appends `map_customer(customer)` to `store.customers` and
// `map_profile(customer)` to `store.source.customer_profiles`.
void add_customer(Store& store, const Customer& customer);

// Appends `map_order(order)` to the orders filed under its customer's gid (an
// order without a customer is filed nowhere, as no look-up can reach it), and
// stores `map_fulfillments(order)` and the tracking records chosen by `from`
// under `order_key(order.gid)`, replacing what was there.
void add_order(Store& store, const Order& order, TrackingFrom from);

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_STORE_HPP_
