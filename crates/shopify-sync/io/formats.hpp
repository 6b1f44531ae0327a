// Which reader understands an input. Each function takes a whole input and
// returns its records or throws `InputError`. Customers and stores are either
// the JSON forms of json_records.hpp or a Shopify bulk-operation export (JSON
// Lines whose objects carry Shopify gids, see docs/shopify.md), told apart by
// content.

#ifndef SHOPIFY_SYNC_FORMATS_HPP_
#define SHOPIFY_SYNC_FORMATS_HPP_

#include <string>
#include <string_view>
#include <vector>

#include "input.hpp"
#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"
#include "service/shopify/mapping.hpp"

namespace shopify_sync {

// `jobs`: the threads that reading may use; `options` names the Discord
// metafield that a bulk export carries.
std::vector<service::Recipient> recipients_from_input(const InputFile& file, unsigned jobs = 1);
std::vector<service::ShopifyCustomer> customers_from_input(
    const InputFile& file, unsigned jobs = 1, const service::shopify::MappingOptions& options = {});
service::InMemoryShopifySource store_from_input(
    const InputFile& file, const service::shopify::MappingOptions& options = {});

// Whether `file` is a bulk export rather than one of the tool's JSON forms.
bool is_bulk_export(const InputFile& file);
// The same from the start of an input: its first non-blank line, whole.
bool is_bulk_export_head(std::string_view bytes);

// The same readers from a path ("-" for standard input), which is opened
// once: a bulk export is streamed from it and read on `jobs` threads.
std::vector<service::ShopifyCustomer> customers_from_path(
    const std::string& path, unsigned jobs, const service::shopify::MappingOptions& options);
service::InMemoryShopifySource store_from_path(const std::string& path, unsigned jobs,
                                               const service::shopify::MappingOptions& options);

// The customers and the store that one input holds (`--customers X --store
// X`), read once.
struct CustomersAndStore {
    std::vector<service::ShopifyCustomer> customers;
    service::InMemoryShopifySource store;
};
CustomersAndStore customers_and_store_from_path(const std::string& path, unsigned jobs,
                                                const service::shopify::MappingOptions& options);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_FORMATS_HPP_
