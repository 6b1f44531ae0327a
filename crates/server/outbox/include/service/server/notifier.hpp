// The outbox's workers as serve runs them: one per sink, started together
// and stopped together, and the sinks with the bot's direct messages.

#ifndef SERVICE_SERVER_NOTIFIER_HPP_
#define SERVICE_SERVER_NOTIFIER_HPP_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <service/discord/rest.hpp>

#include "service/server/event_feed.hpp"
#include "service/server/log.hpp"
#include "service/server/outbox_worker.hpp"

namespace service::server {

// The sinks' names, as the catalog writes a delivery for each.
std::vector<std::string> sink_names(const std::vector<OutboxSink>& sinks);

// With DMs through `bot` (which must outlive the workers): the Discord
// channel sink, when there is one, becomes the DM sink that falls back to it
// for the members whose DMs are closed; otherwise a DM sink is added, its URL
// Discord's API at `api_base` (for the logs only).
void add_direct_messages(std::vector<OutboxSink>& sinks, discord::RestClient& bot,
                         std::string_view api_base);

// One outbox worker per sink.
class Notifier {
public:
    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    ~Notifier() { stop(); }

    // Starts a worker per sink on its own connection to `database`, each
    // writing its "notice" lines through `log`. Throws `state::StateError`
    // when the database cannot be opened.
    void start(const std::filesystem::path& database, const std::vector<OutboxSink>& sinks,
               EventFeed& feed, const Log& log);
    // Asks every worker to stop, then waits for each (at most the request in
    // flight of each, bounded by its timeout).
    void stop();
    // Has every worker look at the outbox now; from any thread.
    void wake();

private:
    // Guards `workers_`: `wake` comes from the server's writer thread.
    std::mutex mutex_;
    std::vector<std::unique_ptr<OutboxWorker>> workers_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_NOTIFIER_HPP_
