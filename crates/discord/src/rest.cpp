// Discord's REST API as a bot: the route keys and buckets of its rate limits,
// the global limit, the 429 retries, the API base's rules, and each request
// through the project's HTTP client, its tokens kept out of every detail.

#include "service/discord/rest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "service/base/ascii.hpp"
#include "service/discord/discord_error.hpp"
#include "service/discord/interaction.hpp"
#include "service/http/client.hpp"

namespace service::discord {
namespace {

using std::chrono::milliseconds;

// Characters of an error answer quoted in `detail`.
constexpr std::size_t kQuoted = 200;
// 1 MiB, given to the HTTP client as `max_body_bytes`.
constexpr std::size_t kLargestAnswer = std::size_t{1} << 20;

// The explicit length 3 is needed: without it the literal would end at its NUL, and that character
// would not be searched for.
bool has_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Owns a libcurl URL handle. It is not copyable, as two owners would both free it. `url` is null
// when curl_url could not allocate, so check it before use.
struct UrlHandle {
    CURLU* url = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(url); }
    // libcurl reports a part the URL does not have as an error, so no value means absent or
    // failed. The text is libcurl's allocation and must go back through curl_free once copied.
    std::optional<std::string> part(CURLUPart which) const {
        char* text = nullptr;
        if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
        std::string out(text);
        curl_free(text);
        return out;
    }
};

bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8, written as four decimal parts.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        const std::size_t dot = std::min(host.find('.', at), host.size());
        unsigned value = 0;
        const auto [end, error] = std::from_chars(host.data() + at, host.data() + dot, value);
        if (error != std::errc{} || end != host.data() + dot || dot == at || value > 255) {
            return false;
        }
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

// The whole text must be one finite number of at least 0. from_chars also takes "inf" and "nan",
// hence the finite test. A Retry-After written as a date gives no value.
std::optional<double> number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// Rounded up, so a wait never ends before the time asked for: 0.0125 seconds becomes 13 ms. The
// cap of one day also keeps the cast in range for huge values.
milliseconds from_seconds(double seconds) {
    return milliseconds(
        static_cast<milliseconds::rep>(std::ceil(std::min(seconds, 86'400.0) * 1000)));
}

// `name` must be in lower case, as perform stores the headers under lower-case names.
std::optional<std::string> header(const std::map<std::string, std::string>& headers,
                                  const char* name) {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

// The query is dropped and empty segments are skipped: "/a//b?x=1" gives "a" and "b". The results
// are views into `path`, which must outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
    std::vector<std::string_view> segments;
    path = path.substr(0, path.find('?'));
    std::size_t at = 0;
    while (at < path.size()) {
        if (path[at] == '/') {
            ++at;
            continue;
        }
        const std::size_t end = std::min(path.find('/', at), path.size());
        segments.push_back(path.substr(at, end - at));
        at = end;
    }
    return segments;
}

// The route key ("POST /channels/{id}/messages") and its top-level resource
// (the channel, guild or webhook id and token itself).
std::pair<std::string, std::string> route_and_major(std::string_view method,
                                                    std::string_view path) {
    // For PATCH and "/webhooks/123/abc/messages/@original" the route is "PATCH
    // /webhooks/{id}/{token}/messages/@original" and the major part "webhooks/123/abc". The route
    // names the kind of call and the major part keeps separate resources apart, so one busy
    // channel does not hold up another.
    const auto segments = segments_of(path);
    std::string route(method);
    route += ' ';
    std::string major;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string_view segment = segments[i];
        // The token comes two places after "webhooks" or "interactions", with the id in between.
        const bool after_webhook = i >= 2 && segments[i - 2] == "webhooks";
        const bool after_interaction = i >= 2 && segments[i - 2] == "interactions";
        route += '/';
        if (is_snowflake(segment)) {
            route += "{id}";
            if (i >= 1 &&
                (segments[i - 1] == "channels" || segments[i - 1] == "guilds" ||
                 segments[i - 1] == "webhooks") &&
                major.empty()) {
                major.assign(segments[i - 1]).append("/").append(segment);
            }
        } else if (after_webhook || after_interaction) {
            route += "{token}";
            if (after_webhook) major.append("/").append(segment);
        } else {
            route += segment;
        }
    }
    return {route, major};
}

// Interaction webhooks and callbacks are exempt from the global limit.
bool global_route(std::string_view path) {
    // This also decides on the Authorization header: perform sends the bot token only where this
    // is true. An empty path counts as global.
    const auto segments = segments_of(path);
    return segments.empty() ||
           (segments.front() != "webhooks" && segments.front() != "interactions");
}

// At most `kQuoted` printable characters of an error answer.
std::string quote_answer(std::string_view body) {
    std::string out(body.substr(0, kQuoted));
    // Line breaks and other control characters become spaces, so that `detail` stays on one line.
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return out;
}

// Discord's error `code`, a 429's `retry_after` and a quote of the answer,
// into `response`.
void read_error(RestResponse& response, const std::map<std::string, std::string>& headers) {
    if (!response.body.empty()) {
        // An answer need not be JSON (a proxy may send HTML). Parsing then gives a discarded
        // value, `code` stays 0, and only the quote is added.
        const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
        if (parsed.is_object()) {
            if (const auto found = parsed.find("code");
                found != parsed.end() && found->is_number_integer()) {
                response.code = found->get<int>();
            }
            if (const auto found = parsed.find("retry_after");
                found != parsed.end() && found->is_number() && found->get<double>() >= 0) {
                response.retry_after = from_seconds(found->get<double>());
            }
        }
        response.detail += ": " + quote_answer(response.body);
    }
    // The header is only a fallback, so a `retry_after` in the body wins when both are there.
    if (response.status == 429 && !response.retry_after) {
        if (const auto after = header(headers, "retry-after")) {
            if (const auto seconds = number(*after)) response.retry_after = from_seconds(*seconds);
        }
    }
}

}  // namespace

std::string checked_api_base(std::string_view url) {
    constexpr std::string_view form =
        "the Discord API URL must be https://HOST/PATH (or http:// to a loopback address)";
    // Checked first, as libcurl gets a C string below and would see only the part before a NUL.
    if (has_break(url)) throw DiscordError(std::string(form));
    UrlHandle parsed;
    const std::string copy(url);
    if (parsed.url == nullptr ||
        curl_url_set(parsed.url, CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
        throw DiscordError(std::string(form) + "; it does not parse");
    }
    const auto scheme = parsed.part(CURLUPART_SCHEME);
    const auto host = parsed.part(CURLUPART_HOST);
    if (!scheme || !host) throw DiscordError(std::string(form));
    // The request path is appended to this text as it is, so after a query or fragment it would
    // become part of that instead of the path.
    if (parsed.part(CURLUPART_USER) || parsed.part(CURLUPART_QUERY) ||
        parsed.part(CURLUPART_FRAGMENT)) {
        throw DiscordError(std::string(form) + ", without a user, query or fragment");
    }
    // Over plain http the bot token would cross the network unencrypted, so that scheme is kept to
    // this machine.
    if (*scheme != "https" && !(*scheme == "http" && loopback_host(*host))) {
        throw DiscordError(std::string(form));
    }
    // Call paths start with '/', so a base ending in one would give "//" in the middle of the URL.
    std::string out(url);
    while (out.ends_with('/')) out.pop_back();
    return out;
}

std::string RestClient::route_text(std::string_view path) {
    // With an empty method the route starts with the space that separates the two; substr drops
    // it.
    const auto [route, major] = route_and_major("", path);
    return route.substr(1);
}

RestClient::RestClient(RestSettings settings) : settings_(std::move(settings)) {
    settings_.api_base = checked_api_base(settings_.api_base);
    // These texts go into request headers, where a CR or LF would end the line early.
    if (has_break(settings_.bot_token) || has_break(settings_.agent_url) ||
        has_break(settings_.agent_version)) {
        throw DiscordError("the bot token and the User-Agent must not hold CR, LF or NUL");
    }
    user_agent_ = "DiscordBot (" + settings_.agent_url + ", " + settings_.agent_version + ")";
    client_ = std::make_unique<const http::Client>();
}

// Defined here because the header only declares http::Client, and unique_ptr needs the complete
// type to delete it.
RestClient::~RestClient() = default;

void RestClient::cancel() {
    {
        // Set under the lock, so that a thread between testing `cancelled_` and going to sleep
        // cannot miss the notification.
        const std::scoped_lock lock(mutex_);
        cancelled_ = true;
    }
    // Requests in flight were given this flag's address and hold no lock; the notification below
    // is for threads waiting in take_turn.
    aborted_.store(true);
    changed_.notify_all();
}

bool RestClient::sleep_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return cancelled_; });
    return !cancelled_;
}

// Works out the latest of the times that the bucket, the global hold and the global window ask
// for. If that is not in the future, it takes a place in each and returns; otherwise it sleeps and
// starts over. Testing and taking happen under one lock, so two threads cannot take the same
// place.
bool RestClient::take_turn(const std::string& route, const std::string& major, bool global) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (cancelled_) return false;
        const auto now = Clock::now();
        auto until = now;
        const auto hash = route_bucket_.find(route);
        // Looked up again on each pass, since an answer may have told the route's bucket hash in
        // the meantime. Until then the route itself stands in for it. Routes with the same hash
        // and major part share one Bucket.
        const std::string key = (hash == route_bucket_.end() ? route : hash->second) + " " + major;
        Bucket& bucket = buckets_[key];
        // Once the reset time has passed, at least one request may go, and its answer brings the
        // new count. A new Bucket starts in this state, as its reset time is the clock's epoch.
        if (bucket.reset_at <= now) bucket.remaining = std::max(bucket.remaining, 1L);
        if (bucket.remaining <= 0) until = std::max(until, bucket.reset_at);
        if (global) {
            until = std::max(until, global_hold_);
            const auto window = std::chrono::seconds(1) + settings_.global_margin;
            // A sliding window, not fixed seconds: with the default 50 requests and 50 ms margin,
            // if the oldest of 50 went at 0 ms, the next may go at 1050 ms.
            while (!global_sent_.empty() && global_sent_.front() + window <= now) {
                global_sent_.pop_front();
            }
            if (global_sent_.size() >= settings_.global_per_second) {
                until = std::max(until, global_sent_.front() + window);
            }
        }
        if (until <= now) {
            // Taken now, so that callers in parallel do not overdraw the bucket.
            --bucket.remaining;
            if (global) global_sent_.push_back(now);
            return true;
        }
        // Only a cancel ends this sleep early. The loop then tests everything again, as other
        // threads may have taken the free places first.
        changed_.wait_until(lock, until, [&] { return cancelled_; });
    }
}

void RestClient::observe(const std::string& route, const std::string& major,
                         const std::map<std::string, std::string>& headers, int status,
                         std::optional<milliseconds> retry_after, bool global_429) {
    const std::scoped_lock lock(mutex_);
    const auto now = Clock::now();
    // Stored before the key is built, so the counts below go to the bucket Discord named, even on
    // the first answer that names it.
    if (const auto hash = header(headers, "x-ratelimit-bucket")) route_bucket_[route] = *hash;
    const auto found = route_bucket_.find(route);
    const std::string key = (found == route_bucket_.end() ? route : found->second) + " " + major;
    Bucket& bucket = buckets_[key];
    const auto remaining = header(headers, "x-ratelimit-remaining");
    const auto reset_after = header(headers, "x-ratelimit-reset-after");
    // Used only as a pair, since a count means nothing without the time at which it ends. The
    // reset is relative to now, so the clocks of the two sides need not agree.
    if (remaining && reset_after) {
        if (const auto left = number(*remaining)) bucket.remaining = static_cast<long>(*left);
        if (const auto seconds = number(*reset_after))
            bucket.reset_at = now + from_seconds(*seconds);
    }
    if (status == 429 && retry_after) {
        if (global_429) {
            // The later time is kept, so a short wait that arrives late cannot cut a longer one.
            // The same holds for the bucket below.
            global_hold_ = std::max(global_hold_, now + *retry_after);
        } else {
            bucket.remaining = 0;
            bucket.reset_at = std::max(bucket.reset_at, now + *retry_after);
        }
    }
    changed_.notify_all();
}

RestResponse RestClient::perform(std::string_view method, std::string_view path,
                                 std::string_view body,
                                 std::map<std::string, std::string>& headers) {
    RestResponse response;
    // Made from route_text, so the path's ids and tokens appear as placeholders. `url` holds the
    // real ones and must stay out of `detail`.
    const std::string shown = std::string(method) + " " + route_text(path);
    const std::string url = settings_.api_base + std::string(path);
    std::vector<http::Header> lines{{.name = "User-Agent", .value = user_agent_},
                                    {.name = "Accept", .value = "application/json"}};
    if (!body.empty()) lines.push_back({.name = "Content-Type", .value = "application/json"});
    // The interaction webhooks take their token in the path, no Authorization.
    if (!settings_.bot_token.empty() && global_route(path))
        lines.push_back({.name = "Authorization", .value = "Bot " + settings_.bot_token});
    // A GET sends no body; any other method sends one, if empty.
    const bool get = method == "GET";
    // A total timeout of zero or less is passed on as no timeout. `aborted_` is how cancel()
    // reaches this request while it runs.
    const http::Response answer = client_->perform(
        {.method = method,
         .url = url,
         .headers = lines,
         .body = get && body.empty() ? std::nullopt : std::optional<std::string_view>(body),
         .max_body_bytes = kLargestAnswer,
         .connect_timeout = settings_.connect_timeout,
         .timeout = settings_.total_timeout > milliseconds::zero()
                        ? std::optional<milliseconds>(settings_.total_timeout)
                        : std::nullopt,
         .cancel = &aborted_});
    // Discord's headers by lower-case name, the last of a name kept; those of
    // an answer cut short count too.
    for (const http::Header& header : answer.headers)
        headers[base::ascii_lowered(header.name)] = header.value;
    if (answer.failure != http::Failure::none) {
        // libcurl's text for the kind of failure names no host and no path.
        response.detail = shown + ": " + answer.failure_summary;
        // The status is still 0, which tells the caller that no complete answer came; call does
        // not retry it.
        return response;
    }
    response.status = answer.status;
    response.body = answer.body;
    response.detail = shown + ": HTTP " + std::to_string(answer.status);
    if (!response.ok()) read_error(response, headers);
    return response;
}

RestResponse RestClient::call(std::string_view method, std::string_view path,
                              std::string_view body) {
    const auto [route, major] = route_and_major(method, path);
    const bool global = global_route(path);
    RestResponse response;
    // `attempt` counts from 0, so 5 retries allow up to 6 requests. Only a 429 leads to another
    // pass; other errors and failed connections return after the first.
    for (unsigned attempt = 0;; ++attempt) {
        if (!take_turn(route, major, global)) {
            response = {};
            response.detail = std::string(method) + " " + route_text(path) + ": cancelled";
            return response;
        }
        std::map<std::string, std::string> headers;
        response = perform(method, path, body, headers);
        // Tells a limit on the whole bot from one on this route, so that observe holds back the
        // right set of requests.
        const bool global_429 = response.status == 429 &&
                                (header(headers, "x-ratelimit-global").has_value() ||
                                 header(headers, "x-ratelimit-scope").value_or("") == "global");
        // Done for every answer, before deciding on a retry, because other threads use the counts
        // too.
        observe(route, major, headers, response.status, response.retry_after, global_429);
        if (response.status != 429 || attempt >= settings_.retries) return response;
        const milliseconds wait = response.retry_after.value_or(std::chrono::seconds(1));
        // observe has already recorded a `retry_after` by now, so it still holds back later calls
        // to the same bucket although this one returns.
        if (wait > settings_.longest_wait) return response;
        // The bucket (or the global hold) now waits `wait`: take_turn sleeps it.
    }
}

RestResponse RestClient::put_commands(std::string_view application_id,
                                      std::optional<std::string_view> guild_id,
                                      std::string_view body) {
    std::string path = "/applications/" + std::string(application_id);
    // With a guild the path's major part is "guilds/ID", so each guild has its own rate limit
    // state.
    if (guild_id) path += "/guilds/" + std::string(*guild_id);
    path += "/commands";
    return call("PUT", path, body);
}

RestResponse RestClient::open_dm(std::string_view user_id) {
    // Only opens the channel: the answer's body has its id, which send_message needs.
    const nlohmann::json body = {{"recipient_id", std::string(user_id)}};
    return call("POST", "/users/@me/channels", body.dump());
}

RestResponse RestClient::send_message(std::string_view channel_id, std::string_view body) {
    return call("POST", "/channels/" + std::string(channel_id) + "/messages", body);
}

RestResponse RestClient::edit_original(std::string_view application_id, std::string_view token,
                                       std::string_view body) {
    // The token is part of the major part, so each interaction has its own bucket. As a webhook
    // route it skips the global limit and sends no bot token.
    return call("PATCH",
                "/webhooks/" + std::string(application_id) + "/" + std::string(token) +
                    "/messages/@original",
                body);
}

}  // namespace service::discord
