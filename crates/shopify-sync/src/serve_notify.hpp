// Where `shopify-sync serve` sends its notices: the Discord webhook and the
// generic signed webhook, from the command line or the environment (a URL
// with a token is a secret, and the command line is visible to every user of
// the machine), and the outbox workers that deliver to them.

#ifndef SHOPIFY_SYNC_SERVE_NOTIFY_HPP_
#define SHOPIFY_SYNC_SERVE_NOTIFY_HPP_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/server/event_feed.hpp"
#include "service/server/outbox_worker.hpp"

namespace shopify_sync {

// The Discord webhook URL, when --notify-discord is not given.
inline constexpr const char* kDiscordWebhookVariable = "SHOPIFY_SYNC_DISCORD_WEBHOOK";
// The generic webhook URL, when --notify is not given.
inline constexpr const char* kNotifyUrlVariable = "SHOPIFY_SYNC_NOTIFY_URL";
// The key of the generic webhook's signature; required with it.
inline constexpr const char* kNotifySecretVariable = "SHOPIFY_SYNC_NOTIFY_SECRET";

// The sinks to deliver to: `discord` and `generic` as given on the command
// line, else from the environment; none when neither is set. Throws
// `InputError` for a URL that is not allowed (its text never holds the URL)
// or a generic one without its secret.
std::vector<service::server::OutboxSink> notify_sinks(std::string_view discord,
                                                      std::string_view generic);

// The sinks' names, as the catalog writes a delivery for each.
std::vector<std::string> sink_names(const std::vector<service::server::OutboxSink>& sinks);

// One outbox worker per sink, started together and stopped together.
class Notifier {
public:
    Notifier() = default;
    // Starts a worker per sink on its own connection to `database`, each
    // writing its "notice" lines through `log`.
    void start(const std::filesystem::path& database,
               const std::vector<service::server::OutboxSink>& sinks,
               service::server::EventFeed& feed, const service::server::Log& log);
    // Asks every worker to stop, then waits for each (at most the request in
    // flight of each, bounded by its timeout).
    void stop();
    // Has every worker look at the outbox now; from any thread.
    void wake();
    ~Notifier() { stop(); }
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

private:
    // Guards `workers_`: `wake` comes from the server's writer thread.
    std::mutex mutex_;
    std::vector<std::unique_ptr<service::server::OutboxWorker>> workers_;
};

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_SERVE_NOTIFY_HPP_
