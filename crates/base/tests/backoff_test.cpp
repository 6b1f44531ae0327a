// The backoff's ceiling (doubling, capped, never overflowing) and its waits
// for the lowest, middle and highest draws at each amount of jitter.

#include "service/base/backoff.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using service::base::Backoff;
using std::chrono::milliseconds;

constexpr milliseconds kLongest = milliseconds::max();

TEST(Backoff, DoublesUpToTheCapWithoutOverflow) {
    struct Case {
        milliseconds base;
        milliseconds cap;
        unsigned attempt;
        milliseconds ceiling;
    };
    const Case cases[] = {
        {1s, 10min, 0, 1s},
        {1s, 10min, 1, 1s},
        {1s, 10min, 2, 2s},
        {1s, 10min, 3, 4s},
        {1s, 10min, 10, 512s},
        {1s, 10min, 11, 10min},
        {1s, 10min, 4'000'000'000U, 10min},
        // A cap that is no power of two times the base.
        {3ms, 10ms, 2, 6ms},
        {3ms, 10ms, 3, 10ms},
        // The largest cap there is: 2^62 ms, then the cap, and no overflow on
        // the way (UBSan would catch one).
        {1ms, kLongest, 63, milliseconds(std::int64_t{1} << 62)},
        {1ms, kLongest, 64, kLongest},
        {1ms, kLongest, 4'000'000'000U, kLongest},
        // A base above the cap waits the cap.
        {5s, 2s, 1, 2s},
        // Nothing to wait for.
        {0ms, 1s, 5, 0ms},
        {-1ms, 1s, 5, 0ms},
        {1s, 0ms, 5, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base.count() << " ms, cap " << c.cap.count()
                                        << " ms, attempt " << c.attempt);
        const Backoff backoff{.base = c.base, .cap = c.cap, .jitter = 0};
        EXPECT_EQ(backoff.ceiling(c.attempt), c.ceiling);
        // Without jitter the wait is the ceiling, whatever the draw.
        EXPECT_EQ(backoff.wait(c.attempt, 0.0), c.ceiling);
        EXPECT_EQ(backoff.wait(c.attempt, 0.75), c.ceiling);
    }
}

struct JitterCase {
    double jitter;
    // The ceiling: base 1 s, attempt 3 (4 s), or base 5 ms (5 ms, odd).
    milliseconds base;
    // The waits for the draws 0, 0.5 and just under 1.
    milliseconds lowest;
    milliseconds middle;
    milliseconds highest;
};

void expect_waits(const JitterCase& c) {
    SCOPED_TRACE(testing::Message() << "jitter " << c.jitter << ", base " << c.base.count());
    const Backoff backoff{.base = c.base, .cap = 10min, .jitter = c.jitter};
    const unsigned attempt = c.base == 1s ? 3 : 1;
    EXPECT_EQ(backoff.wait(attempt, 0.0), c.lowest);
    EXPECT_EQ(backoff.wait(attempt, 0.5), c.middle);
    EXPECT_EQ(backoff.wait(attempt, 0.9999999999), c.highest);
    // A draw out of its range stays within the waits.
    EXPECT_EQ(backoff.wait(attempt, -3.0), c.lowest);
    EXPECT_EQ(backoff.wait(attempt, 7.0), c.highest);
    EXPECT_EQ(backoff.wait(attempt, std::numeric_limits<double>::quiet_NaN()), c.lowest);
}

TEST(Backoff, LeavesTheJitteredShareOfTheCeilingToTheDraw) {
    const JitterCase cases[] = {
        {1.0, 1s, 0ms, 2s, 4s},
        {0.5, 1s, 2s, 3s, 4s},
        {0.25, 1s, 3s, 3500ms, 4s},
        {0.0, 1s, 4s, 4s, 4s},
        // Out of range: as 1 and as 0.
        {2.0, 1s, 0ms, 2s, 4s},
        {-1.0, 1s, 4s, 4s, 4s},
        {std::numeric_limits<double>::quiet_NaN(), 1s, 4s, 4s, 4s},
        // Half of an odd ceiling: 2 of its 5 ms are left to chance.
        {0.5, 5ms, 3ms, 4ms, 5ms},
        {1.0, 5ms, 0ms, 3ms, 5ms},
    };
    for (const JitterCase& c : cases) expect_waits(c);
}

}  // namespace
