// The library's records read from the tool's JSON files (the rows it writes
// are json_writer.hpp's).
//
// Readers take a whole input and either return every record in it or throw
// `InputError` naming the first fault: its line and column, the field, what
// was expected and what was found. Unknown fields are checked to be valid
// JSON and otherwise ignored.

#ifndef SERVICE_RECORDS_JSON_RECORDS_HPP_
#define SERVICE_RECORDS_JSON_RECORDS_HPP_

#include <vector>

#include <service/customer_linker.hpp>
#include <service/records/input.hpp>
#include <service/records/packed_store.hpp>
#include <service/shipment_truth.hpp>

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
// The same records, packed and sealed, read on up to `jobs` threads; the
// fault reported is the first in the file, in the same words.
PackedStore read_packed_store_json(const InputFile& file, unsigned jobs = 1);

}  // namespace service::records

#endif  // SERVICE_RECORDS_JSON_RECORDS_HPP_
