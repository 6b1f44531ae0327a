// Which reader understands an input. Each function takes a whole input and
// returns its records or throws `InputError`. Customers and stores are either
// the JSON forms of json_records.hpp or a Shopify bulk-operation export (JSON
// Lines whose objects carry Shopify gids, see docs/shopify.md), told apart by
// content.

#ifndef SERVICE_RECORDS_FORMATS_HPP_
#define SERVICE_RECORDS_FORMATS_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <service/customer_linker.hpp>
#include <service/records/input.hpp>
#include <service/records/packed_store.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>

namespace service::records {

// What a customers or store input holds: told by content (`automatic`), or
// as the user says (`--customers-format`, `--store-format`).
enum class InputForm { automatic, records, bulk_export };

// `automatic`, `records` or `bulk_export` for "auto", "records" or "export";
// nothing for any other text.
std::optional<InputForm> input_form_named(std::string_view name);

// `jobs`: the threads that reading may use; `options` names the Discord
// metafield that a bulk export carries. With `InputForm::automatic`, a file
// whose content does not tell for sure is refused with an `InputError` that
// names the option settling it.
std::vector<service::Recipient> recipients_from_input(const InputFile& file, unsigned jobs = 1);
std::vector<service::ShopifyCustomer> customers_from_input(
    const InputFile& file, unsigned jobs = 1, const service::shopify::MappingOptions& options = {},
    InputForm form = InputForm::automatic);
service::InMemoryShopifySource store_from_input(
    const InputFile& file, const service::shopify::MappingOptions& options = {},
    InputForm form = InputForm::automatic);
// The same records packed (packed_store.hpp), for a bulk write; the tool's
// own form is read on up to `jobs` threads.
PackedStore packed_store_from_input(const InputFile& file, unsigned jobs = 1,
                                    const service::shopify::MappingOptions& options = {},
                                    InputForm form = InputForm::automatic);

// What the content of a customers (`store` false) or store file says it is:
// `records`, `bulk_export`, or `automatic` when it does not tell for sure.
// Looks at the first non-blank line after any byte order mark, whole: a
// JSON object with a Shopify gid as `id` and none of the tool's own fields
// (customers: `discord_username`, `detail`; stores: `orders`, `tracking`,
// `customer_profiles`) is an export if it is a store or has a field of an
// export line (`metafield`, `__parentId`, `fulfillments`); with the tool's
// fields and none of an export's, or without a gid `id`, it is the tool's
// own form.
InputForm detect_input_form(const InputFile& file, bool store);

// The same readers from a path ("-" for standard input), which is opened
// once and told apart by its first line: a bulk export is streamed from it
// and read on `jobs` threads, the tool's own forms are read whole.
std::vector<service::ShopifyCustomer> customers_from_path(
    const std::string& path, unsigned jobs, const service::shopify::MappingOptions& options,
    InputForm form = InputForm::automatic);
service::InMemoryShopifySource store_from_path(const std::string& path, unsigned jobs,
                                               const service::shopify::MappingOptions& options,
                                               InputForm form = InputForm::automatic);

// The customers and the store that one input holds (`--customers X --store
// X`), read once.
struct CustomersAndStore {
    std::vector<service::ShopifyCustomer> customers;
    service::InMemoryShopifySource store;
};
CustomersAndStore customers_and_store_from_path(const std::string& path, unsigned jobs,
                                                const service::shopify::MappingOptions& options,
                                                InputForm customers_form = InputForm::automatic,
                                                InputForm store_form = InputForm::automatic);

}  // namespace service::records

#endif  // SERVICE_RECORDS_FORMATS_HPP_
