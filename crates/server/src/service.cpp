// The composition root of `shopify-sync serve`: the parts built in the order
// they depend on each other, the load beside the server, and the stop in the
// order the header gives.

#include "service/server/service.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <service/base/worker.hpp>
#include <service/state/connection.hpp>
#include <service/state/meta.hpp>

#include "service/server/catalog.hpp"
#include "service/server/event_feed.hpp"
#include "service/server/intake.hpp"
#include "service/server/notifier.hpp"
#include "service/server/reconciler.hpp"
#include "service/server/signal_processor.hpp"

namespace service::server {
namespace {

// How long the passes in progress may take to finish once the server has
// drained: a held request or an empty cost bucket ends sooner, cancelled.
constexpr std::chrono::seconds pass_grace{2};

// A commit of the intake that waits this long on another writer fails (503)
// rather than keep Shopify past its 5 s.
constexpr std::chrono::milliseconds intake_busy_timeout{2'000};

}  // namespace

struct Service::Parts {
    explicit Parts(ServiceSettings settings_)
        : settings(std::move(settings_)),
          direct_messages(settings.direct_messages
                              ? std::make_unique<discord::RestClient>(*settings.direct_messages)
                              : nullptr),
          catalog(state::Connection(settings.database), settings.jobs) {
        // With --notify-discord-dm, the sinks that go through the bot.
        if (direct_messages) {
            add_direct_messages(settings.sinks, *direct_messages,
                                settings.direct_messages->api_base);
        }
        catalog.set_sinks(sink_names(settings.sinks));
        catalog.set_event_feed(&feed);
        if (settings.shop) make_inbound(*settings.shop);
        if (settings.discord) make_discord(*settings.discord);
        router.emplace(catalog, settings.routes, settings.log);
        if (settings.shop) {
            router->serve_webhooks(settings.shop->webhooks, *intake, [this] {
                return InboundFigures{.signals_pending = static_cast<double>(signals->pending()),
                                      .fetch_cost_spent = settings.shop->source->cost_spent()};
            });
        }
        router->serve_events(settings.database, feed);
        if (discord) router->serve_discord(*discord);
        router->on_retry([this] { notifier.wake(); });
        // Bound last, once every part it serves is up.
        server.emplace(*router, settings.server, settings.log);
        // A write to the database by another process (an import) is served
        // within about a second.
        server->every(settings.reload_every, [this] {
            try {
                catalog.reload_if_changed();
            } catch (const std::exception& e) {
                settings.log.message(std::string("shopify-sync: cannot reload the database: ") +
                                     e.what());
            }
        });
        if (settings.access_log) server->set_access_log(settings.log);
    }

    void make_inbound(const ServiceShop& shop) {
        signals.emplace(state::Connection(settings.database), catalog, *shop.source,
                        SignalSettings{}, settings.log);
        intake.emplace(
            state::Connection(settings.database, intake_busy_timeout),
            [this](std::size_t recorded) { signals->wake(recorded); }, &catalog.write_turn(),
            settings.log);
        if (shop.reconcile_every.count() > 0) {
            reconciler.emplace(state::Connection(settings.database), catalog, *shop.source,
                               ReconcileSettings{.every = shop.reconcile_every}, settings.log);
        }
    }

    void make_discord(const ServiceDiscord& wanted) {
        discord_rest.emplace(wanted.rest);
        DiscordOptions options = wanted.endpoint;
        options.rest = &*discord_rest;
        options.log = settings.log;
        discord.emplace(catalog, std::move(options));
        // The members' choices, on a connection of their own; the catalog's
        // write turn keeps it from waiting in SQLite's busy handler.
        members_connection.emplace(settings.database);
        members.emplace(*members_connection);
        discord->set_notice_choice(
            [this](const discord::User& user, bool on) {
                try {
                    const std::scoped_lock lock(members_mutex, catalog.write_turn());
                    members->set_notices(user.id, on);
                    return true;
                } catch (const state::StateError& e) {
                    settings.log.message(
                        std::string("shopify-sync: discord: a member's choice was not kept: ") +
                        e.what());
                    return false;
                }
            },
            members->members_without_notices());
    }

    // Loads the given sources into the catalog (or serves what the database
    // holds), says what it holds in one "load" line, then starts the
    // processors and the outbox.
    void load_then_start() {
        const auto began = std::chrono::steady_clock::now();
        std::string_view source = "database";
        const Log& log = settings.log;
        if (settings.load) {
            source = settings.load->source;
            const auto started = std::chrono::system_clock::now();
            catalog.load(settings.load->read());
            // A full export is as current as its start: reconcile from there.
            if (settings.shop) {
                state::Connection connection(settings.database);
                state::Meta(connection).set_reconciled_at(started);
            }
        } else if (!catalog.load_stored()) {
            log.warning("load", {{"source", source},
                                 {"outcome", "empty"},
                                 {"detail",
                                  "the database holds no data yet; serving 503 until an import"}});
        }
        if (const auto view = catalog.view()) {
            log.info("load", {{"source", source},
                              {"recipients", view->recipients->size()},
                              {"linked", view->recipients->linked},
                              {"customers", view->customers->listed_count()},
                              {"orders", view->customers->orders},
                              {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - began)
                                              .count()}});
        }
        if (signals) signals->start();
        if (reconciler) reconciler->start();
        notifier.start(settings.database, settings.sinks, feed, log);
    }

    // After the server has drained: what the intake holds is committed, and
    // the processors end their passes. False when one still waits on Shopify
    // after `grace` (a held request, an empty cost bucket).
    bool stop_inbound(std::chrono::steady_clock::duration grace) {
        if (!intake) return true;
        intake->stop();
        const auto by = std::chrono::steady_clock::now() + grace;
        bool ended = signals->stop_by(by);
        if (reconciler) ended = reconciler->stop_by(by) && ended;
        return ended;
    }

    ServiceSettings settings;
    // --notify-discord-dm: the bot's client, made before the database is
    // opened, as its settings are the command line's.
    std::unique_ptr<discord::RestClient> direct_messages;
    EventFeed feed;
    Catalog catalog;
    std::optional<SignalProcessor> signals;
    std::optional<Intake> intake;
    std::optional<Reconciler> reconciler;
    std::optional<discord::RestClient> discord_rest;
    // The members' choices, which the endpoint keeps through them.
    std::optional<state::Connection> members_connection;
    std::optional<state::Meta> members;
    std::mutex members_mutex;
    std::optional<DiscordEndpoint> discord;
    // Delivers what the outbox holds (also from before a restart) and what
    // the changes add, once the data is in.
    Notifier notifier;
    std::optional<ApiRouter> router;
    std::optional<Server> server;
    std::exception_ptr failure;
    // Set when a stop left a pass waiting: the parts are then not freed.
    bool left_waiting = false;
};

Service::Service(ServiceSettings settings) : parts_(std::make_unique<Parts>(std::move(settings))) {}

Service::~Service() {
    // A pass still in a call uses the parts: they stay for the process's
    // last moments, which end that thread too.
    if (parts_ && parts_->left_waiting) static_cast<void>(parts_.release());
}

std::string Service::local_address() const { return parts_->server->local_address(); }

void Service::stop() { parts_->server->stop(); }

ServiceStop Service::run() {
    Parts& parts = *parts_;
    // Loaded beside the server, which answers /readyz with 503 until then;
    // the deliveries recorded meanwhile are processed once it is in.
    base::Worker loader;
    loader.start([&parts](const std::stop_token&) {
        try {
            parts.load_then_start();
        } catch (...) {
            parts.failure = std::current_exception();
            parts.server->stop();
        }
    });
    parts.server->run();
    // Whatever still waits on Shopify (the load, a fetch, a reconciliation)
    // ends at once; what it was for is taken up at the next start.
    if (parts.settings.shop) parts.settings.shop->source->cancel();
    loader.stop();
    if (parts.discord_rest) parts.discord_rest->cancel();
    if (parts.discord) parts.discord->stop();
    const bool ended = parts.stop_inbound(pass_grace);
    parts.notifier.stop();
    parts.feed.stop();
    if (parts.failure) std::rethrow_exception(parts.failure);
    if (!ended) {
        parts.left_waiting = true;
        return ServiceStop::left_waiting;
    }
    return ServiceStop::clean;
}

}  // namespace service::server
