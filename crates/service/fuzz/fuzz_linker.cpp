// Fuzzes link_recipients: recipients' and customers' usernames from arbitrary
// bytes, checked against the oracle of link_input.hpp; then every path of the
// scan against the scalar one, over lists long enough for the vector steps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "link_input.hpp"
#include "scan_path.hpp"
#include "service/customer_linker.hpp"

namespace {

using service::LinkedRecipient;
using service::Recipient;
using service::ShopifyCustomer;
using service::detail::ScanPath;

// `customers` with up to 80 more spread among them: copies of their usernames
// with a middle byte changed (same length and edges, so the scan's words often
// agree while the texts differ), absent ones, and exact copies, which come
// after the originals and so never win.
std::vector<ShopifyCustomer> spread(FuzzedDataProvider& in,
                                    const std::vector<ShopifyCustomer>& customers) {
    std::vector<ShopifyCustomer> out;
    const std::size_t extra = in.ConsumeIntegralInRange<std::size_t>(0, 80);
    const std::size_t before = in.ConsumeIntegralInRange<std::size_t>(0, extra);
    const auto filler = [&](std::size_t k) {
        ShopifyCustomer c;
        c.id = "f" + std::to_string(k);
        if (customers.empty()) return c;
        const ShopifyCustomer& model = customers[k % customers.size()];
        if (!model.discord_username || in.ConsumeIntegralInRange<int>(0, 7) == 0) return c;
        std::string name = *model.discord_username;
        if (!name.empty()) name[name.size() / 2] = static_cast<char>(name[name.size() / 2] ^ 0x40);
        c.discord_username = std::move(name);
        return c;
    };
    for (std::size_t k = 0; k < before; ++k) out.push_back(filler(k));
    out.insert(out.end(), customers.begin(), customers.end());
    for (std::size_t k = before; k < extra; ++k) {
        out.push_back(in.ConsumeBool() && !customers.empty() ? customers[k % customers.size()]
                                                             : filler(k));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto [recipients, customers] = fuzz::link_input(in, 8, 8);
    const std::vector<LinkedRecipient> linked = service::link_recipients(recipients, customers);

    FUZZ_CHECK(linked.size() == recipients.size());
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        const Recipient& r = recipients[i];
        const LinkedRecipient& l = linked[i];
        FUZZ_CHECK(l.recipient_id == r.recipient_id);
        FUZZ_CHECK(l.user_id == r.user_id);
        FUZZ_CHECK(l.shopify_customer_id.has_value() == l.missing_fields.empty());
        if (!l.shopify_customer_id) {
            FUZZ_CHECK(l.missing_fields == std::vector<std::string>{"shopify_customer_id"});
        }
        std::optional<std::string> expected;
        if (r.discord_username) {
            const std::string key = fuzz::oracle_key(*r.discord_username);
            for (const ShopifyCustomer& c : customers) {
                if (c.discord_username == key) {
                    expected = c.id;
                    break;
                }
            }
        }
        FUZZ_CHECK(l.shopify_customer_id == expected);
        // A row does not depend on the other recipients.
        FUZZ_CHECK(service::link_recipients(std::span(&r, 1), customers) ==
                   std::vector<LinkedRecipient>{l});
    }

    // Every scan path agrees with the scalar one, on a list where matches
    // fall anywhere in and around the vector steps.
    const std::vector<ShopifyCustomer> longer = spread(in, customers);
    const std::vector<LinkedRecipient> scalar =
        service::detail::link_recipients_on(ScanPath::kScalar, recipients, longer);
    for (const ScanPath path : {ScanPath::kAvx2, ScanPath::kAvx512}) {
        FUZZ_CHECK(service::detail::link_recipients_on(path, recipients, longer) == scalar);
    }
    FUZZ_CHECK(service::link_recipients(recipients, longer) == scalar);
    return 0;
}
