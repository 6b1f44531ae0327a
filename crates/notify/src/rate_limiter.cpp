/*
 * Keeps one mutex-guarded time before which nothing should be sent; observe() moves it later from
 * delivery results, and wait() tells how long is left.
 */
#include "service/notify/rate_limiter.hpp"

#include <algorithm>

namespace service::notify {

void RateLimiter::observe(const DeliveryResult& result, Clock::time_point now) {
    Clock::duration hold{};
    if (result.rate_limit_reset) hold = *result.rate_limit_reset;
    // Only a 429 makes retry_after count here; the longer of the two waits wins.
    if (result.http_status == 429 && result.retry_after)
        hold = std::max<Clock::duration>(hold, *result.retry_after);
    if (hold <= Clock::duration::zero()) return;
    const std::lock_guard lock(mutex_);
    // Never moves back: a hold until 5 s stays when a 1 s wait arrives at 3 s.
    open_at_ = std::max(open_at_, now + hold);
}

RateLimiter::Clock::duration RateLimiter::wait(Clock::time_point now) const {
    const std::lock_guard lock(mutex_);
    return std::max(open_at_ - now, Clock::duration::zero());
}

}  // namespace service::notify
