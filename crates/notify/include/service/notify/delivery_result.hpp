// How one delivery attempt ended, as `Deliverer::post` reports it.

#ifndef SERVICE_NOTIFY_DELIVERY_RESULT_HPP_
#define SERVICE_NOTIFY_DELIVERY_RESULT_HPP_

#include <chrono>
#include <optional>
#include <string>

namespace service::notify {

enum class Outcome {
    // A 2xx answer: done.
    delivered,
    // Worth another attempt later: 408, 429, 5xx, a timeout or a failed
    // connection.
    retry,
    // Another attempt would fail alike: any other answer (4xx but 429, 3xx,
    // which is never followed), or a request that could not be made.
    failed,
};

struct DeliveryResult {
    Outcome outcome = Outcome::failed;
    // The answer's status; 0 when none came.
    int http_status = 0;
    // How long the receiver asked to wait before retrying: a 429's JSON
    // `retry_after` (seconds, as Discord sends it), otherwise its
    // `Retry-After` header (seconds or an HTTP date); also a 5xx's or a
    // 408's `Retry-After`. Absent when the receiver named no wait: the caller's
    // backoff decides. At most one day.
    std::optional<std::chrono::milliseconds> retry_after{};
    // Set when the answer's `X-RateLimit-Remaining` was 0: its
    // `X-RateLimit-Reset-After`, the wait before the next request to this URL
    // (see `RateLimiter`).
    std::optional<std::chrono::milliseconds> rate_limit_reset{};
    // One line on what happened, e.g. "HTTP 400: {\"message\": ...}" or
    // "timeout: ...", for logs. Holds the URL only in its redacted form.
    std::string detail{};

    bool operator==(const DeliveryResult&) const = default;
};

}  // namespace service::notify

#endif  // SERVICE_NOTIFY_DELIVERY_RESULT_HPP_
