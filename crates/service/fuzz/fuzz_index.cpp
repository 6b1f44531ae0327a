// Fuzzes CustomerIndex: built from fuzzed customers (duplicate, absent and
// empty usernames, whitespace, invalid UTF-8), its `link` must equal
// link_recipients and its `find` the position of the customer that
// link_recipients picks, also once the customers it was built from are gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "link_input.hpp"
#include "service/customer_index.hpp"
#include "service/customer_linker.hpp"

namespace {

using service::CustomerIndex;
using service::LinkedRecipient;
using service::Recipient;
using service::ShopifyCustomer;

// The position link_recipients links `username` to, or absent.
std::optional<std::size_t> linear_find(const std::string& username,
                                       const std::vector<ShopifyCustomer>& customers) {
    Recipient r;
    r.discord_username = username;
    const std::vector<LinkedRecipient> linked =
        service::link_recipients(std::span(&r, 1), customers);
    if (!linked.at(0).shopify_customer_id) return std::nullopt;
    // Ids are "c0", "c1", ... in list order.
    return std::stoul(linked[0].shopify_customer_id->substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto [recipients, customers] = fuzz::link_input(in, 24, 40);
    // More look-ups than recipients: fresh texts, not tied to the customers.
    std::vector<std::string> extra;
    for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) {
        extra.push_back(fuzz::text(in, fuzz::kPieces, 64));
    }

    const std::vector<LinkedRecipient> expected = service::link_recipients(recipients, customers);
    std::vector<std::optional<std::size_t>> expected_positions;
    for (const Recipient& r : recipients) {
        if (r.discord_username)
            expected_positions.push_back(linear_find(*r.discord_username, customers));
    }
    for (const std::string& text : extra)
        expected_positions.push_back(linear_find(text, customers));

    // The index is built from a copy that is gone before it is asked, so a
    // read of the customers after construction is a use after free.
    auto source = std::make_unique<std::vector<ShopifyCustomer>>(customers);
    const auto index = std::make_unique<const CustomerIndex>(*source);
    source.reset();

    const CustomerIndex copy = *index;
    for (const CustomerIndex* i : {index.get(), &copy}) {
        FUZZ_CHECK(i->link(recipients) == expected);
        std::size_t k = 0;
        for (const Recipient& r : recipients) {
            if (r.discord_username) {
                FUZZ_CHECK(i->find(*r.discord_username) == expected_positions[k]);
                ++k;
            }
        }
        for (const std::string& text : extra) {
            FUZZ_CHECK(i->find(text) == expected_positions[k]);
            ++k;
        }
    }
    return 0;
}
