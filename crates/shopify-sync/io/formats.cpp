#include "formats.hpp"

#include "json_records.hpp"

namespace shopify_sync {

std::vector<service::Recipient> recipients_from_input(const InputFile& file, unsigned jobs) {
    return read_recipients_json(file, jobs);
}

std::vector<service::ShopifyCustomer> customers_from_input(const InputFile& file, unsigned jobs) {
    return read_customers_json(file, jobs);
}

service::InMemoryShopifySource store_from_input(const InputFile& file) {
    return read_store_json(file);
}

}  // namespace shopify_sync
