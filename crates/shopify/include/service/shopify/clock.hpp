// The time source of the live connector: what it waits with, so that tests can
// check its waits without waiting.

#ifndef SERVICE_SHOPIFY_CLOCK_HPP_
#define SERVICE_SHOPIFY_CLOCK_HPP_

#include <atomic>
#include <chrono>

namespace service::shopify {

// A monotonic clock that can also wait. Implementations must be safe to call
// from many threads at once.
class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Returns after `span` has passed on this clock.
    virtual void sleep_for(duration span) const = 0;
    // The same, but returns early once `stop` is set (a real clock looks at
    // it every 10 ms); without `stop` set at the start, the default sleeps
    // the whole span.
    virtual void sleep_unless(duration span, const std::atomic<bool>& stop) const {
        if (!stop) sleep_for(span);
    }

protected:
    Clock() = default;
    Clock(const Clock&) = default;
    Clock(Clock&&) = default;
    Clock& operator=(const Clock&) = default;
    Clock& operator=(Clock&&) = default;
};

// `std::chrono::steady_clock` and `std::this_thread::sleep_for`.
class SystemClock final : public Clock {
public:
    time_point now() const override;
    void sleep_for(duration span) const override;
    void sleep_unless(duration span, const std::atomic<bool>& stop) const override;
};

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_CLOCK_HPP_
