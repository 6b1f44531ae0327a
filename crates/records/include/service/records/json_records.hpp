// The library's records read from JSON, and written back as JSON.
//
// Readers take a whole input and either return every record in it or throw
// `InputError` naming the first fault: its line and column, the field, what
// was expected and what was found. Unknown fields are checked to be valid
// JSON and otherwise ignored.

#ifndef SERVICE_RECORDS_JSON_RECORDS_HPP_
#define SERVICE_RECORDS_JSON_RECORDS_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <service/customer_linker.hpp>
#include <service/records/input.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>

namespace service::records {

// Recipients: a JSON array of objects when the first non-blank byte is '[',
// JSON Lines (one object per line, blank lines skipped) otherwise. The
// records are read on up to `jobs` threads; the fault reported is the first
// one in the file, whatever `jobs` is.
std::vector<service::Recipient> read_recipients_json(const InputFile& file, unsigned jobs = 1);

// Customers, in the same two forms as recipients.
std::vector<service::ShopifyCustomer> read_customers_json(const InputFile& file, unsigned jobs = 1);

// A store: one object with the optional lists "orders", "fulfillments",
// "tracking" and "customer_profiles". Orders are filed under their
// `customer_id`, fulfillments and tracking records under their `order_id`,
// each list in file order.
service::InMemoryShopifySource read_store_json(const InputFile& file);

// Output records. Keys are the records' field names, in declaration order;
// absent values are null.
nlohmann::ordered_json link_json(const service::LinkedRecipient& linked);
// `order_name` ("#1001") follows `order_id`; null when the store does not
// name its orders (see `service::shopify::order_name`). `tracking_url` and
// `tracking_number` of `order` come last, null when not known.
nlohmann::ordered_json status_json(std::string_view customer_id,
                                   const service::ShipmentTruth& truth,
                                   const service::shopify::OrderFacts& order);
// A link with the shipment truth of its customer; all the truth fields are
// null when `truth` is absent (the recipient is not linked).
nlohmann::ordered_json report_json(const service::LinkedRecipient& linked,
                                   const std::optional<service::ShipmentTruth>& truth,
                                   const service::shopify::OrderFacts& order);

}  // namespace service::records

#endif  // SERVICE_RECORDS_JSON_RECORDS_HPP_
