/*
 * Predicts how many query points the server still has, so that threads wait before sending instead
 * of being refused. acquire takes the expected cost and returns a ticket, which must come back
 * through settle, refused or abandon; the first two correct the level from the server's numbers.
 * The bookkeeping is guarded by mutex_, which is released during waits, and the functions ending
 * in _locked need it held.
 */
#include "cost_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace service::shopify::detail {
namespace {

double duration_to_seconds(Clock::duration span) {
    return std::chrono::duration<double>(span).count();
}

}  // namespace

Clock::duration bounded_wait(double seconds, Clock::duration longest) {
    // Written as a negation so that NaN, which fails every comparison, also gives no wait.
    if (!(seconds > 0)) return Clock::duration::zero();
    // Compared as doubles first, because converting a huge value to integer ticks would overflow.
    if (!std::isfinite(seconds) || seconds >= std::chrono::duration<double>(longest).count())
        return longest;
    // Rounded up so the wait does not end a fraction before the points are there.
    return std::min(longest,
                    std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds)));
}

std::optional<CostBucket::Ticket> CostBucket::acquire(std::string_view operation,
                                                      Clock::time_point deadline,
                                                      Clock::duration longest,
                                                      Clock::duration* waited,
                                                      std::optional<double> expected) {
    *waited = Clock::duration::zero();
    std::unique_lock lock(mutex_);
    while (!cancelled_) {
        // Without a size or a positive rate no wait can be computed, so the query goes out with
        // nothing charged.
        if (!sized_ || rate_ <= 0) {
            if (!sized_ && probing_) {
                // Looked at again now and then: a cancel ends the wait.
                known_.wait_for(lock, std::chrono::milliseconds(20));
                continue;
            }
            const bool probe = !sized_;
            if (probe) probing_ = true;
            return Ticket{std::string(operation), 0, probe};
        }
        refill_locked(clock_.now());
        // An operation not seen yet is expected to cost as much as the
        // dearest one seen.
        double cost = 1;
        if (expected) {
            cost = std::max(cost, *expected);
        } else if (const auto found = last_requested_.find(std::string(operation));
                   found != last_requested_.end()) {
            cost = found->second;
        } else {
            // With costs 10 and 50 seen, a new operation is expected to cost 50; with none seen,
            // 1.
            for (const auto& [name, requested] : last_requested_) cost = std::max(cost, requested);
        }
        // A cost above the bucket's size could never be met, so a full bucket is enough for it.
        cost = std::min(cost, maximum_);
        if (available_ >= cost) {
            available_ -= cost;
            in_flight_ += cost;
            return Ticket{std::string(operation), cost, false};
        }
        // Needing 50 with 20 available at 10 points a second gives a 3 s wait.
        const Clock::duration pause = bounded_wait((cost - available_) / rate_, longest);
        if (clock_.now() + pause >= deadline) return std::nullopt;
        ++waits_;
        // Other threads must be able to settle or acquire meanwhile, so the loop works everything
        // out again after the sleep.
        lock.unlock();
        clock_.sleep_unless(pause, cancelled_);
        *waited += pause;
        lock.lock();
    }
    return std::nullopt;
}

void CostBucket::settle(const Ticket& ticket, const QueryCost& cost) {
    const std::lock_guard lock(mutex_);
    spent_ += cost.actual.value_or(cost.requested);
    last_requested_[ticket.operation] = cost.requested;
    land_locked(ticket);
    refill_locked(clock_.now());
    // A ticket charged 50 whose query cost 30 gets 20 back. The server's level then caps the
    // result, less what other queries have in flight; land_locked has already taken this ticket
    // out of that sum.
    if (sized_) {
        // The server's level leaves out the queries still on their way to it.
        available_ += ticket.charged - cost.actual.value_or(cost.requested);
        available_ = std::min(available_, cost.throttle.currently_available - in_flight_);
    } else {
        available_ = cost.throttle.currently_available;
    }
    adopt_locked(cost.throttle);
    end_probe_locked(ticket);
}

void CostBucket::refused(const Ticket& ticket, const QueryCost& cost) {
    const std::lock_guard lock(mutex_);
    // Remembered even on refusal, so the next try waits for the real cost.
    last_requested_[ticket.operation] = cost.requested;
    land_locked(ticket);
    refill_locked(clock_.now());
    if (sized_) {
        available_ =
            std::min(available_ + ticket.charged, cost.throttle.currently_available - in_flight_);
    } else {
        available_ = cost.throttle.currently_available;
    }
    adopt_locked(cost.throttle);
    end_probe_locked(ticket);
}

void CostBucket::abandon(const Ticket& ticket) {
    const std::lock_guard lock(mutex_);
    // Whether the server charged it is unknown: its points stay taken.
    land_locked(ticket);
    // The size is still unknown, so one woken waiter is enough: it becomes the next probe.
    if (ticket.probe) {
        probing_ = false;
        known_.notify_one();
    }
}

std::uint64_t CostBucket::waits() const {
    const std::lock_guard lock(mutex_);
    return waits_;
}

double CostBucket::spent() const {
    const std::lock_guard lock(mutex_);
    return spent_;
}

std::optional<double> CostBucket::maximum() const {
    const std::lock_guard lock(mutex_);
    return sized_ ? std::optional<double>(maximum_) : std::nullopt;
}

void CostBucket::land_locked(const Ticket& ticket) {
    in_flight_ = std::max(0.0, in_flight_ - ticket.charged);
}

void CostBucket::refill_locked(Clock::time_point now) {
    // The server charges a query only when it arrives, so until its answer
    // the points it took cannot have been restored there: the level stops
    // short of the maximum by what is in flight.
    if (sized_ && now > updated_) {
        // With maximum 1000, 100 in flight, level 850 and 50 points a second, 2 s would give 950
        // but stops at 900.
        available_ = std::min(std::max(0.0, maximum_ - in_flight_),
                              available_ + rate_ * duration_to_seconds(now - updated_));
    }
    // Never moves back, so no stretch of time is credited twice.
    updated_ = std::max(updated_, now);
}

void CostBucket::adopt_locked(const ThrottleStatus& status) {
    // The client passes only finite, non-negative numbers.
    maximum_ = status.maximum_available;
    rate_ = status.restore_rate;
    // The inner max keeps the upper bound from falling below zero, which std::clamp requires.
    available_ = std::clamp(available_, 0.0, std::max(0.0, maximum_ - in_flight_));
}

void CostBucket::end_probe_locked(const Ticket& ticket) {
    sized_ = true;
    if (ticket.probe) probing_ = false;
    // Wakes every waiter, as all can now work out their own wait.
    known_.notify_all();
}

}  // namespace service::shopify::detail
