/*
 * Files decoded customers and orders into a Store. A customer is appended to two lists; an order's
 * fulfillments and tracking go into maps under its order key, and the order itself is listed under
 * its customer's gid.
 */
#include <string>
#include <utility>

#include <service/shopify/store.hpp>

#include "keyed.hpp"

namespace service::shopify {

void add_customer(Store& store, const Customer& customer) {
    store.customers.push_back(map_customer(customer));
    store.source.customer_profiles.push_back(map_profile(customer));
}

void add_order(Store& store, const Order& order, TrackingFrom from) {
    std::string key = order_key(order.gid);
    auto fulfillments = map_fulfillments(order, key);
    auto tracking = from == TrackingFrom::events ? tracking_from_events(order, key)
                                                 : tracking_from_timestamps(order, key);
    // Empty lists are left out: a missing key answers the same.
    if (fulfillments.empty())
        store.source.fulfillments_by_order.erase(key);
    else
        store.source.fulfillments_by_order.insert_or_assign(key, std::move(fulfillments));
    if (tracking.empty())
        store.source.tracking_by_order.erase(key);
    else
        store.source.tracking_by_order.insert_or_assign(key, std::move(tracking));
    // An order without a customer gid is listed nowhere, though its fulfillments and tracking are
    // kept. This is the last use of `key`, so it can be moved.
    if (order.customer_gid) {
        store.source.orders_by_customer[*order.customer_gid].push_back(
            map_order(order, std::move(key)));
    }
}

}  // namespace service::shopify
