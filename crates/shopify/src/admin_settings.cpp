// The checks of AdminApiSettings and the GraphQL endpoint they name: shop
// hosts, loopback and https URLs, the API version, and the client's settings.

#include "admin_settings.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "service/base/ascii.hpp"

namespace service::shopify::detail {
namespace {

bool all_digits(std::string_view text) {
    // Empty text is refused first, since all_of is true for an empty range. The cast is needed
    // because isdigit is undefined for negative char values.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

}  // namespace

[[noreturn]] void refuse_setting(const std::string& message) {
    // The 0 stands where other errors carry an HTTP status; no request has been made at this
    // point.
    throw ApiError("settings", 0, "SETTINGS", message);
}

bool loopback_http(std::string_view url) {
    for (const std::string_view host :
         {std::string_view("http://127.0.0.1:"), std::string_view("http://[::1]:")}) {
        if (!url.starts_with(host)) continue;
        const std::string_view rest = url.substr(host.size());
        // Without a slash, find gives npos and the whole rest is the port: both "8080" and
        // "8080/x" yield "8080".
        const std::string_view port = rest.substr(0, rest.find('/'));
        // At most five digits reach stoul, so it can neither throw nor overflow. Five digits still
        // allow 99999, hence the range check after it.
        if (!all_digits(port) || port.size() > 5) return false;
        const unsigned long number = std::stoul(std::string(port));
        return number >= 1 && number <= 65535;
    }
    return false;
}

bool https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() && base::istarts_with(url, scheme);
}

std::string graphql_endpoint(const AdminApiSettings& settings) {
    const std::string& version = settings.api_version;
    // The length test must come first, as the index and both substr calls rely on it. "2025-01" is
    // read as 2025, a hyphen and 01. The version becomes part of the URL path, so no other
    // characters may pass.
    const bool dated = version.size() == 7 && all_digits(std::string_view(version).substr(0, 4)) &&
                       version[4] == '-' && all_digits(std::string_view(version).substr(5));
    if (!dated && version != "unstable")
        refuse_setting("the API version must read YYYY-MM (e.g. 2025-01) or \"unstable\"");
    const std::string path = "/admin/api/" + version + "/graphql.json";
    // A given endpoint takes the place of the shop's host, and `shop` is then not checked at all.
    if (settings.endpoint) {
        std::string base = *settings.endpoint;
        while (base.ends_with('/')) base.pop_back();
        if (!loopback_http(base) && !https_url(base))
            refuse_setting(
                "the endpoint must be http://127.0.0.1:PORT, http://[::1]:PORT or an https URL");
        return base + path;
    }
    const std::string& shop = settings.shop;
    constexpr std::string_view suffix = ".myshopify.com";
    // Without the suffix the whole text stands as the name, which avoids a negative length; the
    // check below then refuses it.
    const std::string_view name = std::string_view(shop).substr(
        0, shop.ends_with(suffix) ? shop.size() - suffix.size() : shop.size());
    // The emptiness test guards front(). Dots, slashes, colons and @ are outside the allowed set,
    // so the shop cannot turn the URL towards another host: "my-shop.myshopify.com" passes,
    // "a.b.myshopify.com" does not.
    const bool valid = shop.ends_with(suffix) && !name.empty() && name.front() != '-' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                       });
    if (!valid) refuse_setting("the shop must be NAME.myshopify.com (lower case)");
    return "https://" + shop + path;
}

// Runs while State is being constructed, before its client exists. The first setting that fails is
// the one reported, with the endpoint's checks coming last.
ClientSettings client_settings(const AdminApiSettings& settings) {
    const std::string& token = settings.access_token;
    if (token.empty()) refuse_setting("the access token is empty");
    // It goes into a header line: CR or LF would add headers of its own.
    if (!std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; }))
        refuse_setting("the access token holds a space, a control character or a non-ASCII byte");
    if (settings.max_attempts < 1) refuse_setting("max_attempts must be at least 1");
    // The page, node and bulk limits are not handed to the client below. They are checked here
    // too, so that PageGuard and the bulk export can take them as positive.
    const bool positive = settings.max_response_bytes > 0 && settings.max_header_bytes > 0 &&
                          settings.max_wait.count() > 0 && settings.call_deadline.count() > 0 &&
                          settings.max_pages > 0 && settings.max_nodes > 0 &&
                          settings.bulk_deadline.count() > 0 && settings.max_bulk_result_bytes > 0;
    if (!positive) refuse_setting("every limit must be positive");
    return ClientSettings{.endpoint = graphql_endpoint(settings),
                          .access_token = settings.access_token,
                          .connect_timeout = settings.connect_timeout,
                          .request_timeout = settings.request_timeout,
                          .max_attempts = settings.max_attempts,
                          .backoff_base = settings.backoff_base,
                          .backoff_cap = settings.backoff_cap,
                          .max_response_bytes = settings.max_response_bytes,
                          .max_header_bytes = settings.max_header_bytes,
                          .max_wait = settings.max_wait,
                          .call_deadline = settings.call_deadline};
}

}  // namespace service::shopify::detail
