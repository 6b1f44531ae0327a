// The service's routes as one `Router` for the HTTP server: the API over the
// catalog's view (docs/service.md), /healthz, /readyz and /metrics, and the
// parts that plug in when serve has them: Shopify's webhooks (into the
// intake), the outbox's events, Discord's interactions and the staff console.

#ifndef SERVICE_SERVER_API_ROUTER_HPP_
#define SERVICE_SERVER_API_ROUTER_HPP_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/server/log.hpp"
#include "service/server/router.hpp"

namespace service::server {

struct RouteOptions {
    // The bearer token every /v1/ request must carry; absent: none needed.
    std::optional<std::string> api_token{};
    // The largest body of a /v1/ write.
    std::size_t max_body = std::size_t{64} << 20;
    // The largest webhook delivery; Shopify's own are far smaller.
    std::size_t max_webhook_body = std::size_t{5} << 20;
    // Whether the console's session cookie is marked Secure (behind TLS).
    bool console_secure_cookies = false;

    bool operator==(const RouteOptions&) const = default;
};

// What POST /webhooks/shopify checks deliveries against.
struct WebhookSettings {
    // The app's client secrets a delivery may be signed with: the current
    // one and, while it is rotated, the previous one. Never shown.
    std::vector<std::string> secrets{};
    // What X-Shopify-Shop-Domain must be, and the `shop_domain` of a redact's
    // body (each trimmed, compared ignoring ASCII case).
    std::string shop_domain{};
    // The shop's numeric id, when known: a redact's body must then carry it as
    // `shop_id`. Absent: not compared (serve does not know it).
    std::optional<std::uint64_t> shop_id{};

    bool operator==(const WebhookSettings&) const = default;
};

// What /metrics shows of the inbound half, read when it is asked for.
struct InboundFigures {
    // Webhook deliveries recorded and not yet processed.
    double signals_pending = 0;
    // The Admin API's cost points spent by the live source so far.
    double fetch_cost_spent = 0;

    bool operator==(const InboundFigures&) const = default;
};

class Catalog;
class DiscordEndpoint;
class EventFeed;
class Intake;
class Routes;

class ApiRouter final : public Router {
public:
    // Answers from `catalog`, which must outlive the router. `log` takes
    // the failures of a write, a retry or a read of the events, and one
    // "webhook" line per notable delivery (a redact triggered over 30 days
    // before it was recorded); never a secret.
    ApiRouter(Catalog& catalog, const RouteOptions& options, Log log = {});
    ApiRouter(const ApiRouter&) = delete;
    ApiRouter& operator=(const ApiRouter&) = delete;
    ~ApiRouter() override;

    // Takes Shopify's webhook deliveries at POST /webhooks/shopify: checks
    // the signature and the shop on the connection's thread, reads the
    // body's signal (a redact's signed body must name the shop too) and hands
    // the delivery to `intake`, whose commit answers it; without this, that
    // path is 404. `figures` (read at each scrape of /metrics) and `intake`
    // must outlive the router. Before serving.
    void serve_webhooks(WebhookSettings settings, Intake& intake,
                        std::function<InboundFigures()> figures);
    // Serves GET /v1/events (and the outbox in /metrics) from `database`, on
    // a connection of its own; `feed` wakes the long polls and must outlive
    // the router. Throws `state::StateError` when the database cannot be
    // opened. Before serving.
    void serve_events(const std::filesystem::path& database, EventFeed& feed);
    // Answers POST /discord/interactions through `endpoint`, which must
    // outlive the router; without it that path is 404. Before serving.
    void serve_discord(DiscordEndpoint& endpoint);
    // Calls `wake` after POST /v1/events/retry made a failed delivery pending
    // again (on the writer thread), so that the workers look now. Before
    // serving.
    void on_retry(std::function<void()> wake);

    std::unique_ptr<Exchange> open() override;
    Metrics& metrics() override;

private:
    std::unique_ptr<Routes> routes_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_API_ROUTER_HPP_
