// When to try a failed delivery again, and when to stop trying.

#ifndef SERVICE_NOTIFY_BACKOFF_HPP_
#define SERVICE_NOTIFY_BACKOFF_HPP_

#include <chrono>
#include <functional>
#include <optional>

namespace service::notify {

// Capped exponential backoff with full jitter: the wait before retry number
// `attempt` (1 for the first retry) is uniform in [0, min(cap, base *
// 2^(attempt-1))]. An event is given up once `give_up_after` has passed since
// its first attempt. Copies share the default random source, which is safe
// to use from many threads.
class BackoffPolicy {
public:
    using Duration = std::chrono::milliseconds;
    // Uniform in [0, 1). Called once per `delay`.
    using RandomSource = std::function<double()>;
    // Wall-clock time, as stored with an event.
    using Now = std::function<std::chrono::system_clock::time_point()>;

    struct Settings {
        // The ceiling of the first retry's wait; it doubles with each retry
        // up to `cap`.
        Duration base = std::chrono::seconds(1);
        Duration cap = std::chrono::minutes(10);
        // How long after its first attempt an event is still retried.
        Duration give_up_after = std::chrono::hours(24);
        // Empty: a generator seeded from std::random_device.
        RandomSource random{};
        // Empty: std::chrono::system_clock::now.
        Now now{};
    };

    BackoffPolicy();
    // Throws `NotifyError` unless 0 < base <= cap and give_up_after > 0.
    explicit BackoffPolicy(Settings settings);

    // The wait before retry number `attempt` (0 is taken as 1). With
    // `receiver_wait` (a result's `retry_after`) that wait instead: the
    // receiver knows when it will take the request, and jitter would only
    // delay it. Never more than `give_up_after`.
    Duration delay(unsigned attempt, std::optional<Duration> receiver_wait = {}) const;

    // Whether an event first attempted at `first_attempt` should be kept as
    // failed instead of retried: `give_up_after` has passed.
    bool give_up(std::chrono::system_clock::time_point first_attempt) const;

private:
    Settings settings_;
};

}  // namespace service::notify

#endif  // SERVICE_NOTIFY_BACKOFF_HPP_
