// The HTTP server's counters, and their families in Prometheus' text format
// through prometheus-cpp's serializer.

#include "service/server/metrics.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

#include <prometheus/text_serializer.h>

namespace service::server {

// Sets only the counter value and leaves the labels empty. The serializer picks which value to
// print from the family's type, so this sample belongs in a Counter family.
prometheus::ClientMetric counter_metric(double value) {
    prometheus::ClientMetric metric;
    metric.counter.value = value;
    return metric;
}

prometheus::ClientMetric gauge_metric(double value,
                                      std::vector<prometheus::ClientMetric::Label> labels) {
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    metric.gauge.value = value;
    return metric;
}

std::string prometheus_text(const std::vector<prometheus::MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

// `routes_` is declared before `counts_`, so the size read here is that of the moved-in vector. An
// empty list still gets one slot, matching the "unknown" label added in the body; this keeps
// `no_route()` at 0 instead of wrapping below zero.
Metrics::Metrics(std::vector<std::string> routes)
    : routes_(std::move(routes)),
      counts_(std::make_unique<PerRoute[]>(std::max<std::size_t>(routes_.size(), 1))) {
    if (routes_.empty()) routes_.emplace_back("unknown");
}

std::size_t Metrics::status_slot(unsigned status) noexcept {
    // The search stops before the final 0, so a status not in the list yields that last index: 404
    // gives slot 3, while 408 gives slot 9, which `collect` labels "other".
    const auto* found = std::find(statuses.begin(), statuses.end() - 1, status);
    return static_cast<std::size_t>(found - statuses.begin());
}

void Metrics::record(std::size_t route, unsigned status,
                     std::chrono::nanoseconds latency) noexcept {
    // An index past the labels is counted under the last one, so the array access stays in range.
    PerRoute& counts = counts_[std::min(route, no_route())];
    counts.requests[status_slot(status)].fetch_add(1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(latency).count();
    // Finds the first bound not below the latency, as Prometheus' upper bounds are inclusive. 3 ms
    // lands in bucket 5 (bound 0.005); anything over 5 s gives 14, the extra slot past all bounds.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
    counts.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative latency adds 0, since converting it to unsigned would add a huge number to the
    // sum.
    counts.latency_ns.fetch_add(
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency.count())),
        std::memory_order_relaxed);
}

void Metrics::collect(std::vector<prometheus::MetricFamily>& families) const {
    using prometheus::ClientMetric;
    using prometheus::MetricFamily;
    using prometheus::MetricType;
    MetricFamily requests{.name = "shopify_sync_http_requests_total",
                          .help = "HTTP requests answered, by route and status",
                          .type = MetricType::Counter,
                          .metric = {}};
    MetricFamily latency{.name = "shopify_sync_http_request_duration_seconds",
                         .help = "Time from a request's header to its written answer, by route",
                         .type = MetricType::Histogram,
                         .metric = {}};
    // The loads are relaxed and separate, so a request being recorded meanwhile may show in one
    // family and not yet in the other.
    for (std::size_t r = 0; r < routes_.size(); ++r) {
        const std::string& route = routes_[r];
        const PerRoute& counts = counts_[r];
        for (std::size_t s = 0; s < statuses.size(); ++s) {
            const std::uint64_t count = counts.requests[s].load(std::memory_order_relaxed);
            if (count == 0) continue;
            ClientMetric metric;
            metric.label = {{"route", route},
                            {"status", statuses[s] == 0 ? "other" : std::to_string(statuses[s])}};
            metric.counter.value = static_cast<double>(count);
            requests.metric.push_back(std::move(metric));
        }
        ClientMetric metric;
        metric.label = {{"route", route}};
        // `record` raises one bucket per request, but Prometheus wants running totals: counts of
        // 2, 0, 3 go out as 2, 2, 5.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < bounds.size(); ++b) {
            cumulative += counts.buckets[b].load(std::memory_order_relaxed);
            metric.histogram.bucket.push_back(
                {.cumulative_count = cumulative, .upper_bound = bounds[b]});
        }
        // The slot past all bounds goes into the total alone; the serializer writes the +Inf
        // bucket from `sample_count`. Taking that count from the same loads keeps it consistent
        // with the buckets.
        cumulative += counts.buckets[bounds.size()].load(std::memory_order_relaxed);
        if (cumulative == 0) continue;
        metric.histogram.sample_count = cumulative;
        // The sum is kept in whole nanoseconds and turned into seconds here, the unit of the
        // bounds.
        metric.histogram.sample_sum =
            static_cast<double>(counts.latency_ns.load(std::memory_order_relaxed)) * 1e-9;
        latency.metric.push_back(std::move(metric));
    }
    families.push_back(std::move(requests));
    families.push_back(std::move(latency));
    families.push_back({.name = "shopify_sync_http_connections",
                        .help = "Open HTTP connections",
                        .type = MetricType::Gauge,
                        .metric = {gauge_metric(static_cast<double>(connections_.load()))}});
}

}  // namespace service::server
