// The wait before the next request to one webhook URL, from what its answers
// said about its rate limit.

#ifndef SERVICE_NOTIFY_RATE_LIMITER_HPP_
#define SERVICE_NOTIFY_RATE_LIMITER_HPP_

#include <chrono>
#include <mutex>

#include "service/notify/delivery_result.hpp"

namespace service::notify {

// Keep one per URL, feed it every result of a request to that URL, and ask
// it before the next request. A result that exhausted the bucket
// (`rate_limit_reset`) or asked for a wait on a 429 (`retry_after`) holds
// every request to the URL until that time; a later, longer wait extends it.
// Safe to use from many threads.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Records what `result`, received at `now`, says about the URL's limit.
    void observe(const DeliveryResult& result, Clock::time_point now);
    // How long to wait at `now` before the next request; zero when it may go.
    Clock::duration wait(Clock::time_point now) const;

private:
    mutable std::mutex mutex_;
    Clock::time_point open_at_{};
};

}  // namespace service::notify

#endif  // SERVICE_NOTIFY_RATE_LIMITER_HPP_
