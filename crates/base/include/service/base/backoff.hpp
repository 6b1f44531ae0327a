// Capped exponential backoff: how long to wait before trying again after a
// run of failures, with as much of the wait left to chance as the caller
// wants (none, half, all of it).

#ifndef SERVICE_BASE_BACKOFF_HPP_
#define SERVICE_BASE_BACKOFF_HPP_

#include <chrono>

namespace service::base {

// The wait before retry number `attempt` (1 for the first retry) has the
// ceiling base * 2^(attempt-1), at most `cap`. `jitter` is the share of that
// ceiling drawn at random: the wait is uniform over the whole milliseconds
// from ceiling - floor(ceiling * jitter) to the ceiling. 0 waits the ceiling
// itself; 1 is "full jitter", anything from 0 to the ceiling.
struct Backoff {
    std::chrono::milliseconds base{};
    std::chrono::milliseconds cap{};
    // Taken as 0 below 0 (and for NaN) and as 1 above 1.
    double jitter = 0;

    // base * 2^(attempt-1), at most `cap` (attempt 0 is taken as 1). Never
    // overflows, whatever the attempt; zero when `base` or `cap` is not
    // positive.
    std::chrono::milliseconds ceiling(unsigned attempt) const noexcept;

    // The wait before retry `attempt` for `draw`, a number drawn uniformly
    // from [0, 1) (taken as 0 below 0 or NaN, and as 1 above 1): the lowest draw
    // gives the shortest wait, a draw near 1 the ceiling.
    std::chrono::milliseconds wait(unsigned attempt, double draw) const noexcept;

    bool operator==(const Backoff&) const = default;
};

}  // namespace service::base

#endif  // SERVICE_BASE_BACKOFF_HPP_
