// Fuzzes read_bulk_export: any input either gives a store whose records agree
// with their keys, or an ExportError naming a line of the input. Anything
// else (a crash, a leak, another exception) is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include <service/shopify/bulk_export.hpp>
#include <service/shopify/mapping.hpp>

namespace {

[[noreturn]] void fail(const char* condition, int line) {
    std::fprintf(stderr, "fuzz_bulk_export.cpp:%d: check failed: %s\n", line, condition);
    std::abort();
}

#define CHECK(condition) ((condition) ? void(0) : fail(#condition, __LINE__))

void check_store(const service::shopify::Store& store) {
    const auto& source = store.source;
    CHECK(store.customers.size() == source.customer_profiles.size());
    for (std::size_t i = 0; i < store.customers.size(); ++i)
        CHECK(store.customers[i].id == source.customer_profiles[i].profile_detail_1);
    for (const auto& [customer, orders] : source.orders_by_customer) {
        CHECK(!orders.empty());
        for (const auto& order : orders) {
            CHECK(order.customer_id == customer);
            CHECK(order.detail_list.size() == 2);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)service::shopify::looks_like_bulk_export(text);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    std::istringstream in(text);
    try {
        check_store(service::shopify::read_bulk_export(in));
    } catch (const service::shopify::ExportError& e) {
        CHECK(e.line() >= 1 && e.line() <= lines);
        const std::string prefix = "line " + std::to_string(e.line()) + ": ";
        CHECK(std::string_view(e.what()).substr(0, prefix.size()) == prefix);
    }
    return 0;
}
