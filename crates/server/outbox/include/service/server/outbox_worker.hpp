// Delivery of the outbox: one worker thread per sink (a Discord webhook, a
// generic signed webhook) that posts each due event and records the outcome.
//
// At least once, in order per recipient: the worker takes from its own
// database connection the due deliveries of its sink, of each recipient only
// the oldest pending one, and marks one delivered only after the receiver
// answered 2xx. An event killed between being written and delivered is still
// pending when the service starts again, and goes out then. The event id is
// the same on every try, so a receiver can drop a repeat.
//
// Pacing: every answer feeds the sink's `notify::RateLimiter` (429
// `retry_after`, `X-RateLimit-Reset-After` when `X-RateLimit-Remaining` is
// 0), and a sliding window (Discord: 5 requests per 2 s) keeps a burst under
// the limit before the receiver has to say so.
//
// Outcomes: 2xx delivered. A 429, 408, 5xx, timeout or failed connection is
// tried again after `notify::BackoffPolicy`'s capped, jittered wait (or the
// wait the receiver named). 401, 403 and 404 say the webhook itself is
// refused (deleted, or its token revoked), which every event would meet
// alike: they are retried the same way, and the whole sink holds for that
// wait, so that a fixed configuration still delivers what was kept and a dead
// webhook is not hammered. Any other answer (400, 413, a redirect, ...)
// refuses this body: the delivery fails at once. Every delivery still
// undelivered 24 h after its first try fails. Failed ones stay in the outbox
// (GET /v1/events?status=failed).
//
// The URL is a secret: logs and `last_error` hold only its redacted form.
//
// A `discord_dm` sink sends each notice to its member as a direct message
// through the bot: the DM channel is opened once (POST /users/@me/channels)
// and kept in the database, then POST /channels/{id}/messages. The bot's REST
// client paces the calls (per-route buckets, the global 50/s, 429
// `retry_after`; a longer wait is the outbox's). A member who turned notices
// off gets nothing (the delivery is done). A member whose DMs are closed
// (403, code 50007) is recorded as such and, with a channel webhook to fall
// back to, gets the channel's notice instead; otherwise that delivery fails.
// Neither holds up another member.

#ifndef SERVICE_SERVER_OUTBOX_WORKER_HPP_
#define SERVICE_SERVER_OUTBOX_WORKER_HPP_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <service/discord/rest.hpp>
#include <service/notify/backoff.hpp>
#include <service/notify/deliverer.hpp>
#include <service/notify/webhook_url.hpp>
#include <service/state/changes.hpp>

#include "service/server/event_feed.hpp"
#include "service/server/log.hpp"

namespace service::server {

enum class SinkKind { discord, generic, discord_dm };

// The sink's name in the outbox: "discord", "generic" or "discord_dm".
std::string_view sink_name(SinkKind kind);

// Where one worker delivers.
struct OutboxSink {
    SinkKind kind = SinkKind::discord;
    notify::WebhookUrl url;
    // generic: the key of the body's HMAC signature (`notify::sign_body`).
    std::string secret{};
    // discord_dm: the bot's REST client, which must outlive the worker; and
    // whether `url` is a channel webhook for the members whose DMs are
    // closed (otherwise it is Discord's API, for the logs only).
    discord::RestClient* bot = nullptr;
    bool fallback = false;
};

struct OutboxSettings {
    // Deliveries taken from the database at a time.
    std::size_t batch = 64;
    notify::DeliverySettings delivery{};
    // Its `now` (and so the 24 h give-up) is the worker's clock too.
    notify::BackoffPolicy::Settings backoff{};
    // At most `window_requests` in any `window`; 0 requests: no window.
    // Discord's webhooks take about 5 per 2 s.
    std::size_t window_requests = 5;
    std::chrono::milliseconds window{2'000};
    // The longest the worker sleeps without looking at the outbox (a safety
    // net; it is woken by the feed and at the next due time).
    std::chrono::milliseconds idle_check{30'000};
    // One "notice" line per try (delivered, retry, failed: the member, the
    // event, the answer; the webhook redacted), and the outbox's failures.
    Log log{};
};

// What a worker has done since it started (for tests and logs).
struct OutboxStats {
    std::size_t delivered = 0;
    std::size_t retried = 0;
    std::size_t failed = 0;

    bool operator==(const OutboxStats&) const = default;
};

// The body a sink gets for `event`: Discord's message (`notify::discord_body`)
// or the generic JSON event (`event_json`).
std::string outbox_body(SinkKind kind, const state::Event& event);

class OutboxWorker {
public:
    // Opens its own connection to `database` and starts its thread. `feed`
    // must outlive the worker. Throws `state::StateError` when the database
    // cannot be opened.
    OutboxWorker(const std::filesystem::path& database, OutboxSink sink, EventFeed& feed,
                 OutboxSettings settings = {});
    OutboxWorker(const OutboxWorker&) = delete;
    OutboxWorker& operator=(const OutboxWorker&) = delete;
    // Stops and joins.
    ~OutboxWorker();

    // Looks at the outbox now (e.g. after a test moved its clock).
    void wake();
    // Stops: a request in flight is cut short (within about a second) and
    // its delivery left as it was, to be tried again after a restart; one
    // already answered 2xx is still marked delivered. Idempotent.
    void stop();
    OutboxStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_OUTBOX_WORKER_HPP_
