/*
 * Counts HTTP requests as they are answered and writes those counts, with figures handed in by the
 * caller, as Prometheus text. `record` adds to atomic arrays indexed by route, then by status or
 * latency bucket, and `text` reads the same arrays and turns them into metric families for the
 * serializer. No lock joins the two, so a scrape taken during a `record` may see part of its
 * updates. The array positions link both sides: a route's number, a status's slot and a bucket's
 * index must mean the same when written and when read.
 */
#include "metrics.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

namespace service::server {
namespace {

// Indexed by the number of a `Route`, so the order must be that of the enum: swapping two names
// would put one route's counts under the other's label with no error. Too many names do not
// compile, while too few would leave empty labels at the end.
constexpr std::array<std::string_view, route_count> route_labels{
    "report",  "recipient", "recipients", "customer", "lookup",  "healthz", "readyz",
    "metrics", "webhook",   "events",     "discord",  "console", "retry",   "unknown"};

// A ClientMetric has a field for each kind of metric, and the serializer reads the one its
// family's type names. A value from here therefore belongs only in a Counter family, and one from
// `gauge` only in a Gauge family.
prometheus::ClientMetric counter(double value) {
    prometheus::ClientMetric metric;
    metric.counter.value = value;
    return metric;
}

prometheus::ClientMetric gauge(double value, std::vector<prometheus::ClientMetric::Label> labels) {
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    metric.gauge.value = value;
    return metric;
}

}  // namespace

std::string_view route_label(Route route) { return route_labels[static_cast<std::size_t>(route)]; }

// The search stops before the last entry, so an unlisted status yields the position of that entry,
// which serves as the catch-all. The result is thus a valid index for any status.
std::size_t Metrics::status_slot(unsigned status) noexcept {
    const auto* found = std::find(statuses.begin(), statuses.end() - 1, status);
    return static_cast<std::size_t>(found - statuses.begin());
}

// Relaxed order is enough, as each counter stands alone and no other data is published through it.
void Metrics::record(Route route, unsigned status, std::chrono::nanoseconds latency) noexcept {
    const auto r = static_cast<std::size_t>(route);
    requests_[r][status_slot(status)].fetch_add(1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(latency).count();
    // Finds the first bound not below the latency, so a value equal to a bound falls in that
    // bound's bucket, as Prometheus's inclusive "le" requires. With bounds 0.1 and 0.5, 0.1 s goes
    // to slot 0, 0.2 s to slot 1 and 0.9 s to slot 2, the extra slot past the last bound.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
    buckets_[r][bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative latency counts as 0 here; cast to unsigned as it is, it would wrap to a huge
    // number and ruin the sum.
    latency_ns_[r].fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency.count())),
                             std::memory_order_relaxed);
}

// A null pointer leaves out the families that depend on it, except that a null `view` still
// reports readiness, as 0. `now` is the moment the ages are measured against.
std::string Metrics::text(const View* view, std::chrono::system_clock::time_point now,
                          const InboundFigures* inbound, const state::OutboxCounts* outbox) const {
    using prometheus::ClientMetric;
    using prometheus::MetricFamily;
    using prometheus::MetricType;
    std::vector<MetricFamily> families;

    MetricFamily requests{.name = "shopify_sync_http_requests_total",
                          .help = "HTTP requests answered, by route and status",
                          .type = MetricType::Counter,
                          .metric = {}};
    MetricFamily latency{.name = "shopify_sync_http_request_duration_seconds",
                         .help = "Time from a request's header to its written answer, by route",
                         .type = MetricType::Histogram,
                         .metric = {}};
    for (std::size_t r = 0; r < route_count; ++r) {
        const std::string route(route_labels[r]);
        for (std::size_t s = 0; s < statuses.size(); ++s) {
            const std::uint64_t count = requests_[r][s].load(std::memory_order_relaxed);
            // A route and status pair appears only once it has been counted, which keeps the
            // output from filling with zero series.
            if (count == 0) continue;
            ClientMetric metric;
            metric.label = {{"route", route},
                            {"status", statuses[s] == 0 ? "other" : std::to_string(statuses[s])}};
            metric.counter.value = static_cast<double>(count);
            requests.metric.push_back(std::move(metric));
        }
        ClientMetric metric;
        metric.label = {{"route", route}};
        // The slots hold separate counts, but Prometheus buckets each include all smaller ones.
        // Slots of 3, 2 and 1 become buckets of 3 and 5, and a total of 6.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < bounds.size(); ++b) {
            cumulative += buckets_[r][b].load(std::memory_order_relaxed);
            metric.histogram.bucket.push_back(
                {.cumulative_count = cumulative, .upper_bound = bounds[b]});
        }
        // The slot past the last bound gets no bucket of its own; it only enters the total, from
        // which the serializer writes the "+Inf" bucket.
        cumulative += buckets_[r][bounds.size()].load(std::memory_order_relaxed);
        if (cumulative == 0) continue;
        // Taking the total from the buckets just read, not from the request counts, keeps the
        // histogram consistent with itself while `record` runs on other threads.
        metric.histogram.sample_count = cumulative;
        // Kept in whole nanoseconds and exported in seconds: 2,500,000 ns becomes 0.0025.
        metric.histogram.sample_sum =
            static_cast<double>(latency_ns_[r].load(std::memory_order_relaxed)) * 1e-9;
        latency.metric.push_back(std::move(metric));
    }
    families.push_back(std::move(requests));
    families.push_back(std::move(latency));
    families.push_back({.name = "shopify_sync_http_connections",
                        .help = "Open HTTP connections",
                        .type = MetricType::Gauge,
                        .metric = {gauge(static_cast<double>(connections_.load()), {})}});
    families.push_back({.name = "shopify_sync_ready",
                        .help = "1 once the data is loaded",
                        .type = MetricType::Gauge,
                        .metric = {gauge(view != nullptr ? 1 : 0, {})}});
    // The webhook counts are members of this class, yet they are shown only when the caller passes
    // inbound figures.
    if (inbound != nullptr) {
        auto count = [](const std::atomic<std::uint64_t>& value) {
            return counter(static_cast<double>(value.load(std::memory_order_relaxed)));
        };
        families.push_back({.name = "shopify_sync_webhooks_received_total",
                            .help = "Webhook deliveries received",
                            .type = MetricType::Counter,
                            .metric = {count(webhooks_received_)}});
        families.push_back({.name = "shopify_sync_webhooks_rejected_total",
                            .help = "Webhook deliveries refused: bad signature, another shop, "
                                    "malformed body",
                            .type = MetricType::Counter,
                            .metric = {count(webhooks_rejected_)}});
        families.push_back({.name = "shopify_sync_webhooks_duplicate_total",
                            .help = "Webhook deliveries of an event already recorded",
                            .type = MetricType::Counter,
                            .metric = {count(webhooks_duplicate_)}});
        families.push_back({.name = "shopify_sync_signals_pending",
                            .help = "Webhook deliveries recorded and not yet processed",
                            .type = MetricType::Gauge,
                            .metric = {gauge(inbound->signals_pending, {})}});
        families.push_back({.name = "shopify_sync_fetch_cost_spent_total",
                            .help = "Admin API cost points spent by the live source",
                            .type = MetricType::Counter,
                            .metric = {counter(inbound->fetch_cost_spent)}});
    }
    if (outbox != nullptr) {
        auto deliveries = [](std::string_view state, std::size_t count) {
            return gauge(static_cast<double>(count), {{"state", std::string(state)}});
        };
        families.push_back({.name = "shopify_sync_events",
                            .help = "Event deliveries in the outbox, by state (one per sink)",
                            .type = MetricType::Gauge,
                            .metric = {deliveries("pending", outbox->pending),
                                       deliveries("delivered", outbox->delivered),
                                       deliveries("failed", outbox->failed)}});
        // Held at 0 when the oldest pending event is stamped later than `now`, as can happen when
        // the system clock is set back. An event written 45 s before `now` gives 45.
        const double age =
            outbox->oldest_pending
                ? std::max(0.0,
                           std::chrono::duration<double>(now - *outbox->oldest_pending).count())
                : 0.0;
        families.push_back({.name = "shopify_sync_events_oldest_pending_age_seconds",
                            .help = "Seconds since the oldest event still pending was written "
                                    "(0: none pending)",
                            .type = MetricType::Gauge,
                            .metric = {gauge(age, {})}});
    }
    if (view != nullptr) {
        // A view that is not null must hold both its customers and its recipients, as they are
        // dereferenced unchecked.
        const CustomerData& customers = *view->customers;
        const RecipientData& recipients = *view->recipients;
        auto held = [](std::string_view kind, std::size_t count) {
            return gauge(static_cast<double>(count), {{"kind", std::string(kind)}});
        };
        families.push_back({.name = "shopify_sync_records",
                            .help = "Records held, by kind",
                            .type = MetricType::Gauge,
                            .metric = {held("recipients", recipients.size()),
                                       held("customers", customers.listed_count()),
                                       held("orders", customers.orders),
                                       held("fulfillments", customers.fulfillments),
                                       held("tracking", customers.tracking)}});
        // Without recipients the share is 0, since 0/0 would give NaN. With 30 of 40 linked it is
        // 0.75.
        const double share = recipients.size() == 0 ? 0.0
                                                    : static_cast<double>(recipients.linked) /
                                                          static_cast<double>(recipients.size());
        families.push_back({.name = "shopify_sync_recipients_linked_ratio",
                            .help = "Share of the recipients linked to a customer",
                            .type = MetricType::Gauge,
                            .metric = {gauge(share, {})}});
        // With no time of a last write the family is left out, as an age of 0 would pass for fresh
        // data.
        if (view->updated_at) {
            families.push_back(
                {.name = "shopify_sync_data_age_seconds",
                 .help = "Seconds since the data was last written",
                 .type = MetricType::Gauge,
                 .metric = {
                     gauge(std::chrono::duration<double>(now - *view->updated_at).count(), {})}});
        }
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace service::server
