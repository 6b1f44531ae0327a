// Internal: how a text that came from outside (a server's message or body,
// libcurl's description of a failure) enters an error: made printable, the
// access token removed, cut to a length.

#ifndef SERVICE_SHOPIFY_SRC_OUTSIDE_TEXT_HPP_
#define SERVICE_SHOPIFY_SRC_OUTSIDE_TEXT_HPP_

#include <cstddef>
#include <string>
#include <string_view>

namespace service::shopify::detail {

// Longest piece of an outside text quoted in an error, in bytes.
inline constexpr std::size_t kMaxQuoted = 300;

// `text` made `printable`, then every occurrence of `secret` replaced by
// "[redacted]", then cut to at most `limit` bytes (at a character boundary,
// "..." marking the cut) and, at the cut, stripped of any trailing part that
// begins `secret`, so that no piece of it is left where it was cut through.
// An empty `secret` removes nothing.
std::string quote_outside(std::string_view text, std::string_view secret,
                          std::size_t limit = kMaxQuoted);

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_OUTSIDE_TEXT_HPP_
