// Internal: an absolute http(s) URL taken apart by libcurl's URL parser.

#ifndef SERVICE_NOTIFY_SRC_URL_PARTS_HPP_
#define SERVICE_NOTIFY_SRC_URL_PARTS_HPP_

#include <optional>
#include <string>
#include <string_view>

namespace service::notify::detail {

struct UrlParts {
    // "http" or "https", lower-case.
    std::string scheme{};
    // As written, without brackets for IPv6 ("::1").
    std::string host{};
    // Empty when the URL names none.
    std::string port{};
    bool has_credentials = false;
    // The path and the query as written (the query without its '?').
    std::string path{};
    std::string query{};
};

// The parts of `url` when it is an absolute http or https URL with a host and
// no whitespace or control characters; nothing otherwise.
std::optional<UrlParts> parse_http_url(std::string_view url);

}  // namespace service::notify::detail

#endif  // SERVICE_NOTIFY_SRC_URL_PARTS_HPP_
