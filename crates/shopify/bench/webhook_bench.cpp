// Times read_webhook on webhook bodies of Shopify's shape, beside parsing the
// same body with nlohmann::json and taking the same id from it, in reads per
// second (best of RUNS runs of N reads each).
//
//   shopify_webhook_bench [N] [RUNS]   (default 20000 reads, 5 runs)
//
// The bodies: an orders/updated delivery with 20 line items (~5 KB) and a
// fulfillment_events/create delivery (~0.5 KB). The last figure of a line is
// a checksum of what the reads returned. Measure in an optimised build.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <service/shopify/webhook.hpp>

namespace {

using service::shopify::read_webhook;

std::string order_body(int lines) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < lines; ++i) {
        items.push_back({{"id", 1'000'000'000 + i},
                         {"admin_graphql_api_id", "gid://shopify/LineItem/" + std::to_string(i)},
                         {"name", "Widget, size " + std::to_string(i)},
                         {"price", "19.99"},
                         {"quantity", 1 + i % 3},
                         {"sku", "W-" + std::to_string(i)},
                         {"tax_lines", {{{"price", "1.60"}, {"rate", 0.08}, {"title", "Tax"}}}},
                         {"properties", nlohmann::json::array()}});
    }
    const nlohmann::json body{
        {"id", 5'123'456'789'012},
        {"admin_graphql_api_id", "gid://shopify/Order/5123456789012"},
        {"name", "#1001"},
        {"email", "alice@example.com"},
        {"created_at", "2026-01-02T03:04:05-05:00"},
        {"updated_at", "2026-01-02T04:04:05-05:00"},
        {"financial_status", "paid"},
        {"fulfillment_status", nullptr},
        {"total_price", "199.90"},
        {"customer",
         {{"id", 6'543'210'987'654},
          {"admin_graphql_api_id", "gid://shopify/Customer/6543210987654"},
          {"email", "alice@example.com"},
          {"first_name", "Alice"},
          {"last_name", "Liddell"}}},
        {"shipping_address",
         {{"address1", "1 Rabbit Hole"}, {"city", "Oxford"}, {"country", "United Kingdom"}}},
        {"line_items", items},
        {"fulfillments", nlohmann::json::array()}};
    return body.dump();
}

std::string event_body() {
    return nlohmann::json{{"id", 944'956'395},
                          {"fulfillment_id", 255'858'046},
                          {"status", "in_transit"},
                          {"message", "Departed facility"},
                          {"happened_at", "2026-01-02T03:04:05-05:00"},
                          {"city", "Ottawa"},
                          {"province", "Ontario"},
                          {"country", "Canada"},
                          {"zip", "K1A 0A6"},
                          {"address1", nullptr},
                          {"latitude", 45.4215},
                          {"longitude", -75.6972},
                          {"shop_id", 954'889},
                          {"created_at", "2026-01-02T03:04:06-05:00"},
                          {"updated_at", "2026-01-02T03:04:06-05:00"},
                          {"estimated_delivery_at", nullptr},
                          {"order_id", 5'123'456'789'012},
                          {"admin_graphql_api_id", "gid://shopify/FulfillmentEvent/944956395"}}
        .dump();
}

// Reads per second of `read`, the best of `runs` runs of `n`; what the reads
// return is summed into `sink`, which the caller prints, so that none is left
// out.
template <typename Read>
double rate(long n, int runs, std::size_t& sink, Read read) {
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) sink += read();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(n) / took.count());
    }
    return best;
}

void compare(std::string_view topic, const std::string& body, std::string_view key, long n,
             int runs) {
    std::size_t sink = 0;
    const double ours =
        rate(n, runs, sink, [&] { return read_webhook(topic, body).resource.size(); });
    const double peer = rate(n, runs, sink, [&] {
        const auto json = nlohmann::json::parse(body);
        return json.at(std::string(key)).get<std::uint64_t>() != 0 ? std::size_t{1} : 0;
    });
    std::printf(
        "%-26s %6zu bytes  read_webhook %10.0f/s (%7.1f MB/s)  nlohmann::json %10.0f/s  checksum "
        "%zu\n",
        std::string(topic).c_str(), body.size(), ours,
        ours * static_cast<double>(body.size()) / 1e6, peer, sink);
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20'000;
    const int runs = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 5;
    if (n <= 0 || runs <= 0) {
        std::fputs("usage: shopify_webhook_bench [N] [RUNS]\n", stderr);
        return 2;
    }
    try {
        compare("orders/updated", order_body(20), "id", n, runs);
        compare("fulfillment_events/create", event_body(), "order_id", n, runs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "shopify_webhook_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
