/*
 * Real time from the steady clock, so changes to the wall clock never move a deadline.
 */
#include "service/shopify/clock.hpp"

#include <algorithm>
#include <thread>

namespace service::shopify {

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(duration span) const { std::this_thread::sleep_for(span); }

void SystemClock::sleep_unless(duration span, const std::atomic<bool>& stop) const {
    const time_point end = now() + span;
    // Slices of at most 10 ms let a set `stop` end a long sleep early.
    for (time_point at = now(); at < end && !stop; at = now())
        std::this_thread::sleep_for(std::min<duration>(end - at, std::chrono::milliseconds(10)));
}

}  // namespace service::shopify
