// Reading a store live through Shopify's Admin API (`--shop`).

#ifndef SHOPIFY_SYNC_LIVE_HPP_
#define SHOPIFY_SYNC_LIVE_HPP_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"
#include "service/shopify/admin_api_source.hpp"

namespace shopify_sync {

// The environment variable that holds the Admin API access token; the token
// is never taken from the command line, where other users could read it.
inline constexpr const char* kTokenVariable = "SHOPIFY_ACCESS_TOKEN";

// Answers `orders_for_customer` once per customer and `fulfillments_for_order`
// once per order, then from memory, so that showing a verdict's order name
// and tracking costs no second request. The other operations go to `source`
// every time. Safe to use from many threads.
class RememberedOrders final : public service::ShopifyDataSource {
public:
    explicit RememberedOrders(const service::ShopifyDataSource& source) : source_(source) {}

    std::vector<service::ShopifyOrder> orders_for_customer(
        std::string_view customer_id) const override;
    std::vector<service::ShopifyFulfillment> fulfillments_for_order(
        std::string_view order_id) const override;
    std::vector<service::ShopifyTracking> tracking_for_order(
        std::string_view order_id) const override;
    std::vector<service::ShopifyCustomerProfile> find_customer_profiles(
        std::string_view key, std::string_view second) const override;

private:
    const service::ShopifyDataSource& source_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::vector<service::ShopifyOrder>> orders_;
    mutable std::unordered_map<std::string, std::vector<service::ShopifyFulfillment>> fulfillments_;
};

// When the Shopify token or the service's API token is in the environment
// (whatever the command), makes the process undumpable and its core dumps
// empty (PR_SET_DUMPABLE 0, RLIMIT_CORE 0), so that no core dump or other
// process of the user reads it. Call first thing.
void keep_token_out_of_dumps();

// A live store: `shop` is NAME.myshopify.com (or https://NAME.myshopify.com),
// a loopback endpoint (http://127.0.0.1:PORT, http://[::1]:PORT,
// http://localhost:PORT), or https://HOST[:PORT] for a HOST named in
// `allowed_hosts` (`--allow-shop-host`). Reads the token from
// `kTokenVariable` (throws `InputError` when it is unset or empty, and for a
// shop that is none of these) and makes the process undumpable. Throws
// `service::shopify::ApiError` for a shop or token the connector refuses.
class LiveStore {
public:
    LiveStore(const std::string& shop, const service::shopify::MappingOptions& mapping,
              const std::vector<std::string>& allowed_hosts = {});

    // The source for the normalizer, shared by all threads.
    const service::ShopifyDataSource& source() const { return orders_; }
    std::vector<service::ShopifyCustomer> fetch_customers() const { return api_.fetch_customers(); }
    std::uint64_t rate_limit_waits() const { return api_.rate_limit_waits(); }
    // The whole store by bulk operations (`AdminApiSource::run_bulk_export`).
    service::shopify::Store bulk_export() const { return api_.run_bulk_export(); }
    // The connector itself: one cost bucket for every caller (reads,
    // signals, reconciliation, subscriptions).
    const service::shopify::AdminApiSource& api() const { return api_; }

private:
    service::shopify::AdminApiSource api_;
    RememberedOrders orders_;
};

// A customer as the customers file holds it (docs/formats.md).
nlohmann::ordered_json customer_json(const service::ShopifyCustomer& customer);

// The message for a live error, with a hint where the status tells the cause.
std::string live_error_message(const service::shopify::ApiError& error);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_LIVE_HPP_
