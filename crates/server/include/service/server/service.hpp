// The service of `shopify-sync serve`, put together: one composition root
// that owns every part (the database connections, the catalog and its view,
// the webhook intake, the signal processor, the reconciler, the outbox
// workers, the Discord endpoint, the routes and the HTTP server), starts them
// and stops them in one order a reader can follow.
//
// Construction opens the database and binds the port; `run` loads the data
// beside the server (which answers /readyz with 503 until then), starts the
// processors and the outbox once the data is in, serves until SIGTERM or
// SIGINT (or a failed load, or `stop`), and then stops: the HTTP server
// drains (no new connection; the requests in flight get `stop_grace`), the
// calls to Shopify and Discord end, the intake commits what it holds, the
// signal and reconciliation passes in progress finish (within two seconds),
// the outbox workers stop, and the database connections close, the last
// close copying the log into the file.

#ifndef SERVICE_SERVER_SERVICE_HPP_
#define SERVICE_SERVER_SERVICE_HPP_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <service/discord/rest.hpp>
#include <service/shopify/admin_api_source.hpp>
#include <service/state/changes.hpp>

#include "service/server/api_router.hpp"
#include "service/server/discord_endpoint.hpp"
#include "service/server/log.hpp"
#include "service/server/outbox_worker.hpp"
#include "service/server/server.hpp"

namespace service::server {

// What the start loads into the database before the service is ready.
struct ServiceLoad {
    // How the "load" line names it: "files" or "shop".
    std::string source{};
    // Reads the parts to replace (on the loader's thread, beside the server).
    std::function<state::Replacement()> read{};
};

// With --shop: webhooks in, their processing and reconciliation, all on the
// one live source, so that they share one cost bucket.
struct ServiceShop {
    // The live source; must outlive the service.
    const shopify::AdminApiSource* source = nullptr;
    WebhookSettings webhooks{};
    // Between reconciliation passes; zero: none.
    std::chrono::milliseconds reconcile_every{std::chrono::minutes(10)};
};

// With --discord: the interactions endpoint and the client that edits its
// deferred answers.
struct ServiceDiscord {
    // `rest` is set by the service to its own client.
    DiscordOptions endpoint;
    discord::RestSettings rest{};
};

struct ServiceSettings {
    std::filesystem::path database{};
    // The threads a view is built on.
    unsigned jobs = 1;
    ServerOptions server{};
    RouteOptions routes{};
    // How often to look for a write to the database by another process.
    std::chrono::milliseconds reload_every{1'000};
    // A line per request answered.
    bool access_log = false;
    // Where notices go, one outbox worker each.
    std::vector<OutboxSink> sinks{};
    // --notify-discord-dm: the bot's client for the DMs.
    std::optional<discord::RestSettings> direct_messages{};
    std::optional<ServiceShop> shop{};
    std::optional<ServiceDiscord> discord{};
    // Absent: serve what the database holds.
    std::optional<ServiceLoad> load{};
    // Every part's lines; never a secret.
    Log log{};
};

// How `Service::run` ended.
enum class ServiceStop : std::uint8_t {
    clean,
    // A pass still waited on Shopify (or the database) two seconds into the
    // stop. Nothing of it is written yet, so nothing is lost: the next start
    // takes it up. Its thread is left to end with the process, and what it
    // uses is not freed.
    left_waiting,
};

class Service {
public:
    // Opens the database (a connection per part), reads what the parts need
    // (the deliveries pending, the members' choices) and binds the port.
    // Throws `state::StateError`, `ServerError` or `discord::DiscordError`.
    explicit Service(ServiceSettings settings);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();

    // "HOST:PORT" as bound.
    std::string local_address() const;
    // Loads, serves and stops as above; once. Rethrows what made the load
    // fail, after stopping.
    ServiceStop run();
    // Stops `run`; safe from any thread.
    void stop();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_SERVICE_HPP_
