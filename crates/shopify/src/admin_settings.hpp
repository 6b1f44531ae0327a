// The checks of AdminApiSettings, and what they make of them: the GraphQL
// endpoint and the client's settings. A refused setting is an `ApiError`
// (operation "settings", code "SETTINGS").

#ifndef SERVICE_SHOPIFY_SRC_ADMIN_SETTINGS_HPP_
#define SERVICE_SHOPIFY_SRC_ADMIN_SETTINGS_HPP_

#include <string>
#include <string_view>

#include <service/shopify/admin_api_source.hpp>

#include "graphql_client.hpp"

namespace service::shopify::detail {

[[noreturn]] void refuse_setting(const std::string& message);

// "http://127.0.0.1:PORT" or "http://[::1]:PORT", optionally with a path.
bool loopback_http(std::string_view url);

// An https URL (the scheme in any case).
bool https_url(std::string_view url);

// https://NAME.myshopify.com/admin/api/<version>/graphql.json, or the same
// path under the settings' endpoint.
std::string graphql_endpoint(const AdminApiSettings& settings);

// The client's settings, once every setting is checked.
ClientSettings client_settings(const AdminApiSettings& settings);

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_ADMIN_SETTINGS_HPP_
