// Internal: the client-side picture of Shopify's cost bucket, shared by every
// thread of one source, so that together they stay under the store's budget
// instead of each being throttled.

#ifndef SERVICE_SHOPIFY_SRC_COST_BUCKET_HPP_
#define SERVICE_SHOPIFY_SRC_COST_BUCKET_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/shopify/clock.hpp"

namespace service::shopify::detail {

// `extensions.cost.throttleStatus` of an answer.
struct ThrottleStatus {
    double maximum_available = 0;
    double currently_available = 0;
    double restore_rate = 0;
};

// `extensions.cost` of an answer.
struct QueryCost {
    double requested = 0;
    // Absent when the query was refused (THROTTLED).
    std::optional<double> actual{};
    ThrottleStatus throttle{};
};

// A wait of `seconds`, which a server's numbers decided, computed in
// floating point so that no number overflows it: at most `longest`, and none
// for a number that is not positive (NaN included).
Clock::duration bounded_wait(double seconds, Clock::duration longest);

// A leaky bucket: holds up to `maximum_available` points and refills at
// `restore_rate` points a second. Until the first answer tells its size, one
// request at a time goes out to learn it.
class CostBucket {
public:
    // Its waits end early once `cancelled` is set.
    CostBucket(const Clock& clock, const std::atomic<bool>& cancelled)
        : clock_(clock), cancelled_(cancelled) {}

    // What `acquire` hands back and `settle`/`refused`/`abandon` take.
    struct Ticket {
        std::string operation;
        double charged = 0;
        bool probe = false;
    };

    // Waits (on the clock) until the bucket is expected to hold the last
    // requested cost of `operation`, then takes it; `waited` receives the
    // time waited. Each wait lasts at most `longest` (the bucket is looked at
    // again after it); returns nothing, without waiting, when the next wait
    // would end past `deadline`, or once cancelled.
    // A caller that knows what this request will ask for (a chunk of ids
    // sized by it) passes it as `expected`, which then replaces the last
    // requested cost.
    std::optional<Ticket> acquire(std::string_view operation, Clock::time_point deadline,
                                  Clock::duration longest, Clock::duration* waited,
                                  std::optional<double> expected = std::nullopt);
    // The query ran (its numbers are finite and not negative): credit back what it did not cost and
    // adopt the server's level where it is lower than ours.
    void settle(const Ticket& ticket, const QueryCost& cost);
    // The query was refused for lack of points: nothing was taken.
    void refused(const Ticket& ticket, const QueryCost& cost);
    // The query ended without a cost (transport or HTTP failure).
    void abandon(const Ticket& ticket);

    // Number of waits for points so far, for progress reports.
    std::uint64_t waits() const;
    // The sum of what the queries that ran cost (`actualQueryCost`, or the
    // requested cost where an answer lacks it).
    double spent() const;
    // The bucket's size, once an answer has told it.
    std::optional<double> maximum() const;

private:
    void refill_locked(Clock::time_point now);
    void adopt_locked(const ThrottleStatus& status);
    void end_probe_locked(const Ticket& ticket);
    // The answer to `ticket` arrived: its points are no longer in flight.
    void land_locked(const Ticket& ticket);

    const Clock& clock_;
    const std::atomic<bool>& cancelled_;
    mutable std::mutex mutex_;
    std::condition_variable known_;
    bool sized_ = false;
    bool probing_ = false;
    double maximum_ = 0;
    double available_ = 0;
    double rate_ = 0;
    // Points taken by queries not answered yet.
    double in_flight_ = 0;
    Clock::time_point updated_{};
    std::uint64_t waits_ = 0;
    double spent_ = 0;
    std::unordered_map<std::string, double> last_requested_;
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_COST_BUCKET_HPP_
