/*
 * Turns an HTTP request into an answer for the service's API, its console, Shopify webhooks and
 * Discord interactions. parse_target maps the path to a route, and check refuses what must not go
 * further; the handlers rely on that, since webhook and discord dereference members whose absence
 * check answers with 404. Reads work on a View that may still be null while data loads, and writes
 * go through the catalog or the event feed. Refusals share one JSON problem format, and temporary
 * failures set retry_after. Only a webhook delivery may be answered later, through a callback,
 * once the intake has reported what became of it.
 */
#include "routes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>
#include <utility>
#include <vector>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <service/notify/signature.hpp>
#include <service/shopify/api_error.hpp>
#include <service/shopify/webhook.hpp>

#include "event_json.hpp"
#include "formats.hpp"
#include "input.hpp"

namespace service::server {
namespace {

namespace urls = boost::urls;

constexpr std::string_view json_type = "application/json";
constexpr std::string_view lines_type = "application/x-ndjson";
constexpr std::string_view problem_type = "application/problem+json";
// The prefixes end in a slash, so what follows them is the id alone, and the bare "/v1/recipients"
// cannot match here; it is a route of its own.
constexpr std::string_view recipients_prefix = "/v1/recipients/";
constexpr std::string_view customers_prefix = "/v1/customers/";
// The report goes out in pieces of about this many bytes.
constexpr std::size_t report_piece_bytes = std::size_t{64} * 1024;

// Folds only A to Z, whatever the locale; other bytes must match exactly. The sizes are compared
// first because std::equal takes its length from the first text alone and would read past a
// shorter second one.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A redact is applied from its body alone, without a fetch: the shop its
// signed body names must be this one, not only the unsigned header's. The
// reason when it is not. (read_webhook refuses a redact without
// `shop_domain`.)
std::optional<std::string_view> foreign_redact(const shopify::WebhookSignal& signal,
                                               const WebhookEndpoint& hooks) {
    // A signal without a shop domain counts as foreign, so the dereference after the first test is
    // reached only when there is one. Case and surrounding blanks do not matter.
    if (!signal.shop_domain || !iequals(ascii_trim(*signal.shop_domain), hooks.shop_domain))
        return "the redact's body names another shop";
    // The id is compared only when the endpoint was configured with one; otherwise the domain
    // decides alone.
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
    // Cut before the replacement, so a long header costs no more than its first 100 bytes.
    std::string out(text.substr(0, 100));
    // A space is replaced as well, so the text stays one word in the log line. Bytes above 127
    // become '?' whether char is signed or not: they are either below '!' or above '~'.
    for (char& c : out)
        if (c < '!' || c > '~') c = '?';
    return out;
}

// "2026-01-02T03:04:05[.fraction](Z|+HH:MM|-HH:MM)" as a time; absent for
// anything else.
std::optional<std::chrono::system_clock::time_point> rfc3339_time(std::string_view text) {
    text = ascii_trim(text);
    // strptime needs a terminated string, which a view does not promise. `rest` and `tail` point
    // into this copy, so it must live until the function returns.
    const std::string copy(text);
    std::tm fields{};
    const char* rest = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
    // Years far out would overflow the clock's nanoseconds; no delivery
    // carries them.
    if (rest == nullptr || fields.tm_year < 70 || fields.tm_year >= 300) return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone; the offset
    // written in the text is applied at the end. tm_year counts from 1900, so the check above lets
    // through 1970 to 2199.
    const time_t seconds = ::timegm(&fields);
    if (seconds == -1) return std::nullopt;
    auto at = std::chrono::system_clock::from_time_t(seconds);
    std::string_view tail(rest);
    // The fraction is brought to nanoseconds: ".25" gives nanos 25 with 2 digits, then seven
    // multiplications by ten make 250000000. Digits after the ninth are consumed but dropped,
    // which keeps the number in range, and a dot without a digit is refused.
    if (tail.starts_with('.')) {
        tail.remove_prefix(1);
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
        for (; digits < 9; ++digits) nanos *= 10;
        // The cast fits the nanoseconds to the clock's own tick, which may be coarser on some
        // platforms.
        at += std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos));
    }
    if (tail == "Z" || tail == "z") return at;
    // The size is tested first, so the indexing here and in `digit` stays inside the text. It also
    // refuses anything trailing after the offset.
    const bool six = tail.size() == 6 && (tail[0] == '+' || tail[0] == '-') && tail[3] == ':';
    if (!six) return std::nullopt;
    const auto digit = [&](std::size_t i) { return tail[i] >= '0' && tail[i] <= '9'; };
    if (!digit(1) || !digit(2) || !digit(4) || !digit(5)) return std::nullopt;
    const auto offset = std::chrono::hours((tail[1] - '0') * 10 + (tail[2] - '0')) +
                        std::chrono::minutes((tail[4] - '0') * 10 + (tail[5] - '0'));
    // A positive offset means local time runs ahead of UTC, so it is taken away: 03:04:05+02:00 is
    // 01:04:05 UTC.
    return tail[0] == '+' ? at - offset : at + offset;
}

}  // namespace

// Strips spaces and tabs only, not line breaks. The result is a view into the caller's bytes and
// is valid only as long as they are; a text of blanks alone comes back empty.
std::string_view ascii_trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Absent means the text is not a valid origin-form target, which check answers with 400. A
// well-formed path that matches nothing still yields a Target, with its route left at the default.
// Paths are compared in their encoded form and exactly, so "/v1/report/" is not the report.
std::optional<Target> parse_target(std::string_view text) {
    const auto parsed = urls::parse_origin_form(text);
    if (!parsed) return std::nullopt;
    Target target;
    target.url = *parsed;
    const std::string_view path = target.url.encoded_path();
    // Fills the target only when an id follows the prefix and its percent-encoding is valid;
    // otherwise the default route stays. The id is decoded after the match, so
    // "/v1/customers/a%2Fb" gives the id "a/b".
    auto id_after = [&](std::string_view prefix, Route route, std::string_view allow) {
        const std::string_view rest = path.substr(prefix.size());
        if (rest.empty()) return;
        const auto encoded = urls::make_pct_string_view(rest);
        if (!encoded) return;
        target.route = route;
        target.allow = allow;
        target.id = encoded->decode();
    };
    if (path == "/v1/report") {
        // The whole target is replaced, so the parsed url has to be handed over again; query_value
        // reads the parameters from it later.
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

// Must agree with the `allow` texts set in parse_target: this decides whether check answers 405,
// while that text is what the client is told. Routes not named here take GET alone, so HEAD is
// refused too.
bool allowed(const Target& target, http::verb method) {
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
    // The first flag makes '+' decode to a space. When a key is repeated the first one counts, and
    // a key without a value gives an empty string rather than absent, so "?format" is refused as
    // an unknown format.
    const auto params = url.params(urls::encoding_opts(true, false, false));
    const auto found = params.find(key);
    if (found == params.end()) return std::nullopt;
    return std::string((*found).value);
}

// Whether every byte of the two texts is equal, in a time that depends only
// on their lengths.
bool same_secret(std::string_view given, std::string_view expected) {
    // The length goes into the result at the start. Without it a longer text that begins with the
    // expected one would pass: "abcd" against "abc" differs in none of the three bytes compared.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Past the end of the given text a zero byte stands in, so the loop runs the full expected
        // length and has no early exit.
        const char g = i < given.size() ? given[i] : '\0';
        difference = static_cast<unsigned char>(difference | (g ^ expected[i]));
    }
    return difference == 0;
}

// Judges the type without its parameters, so "Application/JSON; charset=utf-8" passes. A missing
// or blank header is accepted too, leaving it to the body's parser to refuse what is not JSON.
bool json_media_type(std::string_view content_type) {
    const std::string_view media = ascii_trim(content_type.substr(0, content_type.find(';')));
    if (media.empty()) return true;
    for (const std::string_view accepted :
         {json_type, lines_type, std::string_view("application/jsonl"),
          std::string_view("application/json-lines")}) {
        if (iequals(media, accepted)) return true;
    }
    // Accepts structured types such as "application/problem+json"; the size must exceed 5 so that
    // a bare "+json" is not one.
    return media.size() > 5 && iequals(media.substr(media.size() - 5), "+json");
}

// Leaves the status and content type at Answer's defaults; callers that send something else
// overwrite content_type afterwards.
Answer json(std::string body) {
    Answer answer;
    answer.body = std::move(body);
    return answer;
}

// Used while there is no view yet. The state passes by itself, hence retry_after.
Answer not_ready() {
    Answer answer = problem(http::status::service_unavailable, "the data is not loaded yet");
    answer.retry_after = true;
    return answer;
}

// ordered_json keeps the members in the order they are set here, where plain nlohmann::json would
// sort them by name.
Answer summary_answer(const WriteSummary& summary) {
    nlohmann::ordered_json body;
    body["recipients"] = summary.recipients;
    body["linked"] = summary.linked;
    return json(body.dump() + "\n");
}

// The `format` parameter wins over the Accept header. An unknown format sets `refusal` and returns
// false, so the caller must look at `refusal` before it uses the result.
bool wants_lines(const http::request<http::string_body>& request, const Target& target,
                 std::optional<Answer>& refusal) {
    if (const auto format = query_value(target.url, "format")) {
        if (*format == "jsonl") return true;
        if (*format == "json") return false;
        refusal = problem(http::status::bad_request, "format must be json or jsonl");
        return false;
    }
    const std::string_view accept = request[http::field::accept];
    // A substring search, so the type is found anywhere in a list of accepted types; its position
    // and any q value play no part.
    return accept.find(lines_type) != std::string_view::npos;
}

}  // namespace

namespace {

// Kept apart from problem_answer so that a caller can add members of its own in between, as
// cursor_fault does with `newest` and `oldest`.
nlohmann::ordered_json problem_body(http::status status, std::string_view detail) {
    nlohmann::ordered_json body;
    body["type"] = "about:blank";
    body["title"] = std::string(http::obsolete_reason(status));
    body["status"] = static_cast<unsigned>(status);
    body["detail"] = detail;
    return body;
}

Answer problem_answer(http::status status, const nlohmann::ordered_json& body) {
    Answer answer;
    answer.status = status;
    answer.content_type = problem_type;
    // The detail can quote the client's input, which need not be valid UTF-8. By default dump
    // throws on such bytes; with `replace` they become U+FFFD and the refusal still goes out.
    answer.body =
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    return answer;
}

// A cursor the feed cannot continue from: 409 ahead of its newest event,
// 410 behind what retention has removed; each names the seq to resume from.
std::optional<Answer> cursor_fault(std::int64_t after, const state::FeedBounds& bounds) {
    // A cursor equal to the newest event is fine, as there is simply nothing after it yet. With
    // newest 10, a cursor of 11 gets 409 and is told 10.
    if (after > bounds.newest) {
        auto body = problem_body(http::status::conflict,
                                 "the cursor is ahead of the newest event (" +
                                     std::to_string(bounds.newest) +
                                     "): the feed was restored or replaced; resynchronise, then "
                                     "continue after it");
        body["newest"] = bounds.newest;
        return problem_answer(http::status::conflict, body);
    }
    // The cursor names the last event already seen, so one equal to `forgotten` has missed
    // nothing. With events up to 5 forgotten, a cursor of 5 continues at 6, while 4 would skip
    // event 5 and gets 410 with oldest 6.
    if (after < bounds.forgotten) {
        const std::int64_t oldest = bounds.forgotten + 1;
        auto body = problem_body(http::status::gone,
                                 "events up to " + std::to_string(bounds.forgotten) +
                                     " are forgotten; resynchronise, then continue from " +
                                     std::to_string(oldest));
        body["oldest"] = oldest;
        return problem_answer(http::status::gone, body);
    }
    return std::nullopt;
}

}  // namespace

Answer problem(http::status status, std::string_view detail) {
    return problem_answer(status, problem_body(status, detail));
}

// The console is given the same token as the API, which is why authorize can let a console session
// stand for it.
Router::Router(Catalog& catalog, Metrics& metrics, const ServerOptions& options,
               std::optional<WebhookEndpoint> webhooks)
    : catalog_(catalog),
      metrics_(metrics),
      api_token_(options.api_token),
      max_body_(options.max_body),
      max_webhook_body_(options.max_webhook_body),
      webhooks_(std::move(webhooks)),
      console_(std::make_unique<Console>(options.api_token, options.console_secure_cookies)) {
    // Fills in a default log, so webhook can call it later without testing for an empty function.
    if (webhooks_ && !webhooks_->log) {
        webhooks_->log = [](std::string_view line) { std::cerr << line << '\n'; };
    }
}

// The methods that count as changing something: they need the console's own origin when a session
// or the console is used, and all but DELETE have their media type checked.
bool Router::writes(http::verb method) {
    return method == http::verb::put || method == http::verb::post || method == http::verb::delete_;
}

// Absent means no limit is defined because the route takes no body with that method. The webhook,
// discord and retry routes have theirs whatever the method, while recipients and the console
// depend on it.
std::optional<std::size_t> Router::body_limit(const Target& target, http::verb method) const {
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

// Precondition: api_token_ is set, as it is dereferenced without a test; check calls this only
// then. Absent means the request may go on.
std::optional<Answer> Router::authorize(const http::request_header<>& header) const {
    const std::string_view authorization = ascii_trim(header[http::field::authorization]);
    // 7 is the length of "bearer ". The header is trimmed first, so "Bearer" with no token after
    // it is too short and is reported as a missing token rather than a wrong one.
    const bool bearer = authorization.size() > 7 && iequals(authorization.substr(0, 7), "bearer ");
    // A console session stands for the token when no bearer is given; its
    // writes must come from the console's own origin (CSRF).
    if (!bearer && authorization.empty() && console_->signed_in(header)) {
        if (writes(header.method()) && !console_->same_origin(header)) {
            return problem(http::status::forbidden,
                           "a write with a session must come from the console's own origin");
        }
        return std::nullopt;
    }
    // Reached with any non-empty Authorization header, so a wrong bearer is refused even when the
    // request also carries a valid console session.
    if (!bearer || !same_secret(ascii_trim(authorization.substr(7)), *api_token_)) {
        Answer answer = problem(http::status::unauthorized,
                                bearer ? "the bearer token is not the service's"
                                       : "an Authorization: Bearer token is required");
        answer.www_authenticate = true;
        return answer;
    }
    return std::nullopt;
}

// The order decides which refusal a request gets: malformed target, token, unknown route, method,
// origin, media type. Absent means it may go to its handler. Only the header is needed, so a
// refusal can be made before the body is read.
std::optional<Answer> Router::check(const http::request_header<>& header,
                                    const std::optional<Target>& target) const {
    const std::string_view text = header.target();
    if (!target) return problem(http::status::bad_request, "the request target is malformed");
    // Every /v1/ path needs the token, so that an unknown one tells nothing.
    if (api_token_ && text.starts_with("/v1/")) {
        if (std::optional<Answer> refusal = authorize(header)) return refusal;
    }
    // Without a discord handler the route answers like an unknown path; discord dereferences the
    // handler and relies on this.
    if (target->route == Route::unknown ||
        (target->route == Route::discord && discord_ == nullptr)) {
        return problem(http::status::not_found, "no such route");
    }
    // A 404 of its own, to tell the operator which option is absent. webhook dereferences
    // webhooks_ and depends on this test.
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
    // Console paths lie outside /v1/, so authorize has not run for them and its origin test has
    // not been made.
    if (target->route == Route::console && writes(header.method()) &&
        !console_->same_origin(header)) {
        return problem(http::status::forbidden,
                       "the console takes writes from its own origin only");
    }
    // DELETE is left out because it names its recipient in the path and its body is not read as
    // input.
    if (writes(header.method()) && header.method() != http::verb::delete_) {
        if (!json_media_type(header[http::field::content_type])) {
            return problem(http::status::unsupported_media_type,
                           "the body must be JSON or JSON Lines (application/json, "
                           "application/x-ndjson)");
        }
    }
    return std::nullopt;
}

// A figure whose source is absent is left unset, and whole groups are passed as null, so that the
// metrics text can tell "not available" from zero. The view may be null as well.
Answer Router::metrics(const View* view) const {
    std::optional<InboundFigures> inbound;
    if (webhooks_) {
        inbound.emplace();
        if (webhooks_->signals != nullptr) {
            inbound->signals_pending = static_cast<double>(webhooks_->signals->pending());
        }
        if (webhooks_->source != nullptr) {
            inbound->fetch_cost_spent = webhooks_->source->cost_spent();
        }
    }
    std::optional<state::OutboxCounts> outbox;
    if (events_ != nullptr) {
        try {
            outbox = events_->counts();
        } catch (const state::StateError&) {
            // Left out of this scrape; the next one tries again.
        }
    }
    Answer answer = json(metrics_.text(view, std::chrono::system_clock::now(),
                                       inbound ? &*inbound : nullptr, outbox ? &*outbox : nullptr));
    answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
    return answer;
}

// Takes a null view while the data is not loaded. The first switch answers what must work even
// then; after it the view is known to be there.
Answer Router::read(const http::request<http::string_body>& request, const Target& target,
                    const View* view) const {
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
            // Refused before any piece is set up, because the status can no longer change once the
            // report has begun to go out.
            std::optional<Answer> refusal;
            const bool lines = wants_lines(request, target, refusal);
            if (refusal) return *refusal;
            // Written as it goes out, a few rows at a time: the report is
            // never held whole.
            Answer answer;
            if (lines) answer.content_type = lines_type;
            // The closure keeps the view as a plain pointer, so the view must outlive the last
            // call of `next`. Its own `next` counter starts at 0 and lasts from one call to the
            // following one, which is why the lambda is mutable.
            answer.pieces = Answer::Pieces{
                .size = view->report_size(lines),
                .next = [view, lines, next = std::size_t{0}](std::string& out) mutable {
                    return view->report_piece(lines, next, out, report_piece_bytes);
                }};
            return answer;
        }
        case Route::recipient:
            return recipient(*view, target.id);
        // Reading this path means finding the recipients of one user, so user_id is required; the
        // whole list is not given out here.
        case Route::recipients: {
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

// Asks the feed to try a failed delivery again. A body of the wrong shape gives 400, a pair with
// no failed delivery 404, and a database error 503 with retry_after.
Answer Router::retry(const http::request<http::string_body>& request) const {
    if (events_ == nullptr) return problem(http::status::not_found, "no events are served here");
    constexpr std::string_view shape = R"(the body must be {"seq": N, "sink": "NAME"})";
    std::int64_t seq = 0;
    std::string sink;
    try {
        const auto body = nlohmann::json::parse(request.body());
        // The tests run from left to right, so a member is indexed only after contains has found
        // it; on a const object an absent key must not be indexed. The seq must be a JSON integer:
        // 7 passes, while 7.0 and "7" do not.
        if (!body.is_object() || !body.contains("seq") || !body["seq"].is_number_integer() ||
            !body.contains("sink") || !body["sink"].is_string()) {
            return problem(http::status::bad_request, shape);
        }
        seq = body["seq"].get<std::int64_t>();
        sink = body["sink"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return problem(http::status::bad_request, shape);
    }
    try {
        if (!events_->retry(seq, sink)) {
            return problem(http::status::not_found,
                           "no failed delivery of that event to that sink");
        }
    } catch (const state::StateError& e) {
        std::cerr << "shopify-sync: cannot retry a delivery: " << e.what() << "\n";
        Answer answer = problem(http::status::service_unavailable, "try again");
        answer.retry_after = true;
        return answer;
    }
    // Called only after the retry has been accepted, and only if a callback has been set.
    if (on_retry_) on_retry_();
    return json("{\"status\":\"pending\"}\n");
}

Answer Router::console(const http::request<http::string_body>& request, const View* view) const {
    return console_->answer(request, view);
}

// Precondition: discord_ is set, which check ensures. Discord signs the timestamp and the raw body
// together, so the body is passed on exactly as received, before any parsing.
Answer Router::discord(const http::request<http::string_body>& request, const View* view) const {
    DiscordReply reply = discord_->answer(request["X-Signature-Ed25519"],
                                          request["X-Signature-Timestamp"], request.body(), view);
    Answer answer;
    answer.status = static_cast<http::status>(reply.status);
    answer.content_type = reply.status == 200 ? json_type : problem_type;
    answer.body = std::move(reply.body);
    return answer;
}

// Answers with the stored row, adding the member's choice of notices when a discord handler is
// present and knows one.
Answer Router::recipient(const View& view, const std::string& recipient_id) const {
    std::optional<std::string> row = view.recipient_row(recipient_id);
    if (!row) return problem(http::status::not_found, "no recipient with that id");
    if (discord_ != nullptr) {
        // The member's choice of notices, where /order-updates keeps one.
        const auto on = discord_->notices(*view.recipient_user(recipient_id));
        // The row is finished JSON text, so the member is spliced in before the closing brace
        // instead of parsing it again: {"id":"r1"} becomes {"id":"r1","discord_notices":"on"}. A
        // row that does not end in a brace goes out unchanged.
        if (on && !row->empty() && row->back() == '}') {
            return json(row->substr(0, row->size() - 1) + R"(,"discord_notices":")" +
                        (*on ? "on" : "off") + "\"}");
        }
    }
    return json(std::move(*row));
}

// `none` is written only when a page after a cursor has been read, and then tells whether it was
// empty. The list of failures, a cursor fault and an error leave it untouched, so the caller has
// to initialise it.
Answer Router::events(const EventsQuery& query, bool* none) const {
    if (events_ == nullptr) return problem(http::status::not_found, "no events are served here");
    try {
        if (query.failed) return json(failed_page(events_->failed(query.limit)));
        // Tested before the page is read: an out-of-range cursor could otherwise yield a plausible
        // page and hide that events were missed or the feed replaced.
        if (auto fault = cursor_fault(query.after, events_->bounds())) return std::move(*fault);
        const auto events = events_->after(query.after, query.limit);
        if (none != nullptr) *none = events.empty();
        return json(events_page(events, query.after));
    } catch (const state::StateError& e) {
        std::cerr << "shopify-sync: cannot read the events: " << e.what() << "\n";
        Answer answer =
            problem(http::status::service_unavailable, "the events cannot be read now; try again");
        answer.retry_after = true;
        return answer;
    }
}

// DELETE removes the recipient named in the path, PUT replaces the set with the body's, and the
// remaining method, POST, adds to it. Retries leave first, as they have their own body format and
// error answers.
Answer Router::write(const http::request<http::string_body>& request, const Target& target) const {
    if (target.route == Route::retry) return retry(request);
    try {
        if (request.method() == http::verb::delete_) {
            const auto summary = catalog_.delete_recipient(target.id);
            if (!summary) return problem(http::status::not_found, "no recipient with that id");
            return summary_answer(*summary);
        }
        // The whole body is turned into recipients before the catalog is called, so an InputError
        // leaves the catalog untouched and its text goes back to the client with 400.
        std::vector<Recipient> recipients = shopify_sync::recipients_from_input(
            shopify_sync::input_from_bytes("request body", request.body()));
        return summary_answer(request.method() == http::verb::put
                                  ? catalog_.replace_recipients(std::move(recipients))
                                  : catalog_.add_recipients(std::move(recipients)));
    } catch (const shopify_sync::InputError& e) {
        return problem(http::status::bad_request, e.what());
    } catch (const state::StateError& e) {
        // Another writer holding the database, or writing it under each try,
        // is worth a retry; anything else is the service's fault. The answer
        // names neither the file nor the cause: the log has them.
        const std::string_view what = e.what();
        std::cerr << "shopify-sync: a write failed: " << what << "\n";
        // Recognised by its type, before the text of the message is looked at, because
        // GenerationMoved is caught here as a StateError.
        if (dynamic_cast<const state::GenerationMoved*>(&e) != nullptr) {
            Answer answer = problem(http::status::service_unavailable,
                                    "another process kept writing the database; try again");
            answer.retry_after = true;
            return answer;
        }
        // A lock has no type of its own here and is known by the word "locked" in the message, so
        // a change to that wording would turn this 503 into the 500 below.
        if (what.find("locked") != std::string_view::npos) {
            Answer answer = problem(http::status::service_unavailable,
                                    "the database is locked by another writer; try again");
            answer.retry_after = true;
            return answer;
        }
        return problem(http::status::internal_server_error,
                       "the write failed; nothing was changed");
    } catch (const std::bad_alloc&) {
        return problem(http::status::internal_server_error, "out of memory");
    }
}

// A returned answer is final and `done` is then not called. Absent means the delivery went to the
// intake and `done` will get the answer. That callback uses this Router, so the Router must
// outlive deliveries still pending.
std::optional<Answer> Router::webhook(const http::request<http::string_body>& request,
                                      std::function<void(Answer)> done) const {
    metrics_.webhook_received();
    // Counts the rejection along with building the answer, so refusals must go through here for
    // the rejected figure to stay right.
    const auto refuse = [&](http::status status, std::string_view detail) {
        metrics_.webhook_rejected();
        return problem(status, detail);
    };
    const WebhookEndpoint& hooks = *webhooks_;
    // The signature covers the raw bytes of the body, so it is verified before anything is parsed
    // or any other header is used.
    if (!notify::verify_shopify_hmac(request.body(), request["X-Shopify-Hmac-SHA256"],
                                     hooks.secrets)) {
        return refuse(http::status::unauthorized,
                      "the X-Shopify-Hmac-SHA256 signature is missing or not the app's");
    }
    if (!iequals(ascii_trim(request["X-Shopify-Shop-Domain"]), hooks.shop_domain)) {
        return refuse(http::status::unauthorized, "the delivery is for another shop");
    }
    const std::string_view topic = ascii_trim(request["X-Shopify-Topic"]);
    if (topic.empty()) return refuse(http::status::bad_request, "X-Shopify-Topic is required");
    shopify::WebhookSignal signal;
    try {
        signal = shopify::read_webhook(topic, request.body());
    } catch (const shopify::ApiError& e) {
        return refuse(http::status::bad_request, e.what());
    }
    // Answered as a success and not recorded: Shopify would deliver it again after an error
    // status, though there is nothing to do.
    if (signal.kind == shopify::SignalKind::ignored) return json("{\"status\":\"ignored\"}\n");
    const bool redact = signal.kind == shopify::SignalKind::customer_redact ||
                        signal.kind == shopify::SignalKind::shop_redact;
    if (redact) {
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
    // The signal's resource and orders are moved out here, so checks that need the signal, such as
    // foreign_redact, have to come before.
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
    std::string old_line;
    // A delivery without a readable trigger time counts as not old. The line is built now, because
    // the delivery is moved into the intake below, but it is logged only once the outcome is
    // known.
    if (redact && delivery.triggered_at &&
        delivery.received_at - *delivery.triggered_at > old_redact_age) {
        // The cast drops the part of a day: 30 days and 5 hours passes the age test and is logged
        // as 30.
        const auto days = std::chrono::duration_cast<std::chrono::days>(delivery.received_at -
                                                                        *delivery.triggered_at);
        old_line =
            "shopify-sync: " + delivery.topic + " event " + log_text(delivery.event_id) +
            " was triggered " + std::to_string(days.count()) +
            " days ago (X-Shopify-Triggered-At); applied, as its signed body names this shop";
    }
    hooks.intake->submit(
        std::move(delivery),
        [this, done = std::move(done), old_line = std::move(old_line)](IntakeOutcome outcome) {
            switch (outcome) {
                case IntakeOutcome::recorded:
                    // Logged for a recorded delivery only, so further copies of the same old
                    // redact do not repeat the line.
                    if (!old_line.empty()) webhooks_->log(old_line);
                    return done(json("{\"status\":\"recorded\"}\n"));
                // Still a success, since the event is already held; an error status would only
                // make Shopify send it again.
                case IntakeOutcome::duplicate:
                    metrics_.webhook_duplicate();
                    return done(json("{\"status\":\"duplicate\"}\n"));
                case IntakeOutcome::failed:
                    break;
            }
            // Reached for a failed outcome. The 503 makes Shopify deliver the event again later,
            // so it is not lost.
            Answer answer =
                problem(http::status::service_unavailable, "the delivery could not be recorded");
            answer.retry_after = true;
            done(std::move(answer));
        });
    return std::nullopt;
}

}  // namespace service::server
