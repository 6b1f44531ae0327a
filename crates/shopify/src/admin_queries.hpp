// The GraphQL documents AdminApiSource sends, built from the records' field
// lists (record_fields.hpp), and the page size of each connection.

#ifndef SERVICE_SHOPIFY_SRC_ADMIN_QUERIES_HPP_
#define SERVICE_SHOPIFY_SRC_ADMIN_QUERIES_HPP_

#include <cstddef>
#include <string_view>
#include <vector>

#include <service/shopify/admin_api_source.hpp>

#include "graphql_client.hpp"

namespace service::shopify::detail {

// Page sizes: each keeps its query's requested cost well under Shopify's
// 1000-point limit (a connection costs about `first` times its node's
// objects, plus 2).
inline constexpr int kCustomersPage = 250;   // Customer + metafield: ~502 points
inline constexpr int kProfilesPage = 100;    // Customer + metafield: ~202 points
inline constexpr int kOrdersPage = 100;      // Order + customer: ~202 points
inline constexpr int kEventsPage = 50;       // per fulfillment, in the order's first query
inline constexpr int kMoreEventsPage = 250;  // FulfillmentEvent: ~252 points
// An order's whole state (OrderState, OrderNodes, OrdersUpdated) carries the
// first 10 events of each fulfillment (the rest paged through
// FulfillmentEvents): ~16 points an order counted linearly, so 25 orders a
// page of OrdersUpdated is ~400.
inline constexpr int kStateEventsPage = 10;
inline constexpr int kUpdatedOrdersPage = 25;
// Ids per `nodes(ids:)` at most, whatever the bucket would hold.
inline constexpr std::size_t kMaxNodeIds = 250;
inline constexpr int kSubscriptionsPage = 100;  // ~102 points

// Every document, by operation name: Customers, CustomerSearch,
// CustomerProfile, CustomerOrders, OrderFulfillments, OrderEvents,
// FulfillmentEvents, OrderState, OrderNodes, CustomerNodes, OrdersUpdated,
// WebhookSubscriptions, WebhookSubscriptionCreate, BulkRun, BulkPoll.
std::vector<ApiQuery> admin_documents();

// The operation `name` of `documents` (a view into them); throws
// std::logic_error for a name that is not there.
Operation operation_in(const std::vector<ApiQuery>& documents, std::string_view name);

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_ADMIN_QUERIES_HPP_
