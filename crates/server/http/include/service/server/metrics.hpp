// The HTTP server's metrics: requests by route and status, their latency and
// the open connections, counted with atomics on the request path and given
// to /metrics as prometheus-cpp families, which the routes add their own to.

#ifndef SERVICE_SERVER_METRICS_HPP_
#define SERVICE_SERVER_METRICS_HPP_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

namespace service::server {

class Metrics {
public:
    // `routes`: the label of each route, by its index; the last one counts
    // the requests that reached no route (a malformed header). At least one.
    explicit Metrics(std::vector<std::string> routes);

    // The index of the last label: a request with no route.
    std::size_t no_route() const { return routes_.size() - 1; }
    // One answered request: its route, status and the time from its header
    // being read to its answer being written.
    void record(std::size_t route, unsigned status, std::chrono::nanoseconds latency) noexcept;
    void connection_opened() noexcept { connections_.fetch_add(1, std::memory_order_relaxed); }
    void connection_closed() noexcept { connections_.fetch_sub(1, std::memory_order_relaxed); }

    // Appends the requests by route and status, their latency histogram and
    // the open connections, in that order.
    void collect(std::vector<prometheus::MetricFamily>& families) const;

private:
    static constexpr std::array<unsigned, 10> statuses{200, 400, 401, 404, 405,
                                                       413, 415, 500, 503, 0};
    // Upper bounds of the latency histogram, in seconds.
    static constexpr std::array<double, 14> bounds{
        0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 5.0};

    static std::size_t status_slot(unsigned status) noexcept;

    struct PerRoute {
        std::array<std::atomic<std::uint64_t>, statuses.size()> requests{};
        // The count in each bucket (not cumulative), the last past all bounds.
        std::array<std::atomic<std::uint64_t>, bounds.size() + 1> buckets{};
        std::atomic<std::uint64_t> latency_ns{0};
    };

    std::vector<std::string> routes_;
    std::unique_ptr<PerRoute[]> counts_;
    std::atomic<std::int64_t> connections_{0};
};

// A counter's sample, and a gauge's with its labels.
prometheus::ClientMetric counter_metric(double value);
prometheus::ClientMetric gauge_metric(double value,
                                      std::vector<prometheus::ClientMetric::Label> labels = {});

// `families` in Prometheus' text format.
std::string prometheus_text(const std::vector<prometheus::MetricFamily>& families);

}  // namespace service::server

#endif  // SERVICE_SERVER_METRICS_HPP_
