// Benchmarks of `link_recipients`, `CustomerIndex`, `normalize_shipment_truth`
// and `InMemoryShopifySource::find_customer_profiles`.
//
// Every case reports `allocs`, the heap allocations of one call, counted by the
// replacement of the global operator new below. Each case of the linkers runs
// beside its floor on the same data in the same run and reports its time over
// the floor's:
// - `link_recipients`: `vs_floor` (a precomputed key compared with a contiguous
//   array of views of the same usernames, the same number of comparisons),
//   `vs_simd_floor` (a 64-bit word per key compared with a 64-bit word per
//   customer by AVX2, 16 words per branch, to the same first match) and
//   `vs_scalar` (the linker with its scan forced to the scalar path).
// - `CustomerIndex`: `vs_hash_join` (an unordered_map of first occurrences,
//   one look-up per pre-trimmed, pre-lowered key, the same results built) and
//   `vs_link_recipients` (the linear linker on the same data).
// The normalizer's cases report `vs_copies`: their time over that of the three
// source calls alone. Inputs come from fixed seeds, so every run sees the same
// data.
//
// Without --benchmark_filter, a default selection of cases runs;
// --benchmark_filter=. runs the full matrix.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "scan_path.hpp"
#include "service/customer_index.hpp"
#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SERVICE_BENCH_AVX2 1
#include <immintrin.h>
#else
#define SERVICE_BENCH_AVX2 0
#endif

namespace {
std::atomic<std::size_t> allocation_count{0};
std::atomic<std::size_t> allocated_bytes{0};
}  // namespace

// Every allocation of the process passes through here; the other forms of
// operator new forward to this one. The deletes stay out of line so that the
// compiler pairs them with operator new, not with the malloc inside it.
void* operator new(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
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

// Bytes allocated on the heap while `f` runs (none of it freed is subtracted).
template <class F>
std::size_t bytes_allocated_by(F&& f) {
    const std::size_t before = allocated_bytes.load(std::memory_order_relaxed);
    std::forward<F>(f)();
    return allocated_bytes.load(std::memory_order_relaxed) - before;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

// kHalf: every other recipient matches a random customer, the rest none.
enum class Shape { kNoMatch, kFirst, kRandom, kHalf };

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
        const Shape this_one = shape != Shape::kHalf ? shape
                               : i % 2 == 0          ? Shape::kRandom
                                                     : Shape::kNoMatch;
        switch (this_one) {
            case Shape::kNoMatch:
            case Shape::kHalf:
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

// Seconds per call of `f`, called `calls` times or, when that takes longer,
// as often as fits in about a fifth of a second (at least once). Floors run
// beside each case for a comparison; they need not run as long as it.
template <class F>
double seconds_per_call(F&& f, benchmark::IterationCount calls) {
    const Clock::time_point start = Clock::now();
    benchmark::IterationCount done = 0;
    Clock::duration elapsed{};
    while (done < calls) {
        f();
        ++done;
        elapsed = Clock::now() - start;
        if (elapsed > std::chrono::milliseconds(200)) break;
    }
    return seconds(elapsed) / static_cast<double>(done);
}

// The SIMD floor of the scan: one 64-bit word per key and per customer (a
// hash of the text), each key's word compared with the customers' words by
// AVX2, 16 words per branch, up to the first equal one.
struct WordData {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> words;
};

WordData words_of(const LinkData& data) {
    WordData w;
    const std::hash<std::string_view> hash;
    for (const std::string& key : data.keys) w.keys.push_back(hash(key));
    for (const std::string_view username : data.usernames) w.words.push_back(hash(username));
    return w;
}

#if SERVICE_BENCH_AVX2
[[gnu::target("avx2")]] std::size_t simd_floor(const WordData& w) {
    std::size_t sum = 0;
    const std::size_t n = w.words.size();
    for (const std::uint64_t key : w.keys) {
        const __m256i k = _mm256_set1_epi64x(static_cast<long long>(key));
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const auto* at = reinterpret_cast<const __m256i*>(w.words.data() + i);
            const __m256i a = _mm256_cmpeq_epi64(_mm256_loadu_si256(at), k);
            const __m256i b = _mm256_cmpeq_epi64(_mm256_loadu_si256(at + 1), k);
            const __m256i c = _mm256_cmpeq_epi64(_mm256_loadu_si256(at + 2), k);
            const __m256i d = _mm256_cmpeq_epi64(_mm256_loadu_si256(at + 3), k);
            const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
            if (_mm256_testz_si256(any, any) == 0) break;
        }
        while (i < n && w.words[i] != key) ++i;
        sum += i;
    }
    return sum;
}

bool has_simd_floor() { return __builtin_cpu_supports("avx2"); }
#else
std::size_t simd_floor(const WordData& /*w*/) { return 0; }
bool has_simd_floor() { return false; }
#endif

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
    using service::detail::ScanPath;
    if (service::detail::link_recipients_on(ScanPath::kScalar, data.recipients, data.customers) !=
        sample) {
        state.SkipWithError("the scalar scan disagrees with the vector scan");
        return;
    }

    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        std::vector<LinkedRecipient> linked =
            service::link_recipients(data.recipients, data.customers);
        benchmark::DoNotOptimize(linked.data());
        benchmark::ClobberMemory();
    }
    const double link_time =
        seconds(Clock::now() - start) / static_cast<double>(state.iterations());

    const double floor_time =
        seconds_per_call([&] { benchmark::DoNotOptimize(scan_floor(data)); }, state.iterations());
    const double scalar_time = seconds_per_call(
        [&] {
            std::vector<LinkedRecipient> linked = service::detail::link_recipients_on(
                ScanPath::kScalar, data.recipients, data.customers);
            benchmark::DoNotOptimize(linked.data());
            benchmark::ClobberMemory();
        },
        state.iterations());
    if (has_simd_floor()) {
        const WordData words = words_of(data);
        const double simd_time = seconds_per_call(
            [&] { benchmark::DoNotOptimize(simd_floor(words)); }, state.iterations());
        state.counters["vs_simd_floor"] = link_time / simd_time;
    }

    state.counters["vs_floor"] = link_time / floor_time;
    state.counters["vs_scalar"] = link_time / scalar_time;
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["allocs_beyond_result"] =
        static_cast<double>(allocs) - static_cast<double>(allocations_needed(sample));
    state.SetItemsProcessed(state.iterations() *
                            static_cast<benchmark::IterationCount>(comparisons_of(data)));
}

// The floor of an index: an unordered_map of the first customer per stored
// username, one look-up per pre-trimmed, pre-lowered key, and the results
// built as the linker builds them.
using FirstOccurrences = std::unordered_map<std::string_view, std::size_t>;

FirstOccurrences first_occurrences(const LinkData& data) {
    FirstOccurrences first;
    first.reserve(data.customers.size());
    for (std::size_t i = 0; i < data.customers.size(); ++i) {
        if (data.customers[i].discord_username) {
            first.try_emplace(*data.customers[i].discord_username, i);
        }
    }
    return first;
}

std::vector<LinkedRecipient> hash_join_floor(const LinkData& data) {
    const FirstOccurrences first = first_occurrences(data);
    std::vector<LinkedRecipient> linked;
    linked.reserve(data.recipients.size());
    for (std::size_t i = 0; i < data.recipients.size(); ++i) {
        LinkedRecipient& result = linked.emplace_back();
        const auto it = first.find(data.keys[i]);
        if (it != first.end()) {
            result.shopify_customer_id = data.customers[it->second].id;
        } else {
            result.missing_fields.emplace_back("shopify_customer_id");
        }
        result.recipient_id = data.recipients[i].recipient_id;
        result.user_id = data.recipients[i].user_id;
    }
    return linked;
}

// Bytes per customer that building an index allocates beyond the texts it
// copies (the username and id of each customer it can find).
double index_bytes_per_customer(const LinkData& data) {
    std::size_t bytes = 0;
    const std::size_t allocated = bytes_allocated_by(
        [&] { benchmark::DoNotOptimize(service::CustomerIndex(data.customers)); });
    const FirstOccurrences first = first_occurrences(data);
    for (const auto& [username, position] : first) {
        bytes += username.size() + data.customers[position].id.size();
    }
    return (static_cast<double>(allocated) - static_cast<double>(bytes)) /
           static_cast<double>(data.customers.size());
}

// Builds an index and links the recipients with it, as a caller with one list
// of each would.
void index_link_case(benchmark::State& state) {
    const LinkData data = make_link_data(Shape::kHalf, static_cast<std::size_t>(state.range(0)),
                                         static_cast<std::size_t>(state.range(1)));
    std::vector<LinkedRecipient> sample;
    const std::size_t allocs = allocations_of(
        [&] { sample = service::CustomerIndex(data.customers).link(data.recipients); });
    if (sample != hash_join_floor(data)) {
        state.SkipWithError("CustomerIndex disagrees with the hash join");
        return;
    }

    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        const service::CustomerIndex index(data.customers);
        std::vector<LinkedRecipient> linked = index.link(data.recipients);
        benchmark::DoNotOptimize(linked.data());
        benchmark::ClobberMemory();
    }
    const double index_time =
        seconds(Clock::now() - start) / static_cast<double>(state.iterations());
    const double floor_time = seconds_per_call(
        [&] {
            std::vector<LinkedRecipient> linked = hash_join_floor(data);
            benchmark::DoNotOptimize(linked.data());
            benchmark::ClobberMemory();
        },
        state.iterations());

    // The linear linker on the same data, to show where the index pays off.
    const double linear_time = seconds_per_call(
        [&] {
            std::vector<LinkedRecipient> linked =
                service::link_recipients(data.recipients, data.customers);
            benchmark::DoNotOptimize(linked.data());
            benchmark::ClobberMemory();
        },
        state.iterations());

    state.counters["vs_hash_join"] = index_time / floor_time;
    state.counters["hash_join_ms"] = floor_time * 1e3;
    state.counters["vs_link_recipients"] = index_time / linear_time;
    state.counters["link_recipients_ms"] = linear_time * 1e3;
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["allocs_beyond_result"] =
        static_cast<double>(allocs) - static_cast<double>(allocations_needed(sample));
    state.counters["bytes_per_customer"] = index_bytes_per_customer(data);
}

// Looks up 100 000 usernames as typed (half of them stored, in random order) in
// an index built beforehand; the floor looks up the pre-trimmed, pre-lowered
// keys in its hash map.
void index_find_case(benchmark::State& state) {
    constexpr std::size_t kLookups = 100000;
    constexpr std::size_t kNone = SIZE_MAX;
    const LinkData data =
        make_link_data(Shape::kHalf, kLookups, static_cast<std::size_t>(state.range(0)));
    const service::CustomerIndex index(data.customers);
    const FirstOccurrences first = first_occurrences(data);
    for (std::size_t i = 0; i < kLookups; ++i) {
        const auto it = first.find(data.keys[i]);
        const std::size_t expected = it == first.end() ? kNone : it->second;
        if (index.find(*data.recipients[i].discord_username).value_or(kNone) != expected) {
            state.SkipWithError("CustomerIndex::find disagrees with the hash map");
            return;
        }
    }

    // The usernames as a bot would receive them, side by side as the floor's
    // keys are, so that neither side pays for walking the recipient records.
    std::vector<std::string> typed;
    for (const Recipient& recipient : data.recipients) typed.push_back(*recipient.discord_username);

    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::string& username : typed) found += index.find(username).value_or(0);
        benchmark::DoNotOptimize(found);
    }
    const double find_time = seconds(Clock::now() - start) /
                             static_cast<double>(state.iterations()) /
                             static_cast<double>(kLookups);
    const double floor_time = seconds_per_call(
                                  [&] {
                                      std::size_t found = 0;
                                      for (const std::string& key : data.keys) {
                                          const auto it = first.find(key);
                                          found += it == first.end() ? 0 : it->second;
                                      }
                                      benchmark::DoNotOptimize(found);
                                  },
                                  state.iterations()) /
                              static_cast<double>(kLookups);

    state.counters["find_ns"] = find_time * 1e9;
    state.counters["floor_find_ns"] = floor_time * 1e9;
    state.counters["vs_hash_map"] = find_time / floor_time;
    state.counters["bytes_per_customer"] = index_bytes_per_customer(data);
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

// The cases that run when no --benchmark_filter is given: those that the
// targets are stated at, and a few corners of the rest of the matrix.
constexpr const char* kDefaultCases =
    "--benchmark_filter="
    "^link_recipients/(no_match|random|first)/recipients:(10|10000)/customers:10000$|"
    "^link_recipients/no_match/recipients:10000/customers:10$|"
    "^customer_index/|"
    "^normalize_shipment_truth/orders:(1/records:1|10000/records:100)$|"
    "^find_customer_profiles/";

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
    benchmark::RegisterBenchmark("customer_index/link", index_link_case)
        ->Args({10, 10000})
        ->Args({100, 1000})
        ->Args({1000, 1000})
        ->Args({10000, 10000})
        ->Args({100000, 100000})
        ->ArgNames({"recipients", "customers"})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("customer_index/find", index_find_case)
        ->Args({10000})
        ->Args({1000000})
        ->ArgNames({"customers"})
        ->Unit(benchmark::kMillisecond);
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

    // Defaults for flags not given: the selection above, and 0.2 s per case.
    std::vector<char*> args(argv, argv + argc);
    const auto given = [&](const char* flag) {
        return std::any_of(args.begin(), args.end(), [&](const char* arg) {
            return std::strncmp(arg, flag, std::strlen(flag)) == 0;
        });
    };
    std::string default_filter = kDefaultCases;
    std::string default_min_time = "--benchmark_min_time=0.2";
    if (!given("--benchmark_filter")) args.push_back(default_filter.data());
    if (!given("--benchmark_min_time")) args.push_back(default_min_time.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
