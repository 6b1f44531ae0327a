// Fuzzes read_bulk_export: any input either gives a store whose records agree
// with their keys, or an ExportError naming a line of the input, and the same
// store or error when read in small blocks on several threads. Anything else
// (a crash, a leak, another exception) is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <service/shopify/bulk_export.hpp>
#include <service/shopify/mapping.hpp>

namespace {

// Aborts instead of throwing, so a failed check ends the process and the fuzzer keeps the input
// that caused it.
[[noreturn]] void fail(const char* condition, int line) {
    std::fprintf(stderr, "fuzz_bulk_export.cpp:%d: check failed: %s\n", line, condition);
    std::abort();
}

// An expression rather than a statement block, so it can be the whole body of a loop. Unlike
// assert, it stays active when NDEBUG is defined.
#define CHECK(condition) ((condition) ? void(0) : fail(#condition, __LINE__))

// Customers and profiles are parallel lists: entry i of both describes the same customer. The
// sizes are compared first because the loop indexes both lists by one counter.
void check_store(const service::shopify::Store& store) {
    const auto& source = store.source;
    CHECK(store.customers.size() == source.customer_profiles.size());
    for (std::size_t i = 0; i < store.customers.size(); ++i)
        CHECK(store.customers[i].id == source.customer_profiles[i].profile_detail_1);
    for (const auto& [customer, orders] : source.orders_by_customer) {
        // A key exists only with at least one record under it, so an empty list counts as a
        // failure.
        CHECK(!orders.empty());
        for (const auto& order : orders) {
            CHECK(order.customer_id == customer);
            CHECK(order.detail_list.size() == 2);
            // Reads the gid at index 0, which the size check just above makes valid.
            CHECK(order.id == service::shopify::order_key(order.detail_list[0]));
        }
    }
    for (const auto& [key, list] : source.fulfillments_by_order) {
        CHECK(!list.empty());
        for (const auto& f : list) CHECK(f.order_id == key);
    }
    for (const auto& [key, list] : source.tracking_by_order) {
        CHECK(!list.empty());
        for (const auto& t : list) CHECK(t.order_id == key);
    }
}

// The store or the error of reading `text` with `read`.
struct Outcome {
    // Empty when reading failed; only then do the fields below describe the error.
    std::optional<service::shopify::Store> store;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string what;
};

// Catches ExportError alone; any other exception escapes to the fuzzer and is reported as a crash.
Outcome read(const std::string& text, const service::shopify::ExportReadOptions& read) {
    std::istringstream in(text);
    try {
        return {service::shopify::read_bulk_export(in, {}, read), 0, 0, {}};
    } catch (const service::shopify::ExportError& e) {
        return {std::nullopt, e.line(), e.column(), e.what()};
    }
}

bool same(const service::shopify::Store& a, const service::shopify::Store& b) {
    return a.customers == b.customers && a.source.customer_profiles == b.source.customer_profiles &&
           a.source.orders_by_customer == b.source.orders_by_customer &&
           a.source.fulfillments_by_order == b.source.fulfillments_by_order &&
           a.source.tracking_by_order == b.source.tracking_by_order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)service::shopify::looks_like_bulk_export(text);
    // The highest line an error may name: "a\nb" has one newline and gives 2, and empty input
    // gives 1.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    const Outcome whole = read(text, {.threads = 1, .block_bytes = std::size_t{1} << 20U});
    if (whole.store) {
        check_store(*whole.store);
    } else {
        CHECK(whole.line >= 1 && whole.line <= lines);
        const std::string prefix = "line " + std::to_string(whole.line) + ": ";
        // substr shortens to what is there, so a message shorter than the prefix fails the
        // comparison instead of throwing.
        CHECK(std::string_view(whole.what).substr(0, prefix.size()) == prefix);
    }
    // Blocks of 64 bytes split even small multi-line inputs, so records and their parents can land
    // in different blocks.
    const Outcome shared = read(text, {.threads = 3, .block_bytes = 64});
    // Must come before the comparison below, which dereferences both stores.
    CHECK(shared.store.has_value() == whole.store.has_value());
    if (whole.store) {
        CHECK(same(*shared.store, *whole.store));
    } else {
        CHECK(shared.line == whole.line && shared.column == whole.column &&
              shared.what == whole.what);
    }
    return 0;
}
