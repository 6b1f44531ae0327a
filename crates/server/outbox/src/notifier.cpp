// The outbox's workers, one per sink, and the DM sink made from the Discord
// channel sink.

#include "service/server/notifier.hpp"

#include <algorithm>

namespace service::server {

std::vector<std::string> sink_names(const std::vector<OutboxSink>& sinks) {
    std::vector<std::string> names;
    names.reserve(sinks.size());
    for (const auto& sink : sinks) names.emplace_back(sink_name(sink.kind));
    return names;
}

// Converts the first channel webhook sink in place, keeping its `url`, so the webhook becomes the
// fallback for closed DMs instead of posting beside them. Call it before `start`, which copies the
// sinks into the workers.
void add_direct_messages(std::vector<OutboxSink>& sinks, discord::RestClient& bot,
                         std::string_view api_base) {
    const auto channel = std::find_if(sinks.begin(), sinks.end(), [](const OutboxSink& sink) {
        return sink.kind == SinkKind::discord;
    });
    if (channel != sinks.end()) {
        channel->kind = SinkKind::discord_dm;
        channel->bot = &bot;
        channel->fallback = true;
    } else {
        sinks.push_back({.kind = SinkKind::discord_dm,
                         .url = notify::WebhookUrl(api_base),
                         .secret = {},
                         .bot = &bot,
                         .fallback = false});
    }
}

// Adds to the workers already running. If one cannot open the database, the exception leaves those
// created before it running until `stop`.
void Notifier::start(const std::filesystem::path& database, const std::vector<OutboxSink>& sinks,
                     EventFeed& feed, const Log& log) {
    const std::scoped_lock lock(mutex_);
    for (const auto& sink : sinks) {
        workers_.push_back(
            std::make_unique<OutboxWorker>(database, sink, feed, OutboxSettings{.log = log}));
    }
}

void Notifier::wake() {
    const std::scoped_lock lock(mutex_);
    for (const auto& worker : workers_) worker->wake();
}

void Notifier::stop() {
    const std::scoped_lock lock(mutex_);
    // This only requests the stop, so the workers wind down at the same time; `clear` then
    // destroys them, and each destructor joins its thread.
    for (const auto& worker : workers_) worker->stop();
    workers_.clear();
}

}  // namespace service::server
