// The rows (rows.hpp) of the store's records: what a row shows of a
// customer's chosen order, read back from the store through the connector's
// `order_facts`, and the look-up of a Discord username. The tool and the
// service build every row they write here.

#ifndef SERVICE_RECORDS_LOOKUP_HPP_
#define SERVICE_RECORDS_LOOKUP_HPP_

#include <optional>
#include <span>
#include <string_view>

#include <service/customer_index.hpp>
#include <service/customer_linker.hpp>
#include <service/records/rows.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>

namespace service::records {

// The facts (`service::shopify::order_facts`) of the order `truth` is
// about, among the orders `store` files under `customer_id`: its name, when
// the store names its orders as a bulk export does, and its tracking link
// and number; all absent without an order. An `InMemoryShopifySource` is
// read in place; any other source through its look-ups.
service::shopify::OrderFacts order_facts_of(const service::ShopifyDataSource& store,
                                            std::string_view customer_id,
                                            const service::ShipmentTruth& truth);

// The shipment of `truth` (all absent without one) with the facts of its
// order.
Shipment shipment_of(const std::optional<service::ShipmentTruth>& truth,
                     const service::shopify::OrderFacts& order);

// A recipient's report row: its link, and the shipment of its customer;
// `truth` is absent (and `order` empty) for a recipient that is not linked.
ReportRow report_row(const service::LinkedRecipient& link,
                     const std::optional<service::ShipmentTruth>& truth,
                     const service::shopify::OrderFacts& order);

// A customer's status row.
StatusRow status_row(std::string_view customer_id, const service::ShipmentTruth& truth,
                     const service::shopify::OrderFacts& order);

// Looks `discord_username` up in `index`, which was built from `customers`
// (`CustomerIndex::find`: the same trim, fold and first-in-list rule as
// `link_recipients`), and gives the row of the customer found with its
// shipment as `store` holds it; without a customer, the name alone.
LookupRow look_up(std::string_view discord_username, const service::CustomerIndex& index,
                  std::span<const service::ShopifyCustomer> customers,
                  const service::ShopifyDataSource& store);

}  // namespace service::records

#endif  // SERVICE_RECORDS_LOOKUP_HPP_
