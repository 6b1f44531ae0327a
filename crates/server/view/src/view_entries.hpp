// Internal: a customer's entry in the view (its id and its orders as bytes;
// the layout is in view.cpp), written from the records and read back.

#ifndef SERVICE_SERVER_SRC_VIEW_ENTRIES_HPP_
#define SERVICE_SERVER_SRC_VIEW_ENTRIES_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <service/shipment_truth.hpp>

#include "service/server/view.hpp"

namespace service::server {

// What an order's fulfillments and tracking say: the labels of its truth
// and its tracking link and number.
struct Shipment {
    std::optional<std::string> fulfillment{};
    std::optional<std::string> tracking{};
    std::optional<std::string> tracking_url{};
    std::optional<std::string> tracking_number{};

    bool operator==(const Shipment&) const = default;
};

// The shipment of an order with these fulfillments and tracking records
// (those filed under its id), through the library's own rules.
Shipment shipment_of(std::span<const ShopifyFulfillment> fulfillments,
                     std::span<const ShopifyTracking> tracking);

// The two labels' byte (and their texts, for a label not known).
void put_labels(std::string& out, const std::optional<std::string>& fulfillment,
                const std::optional<std::string>& tracking);
// Reads what `put_labels` wrote at the front of `bytes`, and drops it.
void take_labels(std::string_view& bytes, std::optional<std::string_view>& fulfillment,
                 std::optional<std::string_view>& tracking);
// One order of an entry.
void put_order(std::string& out, const ShopifyOrder& order, const Shipment& shipment);
// The entry of customer `id` with `orders` (its list, in order), each
// order's shipment found by `shipment`.
std::string customer_entry(std::string_view id, std::span<const ShopifyOrder> orders,
                           const std::function<Shipment(std::string_view order_id)>& shipment);

// One order of an entry, as views of its bytes.
struct OrderBytes {
    std::string_view id{};
    std::optional<std::string_view> fulfillment{};
    std::optional<std::string_view> tracking{};
    std::optional<std::string_view> name{};
    std::optional<std::string_view> tracking_url{};
    std::optional<std::string_view> tracking_number{};
};

// Reads an entry: its id, then its orders one by one.
class EntryView {
public:
    explicit EntryView(std::string_view bytes);
    std::string_view id() const { return id_; }
    std::size_t orders_left() const { return left_; }
    // The next order into `order`; false after the last.
    bool next(OrderBytes& order);

private:
    std::string_view rest_;
    std::string_view id_;
    std::size_t left_ = 0;
};

// The answer that an entry gives.
CustomerAnswer answer_of(std::string_view entry);

// Recipient `i` of `list`, linked to the customer with handle `link` - 1
// (0: not linked): its link, and its report row (typed, and as JSON).
LinkedRecipient link_of(const CustomerData& customers, const RecipientList& list,
                        std::uint32_t link, std::size_t i);
records::ReportRow recipient_record(const CustomerData& customers, const RecipientList& list,
                                    std::uint32_t link, std::size_t i);
std::string recipient_row(const CustomerData& customers, const RecipientList& list,
                          std::uint32_t link, std::size_t i);

}  // namespace service::server

#endif  // SERVICE_SERVER_SRC_VIEW_ENTRIES_HPP_
