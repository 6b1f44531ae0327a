// Posting one notice: the request through the project's HTTP client, and
// the classification of its answer (delivered, retry, failed) with the
// receiver's waits and rate-limit headers, its text scrubbed of the URL.

#include "service/notify/deliverer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "service/base/ascii.hpp"
#include "service/http/client.hpp"
#include "service/notify/notify_error.hpp"
#include "text.hpp"

namespace service::notify {
namespace {

using std::chrono::milliseconds;

// Longer waits than this are taken as this: an event is given up after a day.
constexpr milliseconds kLongestWait = std::chrono::hours(24);
constexpr milliseconds kLongestTimeout = std::chrono::minutes(1);
// Characters of a receiver's answer quoted in `DeliveryResult::detail`.
constexpr std::size_t kQuotedAnswer = 300;

bool is_token_char(char c) {
    // RFC 9110 tchar.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

void check_header(const Header& header) {
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char))
        throw NotifyError("a request header name is empty or not an HTTP token");
    // A CR or LF would end the header line early, and a NUL would truncate it at `c_str()` in
    // `HeaderList::add`. The explicit length 3 keeps the NUL in the searched set. The error names
    // the header but not its value.
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw NotifyError("the value of request header " + header.name + " holds CR, LF or NUL");
}

std::optional<milliseconds> from_seconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return {};
    // Capped before the cast, so a huge number such as 1e300 becomes one day instead of
    // overflowing. Rounding up keeps a wait from ending early: 0.0004 s becomes 1 ms, not 0.
    const double capped =
        std::min(seconds, static_cast<double>(kLongestWait.count()) / 1000.0) * 1000.0;
    return milliseconds(static_cast<milliseconds::rep>(std::ceil(capped)));
}

// Seconds, possibly fractional, as Discord writes them; nothing for anything
// else, a negative number or not a finite one.
std::optional<milliseconds> parse_seconds(std::string_view text) {
    text = base::ascii_trim(text);
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return {};
    return from_seconds(seconds);
}

// `Retry-After`: delay-seconds or an HTTP date.
std::optional<milliseconds> retry_after_header(const http::Response& response) {
    const auto value = response.header("Retry-After");
    if (!value) return {};
    if (auto seconds = parse_seconds(*value)) return seconds;
    const std::time_t at = curl_getdate(std::string(*value).c_str(), nullptr);
    if (at == -1) return {};
    return from_seconds(std::max(0.0, std::difftime(at, std::time(nullptr))));
}

// Discord's 429 body: {"message": "...", "retry_after": 0.42, "global": false}.
std::optional<milliseconds> retry_after_body(std::string_view body) {
    // The `false` turns off exceptions: malformed JSON, such as a body cut at the cap, gives a
    // discarded value that is no object, and `answered` falls back to the header.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object()) return {};
    const auto it = parsed.find("retry_after");
    if (it == parsed.end() || !it->is_number()) return {};
    return from_seconds(it->get<double>());
}

std::optional<milliseconds> rate_limit_reset(const http::Response& response) {
    const auto remaining = response.header("X-RateLimit-Remaining");
    if (!remaining) return {};
    const auto left = parse_seconds(*remaining);
    if (!left || *left > milliseconds::zero()) return {};
    const auto reset = response.header("X-RateLimit-Reset-After");
    return reset ? parse_seconds(*reset) : std::nullopt;
}

// At most `kQuotedAnswer` characters of `body` on one line, scrubbed of the
// URL.
std::string quote(const WebhookUrl& url, std::string_view body) {
    // Scrubbed before it is cut, so that no cut leaves a piece of a token
    // too short to be recognised.
    std::string text = detail::cut_to(url.scrub(detail::valid_utf8(body)), kQuotedAnswer);
    // Line breaks and other control characters become spaces. Bytes from 0x80 up are left alone,
    // so multi-byte characters stay whole.
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    return text;
}

Outcome outcome_of(int status) {
    if (status >= 200 && status <= 299) return Outcome::delivered;
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return Outcome::retry;
    return Outcome::failed;
}

DeliveryResult answered(const http::Response& response, const WebhookUrl& url) {
    DeliveryResult result;
    result.http_status = response.status;
    result.outcome = outcome_of(response.status);
    if (response.status == 429) result.retry_after = retry_after_body(response.body);
    if (result.outcome == Outcome::retry && !result.retry_after)
        result.retry_after = retry_after_header(response);
    result.rate_limit_reset = rate_limit_reset(response);
    result.detail = "HTTP " + std::to_string(response.status);
    if (result.outcome != Outcome::delivered && !response.body.empty())
        result.detail += ": " + quote(url, response.body);
    return result;
}

// A request that got no answer. A timeout, a refused, reset or unresolved
// connection, a TLS handshake or verification that failed: the receiver or
// the network may be back later, and the caller's give-up time bounds the
// attempts. One that could not be made would fail alike next time.
DeliveryResult unanswered(const http::Response& response, const WebhookUrl& url) {
    std::string_view kind = "connection";
    if (response.failure == http::Failure::timeout) kind = "timeout";
    if (response.failure == http::Failure::unusable) kind = "request";
    return {
        .outcome = response.failure == http::Failure::unusable ? Outcome::failed : Outcome::retry,
        .http_status = 0,
        .retry_after = {},
        .rate_limit_reset = {},
        .detail = std::string(kind) + ": " + url.scrub(response.failure_text)};
}

// Used both when `post` starts after a cancel and when a transfer is aborted. In the second case
// the receiver may already have the request, so a retry can deliver it twice.
DeliveryResult cancelled_result() {
    return {.outcome = Outcome::retry, .detail = "cancelled: the deliverer is stopping"};
}

}  // namespace

Deliverer::Deliverer(DeliverySettings settings) : settings_(std::move(settings)) {
    for (const milliseconds timeout : {settings_.connect_timeout, settings_.total_timeout}) {
        if (timeout <= milliseconds::zero() || timeout > kLongestTimeout)
            throw NotifyError("delivery timeouts must be more than 0 and at most 60 s");
    }
    if (settings_.max_answer_bytes == 0) throw NotifyError("max_answer_bytes must be positive");
    check_header({.name = "User-Agent", .value = settings_.user_agent});
    client_ = std::make_unique<const http::Client>();
}

Deliverer::~Deliverer() = default;

void Deliverer::cancel() const { cancelled_.store(true); }

DeliveryResult Deliverer::post(const WebhookUrl& url, std::string_view body,
                               std::span<const Header> headers) const {
    for (const Header& header : headers) check_header(header);
    if (cancelled_.load()) return cancelled_result();
    std::vector<http::Header> lines{{.name = "Content-Type", .value = "application/json"},
                                    {.name = "Accept", .value = "application/json"},
                                    {.name = "User-Agent", .value = settings_.user_agent}};
    lines.reserve(lines.size() + headers.size());
    for (const Header& header : headers)
        lines.push_back({.name = header.name, .value = header.value});
    const http::Response response = client_->perform({.method = "POST",
                                                      .url = url.secret(),
                                                      .headers = lines,
                                                      .body = body,
                                                      .max_body_bytes = settings_.max_answer_bytes,
                                                      .connect_timeout = settings_.connect_timeout,
                                                      .timeout = settings_.total_timeout,
                                                      .cancel = &cancelled_});
    // A body cut at the cap, or by a cancel, still leaves a complete status
    // and headers when they had come.
    const bool aborted = response.failure == http::Failure::cancelled;
    const bool has_status =
        response.status != 0 && (response.failure == http::Failure::none ||
                                 response.failure == http::Failure::too_large || aborted);
    // A 2xx that came before the cancel took the body: it is not to be sent
    // again. Any other answer cut short is tried again after the stop.
    if (aborted && (!has_status || outcome_of(response.status) != Outcome::delivered))
        return cancelled_result();
    return has_status ? answered(response, url) : unanswered(response, url);
}

}  // namespace service::notify
