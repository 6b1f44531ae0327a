// The notifier's retry policy: the shared capped exponential backoff with
// full jitter, a default random source safe from many threads, and the
// give-up time.

#include "service/notify/backoff.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "service/base/backoff.hpp"
#include "service/notify/notify_error.hpp"

namespace service::notify {
namespace {

struct SharedGenerator {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
};

// The lambda holds the generator by shared_ptr, so copies of the returned function draw from one
// engine under one mutex.
BackoffPolicy::RandomSource default_random() {
    auto generator = std::make_shared<SharedGenerator>();
    return [generator] {
        const std::lock_guard lock(generator->mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(generator->engine);
    };
}

}  // namespace

BackoffPolicy::BackoffPolicy() : BackoffPolicy(Settings{}) {}

BackoffPolicy::BackoffPolicy(Settings settings) : settings_(std::move(settings)) {
    if (settings_.base <= Duration::zero() || settings_.cap < settings_.base)
        throw NotifyError("backoff: needs 0 < base <= cap");
    if (settings_.give_up_after <= Duration::zero())
        throw NotifyError("backoff: give_up_after must be positive");
    if (!settings_.random) settings_.random = default_random();
    if (!settings_.now) settings_.now = [] { return std::chrono::system_clock::now(); };
}

BackoffPolicy::Duration BackoffPolicy::delay(unsigned attempt,
                                             std::optional<Duration> receiver_wait) const {
    if (receiver_wait) return std::clamp(*receiver_wait, Duration::zero(), settings_.give_up_after);
    // Full jitter, uniform over the whole milliseconds 0 .. ceiling, and never
    // longer than the time left to try.
    const base::Backoff backoff{.base = std::min(settings_.base, settings_.give_up_after),
                                .cap = std::min(settings_.cap, settings_.give_up_after),
                                .jitter = 1};
    return backoff.wait(attempt, settings_.random());
}

bool BackoffPolicy::give_up(std::chrono::system_clock::time_point first_attempt) const {
    return settings_.now() - first_attempt >= settings_.give_up_after;
}

}  // namespace service::notify
