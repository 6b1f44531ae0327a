// The service's metrics, counted with atomics on the request path and
// written in Prometheus' text format by prometheus-cpp's serializer.

#ifndef SERVICE_SERVER_METRICS_HPP_
#define SERVICE_SERVER_METRICS_HPP_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <service/state/changes.hpp>

#include "service/server/view.hpp"

namespace service::server {

// The routes, as the metrics label them.
enum class Route : std::uint8_t {
    report,
    recipient,
    recipients,
    customer,
    lookup,
    healthz,
    readyz,
    metrics,
    webhook,
    events,
    discord,
    console,
    retry,
    unknown,
};
inline constexpr std::size_t route_count = 14;

std::string_view route_label(Route route);

// What /metrics shows of the inbound half, read when it is asked for.
struct InboundFigures {
    // Webhook deliveries recorded and not yet processed.
    double signals_pending = 0;
    // The Admin API's cost points spent by the live source so far.
    double fetch_cost_spent = 0;

    bool operator==(const InboundFigures&) const = default;
};

class Metrics {
public:
    // One answered request: its route, status and the time from its header
    // being read to its answer being written.
    void record(Route route, unsigned status, std::chrono::nanoseconds latency) noexcept;
    void connection_opened() noexcept { connections_.fetch_add(1, std::memory_order_relaxed); }
    void connection_closed() noexcept { connections_.fetch_sub(1, std::memory_order_relaxed); }
    // Webhook deliveries: each one received, and of them those refused (a
    // bad signature, another shop, a malformed body) and the duplicates.
    void webhook_received() noexcept { webhooks_received_.fetch_add(1, std::memory_order_relaxed); }
    void webhook_rejected() noexcept { webhooks_rejected_.fetch_add(1, std::memory_order_relaxed); }
    void webhook_duplicate() noexcept {
        webhooks_duplicate_.fetch_add(1, std::memory_order_relaxed);
    }

    // Everything in Prometheus' text format; `view` (null before data is
    // loaded) gives the records held, the share linked and the data's age;
    // `inbound` (null without webhooks) the signals pending and cost spent.
    // `outbox` (null without the outbox served) the event deliveries by state
    // and the age of the oldest pending one.
    std::string text(const View* view, std::chrono::system_clock::time_point now,
                     const InboundFigures* inbound = nullptr,
                     const state::OutboxCounts* outbox = nullptr) const;

private:
    static constexpr std::array<unsigned, 10> statuses{200, 400, 401, 404, 405,
                                                       413, 415, 500, 503, 0};
    // Upper bounds of the latency histogram, in seconds.
    static constexpr std::array<double, 14> bounds{
        0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 5.0};

    static std::size_t status_slot(unsigned status) noexcept;

    std::array<std::array<std::atomic<std::uint64_t>, statuses.size()>, route_count> requests_{};
    // Per route: the count in each bucket (not cumulative), the last past all bounds.
    std::array<std::array<std::atomic<std::uint64_t>, bounds.size() + 1>, route_count> buckets_{};
    std::array<std::atomic<std::uint64_t>, route_count> latency_ns_{};
    std::atomic<std::int64_t> connections_{0};
    std::atomic<std::uint64_t> webhooks_received_{0};
    std::atomic<std::uint64_t> webhooks_rejected_{0};
    std::atomic<std::uint64_t> webhooks_duplicate_{0};
};

}  // namespace service::server

#endif  // SERVICE_SERVER_METRICS_HPP_
