// The outbox workers: each takes its sink's due deliveries, paces them, posts
// them (or sends them as DMs through the bot) and records each outcome.

#include "service/server/outbox_worker.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <service/base/worker.hpp>
#include <service/discord/interaction.hpp>
#include <service/notify/notice.hpp>
#include <service/notify/notify_error.hpp>
#include <service/notify/rate_limiter.hpp>
#include <service/notify/signature.hpp>
#include <service/records/rows.hpp>
#include <service/state/connection.hpp>
#include <service/state/meta.hpp>
#include <service/state/outbox.hpp>

#include "service/server/event_json.hpp"

namespace service::server {
namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A report row as a notice shows it: its shipment.
notify::ReportRow report_row_of(const records::ReportRow& row) {
    const records::Shipment& shipment = row.shipment;
    return {.order_id = shipment.order_id,
            .order_name = shipment.order_name,
            .fulfillment_label = shipment.fulfillment_status,
            .tracking_label = shipment.tracking_status,
            .tracking_url = shipment.tracking_url};
}

// Answers that refuse the webhook itself rather than this body.
bool refuses_webhook(int status) { return status == 401 || status == 403 || status == 404; }

}  // namespace

std::string_view sink_name(SinkKind kind) {
    switch (kind) {
        case SinkKind::discord:
            return "discord";
        case SinkKind::discord_dm:
            return "discord_dm";
        default:
            return "generic";
    }
}

std::string outbox_body(SinkKind kind, const state::Event& event) {
    if (kind == SinkKind::generic) return event_json(event);
    const notify::Notice notice{.event_id = event.event_id,
                                .recipient_id = event.data.recipient_id,
                                .user_id = event.data.user_id,
                                .before = event.data.before_row
                                              ? report_row_of(*event.data.before_row)
                                              : notify::ReportRow{},
                                .after = report_row_of(event.data.after_row),
                                .time = event.data.time};
    return kind == SinkKind::discord_dm ? notify::discord_dm_body(notice)
                                        : notify::discord_body(notice);
}

namespace {

// A bot call's answer as a delivery's outcome: 2xx delivered; no answer,
// 429 and 5xx tried again; a 401 (the bot's token) held like a refused
// webhook; anything else refuses this one delivery.
notify::DeliveryResult dm_result(const discord::RestResponse& response) {
    notify::DeliveryResult result;
    result.http_status = response.status;
    result.retry_after = response.retry_after;
    result.detail = response.detail;
    if (response.ok()) {
        result.outcome = notify::Outcome::delivered;
    } else if (response.status == 0 || response.status == 429 || response.status == 401 ||
               response.status >= 500) {
        result.outcome = notify::Outcome::retry;
    } else {
        result.outcome = notify::Outcome::failed;
    }
    return result;
}

// Discord's code for a member who takes no DMs from the bot.
constexpr int kCannotMessageUser = 50007;

}  // namespace

struct OutboxWorker::Impl {
    Impl(const std::filesystem::path& path, OutboxSink sink_, EventFeed& feed_,
         OutboxSettings settings_)
        : connection(path),
          sink(std::move(sink_)),
          name(sink_name(sink.kind)),
          to(sink.url.redacted()),
          feed(feed_),
          settings(std::move(settings_)),
          backoff(settings.backoff),
          deliverer(settings.delivery) {}

    SystemClock::time_point now() const {
        return settings.backoff.now ? settings.backoff.now() : SystemClock::now();
    }

    bool stopping() const { return worker.stop_requested(); }

    // Sleeps until `until`, whatever wakes it meanwhile, or a stop; false on
    // a stop.
    bool sleep_until(SteadyClock::time_point until) {
        while (SteadyClock::now() < until) {
            if (!worker.sleep_until(until)) return false;
        }
        return !stopping();
    }

    // Sleeps until `deadline`, a stop, a `wake`, or an event after `seen`.
    void wait_for_news(std::int64_t seen, SteadyClock::time_point deadline) {
        const std::uint64_t id = feed.on_after(seen, [this] { poke(); });
        worker.sleep_until(deadline);
        feed.cancel(id);
    }

    void poke() { worker.wake(); }

    // Waits until the sink may take another request: the receiver's rate
    // limit, a hold after a refused webhook, and the sliding window. False
    // on a stop.
    bool pace() {
        for (;;) {
            const auto at = SteadyClock::now();
            auto until = at + limiter.wait(at);
            until = std::max(until, hold_until);
            // The bot's client paces the DMs itself.
            if (sink.kind != SinkKind::discord_dm && settings.window_requests > 0 &&
                sent.size() >= settings.window_requests) {
                until = std::max(until, sent.front() + settings.window);
            }
            if (until <= at) return true;
            if (!sleep_until(until)) return false;
        }
    }

    // One line per try: the member, the event, how it went. The webhook
    // only as its redacted form, the receiver's text scrubbed of it.
    void log(LogLevel level, std::string_view outcome, const state::EventDelivery& delivery,
             const notify::DeliveryResult& result, int attempt, SteadyClock::duration took,
             std::string_view error = {}, std::int64_t retry_in_ms = -1) const {
        const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        const auto& event = delivery.event;
        std::vector<LogField> fields{{"sink", name},
                                     {"to", to},
                                     {"user_id", event.data.user_id},
                                     {"recipient_id", event.data.recipient_id},
                                     {"event_id", event.event_id},
                                     {"seq", event.seq},
                                     {"outcome", outcome},
                                     {"status", result.http_status},
                                     {"attempt", attempt},
                                     {"took_ms", took_ms}};
        if (retry_in_ms >= 0 && !error.empty()) fields.emplace_back("retry_in_ms", retry_in_ms);
        if (!error.empty()) fields.emplace_back("error", error);
        settings.log.write(level, "notice", fields);
    }

    // A notice as a DM: through the member's channel (opened once), or the
    // channel webhook when their DMs are closed.
    void attempt_dm(const state::EventDelivery& delivery) {
        const auto posted = SteadyClock::now();
        const std::string& user_id = delivery.event.data.user_id;
        if (!discord::is_snowflake(user_id)) {
            outbox.mark_failed(delivery.event.seq, name,
                               "the recipient's user id is not a Discord user id");
            failed.fetch_add(1);
            return;
        }
        state::MemberSettings member = meta.member(user_id);
        if (!member.notices) {
            // Turned off by the member: nothing to send.
            outbox.mark_delivered(delivery.event.seq, name);
            delivered.fetch_add(1);
            return;
        }
        if (!member.dms_closed_at) {
            if (!member.dm_channel) {
                const discord::RestResponse opened = sink.bot->open_dm(user_id);
                const nlohmann::json channel =
                    opened.ok() ? nlohmann::json::parse(opened.body, nullptr, false)
                                : nlohmann::json();
                const auto id = channel.is_object() ? text_field(channel, "id") : std::nullopt;
                if (!id || !discord::is_snowflake(*id)) {
                    notify::DeliveryResult result = dm_result(opened);
                    if (result.outcome == notify::Outcome::delivered) {
                        result.outcome = notify::Outcome::failed;
                        result.detail += ": no channel id in the answer";
                    }
                    return record(delivery, result, true, posted);
                }
                meta.set_dm_channel(user_id, *id);
                member.dm_channel = id;
            }
            const discord::RestResponse message = sink.bot->send_message(
                *member.dm_channel, outbox_body(SinkKind::discord_dm, delivery.event));
            if (!(message.status == 403 && message.code == kCannotMessageUser)) {
                return record(delivery, dm_result(message), true, posted);
            }
            meta.set_dms_closed(user_id, SystemClock::now());
            log(LogLevel::warning, "dms_closed", delivery, dm_result(message),
                delivery.attempts + 1, SteadyClock::now() - posted, message.detail);
        }
        if (!sink.fallback) {
            outbox.mark_failed(delivery.event.seq, name,
                               "the member's DMs are closed (Discord code 50007)");
            failed.fetch_add(1);
            return;
        }
        const notify::DeliveryResult result =
            deliverer.post(sink.url, outbox_body(SinkKind::discord, delivery.event));
        limiter.observe(result, SteadyClock::now());
        record(delivery, result, false, posted);
    }

    void attempt(const state::EventDelivery& delivery) {
        if (sink.kind == SinkKind::discord_dm) return attempt_dm(delivery);
        const std::string body = outbox_body(sink.kind, delivery.event);
        std::vector<notify::Header> headers;
        if (sink.kind == SinkKind::generic) {
            headers.push_back(
                {std::string(notify::kSignatureHeader), notify::sign_body(body, sink.secret)});
        }
        const auto posted = SteadyClock::now();
        const notify::DeliveryResult result = deliverer.post(sink.url, body, headers);
        // Cut short by a stop: left as it was, to be tried after the restart.
        if (result.outcome != notify::Outcome::delivered && stopping()) return;
        const auto answered = SteadyClock::now();
        limiter.observe(result, answered);
        sent.push_back(answered);
        while (sent.size() > settings.window_requests) sent.pop_front();
        record(delivery, result, false, posted);
    }

    // Marks `delivery` as `result` says, of a try begun at `posted`. `member`
    // for a bot call about one member, whose refusal holds up nobody else.
    void record(const state::EventDelivery& delivery, const notify::DeliveryResult& result,
                bool member, SteadyClock::time_point posted) {
        // Cut short by a stop: left as it was, to be tried after the restart.
        if (result.outcome != notify::Outcome::delivered && stopping()) return;
        const auto answered = SteadyClock::now();
        const auto at = now();
        const auto first = delivery.attempts == 0 ? at : delivery.first_attempt;
        const int attempts = delivery.attempts + 1;
        const std::string detail = sink.url.scrub(result.detail);
        const bool refused = result.outcome == notify::Outcome::failed && !member &&
                             refuses_webhook(result.http_status);
        if (result.outcome == notify::Outcome::delivered) {
            outbox.mark_delivered(delivery.event.seq, name);
            delivered.fetch_add(1);
            log(LogLevel::info, "delivered", delivery, result, attempts, answered - posted);
            return;
        }
        if ((result.outcome == notify::Outcome::retry || refused) && !backoff.give_up(first)) {
            const auto wait = backoff.delay(static_cast<unsigned>(attempts), result.retry_after);
            outbox.mark_retry(delivery.event.seq, name, attempts, at + wait, detail);
            if (refused) hold_until = answered + wait;
            retried.fetch_add(1);
            log(LogLevel::warning, "retry", delivery, result, attempts, answered - posted, detail,
                std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
            return;
        }
        const std::string error = result.outcome == notify::Outcome::failed && !refused
                                      ? detail
                                      : detail + " (given up 24 h after the first try)";
        outbox.mark_failed(delivery.event.seq, name, error);
        failed.fetch_add(1);
        log(LogLevel::error, "failed", delivery, result, attempts, answered - posted, error);
    }

    void run() {
        while (!stopping()) {
            const std::int64_t seen = feed.last();
            bool tried = false;
            try {
                // Events another process wrote (an import) get this sink's
                // deliveries here.
                outbox.enqueue_new_events(name);
                const auto due = outbox.due_deliveries(name, now(), settings.batch);
                for (const state::EventDelivery& delivery : due) {
                    if (!pace()) return;
                    attempt(delivery);
                    tried = true;
                }
                if (tried) continue;
                auto deadline = SteadyClock::now() + settings.idle_check;
                if (const auto next = outbox.next_due(name)) {
                    // At least a moment, so that a clock that does not move
                    // (tests) cannot make this spin.
                    const auto in = std::max<SystemClock::duration>(*next - now(),
                                                                    std::chrono::milliseconds(10));
                    deadline = std::min(
                        deadline,
                        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(in));
                }
                wait_for_news(seen, deadline);
            } catch (const std::exception& e) {
                settings.log.error("outbox", {{"sink", name}, {"error", sink.url.scrub(e.what())}});
                if (!sleep_until(SteadyClock::now() + std::chrono::seconds(1))) return;
            }
        }
    }

    state::Connection connection;
    state::Outbox outbox{connection};
    state::Meta meta{connection};
    OutboxSink sink;
    std::string name;
    // The webhook as logs show it.
    std::string to;
    EventFeed& feed;
    OutboxSettings settings;
    notify::BackoffPolicy backoff;
    notify::Deliverer deliverer;
    notify::RateLimiter limiter;
    // When the last requests of the window were answered, oldest first.
    std::deque<SteadyClock::time_point> sent;
    // Until when the sink holds after the webhook itself was refused.
    SteadyClock::time_point hold_until{};

    std::atomic<std::size_t> delivered{0};
    std::atomic<std::size_t> retried{0};
    std::atomic<std::size_t> failed{0};
    // Last: started when everything above is ready, joined first.
    base::Worker worker;
};

OutboxWorker::OutboxWorker(const std::filesystem::path& database, OutboxSink sink, EventFeed& feed,
                           OutboxSettings settings)
    : impl_(std::make_unique<Impl>(database, std::move(sink), feed, std::move(settings))) {
    impl_->worker.start([impl = impl_.get()](const std::stop_token&) { impl->run(); });
}

OutboxWorker::~OutboxWorker() {
    stop();
    impl_->worker.stop();
}

void OutboxWorker::wake() { impl_->poke(); }

void OutboxWorker::stop() {
    impl_->worker.request_stop();
    impl_->deliverer.cancel();
    if (impl_->sink.bot != nullptr) impl_->sink.bot->cancel();
}

OutboxStats OutboxWorker::stats() const {
    return {.delivered = impl_->delivered.load(),
            .retried = impl_->retried.load(),
            .failed = impl_->failed.load()};
}

}  // namespace service::server
