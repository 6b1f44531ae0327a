// The staff console: its pages and scripts (embedded in the binary) and the
// sessions a browser signs in to with the API token.
//
// A session is a random id in an HttpOnly, SameSite=Strict cookie; the
// server keeps, per session, the SHA-256 of the token it was made with and
// when it was last used. It ends after 12 h unused, on sign-out, or as soon
// as the token is no longer the one it was made with. The token itself never
// reaches the browser's storage.

#ifndef SERVICE_SERVER_CONSOLE_HPP_
#define SERVICE_SERVER_CONSOLE_HPP_

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/beast/http.hpp>

namespace service::server {

struct Answer;
struct View;

namespace http = boost::beast::http;

// The cookie that carries a console session.
inline constexpr std::string_view session_cookie = "shopify_sync_session";
// A sign-in's body is a small JSON object.
inline constexpr std::size_t console_body_limit = 4096;

class Console {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::hours idle_limit{12};
    static constexpr std::size_t max_sessions = 10'000;

    // `api_token` absent: the service needs none, and neither does the console.
    Console(std::optional<std::string> api_token, bool secure_cookies);

    // Whether the request carries a live session cookie; refreshes its idle time.
    bool signed_in(const http::request_header<>& header, Clock::time_point now = Clock::now());
    // Whether the request comes from the console's own origin: an Origin of
    // this Host (and scheme), or Sec-Fetch-Site: same-origin. Writes made
    // with a session must.
    bool same_origin(const http::request_header<>& header) const;
    // Whether `path` is served by the console (and not by the API).
    static bool owns(std::string_view path);
    // The answer to a console request (GET of a page or asset, the session's
    // endpoints, the recipients' names); `view` is null before data is loaded.
    Answer answer(const http::request<http::string_body>& request, const View* view);

    // For tests: the sessions held.
    std::size_t sessions() const;

private:
    struct Session {
        std::array<unsigned char, 32> token_hash{};
        Clock::time_point last_used{};
    };
    Answer sign_in(const http::request<http::string_body>& request);
    Answer sign_out(const http::request<http::string_body>& request);
    // The key under which the cookie's session is kept, or absent when the
    // request carries none.
    static std::optional<std::string> session_key(const http::request_header<>& header);

    std::optional<std::string> api_token_;
    std::array<unsigned char, 32> token_hash_{};
    bool secure_cookies_;
    mutable std::mutex mutex_;
    // By the SHA-256 of the session id (hex), so that the map's lookups time
    // nothing that a client could learn the id from.
    std::unordered_map<std::string, Session> sessions_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_CONSOLE_HPP_
