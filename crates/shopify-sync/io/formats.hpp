// Which reader understands an input. Each function takes a whole input and
// returns its records or throws `InputError`; today every input is one of the
// JSON forms of json_records.hpp, and other formats are detected here.

#ifndef SHOPIFY_SYNC_FORMATS_HPP_
#define SHOPIFY_SYNC_FORMATS_HPP_

#include <vector>

#include "input.hpp"
#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"

namespace shopify_sync {

// `jobs`: the threads that reading may use.
std::vector<service::Recipient> recipients_from_input(const InputFile& file, unsigned jobs = 1);
std::vector<service::ShopifyCustomer> customers_from_input(const InputFile& file,
                                                           unsigned jobs = 1);
service::InMemoryShopifySource store_from_input(const InputFile& file);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_FORMATS_HPP_
