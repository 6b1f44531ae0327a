// The API's routes: taking a target apart, the checks made from the header,
// the answers of reads, writes, webhook deliveries, the events and /metrics,
// and the `ApiRouter` that serves them, one exchange per connection.

#include "routes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <service/base/constant_time.hpp>
#include <service/notify/signature.hpp>
#include <service/records/formats.hpp>
#include <service/records/input.hpp>
#include <service/shopify/api_error.hpp>
#include <service/shopify/webhook.hpp>
#include <service/state/error.hpp>

#include "service/server/event_json.hpp"

namespace service::server {
namespace {

namespace urls = boost::urls;

constexpr std::string_view json_type = "application/json";
constexpr std::string_view lines_type = "application/x-ndjson";
constexpr std::string_view problem_type = "application/problem+json";
// The closing slash keeps the collection apart from its members: "/v1/recipients" is a route of
// its own, and this prefix with nothing after it names no recipient.
constexpr std::string_view recipients_prefix = "/v1/recipients/";
constexpr std::string_view customers_prefix = "/v1/customers/";
// The report goes out in pieces of about this many bytes.
constexpr std::size_t report_piece_bytes = std::size_t{64} * 1024;

using base::iequals;

// A redact is applied from its body alone, without a fetch: the shop its
// signed body names must be this one, not only the unsigned header's. The
// reason when it is not. (read_webhook refuses a redact without
// `shop_domain`.)
std::optional<std::string_view> foreign_redact(const shopify::WebhookSignal& signal,
                                               const WebhookSettings& hooks) {
    // A body that names no shop counts as foreign too. Case and surrounding blanks are not held
    // against a match.
    if (!signal.shop_domain || !iequals(ascii_trim(*signal.shop_domain), hooks.shop_domain))
        return "the redact's body names another shop";
    // Compared only when the settings hold a shop id; without one the domain alone decides.
    if (hooks.shop_id && signal.shop_id != hooks.shop_id)
        return "the redact's body names another shop id";
    return std::nullopt;
}

// Shopify delivers an event at most about a day after it (a failed delivery
// is retried over 4 hours); a redact triggered longer ago than this is
// logged, generously past that, so that only the unusual is. It is still
// applied: a redaction must be honoured however late.
constexpr auto old_redact_age = std::chrono::days(30);

// A header's text fit for one log line: printable ASCII, at most 100 bytes.
std::string log_text(std::string_view text) {
    // Cut before the loop, so a long header costs at most 100 steps and 100 bytes of log.
    std::string out(text.substr(0, 100));
    // The range leaves out the space as well, and line breaks and bytes outside ASCII fall beyond
    // it, so the text can neither split the line nor look like two words: "a b" followed by a
    // newline becomes "a?b?".
    for (char& c : out)
        if (c < '!' || c > '~') c = '?';
    return out;
}

// "2026-01-02T03:04:05[.fraction](Z|+HH:MM|-HH:MM)" as a time; absent for
// anything else.
std::optional<std::chrono::system_clock::time_point> rfc3339_time(std::string_view text) {
    text = ascii_trim(text);
    // strptime needs a terminated string, which a view does not promise. `rest` and later `tail`
    // point into this copy, so it has to live to the end of the function.
    const std::string copy(text);
    std::tm fields{};
    const char* rest = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
    // Years far out would overflow the clock's nanoseconds; no delivery
    // carries them.
    if (rest == nullptr || fields.tm_year < 70 || fields.tm_year >= 300) return std::nullopt;
    // tm_year counts from 1900, so the bounds above let through the years 1970 to 2199. timegm
    // reads the fields as UTC whatever the machine's own zone is; the text's offset is applied at
    // the very end.
    const time_t seconds = ::timegm(&fields);
    // -1 is how timegm reports failure. As a time it would be the last second of 1969, which the
    // year check has already refused, so no valid time is lost.
    if (seconds == -1) return std::nullopt;
    auto at = std::chrono::system_clock::from_time_t(seconds);
    std::string_view tail(rest);
    if (tail.starts_with('.')) {
        tail.remove_prefix(1);
        // Nine digits fill a nanosecond count; further ones are read past but dropped, which also
        // keeps `nanos` from overflowing. A point with no digit after it makes the whole text
        // invalid.
        std::int64_t nanos = 0;
        int digits = 0;
        while (!tail.empty() && tail.front() >= '0' && tail.front() <= '9') {
            if (digits < 9) {
                nanos = nanos * 10 + (tail.front() - '0');
                ++digits;
            }
            tail.remove_prefix(1);
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 with one digit read,
        // and eight more factors of ten make it 500000000.
        for (; digits < 9; ++digits) nanos *= 10;
        // The system clock may tick more coarsely than a nanosecond, so the cast is needed, and it
        // cuts off what the clock cannot hold.
        at += std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos));
    }
    if (tail == "Z" || tail == "z") return at;
    // What is left must be exactly an offset such as "+05:30". The size is tested first, so the
    // indexing here and below stays within the text, and a time without any zone is refused.
    const bool six = tail.size() == 6 && (tail[0] == '+' || tail[0] == '-') && tail[3] == ':';
    if (!six) return std::nullopt;
    const auto digit = [&](std::size_t i) { return tail[i] >= '0' && tail[i] <= '9'; };
    if (!digit(1) || !digit(2) || !digit(4) || !digit(5)) return std::nullopt;
    const auto offset = std::chrono::hours((tail[1] - '0') * 10 + (tail[2] - '0')) +
                        std::chrono::minutes((tail[4] - '0') * 10 + (tail[5] - '0'));
    // A zone ahead of UTC shows a later clock, so its offset is taken away: 03:04:05+02:00 is
    // 01:04:05 UTC, and 03:04:05-02:00 is 05:04:05 UTC.
    return tail[0] == '+' ? at - offset : at + offset;
}

}  // namespace

std::vector<std::string> route_labels() {
    return {"report",  "recipient", "recipients", "customer", "lookup",  "healthz", "readyz",
            "metrics", "webhook",   "events",     "discord",  "console", "retry",   "unknown"};
}

std::optional<Target> parse_target(std::string_view text) {
    // Origin form is a path with an optional query, without scheme or host. Text that does not
    // parse gives no target, which Routes::check answers with a 400.
    const auto parsed = urls::parse_origin_form(text);
    if (!parsed) return std::nullopt;
    Target target;
    // The URL is a view of `text` and copies nothing, so the caller must keep the text alive as
    // long as it uses the target's URL, for example to read query parameters.
    target.url = *parsed;
    // The path is compared as it was sent, escapes included: "/v1/%72eport" does not match
    // "/v1/report". It views `text` rather than `target`, so it stays valid when target is
    // assigned below.
    const std::string_view path = target.url.encoded_path();
    // Takes all that follows the prefix as one id and decodes it: "/v1/recipients/a%20b" gives "a
    // b". With an empty or badly escaped id it returns before changing anything, so the target
    // keeps the route it was built with.
    auto id_after = [&](std::string_view prefix, Route route, std::string_view allow) {
        const std::string_view rest = path.substr(prefix.size());
        if (rest.empty()) return;
        const auto encoded = urls::make_pct_string_view(rest);
        if (!encoded) return;
        target.route = route;
        target.allow = allow;
        target.id = encoded->decode();
    };
    // Fixed paths are matched whole and come before the prefixes. The methods named in each target
    // are the text of the Allow header of a 405; `allowed` makes the actual decision, so a change
    // to one needs the same change to the other.
    if (path == "/v1/report") {
        target = {Route::report, {}, "GET", target.url};
    } else if (path == "/v1/recipients") {
        target = {Route::recipients, {}, "GET, PUT, POST", target.url};
    } else if (path == "/v1/lookup") {
        target = {Route::lookup, {}, "GET", target.url};
    } else if (path == "/healthz") {
        target = {Route::healthz, {}, "GET", target.url};
    } else if (path == "/readyz") {
        target = {Route::readyz, {}, "GET", target.url};
    } else if (path == "/metrics") {
        target = {Route::metrics, {}, "GET", target.url};
    } else if (path == "/v1/events") {
        target = {Route::events, {}, "GET", target.url};
    } else if (path == "/v1/events/retry") {
        target = {Route::retry, {}, "POST", target.url};
    } else if (path == "/webhooks/shopify") {
        target = {Route::webhook, {}, "POST", target.url};
    } else if (path == "/discord/interactions") {
        target = {Route::discord, {}, "POST", target.url};
    } else if (Console::owns(path)) {
        target = {Route::console, {}, "GET, POST, DELETE", target.url};
    } else if (path.starts_with(recipients_prefix)) {
        id_after(recipients_prefix, Route::recipient, "GET, DELETE");
    } else if (path.starts_with(customers_prefix)) {
        id_after(customers_prefix, Route::customer, "GET");
    }
    return target;
}

namespace {

bool allowed(const Target& target, http::verb method) {
    // Must agree with the method lists that parse_target writes into `allow`. A route without a
    // case of its own takes GET and nothing else, so a new route that writes needs a case here.
    switch (target.route) {
        case Route::recipients:
            return method == http::verb::get || method == http::verb::put ||
                   method == http::verb::post;
        case Route::recipient:
            return method == http::verb::get || method == http::verb::delete_;
        case Route::webhook:
        case Route::discord:
        case Route::retry:
            return method == http::verb::post;
        case Route::console:
            return method == http::verb::get || method == http::verb::post ||
                   method == http::verb::delete_;
        default:
            return method == http::verb::get;
    }
}

// A query parameter's decoded value ('+' read as a space), or absent.
std::optional<std::string> query_value(const urls::url_view& url, std::string_view key) {
    // Keys are compared decoded, and the first match is taken when a key is repeated. A key with
    // an empty value, as in "user_id=", is present and gives an empty string, not an absent one;
    // callers that need a value test for absence only.
    const auto params = url.params(urls::encoding_opts(true, false, false));
    const auto found = params.find(key);
    if (found == params.end()) return std::nullopt;
    return std::string((*found).value);
}

// Whether every byte of the two texts is equal, in a time that depends only
// on their lengths.
bool json_media_type(std::string_view content_type) {
    // Parameters after the semicolon are cut off, so "application/json; charset=utf-8" is judged
    // as "application/json". Without a semicolon, find gives npos and substr keeps the whole text.
    const std::string_view media = ascii_trim(content_type.substr(0, content_type.find(';')));
    // A request that sends no Content-Type is taken as JSON; the body's parser then has the last
    // word.
    if (media.empty()) return true;
    for (const std::string_view accepted :
         {json_type, lines_type, std::string_view("application/jsonl"),
          std::string_view("application/json-lines")}) {
        if (iequals(media, accepted)) return true;
    }
    // Takes structured types such as "application/vnd.api+json". The size test asks for at least
    // one character before the suffix and keeps the subtraction from wrapping round on a short
    // text.
    return media.size() > 5 && iequals(media.substr(media.size() - 5), "+json");
}

Answer json(std::string body) {
    // Status and content type stay at Answer's defaults; a caller that needs another type, as
    // metrics does, replaces it afterwards.
    Answer answer;
    answer.body = std::move(body);
    return answer;
}

Answer not_ready() {
    Answer answer = problem(http::status::service_unavailable, "the data is not loaded yet");
    answer.retry_after = true;
    return answer;
}

Answer summary_answer(const WriteSummary& summary) {
    // ordered_json writes the keys in the order they are set here, where the plain json type would
    // sort them: {"recipients":3,"linked":2}.
    nlohmann::ordered_json body;
    body["recipients"] = summary.recipients;
    body["linked"] = summary.linked;
    return json(body.dump() + "\n");
}

bool wants_lines(const http::request<http::string_body>& request, const Target& target,
                 std::optional<Answer>& refusal) {
    // The query parameter wins over the Accept header. A value other than the two formats fills
    // `refusal` and returns false, which would otherwise mean plain JSON, so the caller must look
    // at `refusal` before it uses the result.
    if (const auto format = query_value(target.url, "format")) {
        if (*format == "jsonl") return true;
        if (*format == "json") return false;
        refusal = problem(http::status::bad_request, "format must be json or jsonl");
        return false;
    }
    // A substring search, so the type may stand anywhere in a list of accepted ones. Without the
    // header, or with other types only, the report is JSON.
    const std::string_view accept = request[http::field::accept];
    return accept.find(lines_type) != std::string_view::npos;
}

}  // namespace

namespace {

// A cursor the feed cannot continue from: 409 ahead of its newest event,
// 410 behind what retention has removed; each names the seq to resume from.
std::optional<Answer> cursor_fault(std::int64_t after, const state::FeedBounds& bounds) {
    // A cursor equal to the newest event is no fault: the reader is up to date and gets an empty
    // page or waits. With newest at 120, cursor 120 passes and 121 is a conflict.
    if (after > bounds.newest) {
        return problem(http::status::conflict,
                       "the cursor is ahead of the newest event (" + std::to_string(bounds.newest) +
                           "): the feed was restored or replaced; resynchronise, then "
                           "continue after it",
                       {{"newest", bounds.newest}});
    }
    // A cursor equal to the last forgotten event passes, as nothing after it is gone. With
    // forgotten at 40, cursor 40 passes, while 39 gets a 410 that names 41. Once anything is
    // forgotten, the default cursor 0 gets the 410 too.
    if (after < bounds.forgotten) {
        const std::int64_t oldest = bounds.forgotten + 1;
        return problem(http::status::gone,
                       "events up to " + std::to_string(bounds.forgotten) +
                           " are forgotten; resynchronise, then continue from " +
                           std::to_string(oldest),
                       {{"oldest", oldest}});
    }
    return std::nullopt;
}

}  // namespace

// Starts with the catalog's routes and the console only. Webhooks, events and Discord answer 404
// until the matching serve function has been called. The catalog is held by reference and has to
// outlive this object.
Routes::Routes(Catalog& catalog, const RouteOptions& options, Log log)
    : catalog_(catalog),
      log_(std::move(log)),
      api_token_(options.api_token),
      max_body_(options.max_body),
      max_webhook_body_(options.max_webhook_body),
      console_(std::make_unique<Console>(options.api_token, options.console_secure_cookies)) {}

void Routes::serve_webhooks(WebhookSettings settings, Intake& intake,
                            std::function<InboundFigures()> figures) {
    // The intake is kept as a bare pointer, so it must outlive these routes. `figures` may be
    // empty; metrics then reports zeros for it. Nothing locks this assignment, so it belongs
    // before the first request is served.
    webhooks_ =
        Webhooks{.settings = std::move(settings), .intake = &intake, .figures = std::move(figures)};
}

void Routes::serve_events(const std::filesystem::path& database, EventFeed& feed) {
    // The store opens a connection of its own to the database, so a StateError can come out of
    // here. It keeps a reference to the feed, which must outlive it.
    events_ = std::make_unique<EventStore>(database, feed);
}

bool Routes::writes(http::verb method) {
    // DELETE counts as a write here, which brings it under the origin checks; `check` leaves it
    // out again where it looks at the content type.
    return method == http::verb::put || method == http::verb::post || method == http::verb::delete_;
}

Reply Routes::reply(const Target& target, http::verb method) {
    // Must match how ApiExchange serves each route: webhooks through defer, events through poll,
    // the rest through answer. Webhooks and events need no look at the method, because `check`
    // runs first and lets through one method each. Console and Discord are answered at once even
    // for a POST, as neither goes through Routes::write.
    switch (target.route) {
        case Route::webhook:
            return Reply::deferred;
        case Route::events:
            return Reply::long_poll;
        case Route::console:
        case Route::discord:
            return Reply::now;
        default:
            return writes(method) ? Reply::writer : Reply::now;
    }
}

std::optional<std::size_t> Routes::body_limit(const Target& target, http::verb method) const {
    // The limit goes by the route, and by the method where a route also has requests without a
    // body. Reads and the DELETE of a recipient or in the console get no limit from here.
    if (target.route == Route::webhook) return max_webhook_body_;
    if (target.route == Route::discord) return discord_body_limit;
    if (target.route == Route::console && method == http::verb::post) return console_body_limit;
    if (target.route == Route::retry) return console_body_limit;
    if (target.route == Route::recipients &&
        (method == http::verb::put || method == http::verb::post)) {
        return max_body_;
    }
    return std::nullopt;
}

std::optional<Answer> Routes::authorize(const http::request_header<>& header) const {
    const std::string_view authorization = ascii_trim(header[http::field::authorization]);
    // "bearer " is seven characters, and the header is already trimmed, so a size above seven
    // means that at least one character of token follows. The scheme's case does not matter, the
    // token's does.
    const bool bearer = authorization.size() > 7 && iequals(authorization.substr(0, 7), "bearer ");
    // A console session stands for the token when no bearer is given; its
    // writes must come from the console's own origin (CSRF).
    if (!bearer && authorization.empty() && console_->signed_in(header)) {
        // Reached only when the Authorization header is empty, so a wrong bearer token is never
        // made good by a session. Reads with a session pass without the origin check, as they
        // change nothing.
        if (writes(header.method()) && !console_->same_origin(header)) {
            return problem(http::status::forbidden,
                           "a write with a session must come from the console's own origin");
        }
        return std::nullopt;
    }
    // The comparison takes no less time for a token that differs early than for one that differs
    // late, so timing does not reveal how much of a guess was right. api_token_ is dereferenced
    // here; `check` calls this function only when it is set.
    if (!bearer || !base::constant_time_equals(ascii_trim(authorization.substr(7)), *api_token_)) {
        Answer answer = problem(http::status::unauthorized,
                                bearer ? "the bearer token is not the service's"
                                       : "an Authorization: Bearer token is required");
        // Asks for the WWW-Authenticate header, which HTTP requires on a 401.
        answer.www_authenticate = true;
        return answer;
    }
    return std::nullopt;
}

std::optional<Answer> Routes::check(const http::request_header<>& header,
                                    const std::optional<Target>& target) const {
    // The order decides what a caller learns: a malformed target, then the token, then whether the
    // route exists, its methods, the origin and last the content type. The body has not been read
    // at this point, so a refusal costs no upload. The steps after the next line rely on `target`
    // being set.
    const std::string_view text = header.target();
    if (!target) return problem(http::status::bad_request, "the request target is malformed");
    // Every /v1/ path needs the token, so that an unknown one tells nothing.
    if (api_token_ && text.starts_with("/v1/")) {
        // The test above goes by the raw text rather than the parsed route, so an unknown path
        // such as /v1/nope gets the same 401 as a real one when the token is missing.
        if (std::optional<Answer> refusal = authorize(header)) return refusal;
    }
    if (target->route == Route::unknown ||
        (target->route == Route::discord && discord_ == nullptr)) {
        return problem(http::status::not_found, "no such route");
    }
    // Routes::webhook dereferences webhooks_ without a test of its own, so this refusal has to
    // come before any delivery is let in.
    if (target->route == Route::webhook && !webhooks_) {
        return problem(http::status::not_found,
                       "webhooks need serve --shop: this service reads no store to fetch from");
    }
    if (!allowed(*target, header.method())) {
        Answer answer =
            problem(http::status::method_not_allowed, "allowed: " + std::string(target->allow));
        answer.allow = target->allow;
        return answer;
    }
    // Unlike in authorize, no session is needed for this to apply: a console write from elsewhere
    // is refused even before anyone has signed in.
    if (target->route == Route::console && writes(header.method()) &&
        !console_->same_origin(header)) {
        return problem(http::status::forbidden,
                       "the console takes writes from its own origin only");
    }
    // DELETE is left out because its target names what to remove and its body is not used. The
    // POSTs of webhooks, Discord and the console go through this test too.
    if (writes(header.method()) && header.method() != http::verb::delete_) {
        if (!json_media_type(header[http::field::content_type])) {
            return problem(http::status::unsupported_media_type,
                           "the body must be JSON or JSON Lines (application/json, "
                           "application/x-ndjson)");
        }
    }
    return std::nullopt;
}

Answer Routes::metrics(const View* view) const {
    using prometheus::MetricFamily;
    using prometheus::MetricType;
    // Read once, so that both ages below are measured against the same moment.
    const auto now = std::chrono::system_clock::now();
    std::vector<MetricFamily> families;
    // The HTTP layer's own figures come first. The groups after them appear only when their source
    // is there: webhooks, the outbox and the loaded data. A scrape therefore works before the data
    // is in, with the ready gauge at 0.
    metrics_.collect(families);
    families.push_back({.name = "shopify_sync_ready",
                        .help = "1 once the data is loaded",
                        .type = MetricType::Gauge,
                        .metric = {gauge_metric(view != nullptr ? 1 : 0)}});
    if (webhooks_) {
        const InboundFigures inbound = webhooks_->figures ? webhooks_->figures() : InboundFigures{};
        // Relaxed loads are enough, as each counter stands alone and orders no other memory; a
        // scrape may catch one counter a step ahead of another.
        auto count = [](const std::atomic<std::uint64_t>& value) {
            return counter_metric(static_cast<double>(value.load(std::memory_order_relaxed)));
        };
        families.push_back({.name = "shopify_sync_webhooks_received_total",
                            .help = "Webhook deliveries received",
                            .type = MetricType::Counter,
                            .metric = {count(webhook_counts_.received)}});
        families.push_back({.name = "shopify_sync_webhooks_rejected_total",
                            .help = "Webhook deliveries refused: bad signature, another shop, "
                                    "malformed body",
                            .type = MetricType::Counter,
                            .metric = {count(webhook_counts_.rejected)}});
        families.push_back({.name = "shopify_sync_webhooks_duplicate_total",
                            .help = "Webhook deliveries of an event already recorded",
                            .type = MetricType::Counter,
                            .metric = {count(webhook_counts_.duplicate)}});
        families.push_back({.name = "shopify_sync_signals_pending",
                            .help = "Webhook deliveries recorded and not yet processed",
                            .type = MetricType::Gauge,
                            .metric = {gauge_metric(inbound.signals_pending)}});
        families.push_back({.name = "shopify_sync_fetch_cost_spent_total",
                            .help = "Admin API cost points spent by the live source",
                            .type = MetricType::Counter,
                            .metric = {counter_metric(inbound.fetch_cost_spent)}});
    }
    // Filled inside the try and used after it, so a database error costs the two outbox families
    // and leaves the rest of the scrape whole.
    std::optional<state::OutboxCounts> outbox;
    if (events_ != nullptr) {
        try {
            outbox = events_->counts();
        } catch (const state::StateError&) {
            // Left out of this scrape; the next one tries again.
        }
    }
    if (outbox) {
        auto deliveries = [](std::string_view state, std::size_t count) {
            return gauge_metric(static_cast<double>(count), {{"state", std::string(state)}});
        };
        families.push_back({.name = "shopify_sync_events",
                            .help = "Event deliveries in the outbox, by state (one per sink)",
                            .type = MetricType::Gauge,
                            .metric = {deliveries("pending", outbox->pending),
                                       deliveries("delivered", outbox->delivered),
                                       deliveries("failed", outbox->failed)}});
        // The clock can be set back after an event was written, which would make the difference
        // negative; max holds it at 0.
        const double age =
            outbox->oldest_pending
                ? std::max(0.0,
                           std::chrono::duration<double>(now - *outbox->oldest_pending).count())
                : 0.0;
        families.push_back({.name = "shopify_sync_events_oldest_pending_age_seconds",
                            .help = "Seconds since the oldest event still pending was written "
                                    "(0: none pending)",
                            .type = MetricType::Gauge,
                            .metric = {gauge_metric(age)}});
    }
    if (view != nullptr) {
        const CustomerData& customers = *view->customers;
        const RecipientData& recipients = *view->recipients;
        auto held = [](std::string_view kind, std::size_t count) {
            return gauge_metric(static_cast<double>(count), {{"kind", std::string(kind)}});
        };
        families.push_back({.name = "shopify_sync_records",
                            .help = "Records held, by kind",
                            .type = MetricType::Gauge,
                            .metric = {held("recipients", recipients.size()),
                                       held("customers", customers.listed_count()),
                                       held("orders", customers.orders),
                                       held("fulfillments", customers.fulfillments),
                                       held("tracking", customers.tracking)}});
        // Without recipients the division would be 0/0, which is not a number, so the share is
        // given as 0. With 3 of 4 linked it is 0.75.
        const double share = recipients.size() == 0 ? 0.0
                                                    : static_cast<double>(recipients.linked) /
                                                          static_cast<double>(recipients.size());
        families.push_back({.name = "shopify_sync_recipients_linked_ratio",
                            .help = "Share of the recipients linked to a customer",
                            .type = MetricType::Gauge,
                            .metric = {gauge_metric(share)}});
        // Without a time of the last write the gauge is left out, as a 0 would claim that the data
        // is fresh.
        if (view->updated_at) {
            families.push_back(
                {.name = "shopify_sync_data_age_seconds",
                 .help = "Seconds since the data was last written",
                 .type = MetricType::Gauge,
                 .metric = {gauge_metric(
                     std::chrono::duration<double>(now - *view->updated_at).count())}});
        }
    }
    // The helper only wraps the text; the next line puts the type of the Prometheus text format in
    // place of the one for JSON.
    Answer answer = json(prometheus_text(families));
    answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
    return answer;
}

Answer Routes::read(const http::request<http::string_body>& request, const Target& target,
                    const View* view) const {
    // These three answer without loaded data: health says only that the process responds,
    // readiness tests the view, and metrics copes with a null one. The routes after this switch
    // all need the view, so one null test serves them.
    switch (target.route) {
        case Route::healthz:
            return json("{\"status\":\"ok\"}\n");
        case Route::readyz:
            return view != nullptr ? json("{\"status\":\"ready\"}\n") : not_ready();
        case Route::metrics:
            return metrics(view);
        default:
            break;
    }
    if (view == nullptr) return not_ready();
    switch (target.route) {
        case Route::report: {
            std::optional<Answer> refusal;
            const bool lines = wants_lines(request, target, refusal);
            // Looked at before `lines` is used, since wants_lines also returns false when it
            // refuses the format.
            if (refusal) return *refusal;
            // Written as it goes out, a few rows at a time: the report is
            // never held whole.
            Answer answer;
            if (lines) answer.content_type = lines_type;
            // Size and pieces are asked for with the same `lines` flag, so both describe the same
            // form of the report. `next` is the place reached and lives in the callback between
            // calls, which is why the lambda is mutable. `view` is a bare pointer: the exchange
            // must hold its view until the last piece is out.
            answer.pieces = Answer::Pieces{
                .size = view->report_size(lines),
                .next = [view, lines, next = std::size_t{0}](std::string& out) mutable {
                    return view->report_piece(lines, next, out, report_piece_bytes);
                }};
            return answer;
        }
        case Route::recipient:
            return recipient(*view, target.id);
        case Route::recipients: {
            // Only a missing parameter is refused. There is no 404 here, unlike for a single
            // recipient: whatever user_rows gives for the user is the answer.
            const auto user_id = query_value(target.url, "user_id");
            if (!user_id) {
                return problem(http::status::bad_request,
                               "the query parameter user_id is required");
            }
            return json(view->user_rows(*user_id));
        }
        case Route::customer: {
            std::optional<std::string> row = view->status_row(target.id);
            if (!row) return problem(http::status::not_found, "no customer with that id");
            return json(std::move(*row));
        }
        case Route::lookup: {
            const auto name = query_value(target.url, "discord_username");
            // `name` is the decoded value, so a name sent with escapes is looked up as the plain
            // text.
            if (!name) {
                return problem(http::status::bad_request,
                               "the query parameter discord_username is required");
            }
            std::optional<std::string> row = view->lookup_row(*name);
            if (!row) {
                return problem(http::status::not_found, "no customer has that Discord username");
            }
            return json(std::move(*row));
        }
        default:
            return problem(http::status::not_found, "no such route");
    }
}

Answer Routes::retry(const http::request<http::string_body>& request) const {
    if (events_ == nullptr) return problem(http::status::not_found, "no events are served here");
    constexpr std::string_view shape = R"(the body must be {"seq": N, "sink": "NAME"})";
    std::int64_t seq = 0;
    std::string sink;
    try {
        const auto body = nlohmann::json::parse(request.body());
        // The order of the tests matters: the body must be an object before its keys are asked
        // for, and a key must be there before it is indexed, because [] on a constant object does
        // not allow for a missing key. A fraction such as 1.0 is not an integer to this parser and
        // is refused.
        if (!body.is_object() || !body.contains("seq") || !body["seq"].is_number_integer() ||
            !body.contains("sink") || !body["sink"].is_string()) {
            return problem(http::status::bad_request, shape);
        }
        seq = body["seq"].get<std::int64_t>();
        sink = body["sink"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
        // Text that is not JSON ends here, through the exception that parse throws, and gets the
        // same answer as JSON of the wrong shape.
        return problem(http::status::bad_request, shape);
    }
    try {
        if (!events_->retry(seq, sink)) {
            return problem(http::status::not_found,
                           "no failed delivery of that event to that sink");
        }
    } catch (const state::StateError& e) {
        // The cause goes to the log only; the client learns no more than that it may try again.
        log_.message(std::string("shopify-sync: cannot retry a delivery: ") + e.what());
        Answer answer = problem(http::status::service_unavailable, "try again");
        answer.retry_after = true;
        return answer;
    }
    // Called only after the store has made the delivery pending, so whoever is told finds it
    // there. The callback may be unset.
    if (on_retry_) on_retry_();
    return json("{\"status\":\"pending\"}\n");
}

Answer Routes::console(const http::request<http::string_body>& request, const View* view) const {
    return console_->answer(request, view);
}

Answer Routes::discord(const http::request<http::string_body>& request, const View* view) const {
    // discord_ may be dereferenced because `check` answers 404 while it is null. Discord signs the
    // timestamp together with the body's exact bytes, so the body is handed over as it came,
    // before any parsing.
    DiscordReply reply = discord_->answer(request["X-Signature-Ed25519"],
                                          request["X-Signature-Timestamp"], request.body(), view);
    Answer answer;
    answer.status = static_cast<http::status>(reply.status);
    // A status other than 200 is labelled as a problem document, so the endpoint's body must be
    // one in that case.
    answer.content_type = reply.status == 200 ? json_type : problem_type;
    answer.body = std::move(reply.body);
    return answer;
}

Answer Routes::recipient(const View& view, const std::string& recipient_id) const {
    std::optional<std::string> row = view.recipient_row(recipient_id);
    if (!row) return problem(http::status::not_found, "no recipient with that id");
    if (discord_ != nullptr) {
        // The member's choice of notices, where /order-updates keeps one.
        const auto on = discord_->notices(*view.recipient_user(recipient_id));
        // An absent `on` means no stored choice, and the row goes out as it is. The user is read
        // from the same view in which the row was just found, which is why it is dereferenced
        // above without a test.
        if (on && !row->empty() && row->back() == '}') {
            // Swaps the closing brace for one more member without parsing the row: {"id":"7"}
            // becomes {"id":"7","discord_notices":"on"}. The comma is right only if the row
            // already has a member, and a row that does not end in a brace is left alone.
            return json(row->substr(0, row->size() - 1) + R"(,"discord_notices":")" +
                        (*on ? "on" : "off") + "\"}");
        }
    }
    return json(std::move(*row));
}

Answer Routes::events(const EventsQuery& query, bool* none) const {
    if (events_ == nullptr) return problem(http::status::not_found, "no events are served here");
    try {
        // The list of failed deliveries has no cursor, so it goes out before the cursor is
        // checked.
        if (query.failed) return json(failed_page(events_->failed(query.limit)));
        if (auto fault = cursor_fault(query.after, events_->bounds())) return std::move(*fault);
        const auto events = events_->after(query.after, query.limit);
        // Set only on this path. A fault, the failed list or a database error leaves the caller's
        // value as it was, and poll, which starts it at false, therefore sends those at once
        // instead of waiting.
        if (none != nullptr) *none = events.empty();
        return json(events_page(events, query.after));
    } catch (const state::StateError& e) {
        log_.message(std::string("shopify-sync: cannot read the events: ") + e.what());
        Answer answer =
            problem(http::status::service_unavailable, "the events cannot be read now; try again");
        answer.retry_after = true;
        return answer;
    }
}

Answer Routes::write(const http::request<http::string_body>& request, const Target& target) const {
    // Retry comes before the method is looked at: it is a POST too and would otherwise be read as
    // a list of recipients. It catches its own errors.
    if (target.route == Route::retry) return retry(request);
    try {
        if (request.method() == http::verb::delete_) {
            const auto summary = catalog_.delete_recipient(target.id);
            if (!summary) return problem(http::status::not_found, "no recipient with that id");
            return summary_answer(*summary);
        }
        // The whole body is parsed before the catalog is called, so a malformed one raises
        // InputError while the stored recipients are still untouched. An empty or wrong body is
        // thus judged by the records code and answered with its message as a 400.
        std::vector<Recipient> recipients = records::recipients_from_input(
            records::input_from_bytes("request body", request.body()));
        // PUT puts the list in place of the recipients held, POST adds to them. Only the chosen
        // branch of the conditional runs, so the list is moved from once.
        return summary_answer(request.method() == http::verb::put
                                  ? catalog_.replace_recipients(std::move(recipients))
                                  : catalog_.add_recipients(std::move(recipients)));
    } catch (const records::InputError& e) {
        return problem(http::status::bad_request, e.what());
    } catch (const state::StateError& e) {
        // Another writer holding the database, or writing it under each try,
        // is worth a retry; anything else is the service's fault. The answer
        // names neither the file nor the cause: the log has them.
        const std::string_view what = e.what();
        log_.message(std::string("shopify-sync: a write failed: ").append(what));
        std::string_view detail;
        switch (e.code()) {
            case state::ErrorCode::moved:
                detail = "another process kept writing the database; try again";
                break;
            case state::ErrorCode::busy:
                detail = "the database is locked by another writer; try again";
                break;
            default:
                return problem(http::status::internal_server_error,
                               "the write failed; nothing was changed");
        }
        Answer answer = problem(http::status::service_unavailable, detail);
        answer.retry_after = true;
        return answer;
    } catch (const std::bad_alloc&) {
        // A large list may not fit in memory while it is parsed or stored. Caught here, it costs
        // this one request an error answer instead of letting the exception out of the handler.
        return problem(http::status::internal_server_error, "out of memory");
    }
}

std::optional<Answer> Routes::webhook(const http::request<http::string_body>& request,
                                      std::function<void(Answer)> done) const {
    // Counted before any check, so received includes the rejected, ignored and duplicate
    // deliveries. The answer either comes back from this function, when the delivery goes no
    // further, or reaches `done` from the intake, with nothing returned.
    webhook_counts_.received.fetch_add(1, std::memory_order_relaxed);
    // Refusals go through here so that the rejected counter keeps step with the answers sent.
    const auto refuse = [&](http::status status, std::string_view detail) {
        webhook_counts_.rejected.fetch_add(1, std::memory_order_relaxed);
        return problem(status, detail);
    };
    const WebhookSettings& hooks = webhooks_->settings;
    // The signature is made over the body's raw bytes, so it is checked on them and before
    // anything parses them: an unsigned body never reaches the webhook reader.
    if (!notify::verify_shopify_hmac(request.body(), request["X-Shopify-Hmac-SHA256"],
                                     hooks.secrets)) {
        return refuse(http::status::unauthorized,
                      "the X-Shopify-Hmac-SHA256 signature is missing or not the app's");
    }
    if (!iequals(ascii_trim(request["X-Shopify-Shop-Domain"]), hooks.shop_domain)) {
        return refuse(http::status::unauthorized, "the delivery is for another shop");
    }
    // A view into the request, as is the event id below. Both are copied into the delivery, which
    // may outlast the request.
    const std::string_view topic = ascii_trim(request["X-Shopify-Topic"]);
    if (topic.empty()) return refuse(http::status::bad_request, "X-Shopify-Topic is required");
    shopify::WebhookSignal signal;
    try {
        signal = shopify::read_webhook(topic, request.body());
    } catch (const shopify::ApiError& e) {
        return refuse(http::status::bad_request, e.what());
    }
    // A topic the service has no use for is answered here and not recorded. It counts as received
    // but not as rejected.
    if (signal.kind == shopify::SignalKind::ignored) return json("{\"status\":\"ignored\"}\n");
    const bool redact = signal.kind == shopify::SignalKind::customer_redact ||
                        signal.kind == shopify::SignalKind::shop_redact;
    if (redact) {
        // Has to wait until the body is read, because the shop it compares is the one named
        // inside.
        if (const auto reason = foreign_redact(signal, hooks)) {
            return refuse(http::status::unauthorized, *reason);
        }
    }
    // The event id repeats with each copy of one event; a delivery without
    // one is told apart by its own id.
    std::string_view event_id = ascii_trim(request["X-Shopify-Event-Id"]);
    if (event_id.empty()) event_id = ascii_trim(request["X-Shopify-Webhook-Id"]);
    if (event_id.empty()) {
        return refuse(http::status::bad_request, "X-Shopify-Event-Id is required");
    }
    // The resource and the orders are moved out of `signal`, so it must not be read after this. A
    // missing or unreadable trigger time leaves triggered_at absent, which only skips the age
    // warning.
    state::Delivery delivery{.event_id = std::string(event_id),
                             .topic = std::string(topic),
                             .resource = std::move(signal.resource),
                             .orders = std::move(signal.orders),
                             .received_at = std::chrono::system_clock::now(),
                             .triggered_at = rfc3339_time(request["X-Shopify-Triggered-At"])};
    // Only the body is signed, not the event id nor the topic: the signed
    // bytes themselves tell a replay under fresh headers.
    const std::array<std::string_view, 1> signed_bytes{request.body()};
    delivery.digest = notify::sha256(signed_bytes);
    // Put together now because the delivery is moved away on submit, but written only once the
    // intake reports it recorded. A repeated copy of an old redact thus adds no second warning.
    std::string old_line;
    if (redact && delivery.triggered_at &&
        delivery.received_at - *delivery.triggered_at > old_redact_age) {
        // The cast drops the part of a day: 45 days and 20 hours are logged as 45 days.
        const auto days = std::chrono::duration_cast<std::chrono::days>(delivery.received_at -
                                                                        *delivery.triggered_at);
        old_line =
            delivery.topic + " event " + log_text(delivery.event_id) + " was triggered " +
            std::to_string(days.count()) +
            " days ago (X-Shopify-Triggered-At); applied, as its signed body names this shop";
    }
    // The callback owns `done` and the log line, as this function has returned by the time it may
    // run. It also uses `this`, so the routes must live until the intake has reported the outcome
    // of each delivery.
    webhooks_->intake->submit(
        std::move(delivery),
        [this, done = std::move(done), old_line = std::move(old_line)](IntakeOutcome outcome) {
            switch (outcome) {
                case IntakeOutcome::recorded:
                    if (!old_line.empty()) log_.warning("webhook", {{"message", old_line}});
                    return done(json("{\"status\":\"recorded\"}\n"));
                case IntakeOutcome::duplicate:
                    webhook_counts_.duplicate.fetch_add(1, std::memory_order_relaxed);
                    return done(json("{\"status\":\"duplicate\"}\n"));
                // Leaves the switch for the 503 below. Shopify sends a delivery again when it is
                // not answered with success, so one that could not be recorded gets another
                // chance.
                case IntakeOutcome::failed:
                    break;
            }
            Answer answer =
                problem(http::status::service_unavailable, "the delivery could not be recorded");
            answer.retry_after = true;
            done(std::move(answer));
        });
    return std::nullopt;
}

namespace {

// One connection's side of the routes: the target of its request, the view
// its answers come from (kept while an answer refers to its bytes, taken
// anew only when the catalog's generation moves) and its long poll.
class ApiExchange final : public Exchange {
public:
    // Refers to the routes without owning them; they must outlive the exchange.
    explicit ApiExchange(Routes& routes) : routes_(routes) {}
    // A copy would hold the same watch and cancel it a second time.
    ApiExchange(const ApiExchange&) = delete;
    ApiExchange& operator=(const ApiExchange&) = delete;
    // A connection may close while its poll still waits; without this the feed would keep a
    // wake-up for an exchange that is gone.
    ~ApiExchange() override { unwatch(); }

    std::size_t route(const RequestHeader& header) override {
        // Runs first for each request: admit, answer and poll work from the target stored here. A
        // malformed target is counted as unknown, while admit still sees that it is missing and
        // answers 400 instead of 404.
        target_ = parse_target(header.target());
        return static_cast<std::size_t>(target_ ? target_->route : Route::unknown);
    }

    Admission admit(const RequestHeader& header) override {
        Admission admission;
        // The check refuses an empty target, so the lines after the return may dereference it.
        // Limit and reply kind are set only for a request that is let in.
        admission.refusal = routes_.check(header, target_);
        if (admission.refusal) return admission;
        admission.body_limit = routes_.body_limit(*target_, header.method());
        admission.reply = Routes::reply(*target_, header.method());
        return admission;
    }

    Answer answer(const Request& request) override {
        // Console and Discord come before the test for writes, because their POSTs would otherwise
        // land in Routes::write and be read as recipients. Both get the view, which may still be
        // null while the data loads.
        switch (target_->route) {
            case Route::console:
                refresh_view();
                return routes_.console(request, view_.get());
            case Route::discord:
                // Answered here from the view: Discord waits at most 3 s.
                refresh_view();
                return routes_.discord(request, view_.get());
            default:
                break;
        }
        // A write goes to the catalog and needs no view; the next read notices the moved
        // generation and takes a new one.
        if (Routes::writes(request.method())) return routes_.write(request, *target_);
        refresh_view();
        return routes_.read(request, *target_, view_.get());
    }

    std::optional<Answer> defer(const Request& request, std::function<void(Answer)> done) override {
        return routes_.webhook(request, std::move(done));
    }

    // GET /v1/events: at once when there are events after the cursor (or
    // no wait was asked for); otherwise when one is published.
    Poll poll(const Request& /*request*/, std::function<void()> wake, bool may_wait) override {
        // Parsed before the store is asked, so a bad query gets its 400 without touching the
        // database.
        auto parsed = parse_events_query(target_->url);
        if (const auto* wrong = std::get_if<std::string>(&parsed)) {
            return {.now = problem(http::status::bad_request, *wrong)};
        }
        query_ = std::get<EventsQuery>(parsed);
        // Starts false, so an answer that is not an empty page, such as a cursor fault or a
        // database error, is sent at once and never waited on.
        bool empty = false;
        Answer answer = routes_.events(query_, &empty);
        if (!empty || query_.timeout.count() == 0 || !may_wait) return {.now = std::move(answer)};
        watching_ = true;
        // Registered with the same cursor that the read above found nothing after, so the watch
        // and the read speak of one place in the feed. The number returned is what unwatch needs
        // to cancel it.
        watch_ = routes_.event_store()->feed().on_after(query_.after, std::move(wake));
        // No answer yet: settle gives it later. With timeout=30 the wait is 30000 milliseconds.
        return {.now = std::nullopt, .wait = query_.timeout};
    }

    Answer settle() override {
        // The watch goes first, then the stored query runs again from the start, cursor check
        // included. When the time ran out with nothing new, the answer is an empty page.
        unwatch();
        return routes_.events(query_);
    }

private:
    void refresh_view() {
        // The number is read before the view. If the catalog moves between the two, a newer view
        // is stored under an older number, and the next call merely refreshes once more. The other
        // way round, an old view could be kept under the new number.
        const std::uint64_t generation = routes_.catalog().generation();
        // The null test covers the first use, when the catalog's number may equal the initial 0,
        // and lets an exchange without a view ask again each time.
        if (generation != generation_ || !view_) {
            view_ = routes_.catalog().view();
            generation_ = generation;
        }
    }

    void unwatch() {
        // Makes a second call harmless: settle and then the destructor both come here. The flag is
        // also what allows the store to be dereferenced, as a watch exists only where events are
        // served.
        if (!watching_) return;
        watching_ = false;
        routes_.event_store()->feed().cancel(watch_);
    }

    Routes& routes_;
    // The request's target, taken apart; refers to the request's header.
    std::optional<Target> target_;
    // Shared ownership keeps the data alive while a report is still going out piece by piece, even
    // if the catalog has since moved on to newer data.
    std::shared_ptr<const View> view_;
    std::uint64_t generation_ = 0;
    // A GET /v1/events waiting for an event.
    EventsQuery query_{};
    bool watching_ = false;
    // Means something only while watching_ is true.
    std::uint64_t watch_ = 0;
};

}  // namespace

ApiRouter::ApiRouter(Catalog& catalog, const RouteOptions& options, Log log)
    : routes_(std::make_unique<Routes>(catalog, options, std::move(log))) {}

// Defined here, where Routes is a complete type, because unique_ptr needs that to delete it.
ApiRouter::~ApiRouter() = default;

void ApiRouter::serve_webhooks(WebhookSettings settings, Intake& intake,
                               std::function<InboundFigures()> figures) {
    routes_->serve_webhooks(std::move(settings), intake, std::move(figures));
}

void ApiRouter::serve_events(const std::filesystem::path& database, EventFeed& feed) {
    routes_->serve_events(database, feed);
}

void ApiRouter::serve_discord(DiscordEndpoint& endpoint) { routes_->serve_discord(endpoint); }

void ApiRouter::on_retry(std::function<void()> wake) { routes_->on_retry(std::move(wake)); }

// One exchange per connection, so the target, the view and the watch are not shared between
// connections; what they do share is the routes.
std::unique_ptr<Exchange> ApiRouter::open() { return std::make_unique<ApiExchange>(*routes_); }

Metrics& ApiRouter::metrics() { return routes_->http_metrics(); }

}  // namespace service::server
