// The live source's records as the store's changes take them.

#ifndef SERVICE_SERVER_STATE_RECORDS_HPP_
#define SERVICE_SERVER_STATE_RECORDS_HPP_

#include <service/shopify/admin_api_source.hpp>
#include <service/state/changes.hpp>

namespace service::server {

inline state::OrderPut order_put(const shopify::OrderState& order) {
    return {.order = order.order, .fulfillments = order.fulfillments, .tracking = order.tracking};
}

inline state::CustomerPut customer_put(const shopify::CustomerState& customer) {
    return {.customer = customer.customer, .profile = customer.profile};
}

}  // namespace service::server

#endif  // SERVICE_SERVER_STATE_RECORDS_HPP_
