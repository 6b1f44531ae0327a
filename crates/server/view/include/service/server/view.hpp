// The service's in-memory view: an immutable snapshot of the stored records
// and every answer the read routes give, precomputed as JSON bytes.
//
// A view is built once and never changed, so any number of threads read it
// without locks; a committed write builds a new view and swaps it in (see
// catalog.hpp). The customers' part and the recipients' part are built and
// shared separately: a write to the recipients keeps the customers' part of
// the view before it.

#ifndef SERVICE_SERVER_VIEW_HPP_
#define SERVICE_SERVER_VIEW_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <service/customer_index.hpp>
#include <service/customer_linker.hpp>
#include <service/records/rows.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>
#include <service/state/record_store.hpp>

namespace service::server {

// What the service answers for one customer: the shipment truth of its
// orders, the name and tracking of the chosen order and its status row.
struct CustomerAnswer {
    ShipmentTruth truth{};
    shopify::OrderFacts order{};
    std::string status_row{};

    bool operator==(const CustomerAnswer&) const = default;
};

// The customers and the store, indexed, with every customer's answer.
struct CustomerData {
    std::vector<ShopifyCustomer> customers{};
    InMemoryShopifySource store{};
    CustomerIndex index{std::span<const ShopifyCustomer>{}};
    // Every customer answered, sorted: the listed customers and those the
    // store holds orders for. The texts belong to `customers` and `store`.
    std::vector<std::string_view> ids{};
    // The answer for each of `ids`, in the same order.
    std::vector<CustomerAnswer> answers{};
    std::size_t orders = 0;
    std::size_t fulfillments = 0;
    std::size_t tracking = 0;

    // The answer for `customer_id`, or null for one not answered.
    const CustomerAnswer* answer(std::string_view customer_id) const;
};

// The recipients, their links and truths, and their report rows.
struct RecipientData {
    std::vector<Recipient> recipients{};
    // One link and one truth per recipient, in list order.
    state::Derived derived{};
    // One report row per recipient, in list order.
    std::vector<std::string> report_rows{};
    // Position of the first recipient with each recipient id.
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> by_recipient_id{};
    // Positions of each user id's recipients, in list order.
    std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>>
        by_user_id{};
    // The whole report as the tool writes it: a JSON array, and JSON Lines.
    std::string report_array{};
    std::string report_lines{};
    std::size_t linked = 0;
};

// The report row of recipient `i` of `recipients`, linked through
// `customers`: the row whose JSON text is `recipients.report_rows[i]`.
records::ReportRow report_row(const RecipientData& recipients, const CustomerData& customers,
                              std::size_t i);

// Indexes `customers` and answers every customer of them and of `store`,
// on up to `jobs` threads.
std::shared_ptr<const CustomerData> build_customer_data(std::vector<ShopifyCustomer> customers,
                                                        InMemoryShopifySource store, unsigned jobs);

// Links `recipients` through `customers` and builds their rows, on up to
// `jobs` threads.
std::shared_ptr<const RecipientData> build_recipient_data(std::vector<Recipient> recipients,
                                                          const CustomerData& customers,
                                                          unsigned jobs);

// What a change to the records leaves as it was, for building the next view
// from the one before: the customers whose answers may differ (those whose
// record or orders changed) and whether the list of customers changed (so
// that every recipient is linked anew).
struct Unchanged {
    const CustomerData* customers = nullptr;
    const RecipientData* recipients = nullptr;
    std::unordered_set<std::string_view, TextHash, std::equal_to<>> touched{};
    bool customer_list_changed = true;
};

// As `build_customer_data`, with the answers of the customers not touched
// copied from `before.customers`.
std::shared_ptr<const CustomerData> rebuild_customer_data(std::vector<ShopifyCustomer> customers,
                                                          InMemoryShopifySource store,
                                                          const Unchanged& before, unsigned jobs);

// As `build_recipient_data` of `before.recipients`' list, with the links
// kept when the customer list did not change, and the rows of recipients
// whose link is kept and whose customer is not touched copied.
std::shared_ptr<const RecipientData> rebuild_recipient_data(const CustomerData& customers,
                                                            const Unchanged& before, unsigned jobs);

// A JSON array of `rows` laid out as the tool writes one ("[\n  row,\n  row\n]\n").
std::string json_array(std::span<const std::string_view> rows);

// One snapshot: both parts and when the data was last written.
struct View {
    std::shared_ptr<const CustomerData> customers{};
    std::shared_ptr<const RecipientData> recipients{};
    std::optional<std::chrono::system_clock::time_point> updated_at{};
    // The database generation (`state::RecordStore::generation`) whose contents
    // this shows.
    std::int64_t generation = 0;

    // The report row of the first recipient with `recipient_id`, or null.
    const std::string* recipient_row(std::string_view recipient_id) const;
    // The report rows of `user_id`'s recipients as a JSON array ("[]\n" when none).
    std::string user_rows(std::string_view user_id) const;
    // The status row of `customer_id`, or null for a customer neither listed
    // nor holding orders.
    const std::string* status_row(std::string_view customer_id) const;
    // The lookup row (as the tool's `lookup` writes it) of the customer that
    // the linker picks for a recipient named `discord_username`; absent when
    // none matches. Built at each call, as it echoes the name as typed.
    std::optional<std::string> lookup_row(std::string_view discord_username) const;
};

// A view of `contents`, with the links and truths derived anew.
View build_view(state::Contents contents,
                std::optional<std::chrono::system_clock::time_point> updated_at, unsigned jobs);

}  // namespace service::server

#endif  // SERVICE_SERVER_VIEW_HPP_
