// The retry policy with a scripted random source and clock, and the per-URL
// rate limiter with explicit times.

#include "service/notify/backoff.hpp"

#include <chrono>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/notify/notify_error.hpp"
#include "service/notify/rate_limiter.hpp"

namespace {

using namespace std::chrono_literals;
using service::notify::BackoffPolicy;
using service::notify::DeliveryResult;
using service::notify::NotifyError;
using service::notify::Outcome;
using service::notify::RateLimiter;
using std::chrono::milliseconds;

BackoffPolicy with_draw(double draw) {
    BackoffPolicy::Settings settings;
    settings.base = 1s;
    settings.cap = 10min;
    settings.random = [draw] { return draw; };
    return BackoffPolicy(settings);
}

TEST(Backoff, DoublesUpToTheCapWithFullJitter) {
    struct Case {
        unsigned attempt;
        milliseconds ceiling;
    };
    const Case cases[] = {{0, 1s},    {1, 1s},     {2, 2s},     {3, 4s},     {4, 8s},
                          {10, 512s}, {11, 10min}, {12, 10min}, {64, 10min}, {4000000000U, 10min}};
    const BackoffPolicy lowest = with_draw(0.0);
    const BackoffPolicy middle = with_draw(0.5);
    const BackoffPolicy highest = with_draw(0.9999999999);
    for (const Case& c : cases) {
        // The lowest, middle and highest draw: 0, half the ceiling (each is an
        // even number of milliseconds) and the ceiling.
        const std::vector<milliseconds> waits{lowest.delay(c.attempt), middle.delay(c.attempt),
                                              highest.delay(c.attempt)};
        EXPECT_EQ(waits, (std::vector<milliseconds>{0ms, c.ceiling / 2, c.ceiling}))
            << "attempt " << c.attempt;
    }
    // A source out of its range still gives a wait within [0, ceiling].
    EXPECT_EQ(with_draw(7.0).delay(3), 4s);
    EXPECT_EQ(with_draw(-1.0).delay(3), 0ms);
}

TEST(Backoff, TakesTheReceiversWaitAsItIsWithinADay) {
    const BackoffPolicy policy = with_draw(0.0);
    EXPECT_EQ(policy.delay(5, 1500ms), 1500ms);
    EXPECT_EQ(policy.delay(5, 0ms), 0ms);
    EXPECT_EQ(policy.delay(5, -3s), 0ms);
    EXPECT_EQ(policy.delay(5, 48h), 24h);
}

TEST(Backoff, DefaultSourceSpreadsWaitsOverTheWholeRange) {
    const BackoffPolicy policy;  // base 1 s
    std::set<milliseconds::rep> seen;
    for (int i = 0; i < 200; ++i) {
        const milliseconds wait = policy.delay(2);
        ASSERT_GE(wait, 0ms);
        ASSERT_LE(wait, 2s);
        seen.insert(wait.count() / 500);
    }
    // All four quarters of [0, 2 s] are hit (each is missed by 200 draws with
    // probability 0.75^200).
    EXPECT_EQ(seen.size() - (seen.contains(4) ? 1 : 0), 4U);
}

TEST(Backoff, GivesUpOnceTheTimeHasPassedSinceTheFirstAttempt) {
    const auto first = std::chrono::system_clock::time_point{} + 1000h;
    auto now = first;
    BackoffPolicy::Settings settings;
    settings.now = [&now] { return now; };
    const BackoffPolicy policy(settings);  // 24 h
    for (const auto& [elapsed, gone] :
         {std::pair{0ms, false}, std::pair{milliseconds(24h) - 1ms, false},
          std::pair{milliseconds(24h), true}, std::pair{milliseconds(30h), true}}) {
        now = first + elapsed;
        EXPECT_EQ(policy.give_up(first), gone) << elapsed.count() << " ms";
    }
    settings.give_up_after = 1h;
    now = first + 1h;
    EXPECT_TRUE(BackoffPolicy(settings).give_up(first));
}

bool refuses(const BackoffPolicy::Settings& settings) {
    try {
        const BackoffPolicy policy(settings);
    } catch (const NotifyError&) {
        return true;
    }
    return false;
}

TEST(Backoff, RefusesSettingsThatCannotWork) {
    for (const auto& [base, cap, give_up] :
         {std::tuple{0ms, milliseconds(1s), milliseconds(1h)},
          std::tuple{milliseconds(2s), milliseconds(1s), milliseconds(1h)},
          std::tuple{milliseconds(1s), milliseconds(1s), 0ms}}) {
        BackoffPolicy::Settings settings;
        settings.base = base;
        settings.cap = cap;
        settings.give_up_after = give_up;
        EXPECT_TRUE(refuses(settings))
            << base.count() << " " << cap.count() << " " << give_up.count();
    }
}

TEST(RateLimiter, HoldsTheUrlUntilTheBucketResetsOrThe429WaitEnds) {
    const RateLimiter::Clock::time_point t0{};
    RateLimiter limiter;
    EXPECT_EQ(limiter.wait(t0), 0ms);

    // A 204 with the bucket still open, and a 500's wait: no hold.
    limiter.observe({.outcome = Outcome::delivered, .http_status = 204}, t0);
    limiter.observe({.outcome = Outcome::retry, .http_status = 503, .retry_after = 5s}, t0);
    EXPECT_EQ(limiter.wait(t0), 0ms);

    // The last request of the bucket: hold until it resets.
    limiter.observe({.outcome = Outcome::delivered, .http_status = 204, .rate_limit_reset = 1500ms},
                    t0);
    EXPECT_EQ(limiter.wait(t0), 1500ms);
    EXPECT_EQ(limiter.wait(t0 + 1s), 500ms);
    EXPECT_EQ(limiter.wait(t0 + 2s), 0ms);

    // A 429 holds for its wait; a shorter one later does not shorten it.
    DeliveryResult limited{.outcome = Outcome::retry, .http_status = 429, .retry_after = 3s};
    limiter.observe(limited, t0 + 2s);
    limited.retry_after = 1s;
    limiter.observe(limited, t0 + 3s);
    EXPECT_EQ(limiter.wait(t0 + 3s), 2s);
    EXPECT_EQ(limiter.wait(t0 + 5s), 0ms);
    EXPECT_EQ(limiter.wait(t0 + 10s), 0ms);
}

}  // namespace
