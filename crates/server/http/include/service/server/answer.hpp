// An HTTP answer as a route makes it, and the problem answer (RFC 9457) the
// server and the routes refuse requests with.

#ifndef SERVICE_SERVER_ANSWER_HPP_
#define SERVICE_SERVER_ANSWER_HPP_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <service/base/ascii.hpp>

namespace service::server {

namespace http = boost::beast::http;

// An answer: a body owned here, bytes that whoever made the answer keeps
// alive until it is written, or a body made piece by piece as it is written.
struct Answer {
    http::status status = http::status::ok;
    std::string_view content_type = "application/json";
    std::string body{};
    // When set, the body is these bytes instead.
    std::optional<std::string_view> shared{};
    // When set, the body is made piece by piece instead, as it is written:
    // `size` bytes in all, each call of `next` appending the next piece to
    // its argument and returning false after the last. Whoever made the
    // answer keeps what it reads alive until it is written.
    struct Pieces {
        std::uint64_t size = 0;
        std::function<bool(std::string&)> next{};
    };
    std::optional<Pieces> pieces{};
    // For 405: the methods allowed.
    std::string_view allow{};
    bool www_authenticate = false;
    bool retry_after = false;
    // Further fields: the console's security headers, Set-Cookie.
    std::vector<std::pair<std::string_view, std::string>> headers{};
};

// A problem answer (RFC 9457): type, title, status and detail, then the
// whole-number members of `extra` in order, as application/problem+json.
Answer problem(http::status status, std::string_view detail,
               std::initializer_list<std::pair<std::string_view, std::int64_t>> extra = {});

// `text` without the spaces and tabs around it (a header value's padding).
using base::ascii_trim;

}  // namespace service::server

#endif  // SERVICE_SERVER_ANSWER_HPP_
