#include "service/notify/deliverer.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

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

struct Answer {
    std::string body;
    std::size_t cap;
    bool cut = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const size_t length = size * count;
    const size_t room = answer->cap - answer->body.size();
    if (length > room) {
        answer->body.append(data, room);
        answer->cut = true;
        // A short count makes libcurl stop reading (CURLE_WRITE_ERROR).
        return 0;
    }
    answer->body.append(data, length);
    return length;
}

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    HeaderList(HeaderList&&) = delete;
    HeaderList& operator=(HeaderList&&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
};

bool is_token_char(char c) {
    // RFC 9110 tchar.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

void check_header(const Header& header) {
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char))
        throw NotifyError("a request header name is empty or not an HTTP token");
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw NotifyError("the value of request header " + header.name + " holds CR, LF or NUL");
}

std::optional<milliseconds> from_seconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return {};
    const double capped =
        std::min(seconds, static_cast<double>(kLongestWait.count()) / 1000.0) * 1000.0;
    return milliseconds(static_cast<milliseconds::rep>(std::ceil(capped)));
}

// Seconds, possibly fractional, as Discord writes them; nothing for anything
// else, a negative number or not a finite one.
std::optional<milliseconds> parse_seconds(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return {};
    return from_seconds(seconds);
}

std::optional<std::string> header_value(CURL* handle, const char* name) {
    curl_header* found = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK ||
        found == nullptr)
        return {};
    return std::string(found->value);
}

// `Retry-After`: delay-seconds or an HTTP date.
std::optional<milliseconds> retry_after_header(CURL* handle) {
    const auto value = header_value(handle, "Retry-After");
    if (!value) return {};
    if (auto seconds = parse_seconds(*value)) return seconds;
    const std::time_t at = curl_getdate(value->c_str(), nullptr);
    if (at == -1) return {};
    return from_seconds(std::max(0.0, std::difftime(at, std::time(nullptr))));
}

// Discord's 429 body: {"message": "...", "retry_after": 0.42, "global": false}.
std::optional<milliseconds> retry_after_body(std::string_view body) {
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object()) return {};
    const auto it = parsed.find("retry_after");
    if (it == parsed.end() || !it->is_number()) return {};
    return from_seconds(it->get<double>());
}

std::optional<milliseconds> rate_limit_reset(CURL* handle) {
    const auto remaining = header_value(handle, "X-RateLimit-Remaining");
    if (!remaining) return {};
    const auto left = parse_seconds(*remaining);
    if (!left || *left > milliseconds::zero()) return {};
    const auto reset = header_value(handle, "X-RateLimit-Reset-After");
    return reset ? parse_seconds(*reset) : std::nullopt;
}

// At most `kQuotedAnswer` characters of `body` on one line, scrubbed of the
// URL.
std::string quote(const WebhookUrl& url, std::string_view body) {
    // Scrubbed before it is cut, so that no cut leaves a piece of a token
    // too short to be recognised.
    std::string text = detail::cut_to(url.scrub(detail::valid_utf8(body)), kQuotedAnswer);
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    return text;
}

enum class Failure { timeout, connection, unusable };

Failure classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::timeout;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_OUT_OF_MEMORY:
            return Failure::unusable;
        default:
            // Refused, reset, unresolved, TLS handshake or verification: the
            // receiver or the network may be back later; the caller's
            // give-up time bounds the attempts.
            return Failure::connection;
    }
}

Outcome outcome_of(long status) {
    if (status >= 200 && status <= 299) return Outcome::delivered;
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return Outcome::retry;
    return Outcome::failed;
}

DeliveryResult answered(CURL* handle, const WebhookUrl& url, long status, std::string_view body) {
    DeliveryResult result;
    result.http_status = static_cast<int>(status);
    result.outcome = outcome_of(status);
    if (status == 429) result.retry_after = retry_after_body(body);
    if (result.outcome == Outcome::retry && !result.retry_after)
        result.retry_after = retry_after_header(handle);
    result.rate_limit_reset = rate_limit_reset(handle);
    result.detail = "HTTP " + std::to_string(status);
    if (result.outcome != Outcome::delivered && !body.empty())
        result.detail += ": " + quote(url, body);
    return result;
}

// `text`: libcurl's message, possibly empty.
DeliveryResult unanswered(const WebhookUrl& url, CURLcode code, const std::string& text) {
    const Failure failure = classify(code);
    std::string_view kind = "connection";
    if (failure == Failure::timeout) kind = "timeout";
    if (failure == Failure::unusable) kind = "request";
    return {.outcome = failure == Failure::unusable ? Outcome::failed : Outcome::retry,
            .http_status = 0,
            .retry_after = {},
            .rate_limit_reset = {},
            .detail = std::string(kind) + ": " +
                      url.scrub(text.empty() ? curl_easy_strerror(code) : text)};
}

// libcurl's progress callback: a nonzero answer aborts the transfer. Called
// while the request waits too (about once a second at the least).
int on_progress(void* cancelled, curl_off_t /*down_total*/, curl_off_t /*down_now*/,
                curl_off_t /*up_total*/, curl_off_t /*up_now*/) {
    return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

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
    // Reference-counted by libcurl, and thread-safe from 7.84 on.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

Deliverer::~Deliverer() {
    for (void* handle : idle_) curl_easy_cleanup(handle);
    curl_global_cleanup();
}

void* Deliverer::acquire_handle() const {
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

void Deliverer::release_handle(void* handle) const {
    curl_easy_reset(handle);
    const std::lock_guard lock(mutex_);
    idle_.push_back(handle);
}

void Deliverer::cancel() const { cancelled_.store(true); }

DeliveryResult Deliverer::post(const WebhookUrl& url, std::string_view body,
                               std::span<const Header> headers) const {
    for (const Header& header : headers) check_header(header);
    if (cancelled_.load()) return cancelled_result();
    void* handle = acquire_handle();
    if (handle == nullptr) return {.outcome = Outcome::failed, .detail = "no HTTP handle"};
    std::string error_buffer(CURL_ERROR_SIZE + 1, '\0');
    Answer answer{.body = {}, .cap = settings_.max_answer_bytes};
    HeaderList list;
    bool ok = list.add("Content-Type: application/json") && list.add("Accept: application/json") &&
              list.add("Expect:") && list.add("User-Agent: " + settings_.user_agent);
    for (const Header& header : headers) ok = ok && list.add(header.name + ": " + header.value);

    curl_easy_setopt(handle, CURLOPT_URL, url.secret().c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // The token never goes through a proxy from the environment to a test's
    // loopback receiver.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(settings_.total_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // Never a null pointer, which would make libcurl read the body from stdin.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &cancelled_);

    const CURLcode code = ok ? curl_easy_perform(handle) : CURLE_OUT_OF_MEMORY;
    long status = 0;
    // A body cut at the cap, or by a cancel, still leaves a complete status
    // and headers when they had come.
    const bool aborted = code == CURLE_ABORTED_BY_CALLBACK;
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && answer.cut) || aborted)
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A 2xx that came before the cancel took the body: it is not to be sent
    // again. Any other answer cut short is tried again after the stop.
    DeliveryResult result =
        aborted && outcome_of(status) != Outcome::delivered
            ? cancelled_result()
            : (status != 0
                   ? answered(handle, url, status, answer.body)
                   : unanswered(url, code, error_buffer.substr(0, error_buffer.find('\0'))));
    // The handle keeps no reference to this call's buffers once reset.
    release_handle(handle);
    return result;
}

}  // namespace service::notify
