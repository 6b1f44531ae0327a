// Shipment truth: where a customer's shipment stands.
//
// Shopify data reaches the library only through `ShopifyDataSource`.
// `normalize_shipment_truth` reads a customer's orders, picks the one with the
// byte-wise greatest id, and reduces its fulfillments and tracking records to
// two fixed display labels. `InMemoryShopifySource` answers the interface from
// records that the caller supplies.

#ifndef SERVICE_SHIPMENT_TRUTH_HPP_
#define SERVICE_SHIPMENT_TRUTH_HPP_

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace service {

// One Shopify order. Only `id` is read by the library; `customer_id` and
// `detail_list` are carried data.
struct ShopifyOrder {
    std::string id{};
    std::string customer_id{};
    std::vector<std::string> detail_list{};

    bool operator==(const ShopifyOrder&) const = default;
};

// One fulfillment of an order. Only `status` is read by the library, and only
// by exact comparison with the raw statuses that `fulfillment_status_label`
// names.
struct ShopifyFulfillment {
    std::string order_id{};
    std::string status{};
    std::optional<std::string> detail{};
    std::vector<std::string> detail_list{};

    bool operator==(const ShopifyFulfillment&) const = default;
};

// One carrier tracking record of an order. Only `status` is read.
struct ShopifyTracking {
    std::string order_id{};
    std::string status{};

    bool operator==(const ShopifyTracking&) const = default;
};

// The normalizer's verdict for one customer.
struct ShipmentTruth {
    // Id of the chosen order; absent only when the customer has no orders.
    std::optional<std::string> order_id{};
    // "Delivered", "In Transit", "Shipped" or "Pending"; absent without
    // fulfillments.
    std::optional<std::string> fulfillment_status{};
    // "Delivered", "In Transit", "Packing" or "Unknown"; absent without
    // tracking records.
    std::optional<std::string> tracking_status{};

    bool operator==(const ShipmentTruth&) const = default;
};

// A customer profile, found by `find_customer_profiles` through `match_keys`.
// The other fields are carried data that no operation reads.
struct ShopifyCustomerProfile {
    std::string profile_detail_1{};
    std::optional<std::string> profile_detail_2{};
    std::string profile_detail_3{};
    std::string profile_detail_4{};
    std::string profile_detail_5{};
    std::optional<std::string> profile_detail_6{};
    std::optional<std::string> profile_detail_7{};
    std::vector<std::string> match_keys{};

    bool operator==(const ShopifyCustomerProfile&) const = default;
};

// Read-only access to Shopify data. Every operation leaves the source
// unchanged and returns a new list that the caller owns: a key for which the
// source holds nothing gives an empty list, never an error. Keys are used
// exactly as passed (no trimming, no case folding) except by
// `find_customer_profiles`. Implementations may allocate and throw what their
// allocations throw; one that reads a remote store may also throw its own
// exception type when the store cannot be asked. The library's functions let
// either pass unchanged.
class ShopifyDataSource {
public:
    virtual ~ShopifyDataSource() = default;

    // Every order held for `customer_id`, in the source's own order.
    virtual std::vector<ShopifyOrder> orders_for_customer(std::string_view customer_id) const = 0;

    // Every fulfillment held for `order_id`, in the source's own order.
    virtual std::vector<ShopifyFulfillment> fulfillments_for_order(
        std::string_view order_id) const = 0;

    // Every tracking record held for `order_id`, in the source's own order;
    // the last one is the current state.
    virtual std::vector<ShopifyTracking> tracking_for_order(std::string_view order_id) const = 0;

    // Every profile with a `match_keys` entry equal to `key` when A-Z are
    // compared as a-z (all other bytes exactly, nothing trimmed), in stored
    // order and each at most once. `second` is accepted and ignored.
    virtual std::vector<ShopifyCustomerProfile> find_customer_profiles(
        std::string_view key, std::string_view second) const = 0;

protected:
    // Only derived classes construct, copy or assign the interface part.
    ShopifyDataSource() = default;
    ShopifyDataSource(const ShopifyDataSource&) = default;
    ShopifyDataSource(ShopifyDataSource&&) = default;
    ShopifyDataSource& operator=(const ShopifyDataSource&) = default;
    ShopifyDataSource& operator=(ShopifyDataSource&&) = default;
};

// Returns where the shipment of `customer_id` stands.
//
// Makes exactly one `orders_for_customer(customer_id)` call. With no orders the
// result has all three fields absent and no further call is made. Otherwise
// the chosen order is the one with the greatest `id` in unsigned byte order (a
// proper prefix sorts first, no numeric reading: "o9" beats "o10"), and the
// result is `shipment_truth_for_order` of it. `source` is used only during the
// call; whatever it throws passes through unchanged. Never fails otherwise.
ShipmentTruth normalize_shipment_truth(const ShopifyDataSource& source,
                                       std::string_view customer_id);

// Returns the verdict for `order`: one `fulfillments_for_order(order.id)` call,
// then one `tracking_for_order(order.id)` call; `order_id` is a copy of
// `order.id` (present even when empty), the labels come from
// `fulfillment_status_label` and `latest_tracking_status_label`.
ShipmentTruth shipment_truth_for_order(const ShopifyDataSource& source, const ShopifyOrder& order);

// Returns the first of these that holds, by exact, case-sensitive status
// comparison: any "delivered" gives "Delivered", any "in_transit" gives
// "In Transit", any "fulfilled" gives "Shipped"; an empty list gives absent;
// anything else gives "Pending". Position and repetition do not matter.
std::optional<std::string> fulfillment_status_label(
    std::span<const ShopifyFulfillment> fulfillments);

// Returns absent for an empty list, otherwise `tracking_status_label` of the
// last record. The other records are not looked at.
std::optional<std::string> latest_tracking_status_label(std::span<const ShopifyTracking> tracking);

// Maps "delivered" to "Delivered", "in_transit" to "In Transit",
// "label_created" to "Packing", and any other text (the empty text included)
// to "Unknown". Comparison is exact and case-sensitive.
std::string tracking_status_label(const ShopifyTracking& tracking);

// Hash and equality over text that accept `std::string` and
// `std::string_view` alike, so that map look-ups by view copy nothing.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// The maps of `InMemoryShopifySource`: keys are owned texts compared byte for
// byte; each key stands for one whole list.
using OrdersByCustomer =
    std::unordered_map<std::string, std::vector<ShopifyOrder>, TextHash, std::equal_to<>>;
using FulfillmentsByOrder =
    std::unordered_map<std::string, std::vector<ShopifyFulfillment>, TextHash, std::equal_to<>>;
using TrackingByOrder =
    std::unordered_map<std::string, std::vector<ShopifyTracking>, TextHash, std::equal_to<>>;

// A `ShopifyDataSource` that answers from records held in memory.
//
// Each look-up returns a deep copy of the list stored under exactly that key
// (no trimming or case folding; the empty text is an ordinary key), or an
// empty list when the key is absent. Records are never checked against their
// key. The four operations only read the fields, so concurrent calls are safe
// while nothing modifies them.
class InMemoryShopifySource final : public ShopifyDataSource {
public:
    // An empty source: every look-up gives an empty list until the fields are
    // filled.
    InMemoryShopifySource() = default;
    // Moves the four arguments into the fields of the same position.
    InMemoryShopifySource(OrdersByCustomer orders, FulfillmentsByOrder fulfillments,
                          TrackingByOrder tracking, std::vector<ShopifyCustomerProfile> profiles);

    // A copy of `orders_by_customer[customer_id]`, or an empty list.
    std::vector<ShopifyOrder> orders_for_customer(std::string_view customer_id) const override;
    // A copy of `fulfillments_by_order[order_id]`, or an empty list.
    std::vector<ShopifyFulfillment> fulfillments_for_order(
        std::string_view order_id) const override;
    // A copy of `tracking_by_order[order_id]`, or an empty list.
    std::vector<ShopifyTracking> tracking_for_order(std::string_view order_id) const override;
    // Copies of the profiles in `customer_profiles` order with an entry in
    // `match_keys` that equals `key` ignoring the case of A-Z; `second` is
    // ignored.
    std::vector<ShopifyCustomerProfile> find_customer_profiles(
        std::string_view key, std::string_view second) const override;

    // The records answered from; public, so a caller may fill or change them
    // between calls.
    OrdersByCustomer orders_by_customer;
    FulfillmentsByOrder fulfillments_by_order;
    TrackingByOrder tracking_by_order;
    std::vector<ShopifyCustomerProfile> customer_profiles;
};

}  // namespace service

#endif  // SERVICE_SHIPMENT_TRUTH_HPP_
