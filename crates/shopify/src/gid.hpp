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

// Whether `gid` is `prefix` ("gid://shopify/Order/") and then a positive
// number of at most 20 digits, without leading zeros.
inline bool numbered_gid(std::string_view gid, std::string_view prefix) {
    if (!gid.starts_with(prefix)) return false;
    const std::string_view number = gid.substr(prefix.size());
    return !number.empty() && number.size() <= 20 && number.front() != '0' &&
           number.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_GID_HPP_
