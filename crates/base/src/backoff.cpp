// The capped exponential backoff: the doubling ceiling, kept from
// overflowing, and the jittered wait below it.

#include "service/base/backoff.hpp"

#include <algorithm>
#include <cmath>

namespace service::base {

using std::chrono::milliseconds;

namespace {

// `x` within [0, 1]; 0 for NaN.
double unit(double x) { return x > 0 ? std::min(x, 1.0) : 0.0; }

}  // namespace

milliseconds Backoff::ceiling(unsigned attempt) const noexcept {
    if (base <= milliseconds::zero() || cap <= milliseconds::zero()) return milliseconds::zero();
    // base * 2^(attempt-1) without overflow: doubling stops at the cap, so
    // the loop runs at most about 63 times.
    milliseconds ceiling = base;
    for (unsigned i = 1; i < attempt && ceiling < cap; ++i)
        ceiling = ceiling > cap / 2 ? cap : ceiling * 2;
    return std::min(ceiling, cap);
}

milliseconds Backoff::wait(unsigned attempt, double draw) const noexcept {
    const milliseconds top = ceiling(attempt);
    // The part of the ceiling left to chance, and the draw within it: uniform
    // over its whole milliseconds 0 .. random.
    const auto random =
        static_cast<milliseconds::rep>(std::floor(static_cast<double>(top.count()) * unit(jitter)));
    const auto chosen =
        static_cast<milliseconds::rep>(std::floor(unit(draw) * static_cast<double>(random + 1)));
    return top - milliseconds(random) + milliseconds(std::min(chosen, random));
}

}  // namespace service::base
