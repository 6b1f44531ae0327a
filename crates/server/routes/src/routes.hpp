// The API's routes: which route a request is for, whether it may proceed,
// and its answer. `ApiRouter` serves them to the HTTP server.

#ifndef SERVICE_SERVER_ROUTES_HPP_
#define SERVICE_SERVER_ROUTES_HPP_

#include <atomic>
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
#include <service/base/ascii.hpp>

#include "console.hpp"
#include "event_store.hpp"
#include "service/server/answer.hpp"
#include "service/server/api_router.hpp"
#include "service/server/catalog.hpp"
#include "service/server/discord_endpoint.hpp"
#include "service/server/intake.hpp"
#include "service/server/log.hpp"
#include "service/server/metrics.hpp"
#include "service/server/view.hpp"

namespace service::server {

// The routes, as the metrics label them; `unknown` last.
enum class Route : std::uint8_t {
    report,
    recipient,
    recipients,
    customer,
    lookup,
    healthz,
    readyz,
    metrics,
    webhook,
    events,
    discord,
    console,
    retry,
    unknown,
};

// The label of each route, in the order of `Route`.
std::vector<std::string> route_labels();

// A request target taken apart: its route, the id in its path (decoded) and
// the methods the route allows. `url` refers to the target's text.
struct Target {
    Route route = Route::unknown;
    std::string id{};
    std::string_view allow{};
    boost::urls::url_view url{};
};

// Absent for a target that is not a well-formed origin form ("/path?query").
std::optional<Target> parse_target(std::string_view text);

// Discord's interactions are small; anything larger is refused from its header.
inline constexpr std::size_t discord_body_limit = std::size_t{64} * 1024;

class Routes {
public:
    Routes(Catalog& catalog, const RouteOptions& options, Log log);

    // What a request gets before its body is read, when it must not go on:
    // an unknown route, a method not allowed, a missing or wrong token, a
    // body too large or of another content type.
    std::optional<Answer> check(const http::request_header<>& header,
                                const std::optional<Target>& target) const;
    // Whether the request writes (and so is answered on the writer thread).
    static bool writes(http::verb method);
    // How a request that passed `check` is answered.
    static Reply reply(const Target& target, http::verb method);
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
    // The answer to an interaction, from `view` (null before data is loaded).
    Answer discord(const http::request<http::string_body>& request, const View* view) const;
    // The answer to GET /v1/events that does not wait: the page after the
    // cursor, or the failed deliveries. `none` (when given) is set when the
    // page holds no event.
    Answer events(const EventsQuery& query, bool* none = nullptr) const;
    // The answer to a request for the console's pages and session.
    Answer console(const http::request<http::string_body>& request, const View* view) const;

    // The served data, for the view an exchange keeps.
    const Catalog& catalog() const { return catalog_; }
    // The outbox's events as served; null when they are not.
    const EventStore* event_store() const { return events_.get(); }
    Metrics& http_metrics() { return metrics_; }

    void serve_webhooks(WebhookSettings settings, Intake& intake,
                        std::function<InboundFigures()> figures);
    void serve_events(const std::filesystem::path& database, EventFeed& feed);
    void serve_discord(DiscordEndpoint& endpoint) { discord_ = &endpoint; }
    void on_retry(std::function<void()> wake) { on_retry_ = std::move(wake); }

private:
    // The webhook deliveries received, and of them those refused (a bad
    // signature, another shop, a malformed body) and the duplicates.
    struct WebhookCounts {
        std::atomic<std::uint64_t> received{0};
        std::atomic<std::uint64_t> rejected{0};
        std::atomic<std::uint64_t> duplicate{0};
    };
    // POST /webhooks/shopify, when served.
    struct Webhooks {
        WebhookSettings settings{};
        Intake* intake = nullptr;
        std::function<InboundFigures()> figures{};
    };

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
    // The failures of a write, a retry or a read of the events, and the
    // deliveries worth a line; never a secret.
    Log log_;
    Metrics metrics_{route_labels()};
    std::optional<std::string> api_token_;
    std::size_t max_body_;
    std::size_t max_webhook_body_;
    std::optional<Webhooks> webhooks_;
    mutable WebhookCounts webhook_counts_;
    std::unique_ptr<EventStore> events_;
    DiscordEndpoint* discord_ = nullptr;
    std::unique_ptr<Console> console_;
    std::function<void()> on_retry_{};
};

}  // namespace service::server

#endif  // SERVICE_SERVER_ROUTES_HPP_
