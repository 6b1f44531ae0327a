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

namespace service::server {

// The name ("#1001") of the order that `truth` is about, when `store` names
// its orders as bulk exports do; absent otherwise.
std::optional<std::string> order_name_of(const ShopifyDataSource& store,
                                         std::string_view customer_id, const ShipmentTruth& truth);

// The same, reading the orders of `store` in place.
std::optional<std::string> order_name_of(const InMemoryShopifySource& store,
                                         std::string_view customer_id, const ShipmentTruth& truth);

// A recipient's report row, one JSON object without a trailing newline;
// `truth` and `order_name` are absent for a recipient that is not linked.
std::string report_row(const LinkedRecipient& link, const std::optional<ShipmentTruth>& truth,
                       const std::optional<std::string>& order_name);

// A customer's status row.
std::string status_row(std::string_view customer_id, const ShipmentTruth& truth,
                       const std::optional<std::string>& order_name);

// A customer's status row (as `status_row` gives it) with
// "discord_username" (the customer's stored username) added last: the
// answer to a look-up by Discord username.
std::string lookup_row(std::string_view status_row, std::string_view discord_username);

}  // namespace service::server

#endif  // SERVICE_SERVER_ROWS_HPP_
