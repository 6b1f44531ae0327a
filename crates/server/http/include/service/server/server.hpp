// The HTTP/JSON API over a catalog: an event-driven server (Boost.Beast on
// Asio) with one io_context per thread, connections dealt to them in turn.
//
// Connections are kept alive and sent without Nagle's delay. A connection
// waits at most `idle_timeout` for the first byte of a request and then at
// most `header_timeout` for the rest of its header, so a client that sends
// its header a byte at a time is cut off without holding up the others.
//
// Everything is decided from the header before a body is read: its framing
// (one Host on HTTP/1.1; Transfer-Encoding exactly "chunked"), the route,
// the token, then the body: 400 on a route that takes none, 413 over the
// route's limit, 503 when the bodies in flight would pass `body_budget`. A
// body slower than `body_timeout` gets 408; a header or trailer over 16 KiB
// gets 431. After an answer sent without reading the body, what the client
// still sends is dropped for at most two seconds, then the connection closes.
// Reads are answered on the connection's own thread from the catalog's view;
// writes go to one thread of their own. The routes and their answers are in
// docs/service.md.
//
// With a `WebhookEndpoint`, POST /webhooks/shopify takes Shopify's webhook
// deliveries: it checks the signature and the shop on the connection's
// thread, reads the body's signal (a redact's signed body must name the shop
// too) and hands the delivery to the `Intake`, whose commit answers it;
// without one, that path is 404.
//
// With `serve_events`, GET /v1/events answers the outbox's events after a
// cursor, and when there are none waits for the next (at most `timeout`
// seconds) without holding a thread: the connection waits on a timer and on
// the event feed, and a stop answers it at once.

#ifndef SERVICE_SERVER_SERVER_HPP_
#define SERVICE_SERVER_SERVER_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <service/shopify/admin_api_source.hpp>

#include "service/server/catalog.hpp"
#include "service/server/event_feed.hpp"
#include "service/server/intake.hpp"
#include "service/server/log.hpp"
#include "service/server/signal_processor.hpp"

namespace service::server {

// A server that cannot start: a bad or refused listen address, a port in use.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    // A numeric IPv4 or IPv6 address, or "localhost"; port 0 picks a free one.
    std::string host = "127.0.0.1";
    std::uint16_t port = 8080;
    // Threads answering requests; 0 means one per core.
    unsigned threads = 0;
    std::size_t max_body = std::size_t{64} << 20;
    // The largest webhook delivery; Shopify's own are far smaller.
    std::size_t max_webhook_body = std::size_t{5} << 20;
    // The bytes of all request bodies being read or answered at once; a
    // request that would pass it gets 503 before its body is read.
    std::size_t body_budget = std::size_t{256} << 20;
    // Connections over this are closed as soon as they are accepted.
    std::size_t max_connections = 10'000;
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds header_timeout{10'000};
    // The longest a request body may take to arrive.
    std::chrono::milliseconds body_timeout{60'000};
    // How often to look for a write to the database by another process.
    std::chrono::milliseconds reload_interval{1'000};
    // The longest `run` waits for requests in flight after a stop.
    std::chrono::milliseconds stop_grace{4'000};
    // The bearer token every /v1/ request must carry; absent: none needed.
    std::optional<std::string> api_token{};
    // Whether the console's session cookie is marked Secure (behind TLS).
    bool console_secure_cookies = false;
    // Whether SIGTERM and SIGINT stop the server.
    bool stop_on_signals = false;

    bool operator==(const ServerOptions&) const = default;
};

// POST /webhooks/shopify: what deliveries are checked against and where they
// go. The pointers must outlive the server.
struct WebhookEndpoint {
    // The app's client secrets a delivery may be signed with: the current
    // one and, while it is rotated, the previous one. Never shown.
    std::vector<std::string> secrets{};
    // What X-Shopify-Shop-Domain must be, and the `shop_domain` of a redact's
    // body (each trimmed, compared ignoring ASCII case).
    std::string shop_domain{};
    // The shop's numeric id, when known: a redact's body must then carry it as
    // `shop_id`. Absent: not compared (serve does not know it).
    std::optional<std::uint64_t> shop_id{};
    Intake* intake = nullptr;
    // For /metrics: the signals pending and the cost spent; either may be null.
    const SignalProcessor* signals = nullptr;
    const shopify::AdminApiSource* source = nullptr;
    // One line per notable delivery (a redact triggered over 30 days before it
    // was recorded); never a secret. Empty: standard error.
    std::function<void(std::string_view)> log{};
};

// Parses "HOST:PORT" or "[V6]:PORT" into `options.host` and `.port`. Throws
// `ServerError` naming what is wrong.
void parse_listen(std::string_view text, ServerOptions& options);

class DiscordEndpoint;

class Server {
public:
    // Binds and listens; throws `ServerError`. Without a token the address
    // must be a loopback one. `catalog` must outlive the server. Without
    // `webhooks`, no webhook is taken.
    Server(Catalog& catalog, ServerOptions options,
           std::optional<WebhookEndpoint> webhooks = std::nullopt);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // "HOST:PORT" as bound ("[::1]:PORT" for IPv6), the real port for port 0.
    std::string local_address() const;
    // Serves until `stop`, then finishes the requests in flight (at most
    // `stop_grace`) and returns.
    void run();
    // Serves GET /v1/events (and the outbox in /metrics) from `database`,
    // on a connection of its own; `feed` wakes the long-polls and must
    // outlive the server. Before `run`. Throws `state::StateError` when the
    // database cannot be opened.
    void serve_events(const std::filesystem::path& database, EventFeed& feed);
    // Writes one "access" line per answer through `log`: the method, the
    // path without its query (which may carry ids), the status, the body's
    // size and how long from the header to the answer written. Before `run`.
    void set_access_log(Log log);
    // Answers POST /discord/interactions through `endpoint`, which must
    // outlive the server; without it that path is 404. Before `run`.
    void serve_discord(DiscordEndpoint& endpoint);
    // Calls `wake` after POST /v1/events/retry made a failed delivery
    // pending again (on the writer thread), so that the workers look now.
    // Before `run`.
    void on_retry(std::function<void()> wake);
    // Safe from any thread, also before `run`.
    void stop();

private:
    friend class Session;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_SERVER_HPP_
