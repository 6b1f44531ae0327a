// Fuzzes InMemoryShopifySource::find_customer_profiles with arbitrary keys
// and match keys against a plain oracle, and the exact-key look-ups with the
// same texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "service/shipment_truth.hpp"

namespace {

using namespace std::string_view_literals;

using service::InMemoryShopifySource;
using service::ShopifyCustomerProfile;
using service::ShopifyOrder;

// True when the texts are equal but for the case of ASCII letters: each pair
// of bytes is equal, or differs in bit 0x20 alone and is a pair of letters.
bool equal_but_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        const unsigned lower = x | 0x20u;
        if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
    }
    return true;
}

constexpr std::string_view kPieces[] = {
    "alice"sv,    "ALICE"sv,    "Alice"sv, "a"sv,    "A"sv, "z"sv,
    "Z"sv,        "@"sv,        "["sv,     "{"sv,    "`"sv, "\0"sv,
    "\xC3\x84"sv, "\xC3\xA4"sv, "\xC1"sv,  "\xE1"sv, " "sv, "\u00A0"sv,
};

// `text` with the case bit flipped where the input says; on any byte, so that
// near misses such as '[' for '{' come up too.
std::string flip_some(FuzzedDataProvider& in, std::string text) {
    for (char& c : text) {
        if (in.ConsumeBool()) c = static_cast<char>(c ^ 0x20);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    std::vector<std::string> entries;  // every match key, in order
    std::vector<ShopifyCustomerProfile> profiles(in.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (std::size_t p = 0; p < profiles.size(); ++p) {
        ShopifyCustomerProfile& profile = profiles[p];
        profile.profile_detail_1 = "p" + std::to_string(p);
        if (in.ConsumeBool()) profile.profile_detail_2 = in.ConsumeRandomLengthString(4);
        const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 4);
        for (std::size_t k = 0; k < count; ++k) {
            // A new text, or an earlier one with some case bits flipped.
            std::string entry =
                entries.empty() || in.ConsumeBool()
                    ? fuzz::text(in, kPieces, 24)
                    : flip_some(
                          in,
                          entries[in.ConsumeIntegralInRange<std::size_t>(0, entries.size() - 1)]);
            entries.push_back(entry);
            profile.match_keys.push_back(std::move(entry));
        }
    }
    std::string key =
        entries.empty() || in.ConsumeBool()
            ? fuzz::text(in, kPieces, 24)
            : flip_some(in, entries[in.ConsumeIntegralInRange<std::size_t>(0, entries.size() - 1)]);
    const std::string second = in.ConsumeRandomLengthString(8);

    // The exact-key maps, keyed by the same texts (the first of equal ones wins).
    service::OrdersByCustomer orders;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        orders.emplace(entries[e],
                       std::vector<ShopifyOrder>{
                           {.id = std::to_string(e), .customer_id = {}, .detail_list = {}}});
    }
    const InMemoryShopifySource source(orders, {}, {}, profiles);
    const service::ShopifyDataSource& as_interface = source;

    std::vector<ShopifyCustomerProfile> expected;
    for (const ShopifyCustomerProfile& profile : profiles) {
        for (const std::string& entry : profile.match_keys) {
            if (equal_but_ascii_case(entry, key)) {
                expected.push_back(profile);
                break;
            }
        }
    }
    FUZZ_CHECK(as_interface.find_customer_profiles(key, second) == expected);
    FUZZ_CHECK(source.find_customer_profiles(key, key) == expected);  // `second` is ignored
    FUZZ_CHECK(source.find_customer_profiles(key, {}) == expected);

    std::vector<ShopifyOrder> expected_orders;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (entries[e] == key) {
            expected_orders.push_back(
                {.id = std::to_string(e), .customer_id = {}, .detail_list = {}});
            break;
        }
    }
    FUZZ_CHECK(as_interface.orders_for_customer(key) == expected_orders);
    FUZZ_CHECK(as_interface.fulfillments_for_order(key).empty());
    FUZZ_CHECK(as_interface.tracking_for_order(key).empty());

    // Reading changed nothing.
    FUZZ_CHECK(source.customer_profiles == profiles);
    FUZZ_CHECK(source.orders_by_customer == orders);
    return 0;
}
