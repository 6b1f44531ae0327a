// The live store of `--shop` (live.hpp): the Admin API connector, its
// orders remembered between look-ups, and the messages of its errors.

#include "live.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <service/records/input.hpp>

#include "serve.hpp"
#include "service/base/ascii.hpp"
#include "service/base/hardening.hpp"

namespace shopify_sync {

using service::records::InputError;

namespace {

// The host of "https://HOST[:PORT][/PATH]", when the URL has no user part
// and nothing but printable ASCII.
std::optional<std::string_view> https_host(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || !service::base::istarts_with(url, scheme))
        return std::nullopt;
    const bool plain = std::all_of(url.begin(), url.end(), [](char c) {
        return c > ' ' && c < 0x7F && c != '@' && c != '\\';
    });
    if (!plain) return std::nullopt;
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // "[v6]:PORT" keeps its brackets; "host:PORT" loses the port.
    const std::size_t colon =
        authority.starts_with('[') ? authority.find("]:") + 1 : authority.rfind(':');
    const std::string_view host =
        colon == 0 || colon == std::string_view::npos ? authority : authority.substr(0, colon);
    if (host.empty()) return std::nullopt;
    return host;
}

// `shop` as the connector's settings: the shop domain, or an endpoint.
void choose_endpoint(const std::string& shop, const std::vector<std::string>& allowed_hosts,
                     service::shopify::AdminApiSettings& settings) {
    constexpr std::string_view localhost = "http://localhost:";
    if (shop.starts_with("http://127.0.0.1:") || shop.starts_with("http://[::1]:")) {
        settings.endpoint = shop;
        return;
    }
    if (shop.starts_with(localhost)) {
        // The connector takes loopback by address only.
        settings.endpoint = "http://127.0.0.1:" + shop.substr(localhost.size());
        return;
    }
    if (!shop.starts_with("http://") && !shop.starts_with("https://")) {
        settings.shop = shop;
        return;
    }
    if (const auto host = https_host(shop)) {
        std::string_view domain = shop;
        domain.remove_prefix(std::string_view("https://").size());
        while (domain.ends_with('/')) domain.remove_suffix(1);
        if (*host == domain && host->ends_with(".myshopify.com")) {
            settings.shop = std::string(domain);
            return;
        }
        const bool allowed = std::any_of(
            allowed_hosts.begin(), allowed_hosts.end(),
            [&](const std::string& name) { return service::base::iequals(name, *host); });
        if (allowed) {
            settings.endpoint = shop;
            return;
        }
    }
    // The token goes to whatever host this names: only those the user chose.
    throw InputError(
        "--shop must be NAME.myshopify.com, or http://127.0.0.1:PORT, http://[::1]:PORT or "
        "http://localhost:PORT for a local endpoint; an https URL of another host needs "
        "--allow-shop-host HOST");
}

service::shopify::AdminApiSettings settings_for(const std::string& shop,
                                                const service::shopify::MappingOptions& mapping,
                                                const std::vector<std::string>& allowed_hosts) {
    service::shopify::AdminApiSettings settings;
    // The shop is settled before the token is read, so an unusable --shop is reported even when
    // the token is missing too.
    choose_endpoint(shop, allowed_hosts, settings);
    const char* token = std::getenv(kTokenVariable);
    if (token == nullptr || *token == '\0') {
        throw InputError(std::string("--shop needs the store's Admin API access token in the "
                                     "environment variable ") +
                         kTokenVariable);
    }
    keep_token_out_of_dumps();
    settings.access_token = token;
    settings.mapping = mapping;
    return settings;
}

// `map[key]`, asked of `ask` the first time and then from memory. The lock
// is not held while `ask` runs, so two threads may both ask; the first
// answer is kept.
template <typename Records, typename Ask>
std::vector<Records> remembered(std::mutex& mutex,
                                std::unordered_map<std::string, std::vector<Records>>& map,
                                std::string_view key, const Ask& ask) {
    const std::string owned(key);
    {
        const std::scoped_lock lock(mutex);
        if (const auto found = map.find(owned); found != map.end()) return found->second;
    }
    std::vector<Records> records = ask(key);
    const std::scoped_lock lock(mutex);
    return map.emplace(owned, std::move(records)).first->second;
}

}  // namespace

std::vector<service::ShopifyOrder> RememberedOrders::orders_for_customer(
    std::string_view customer_id) const {
    return remembered(mutex_, orders_, customer_id,
                      [&](std::string_view id) { return source_.orders_for_customer(id); });
}

std::vector<service::ShopifyFulfillment> RememberedOrders::fulfillments_for_order(
    std::string_view order_id) const {
    return remembered(mutex_, fulfillments_, order_id,
                      [&](std::string_view id) { return source_.fulfillments_for_order(id); });
}

std::vector<service::ShopifyTracking> RememberedOrders::tracking_for_order(
    std::string_view order_id) const {
    return source_.tracking_for_order(order_id);
}

std::vector<service::ShopifyCustomerProfile> RememberedOrders::find_customer_profiles(
    std::string_view key, std::string_view second) const {
    return source_.find_customer_profiles(key, second);
}

void keep_token_out_of_dumps() {
    if (std::getenv(kTokenVariable) == nullptr && std::getenv(kApiTokenVariable) == nullptr &&
        std::getenv(kDiscordTokenVariable) == nullptr) {
        return;
    }
    // No core dump of this process, and no other process of the user
    // attaching to it, may show a token.
    service::base::no_core_dumps();
}

LiveStore::LiveStore(const std::string& shop, const service::shopify::MappingOptions& mapping,
                     const std::vector<std::string>& allowed_hosts)
    : api_(settings_for(shop, mapping, allowed_hosts)), orders_(api_) {}

nlohmann::ordered_json customer_json(const service::ShopifyCustomer& customer) {
    // An absent field is written as null instead of being left out, so each record has the same
    // keys.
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
