#include "live.hpp"

#include <cstdlib>

#include <sys/prctl.h>
#include <sys/resource.h>

#include "input.hpp"

namespace shopify_sync {
namespace {

service::shopify::AdminApiSettings settings_for(const std::string& shop,
                                                const service::shopify::MappingOptions& mapping) {
    service::shopify::AdminApiSettings settings;
    if (shop.starts_with("http://") || shop.starts_with("https://"))
        settings.endpoint = shop;
    else
        settings.shop = shop;
    const char* token = std::getenv(kTokenVariable);
    if (token == nullptr || *token == '\0') {
        throw InputError(std::string("--shop needs the store's Admin API access token in the "
                                     "environment variable ") +
                         kTokenVariable);
    }
    // No core dump of this process, and no other process of the user
    // attaching to it, may show the token.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    settings.access_token = token;
    settings.mapping = mapping;
    return settings;
}

}  // namespace

std::vector<service::ShopifyOrder> RememberedOrders::orders_for_customer(
    std::string_view customer_id) const {
    const std::string key(customer_id);
    {
        const std::scoped_lock lock(mutex_);
        if (const auto found = orders_.find(key); found != orders_.end()) return found->second;
    }
    std::vector<service::ShopifyOrder> orders = source_.orders_for_customer(customer_id);
    const std::scoped_lock lock(mutex_);
    orders_.emplace(key, orders);
    return orders;
}

std::vector<service::ShopifyFulfillment> RememberedOrders::fulfillments_for_order(
    std::string_view order_id) const {
    return source_.fulfillments_for_order(order_id);
}

std::vector<service::ShopifyTracking> RememberedOrders::tracking_for_order(
    std::string_view order_id) const {
    return source_.tracking_for_order(order_id);
}

std::vector<service::ShopifyCustomerProfile> RememberedOrders::find_customer_profiles(
    std::string_view key, std::string_view second) const {
    return source_.find_customer_profiles(key, second);
}

LiveStore::LiveStore(const std::string& shop, const service::shopify::MappingOptions& mapping)
    : api_(settings_for(shop, mapping)), orders_(api_) {}

nlohmann::ordered_json customer_json(const service::ShopifyCustomer& customer) {
    const auto optional = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    return nlohmann::ordered_json{{"id", customer.id},
                                  {"discord_username", optional(customer.discord_username)},
                                  {"detail", optional(customer.detail)}};
}

std::string live_error_message(const service::shopify::ApiError& error) {
    std::string message = error.what();
    if (error.http_status() == 401) {
        message += " (check the access token in ";
        message += kTokenVariable;
        message += ")";
    } else if (error.http_status() == 403 || error.error_code() == "ACCESS_DENIED") {
        message += " (the app lacks a read scope; see docs/shopify.md)";
    }
    return message;
}

}  // namespace shopify_sync
