// The JSON rows the service answers with: exactly the rows that the tool's
// `report --format json` and `status --format json` write, built through the
// tool's own writers so that the schema lives in one place.

#ifndef SERVICE_SERVER_ROWS_HPP_
#define SERVICE_SERVER_ROWS_HPP_

#include <optional>
#include <string>
#include <string_view>

#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>

namespace service::server {

// The facts (`shopify::order_facts`) of the order that `truth` is about: its
// name, when `store` names its orders as bulk exports do, and its tracking
// link and number; all absent without an order. Reads the records in place.
shopify::OrderFacts order_facts_of(const InMemoryShopifySource& store, std::string_view customer_id,
                                   const ShipmentTruth& truth);

// A recipient's report row, one JSON object without a trailing newline;
// `truth` and `order`'s facts are absent for a recipient that is not linked.
std::string report_row(const LinkedRecipient& link, const std::optional<ShipmentTruth>& truth,
                       const shopify::OrderFacts& order);

// A customer's status row.
std::string status_row(std::string_view customer_id, const ShipmentTruth& truth,
                       const shopify::OrderFacts& order);

// The answer to a look-up of `discord_username` (as typed) that found
// `customer_id`: the row the tool's `lookup` writes for it.
std::string lookup_row(std::string_view discord_username, std::string_view customer_id,
                       const ShipmentTruth& truth, const shopify::OrderFacts& order);

}  // namespace service::server

#endif  // SERVICE_SERVER_ROWS_HPP_
