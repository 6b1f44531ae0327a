// Benchmarks of `link_recipients`, `normalize_shipment_truth` and
// `InMemoryShopifySource::find_customer_profiles`.
//
// Every case reports `allocs`, the heap allocations of one call, counted by the
// replacement of the global operator new below. The linker's cases also report
// `vs_floor`: their time over that of the floor of the scan (a precomputed key
// compared with a contiguous array of views of the same usernames, the same
// number of comparisons) measured in the same run on the same data. The
// normalizer's cases report `vs_copies`: their time over that of the three
// source calls alone. Inputs come from fixed seeds, so every run sees the same
// data.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"

namespace {
std::atomic<std::size_t> allocation_count{0};
}  // namespace

// Every allocation of the process passes through here; the other forms of
// operator new forward to this one. The deletes stay out of line so that the
// compiler pairs them with operator new, not with the malloc inside it.
void* operator new(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t /*size*/) noexcept { std::free(p); }

namespace {

using service::LinkedRecipient;
using service::Recipient;
using service::ShopifyCustomer;
using Clock = std::chrono::steady_clock;

// Heap allocations made while `f` runs.
template <class F>
std::size_t allocations_of(F&& f) {
    const std::size_t before = allocation_count.load(std::memory_order_relaxed);
    std::forward<F>(f)();
    return allocation_count.load(std::memory_order_relaxed) - before;
}

// 1 when `text` does not fit the string's own small buffer.
std::size_t heap_of(const std::string& text) {
    return text.size() > std::string().capacity() ? 1 : 0;
}

// SplitMix64: small, fast and the same on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15U);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9U;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBU;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

std::string digits(Rng& rng, std::uint64_t first, std::size_t count) {
    std::string text = std::to_string(first);
    while (text.size() < count) text += static_cast<char>('0' + rng.below(10));
    return text;
}

// A username as stored by the shop: 4 to 32 bytes of [a-z0-9_.], mostly short.
std::string stored_username(Rng& rng) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_.";
    const std::size_t length = 4 + rng.below(29) * rng.below(29) / 28;
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += kAlphabet[rng.below(kAlphabet.size())];
    return name;
}

// `key` as a recipient might have typed it: sometimes capitalised, sometimes
// with whitespace (ASCII, no-break space, ideographic space) around it.
std::string as_typed(std::string_view key, Rng& rng) {
    std::string typed(key);
    if (rng.below(4) == 0) {
        for (char& c : typed) {
            if (c >= 'a' && c <= 'z' && rng.below(3) == 0) c = static_cast<char>(c - 0x20);
        }
    }
    switch (rng.below(8)) {
        case 0:
            return " " + typed;
        case 1:
            return typed + "\t";
        case 2:
            return "\u00A0" + typed + " ";
        case 3:
            return typed + "\u3000";
        default:
            return typed;
    }
}

enum class Shape { kNoMatch, kFirst, kRandom };

struct LinkData {
    std::vector<Recipient> recipients;
    std::vector<ShopifyCustomer> customers;
    // For the floor: each recipient's match key, and the customers' usernames.
    std::vector<std::string> keys;
    std::vector<std::string_view> usernames;
};

LinkData make_link_data(Shape shape, std::size_t recipient_count, std::size_t customer_count) {
    LinkData data;
    Rng rng(20261220);
    std::unordered_set<std::string> taken;
    data.customers.reserve(customer_count);
    while (data.customers.size() < customer_count) {
        std::string name = stored_username(rng);
        if (!taken.insert(name).second) continue;
        const std::size_t i = data.customers.size();
        data.customers.push_back({.id = digits(rng, 7, 13),
                                  .detail = "customer-" + std::to_string(i) + "@example.com",
                                  .discord_username = std::move(name)});
    }
    for (const ShopifyCustomer& customer : data.customers) {
        data.usernames.emplace_back(*customer.discord_username);
    }

    Rng recipient_rng(19700101);
    data.recipients.reserve(recipient_count);
    for (std::size_t i = 0; i < recipient_count; ++i) {
        std::string key;
        switch (shape) {
            case Shape::kNoMatch:
                do key = stored_username(recipient_rng);
                while (taken.contains(key));
                break;
            case Shape::kFirst:
                key = *data.customers.front().discord_username;
                break;
            case Shape::kRandom:
                key = *data.customers[recipient_rng.below(customer_count)].discord_username;
                break;
        }
        Recipient& recipient = data.recipients.emplace_back();
        recipient.user_id = digits(recipient_rng, 1, 18);  // a snowflake
        recipient.discord_username = as_typed(key, recipient_rng);
        recipient.recipient_id = "rcp_" + std::to_string(i);
        data.keys.push_back(std::move(key));
    }
    return data;
}

// The floor of the scan: for each key, the index of the first equal username.
std::size_t scan_floor(const LinkData& data) {
    std::size_t sum = 0;
    for (const std::string& key : data.keys) {
        const auto it = std::find(data.usernames.begin(), data.usernames.end(), key);
        sum += static_cast<std::size_t>(it - data.usernames.begin());
    }
    return sum;
}

// Comparisons that the floor makes, the same number the linker's scan makes.
std::size_t comparisons_of(const LinkData& data) {
    std::size_t count = 0;
    for (const std::string& key : data.keys) {
        const auto it = std::find(data.usernames.begin(), data.usernames.end(), key);
        count += static_cast<std::size_t>(it - data.usernames.begin()) +
                 (it == data.usernames.end() ? 0 : 1);
    }
    return count;
}

// The allocations that `linked` needs for itself: its list, and the texts and
// lists in it that do not fit the string's small buffer.
std::size_t allocations_needed(const std::vector<LinkedRecipient>& linked) {
    std::size_t count = linked.empty() ? 0 : 1;
    for (const LinkedRecipient& result : linked) {
        count += heap_of(result.recipient_id) + heap_of(result.user_id);
        if (result.shopify_customer_id) count += heap_of(*result.shopify_customer_id);
        if (!result.missing_fields.empty()) count += 1 + heap_of(result.missing_fields.front());
    }
    return count;
}

// True when the linker matched each recipient to the customer the floor finds.
bool agrees_with_floor(const LinkData& data, const std::vector<LinkedRecipient>& linked) {
    for (std::size_t i = 0; i < data.keys.size(); ++i) {
        const auto it = std::find(data.usernames.begin(), data.usernames.end(), data.keys[i]);
        const std::optional<std::string> expected =
            it == data.usernames.end()
                ? std::nullopt
                : std::optional(
                      data.customers[static_cast<std::size_t>(it - data.usernames.begin())].id);
        if (linked[i].shopify_customer_id != expected) return false;
    }
    return true;
}

void link_recipients_case(benchmark::State& state, Shape shape) {
    const LinkData data = make_link_data(shape, static_cast<std::size_t>(state.range(0)),
                                         static_cast<std::size_t>(state.range(1)));
    std::vector<LinkedRecipient> sample;
    const std::size_t allocs =
        allocations_of([&] { sample = service::link_recipients(data.recipients, data.customers); });
    if (!agrees_with_floor(data, sample)) {
        state.SkipWithError("link_recipients disagrees with the floor");
        return;
    }

    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        std::vector<LinkedRecipient> linked =
            service::link_recipients(data.recipients, data.customers);
        benchmark::DoNotOptimize(linked.data());
        benchmark::ClobberMemory();
    }
    const Clock::duration link_time = Clock::now() - start;

    const Clock::time_point floor_start = Clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        benchmark::DoNotOptimize(scan_floor(data));
    }
    const Clock::duration floor_time = Clock::now() - floor_start;

    state.counters["vs_floor"] = std::chrono::duration<double>(link_time).count() /
                                 std::chrono::duration<double>(floor_time).count();
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["allocs_beyond_result"] =
        static_cast<double>(allocs) - static_cast<double>(allocations_needed(sample));
    state.SetItemsProcessed(state.iterations() *
                            static_cast<benchmark::IterationCount>(comparisons_of(data)));
}

void scan_floor_case(benchmark::State& state, Shape shape) {
    const LinkData data = make_link_data(shape, static_cast<std::size_t>(state.range(0)),
                                         static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(scan_floor(data));
    state.SetItemsProcessed(state.iterations() *
                            static_cast<benchmark::IterationCount>(comparisons_of(data)));
}

struct ShipmentData {
    service::InMemoryShopifySource source{{}, {}, {}, {}};
    std::string customer_id;
    std::string chosen_order_id;
};

// `order_count` orders of one customer in no particular order; the one with
// the greatest id has `record_count` fulfillments and as many tracking
// records, every other order one of each.
ShipmentData make_shipment_data(std::size_t order_count, std::size_t record_count) {
    static constexpr std::string_view kFulfillment[] = {"pending", "fulfilled", "in_transit"};
    static constexpr std::string_view kTracking[] = {"label_created", "in_transit", "delivered"};
    ShipmentData data;
    Rng rng(4242);
    data.customer_id = digits(rng, 7, 13);
    std::vector<service::ShopifyOrder>& orders = data.source.orders_by_customer[data.customer_id];
    std::unordered_set<std::string> ids;
    while (orders.size() < order_count) {
        std::string id = digits(rng, 5, 13);
        if (!ids.insert(id).second) continue;
        orders.push_back({.id = std::move(id),
                          .customer_id = data.customer_id,
                          .detail_list = {"Sticker pack x" + std::to_string(1 + rng.below(5)),
                                          "gid://shopify/LineItem/" + digits(rng, 1, 14)}});
    }
    data.chosen_order_id = std::max_element(orders.begin(), orders.end(), [](auto& a, auto& b) {
                               return a.id < b.id;
                           })->id;
    for (const service::ShopifyOrder& order : orders) {
        const std::size_t n = order.id == data.chosen_order_id ? record_count : 1;
        auto& fulfillments = data.source.fulfillments_by_order[order.id];
        auto& tracking = data.source.tracking_by_order[order.id];
        for (std::size_t i = 0; i < n; ++i) {
            fulfillments.push_back({.order_id = order.id,
                                    .status = std::string(kFulfillment[rng.below(3)]),
                                    .detail = "1Z" + digits(rng, 9, 16),
                                    .detail_list = {"carrier: UPS"}});
            tracking.push_back(
                {.order_id = order.id, .status = std::string(kTracking[rng.below(3)])});
        }
    }
    return data;
}

void normalize_shipment_truth_case(benchmark::State& state) {
    const auto order_count = static_cast<std::size_t>(state.range(0));
    const ShipmentData data =
        make_shipment_data(order_count, static_cast<std::size_t>(state.range(1)));
    const service::ShopifyDataSource& source = data.source;
    const auto copies = [&] {
        auto orders = source.orders_for_customer(data.customer_id);
        auto fulfillments = source.fulfillments_for_order(data.chosen_order_id);
        auto tracking = source.tracking_for_order(data.chosen_order_id);
        benchmark::DoNotOptimize(orders.data());
        benchmark::DoNotOptimize(fulfillments.data());
        benchmark::DoNotOptimize(tracking.data());
    };
    service::ShipmentTruth sample;
    const std::size_t allocs = allocations_of(
        [&] { sample = service::normalize_shipment_truth(source, data.customer_id); });
    if (sample.order_id != data.chosen_order_id) {
        state.SkipWithError("normalize_shipment_truth chose another order");
        return;
    }
    const std::size_t copy_allocs = allocations_of(copies);

    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        service::ShipmentTruth truth = service::normalize_shipment_truth(source, data.customer_id);
        benchmark::DoNotOptimize(truth);
    }
    const Clock::duration normalize_time = Clock::now() - start;

    const Clock::time_point copies_start = Clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) copies();
    const Clock::duration copies_time = Clock::now() - copies_start;

    state.counters["vs_copies"] = std::chrono::duration<double>(normalize_time).count() /
                                  std::chrono::duration<double>(copies_time).count();
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["allocs_beyond_copies"] =
        static_cast<double>(allocs) - static_cast<double>(copy_allocs);
    state.counters["per_order"] = benchmark::Counter(
        static_cast<double>(order_count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// 10 000 profiles of 1 to 4 match keys; `matches` of them (spread evenly) also
// hold the key that the case looks up, written in another case.
void find_customer_profiles_case(benchmark::State& state) {
    constexpr std::size_t kProfiles = 10000;
    const auto matches = static_cast<std::size_t>(state.range(0));
    Rng rng(777);
    std::vector<service::ShopifyCustomerProfile> profiles(kProfiles);
    for (std::size_t i = 0; i < kProfiles; ++i) {
        service::ShopifyCustomerProfile& p = profiles[i];
        const std::string name = stored_username(rng);
        p.profile_detail_1 = digits(rng, 7, 13);
        p.profile_detail_3 = name + "@example.com";
        p.profile_detail_4 = "Customer " + std::to_string(i);
        p.profile_detail_5 = "+1555" + digits(rng, 1, 7);
        p.match_keys.push_back(p.profile_detail_3);
        const std::size_t extra = rng.below(4);
        if (extra > 0) p.match_keys.push_back(name);
        if (extra > 1) p.match_keys.push_back(p.profile_detail_5);
        if (extra > 2) p.match_keys.push_back(p.profile_detail_4);
    }
    for (std::size_t m = 0; m < matches; ++m) {
        profiles[m * kProfiles / matches].match_keys.emplace_back("household.shared@example.com");
    }
    const service::InMemoryShopifySource source({}, {}, {}, std::move(profiles));
    const std::string key = "Household.Shared@Example.com";

    std::size_t found = 0;
    const std::size_t allocs =
        allocations_of([&] { found = source.find_customer_profiles(key, "").size(); });
    if (found != matches) {
        state.SkipWithError("find_customer_profiles found another number of profiles");
        return;
    }
    for (auto _ : state) {
        std::vector<service::ShopifyCustomerProfile> result =
            source.find_customer_profiles(key, "");
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["per_profile"] = benchmark::Counter(
        static_cast<double>(kProfiles),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::int64_t> sizes{10, 100, 1000, 10000};
    const std::pair<const char*, Shape> shapes[] = {
        {"no_match", Shape::kNoMatch}, {"first", Shape::kFirst}, {"random", Shape::kRandom}};
    for (const auto& [name, shape] : shapes) {
        benchmark::RegisterBenchmark((std::string("link_recipients/") + name).c_str(),
                                     link_recipients_case, shape)
            ->ArgsProduct({sizes, sizes})
            ->ArgNames({"recipients", "customers"})
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("scan_floor/") + name).c_str(), scan_floor_case,
                                     shape)
            ->ArgsProduct({sizes, sizes})
            ->ArgNames({"recipients", "customers"})
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("normalize_shipment_truth", normalize_shipment_truth_case)
        ->ArgsProduct({{1, 10, 100, 10000}, {1, 10, 100}})
        ->ArgNames({"orders", "records"})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("find_customer_profiles", find_customer_profiles_case)
        ->Args({0})
        ->Args({1})
        ->Args({100})
        ->ArgNames({"matches"})
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
