// Looking up a Discord username: the customer that the linker's rule picks
// for it and where that customer's shipment stands. The tool's `lookup` and
// the service's /v1/lookup write the same row, built by `lookup_json`.

#ifndef SERVICE_RECORDS_LOOKUP_HPP_
#define SERVICE_RECORDS_LOOKUP_HPP_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <service/customer_index.hpp>
#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>

namespace service::records {

// The answer for one username.
struct Lookup {
    // The username as it was asked for, untrimmed.
    std::string discord_username{};
    // The customer a recipient with this username is linked to; absent when
    // none is.
    std::optional<std::string> customer_id{};
    // That customer's shipment; all absent without a customer.
    service::ShipmentTruth truth{};
    // The name and tracking of the truth's order, where the store has them.
    service::shopify::OrderFacts order{};

    bool operator==(const Lookup&) const = default;
};

// The facts (`service::shopify::order_facts`) of the order `truth` is about:
// its name, when `store` names its orders as a bulk export does, and its
// tracking link and number; all absent without an order.
service::shopify::OrderFacts order_facts_of(const service::ShopifyDataSource& store,
                                            std::string_view customer_id,
                                            const service::ShipmentTruth& truth);

// Looks `discord_username` up in `index`, which was built from `customers`
// (`CustomerIndex::find`: the same trim, fold and first-in-list rule as
// `link_recipients`), and normalises the shipment of the customer found.
Lookup look_up(std::string_view discord_username, const service::CustomerIndex& index,
               std::span<const service::ShopifyCustomer> customers,
               const service::ShopifyDataSource& store);

// The row of a lookup: "discord_username" followed by the fields of
// `status_json` for its customer, whose "customer_id" is null when no
// customer was found.
nlohmann::ordered_json lookup_json(const Lookup& lookup);

}  // namespace service::records

#endif  // SERVICE_RECORDS_LOOKUP_HPP_
