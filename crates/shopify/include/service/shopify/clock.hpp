// The time source of the live connector: what it waits with, so that tests can
// check its waits without waiting.

#ifndef SERVICE_SHOPIFY_CLOCK_HPP_
#define SERVICE_SHOPIFY_CLOCK_HPP_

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
};

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_CLOCK_HPP_
