// The API's routes: which route a request is for, whether it may proceed,
// and its answer.

#ifndef SERVICE_SERVER_ROUTES_HPP_
#define SERVICE_SERVER_ROUTES_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <boost/url/url_view.hpp>

#include "console.hpp"
#include "event_store.hpp"
#include "metrics.hpp"
#include "service/server/catalog.hpp"
#include "service/server/discord_endpoint.hpp"
#include "service/server/server.hpp"
#include "service/server/view.hpp"

namespace service::server {

namespace http = boost::beast::http;

// An answer: a body owned here or bytes of the view the caller holds.
struct Answer {
    http::status status = http::status::ok;
    std::string_view content_type = "application/json";
    std::string body{};
    // When set, the body is these bytes instead, which the view held by the
    // session keeps alive.
    std::optional<std::string_view> shared{};
    // When set, the body is made piece by piece instead, as it is written:
    // `size` bytes in all, each call of `next` appending the next piece to
    // its argument and returning false after the last. It reads the view
    // held by the session.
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

// A request target taken apart: its route, the id in its path (decoded) and
// the methods the route allows. `url` refers to the target's text.
struct Target {
    Route route = Route::unknown;
    std::string id{};
    std::string_view allow{};
    boost::urls::url_view url{};
};

// `text` without the spaces and tabs around it (a header value's padding).
std::string_view ascii_trim(std::string_view text);

// Absent for a target that is not a well-formed origin form ("/path?query").
std::optional<Target> parse_target(std::string_view text);

// Discord's interactions are small; anything larger is refused from its header.
inline constexpr std::size_t discord_body_limit = std::size_t{64} * 1024;

// A problem answer (RFC 9457): type, title, status and detail.
Answer problem(http::status status, std::string_view detail);

class Router {
public:
    // Takes the token and the body limits of `options`.
    Router(Catalog& catalog, Metrics& metrics, const ServerOptions& options,
           std::optional<WebhookEndpoint> webhooks = std::nullopt);

    // What a request gets before its body is read, when it must not go on:
    // an unknown route, a method not allowed, a missing or wrong token, a
    // body too large or of another content type.
    std::optional<Answer> check(const http::request_header<>& header,
                                const std::optional<Target>& target) const;
    // Whether the request writes (and so is answered on the writer thread).
    static bool writes(http::verb method);
    // The largest body a request that passed `check` may send; absent for
    // one whose route and method take no body.
    std::optional<std::size_t> body_limit(const Target& target, http::verb method) const;
    // The answer to a read, from `view` (null before data is loaded).
    Answer read(const http::request<http::string_body>& request, const Target& target,
                const View* view) const;
    // The answer to a write; blocks for the database.
    Answer write(const http::request<http::string_body>& request, const Target& target) const;
    // The answer to a webhook delivery: at once for one refused, ignored or
    // malformed; absent for one handed to the intake, whose commit calls
    // `done` with the answer (on the intake thread).
    std::optional<Answer> webhook(const http::request<http::string_body>& request,
                                  std::function<void(Answer)> done) const;

    // Answers POST /discord/interactions through `endpoint` (null: 404).
    // Before the server runs.
    void set_discord(DiscordEndpoint* endpoint) { discord_ = endpoint; }
    // The answer to an interaction, from `view` (null before data is loaded).
    Answer discord(const http::request<http::string_body>& request, const View* view) const;

    // Serves GET /v1/events from `events` (null: 404) and shows the outbox
    // in /metrics. Before the server runs.
    void set_events(const EventStore* events) { events_ = events; }
    const EventStore* events() const { return events_; }
    // Called after POST /v1/events/retry made a delivery pending, to wake the
    // outbox's workers. Before the server runs.
    void set_on_retry(std::function<void()> wake) { on_retry_ = std::move(wake); }
    // The answer to GET /v1/events that does not wait: the page after the
    // cursor, or the failed deliveries. `none` (when given) is set when the
    // page holds no event.
    Answer events(const EventsQuery& query, bool* none = nullptr) const;

    // The answer to a request for the console's pages and session.
    Answer console(const http::request<http::string_body>& request, const View* view) const;

private:
    // GET /v1/recipients/{id}, with the member's choice of notices when kept.
    Answer recipient(const View& view, const std::string& recipient_id) const;
    // A /v1/ request's token or console session; the refusal when neither
    // will do.
    std::optional<Answer> authorize(const http::request_header<>& header) const;
    // POST /v1/events/retry: a failed delivery made pending again.
    Answer retry(const http::request<http::string_body>& request) const;
    // GET /metrics, with the inbound figures and the outbox when served.
    Answer metrics(const View* view) const;

    Catalog& catalog_;
    Metrics& metrics_;
    std::optional<std::string> api_token_;
    std::size_t max_body_;
    std::size_t max_webhook_body_;
    std::optional<WebhookEndpoint> webhooks_;
    const EventStore* events_ = nullptr;
    DiscordEndpoint* discord_ = nullptr;
    std::unique_ptr<Console> console_;
    std::function<void()> on_retry_{};
};

}  // namespace service::server

#endif  // SERVICE_SERVER_ROUTES_HPP_
