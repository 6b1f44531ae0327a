#include "service/shopify/clock.hpp"

#include <thread>

namespace service::shopify {

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(duration span) const { std::this_thread::sleep_for(span); }

}  // namespace service::shopify
