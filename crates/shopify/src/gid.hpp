// Shopify gids ("gid://shopify/<Type>/<id>"): the one place in the connector
// that takes them apart.

#ifndef SERVICE_SHOPIFY_SRC_GID_HPP_
#define SERVICE_SHOPIFY_SRC_GID_HPP_

#include <string_view>

namespace service::shopify::detail {

inline constexpr std::string_view gid_prefix = "gid://shopify/";
inline constexpr std::string_view customer_gid_prefix = "gid://shopify/Customer/";
inline constexpr std::string_view order_gid_prefix = "gid://shopify/Order/";

// The type of a Shopify gid ("Customer" in "gid://shopify/Customer/1"), or
// empty when `gid` is not one: the prefix, a type and a non-empty id.
inline std::string_view gid_type(std::string_view gid) {
    if (!gid.starts_with(gid_prefix)) return {};
    const std::string_view rest = gid.substr(gid_prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return {};
    return rest.substr(0, slash);
}

// What follows the last '/' of `gid` (the numeric id of a plain gid); all of
// it when it has none.
inline std::string_view gid_tail(std::string_view gid) {
    const std::size_t slash = gid.rfind('/');
    return slash == std::string_view::npos ? gid : gid.substr(slash + 1);
}

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_GID_HPP_
