// Times the per-delivery work of the notification library: checking a
// webhook's HMAC (bodies of 1 to 64 KiB, one secret or two during a
// rotation), signing a generic event, and building both notice bodies.
// Measure in an optimised build.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/notify/notice.hpp"
#include "service/notify/signature.hpp"

namespace {

using service::notify::Notice;

std::string body_of(std::size_t size) {
    std::string body = R"({"id":820982911946154508,"note":")";
    while (body.size() + 2 < size) body += "abcdefghij";
    body.resize(size - 2);
    return body + "\"}";
}

// A well-formed header that matches none of the secrets: every secret is
// always tried, so a match costs the same.
constexpr const char* kHeader = "SY3FK4TmRkraNaVAuLsmQFuAbu6XfgzLJlTOoqmd0Bo=";

void verify_shopify_hmac(benchmark::State& state) {
    const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
    std::vector<std::string> secrets{"shpss_current_0123456789abcdef"};
    if (state.range(1) == 2) secrets.emplace_back("shpss_previous_fedcba9876543210");
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(service::notify::verify_shopify_hmac(body, kHeader, secrets));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(verify_shopify_hmac)
    ->ArgNames({"bytes", "secrets"})
    ->ArgsProduct({{1024, 16384, 65536}, {1, 2}});

Notice sample() {
    return Notice{.event_id = "evt-0123456789",
                  .recipient_id = "r-42",
                  .user_id = "123456789012345678",
                  .before = {.order_id = "00000005123456789012",
                             .order_name = "#1001",
                             .fulfillment_label = "Shipped",
                             .tracking_label = "In Transit"},
                  .after = {.order_id = "00000005123456789012",
                            .order_name = "#1001",
                            .fulfillment_label = "Delivered",
                            .tracking_label = "Delivered",
                            .tracking_url = "https://track.example.com/p?n=1Z999AA10123456784"},
                  .time = std::chrono::system_clock::now()};
}

void discord_body(benchmark::State& state) {
    const Notice notice = sample();
    while (state.KeepRunning()) benchmark::DoNotOptimize(service::notify::discord_body(notice));
}
BENCHMARK(discord_body);

// The generic sink's signature over an event as the service posts it (its
// body is the outbox event the service writes).
void generic_event_signed(benchmark::State& state) {
    const std::string body =
        R"({"seq":42,"event_id":"evt_0123456789ab_42","recipient_id":"r-42",)"
        R"("user_id":"123456789012345678","before":{"recipient_id":"r-42",)"
        R"("user_id":"123456789012345678","shopify_customer_id":"gid://shopify/Customer/7001",)"
        R"("missing_fields":[],"order_id":"00000005123456789012","order_name":"#1001",)"
        R"("fulfillment_status":"Shipped","tracking_status":"In Transit","tracking_url":null,)"
        R"("tracking_number":null},"after":{"recipient_id":"r-42",)"
        R"("user_id":"123456789012345678","shopify_customer_id":"gid://shopify/Customer/7001",)"
        R"("missing_fields":[],"order_id":"00000005123456789012","order_name":"#1001",)"
        R"("fulfillment_status":"Delivered","tracking_status":"Delivered",)"
        R"("tracking_url":"https://track.example.com/p?n=1Z999AA10123456784",)"
        R"("tracking_number":"1Z999AA10123456784"},"time":"2026-12-20T11:09:09.123Z"})";
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(service::notify::sign_body(body, "notify-secret-0123456789"));
    }
}
BENCHMARK(generic_event_signed);

}  // namespace

BENCHMARK_MAIN();
