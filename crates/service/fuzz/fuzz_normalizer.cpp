// Fuzzes normalize_shipment_truth with arbitrary order ids and statuses,
// through a data source that records every call: the chosen id must be the
// byte-wise greatest, the labels must come from their fixed sets (and be the
// ones the rules give), and the source must see exactly the calls the
// normalizer is allowed to make.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "service/shipment_truth.hpp"

namespace {

using namespace std::string_view_literals;

using service::ShipmentTruth;
using service::ShopifyCustomerProfile;
using service::ShopifyFulfillment;
using service::ShopifyOrder;
using service::ShopifyTracking;

using Call = std::pair<std::string, std::string>;  // operation, argument

// Answers from fixed records and records every call with a copy of its
// argument (so that a view into freed memory shows up under ASan).
class RecordingSource final : public service::ShopifyDataSource {
public:
    // The one id that gets orders. Set it before the orders are built, since some of them copy it
    // into their own customer_id.
    std::string customer_id;
    std::vector<ShopifyOrder> orders;
    // The transparent comparator lets find take a string_view without first building a std::string
    // key.
    std::map<std::string, std::vector<ShopifyFulfillment>, std::less<>> fulfillments;
    std::map<std::string, std::vector<ShopifyTracking>, std::less<>> tracking;
    // Mutable because the overrides are const. The list grows with each call, whoever makes it, so
    // the harness's own look-ups land here too.
    mutable std::vector<Call> calls;

    std::vector<ShopifyOrder> orders_for_customer(std::string_view id) const override {
        calls.emplace_back("orders_for_customer", std::string(id));
        // The orders come back whole, whatever customer_id each one carries.
        return id == customer_id ? orders : std::vector<ShopifyOrder>{};
    }
    std::vector<ShopifyFulfillment> fulfillments_for_order(std::string_view id) const override {
        calls.emplace_back("fulfillments_for_order", std::string(id));
        const auto it = fulfillments.find(id);
        // An id with no entry and an id with an empty list look the same to the caller.
        return it == fulfillments.end() ? std::vector<ShopifyFulfillment>{} : it->second;
    }
    std::vector<ShopifyTracking> tracking_for_order(std::string_view id) const override {
        calls.emplace_back("tracking_for_order", std::string(id));
        const auto it = tracking.find(id);
        return it == tracking.end() ? std::vector<ShopifyTracking>{} : it->second;
    }
    std::vector<ShopifyCustomerProfile> find_customer_profiles(std::string_view key,
                                                               std::string_view) const override {
        // Recorded so that the comparison with the exact call list fails if the normalizer ever
        // asks for profiles.
        calls.emplace_back("find_customer_profiles", std::string(key));
        return {};
    }
};

// Unsigned byte order, with a proper prefix first, by memcmp.
bool byte_less(std::string_view a, std::string_view b) {
    // Only the shared length is compared. With none, memcmp is skipped, because an empty view may
    // hold a null pointer, which memcmp must not be given even for zero bytes.
    const std::size_t common = std::min(a.size(), b.size());
    const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    // The length decides only when the shared bytes tie: "o1" is less than "o10" (2 < 3), while
    // "o10" is less than "o9" because '1' sorts before '9'.
    return order != 0 ? order < 0 : a.size() < b.size();
}

// Rank decides, not position: {"fulfilled", "in_transit"} gives "In Transit". Matching is exact,
// so a list holding only "Delivered" with a capital gives "Pending", and only an empty list gives
// no label.
std::optional<std::string> expected_fulfillment_label(const std::vector<ShopifyFulfillment>& list) {
    if (list.empty()) return std::nullopt;
    bool delivered = false;
    bool in_transit = false;
    bool fulfilled = false;
    for (const ShopifyFulfillment& f : list) {
        delivered = delivered || f.status == "delivered";
        in_transit = in_transit || f.status == "in_transit";
        fulfilled = fulfilled || f.status == "fulfilled";
    }
    if (delivered) return "Delivered";
    if (in_transit) return "In Transit";
    if (fulfilled) return "Shipped";
    return "Pending";
}

// Unlike the fulfillment rule, only the last record counts: {"delivered", "label_created"} gives
// "Packing".
std::optional<std::string> expected_tracking_label(const std::vector<ShopifyTracking>& list) {
    if (list.empty()) return std::nullopt;
    const std::string& last = list.back().status;
    if (last == "delivered") return "Delivered";
    if (last == "in_transit") return "In Transit";
    if (last == "label_created") return "Packing";
    return "Unknown";
}

// An absent label passes. Whether it should be absent is settled by the comparison with the
// expected label.
template <std::size_t N>
bool absent_or_one_of(const std::optional<std::string>& label,
                      const std::string_view (&allowed)[N]) {
    return !label || std::find(std::begin(allowed), std::end(allowed), *label) != std::end(allowed);
}

constexpr std::string_view kFulfillmentLabels[] = {"Delivered"sv, "In Transit"sv, "Shipped"sv,
                                                   "Pending"sv};
constexpr std::string_view kTrackingLabels[] = {"Delivered"sv, "In Transit"sv, "Packing"sv,
                                                "Unknown"sv};

// The pieces sit where orderings disagree: "o9" against "o10" for numeric order, 0x7F against 0x80
// for signed chars. The sv suffix keeps "\0" one byte long; built from a plain char pointer it
// would be empty.
constexpr std::string_view kIdPieces[] = {
    "o"sv,    "o1"sv,   "o9"sv,   "o10"sv,  "1"sv, "9"sv, "\0"sv,
    "\x01"sv, "\x7F"sv, "\x80"sv, "\xFF"sv, "O"sv, "c"sv,
};

// The order matters: status() picks its exact statuses from the first five entries, so a new known
// status belongs among them and the bound there must grow with it.
constexpr std::string_view kStatusPieces[] = {
    "delivered"sv, "in_transit"sv, "fulfilled"sv,  "label_created"sv,
    "pending"sv,   "Delivered"sv,  "IN_TRANSIT"sv, " "sv,
    "_"sv,         "\0"sv,
};

// A status: most often exactly one of the known ones.
std::string status(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 3) != 0) {
        return std::string(kStatusPieces[in.ConsumeIntegralInRange<std::size_t>(0, 4)]);
    }
    return fuzz::text(in, kStatusPieces, 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    RecordingSource source;
    source.customer_id = fuzz::text(in, kIdPieces, 12);
    const std::size_t order_count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < order_count; ++i) {
        // The order may name another customer, yet the source still returns it and the expected
        // greatest id counts it, so a normalizer that filtered on customer_id would fail here.
        ShopifyOrder order{.id = fuzz::text(in, kIdPieces, 12),
                           .customer_id = in.ConsumeBool() ? source.customer_id : "elsewhere",
                           .detail_list = {}};
        // Records for the id, or none (the first lists for an id stay).
        if (in.ConsumeBool() && !source.fulfillments.contains(order.id)) {
            // The entry is created even when no records follow, so ids with an empty list are
            // covered as well as ids with no entry.
            std::vector<ShopifyFulfillment>& list = source.fulfillments[order.id];
            for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) {
                list.push_back(
                    {.order_id = order.id, .status = status(in), .detail = {}, .detail_list = {}});
            }
        }
        if (in.ConsumeBool() && !source.tracking.contains(order.id)) {
            std::vector<ShopifyTracking>& list = source.tracking[order.id];
            for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) {
                list.push_back({.order_id = order.id, .status = status(in)});
            }
        }
        // Moved last, because the records above still copy order.id.
        source.orders.push_back(std::move(order));
    }

    const ShipmentTruth truth = service::normalize_shipment_truth(source, source.customer_id);

    FUZZ_CHECK(!source.calls.empty());
    FUZZ_CHECK(source.calls[0] == Call("orders_for_customer", source.customer_id));
    // Without orders there is no id to look up, so the run must stop after one call with every
    // field at its default.
    if (source.orders.empty()) {
        FUZZ_CHECK(source.calls.size() == 1);
        FUZZ_CHECK(truth == ShipmentTruth{});
        return 0;
    }
    // Repeated ids are harmless: the comparison is strict, and equal ids share the same lists.
    std::string greatest = source.orders.front().id;
    for (const ShopifyOrder& order : source.orders) {
        if (byte_less(greatest, order.id)) greatest = order.id;
    }
    // Must run before the label checks below, whose look-ups go through the same source and add to
    // its calls. The extra parentheses keep the macro from splitting its argument at the commas
    // inside the braces.
    FUZZ_CHECK(source.calls == (std::vector<Call>{{"orders_for_customer", source.customer_id},
                                                  {"fulfillments_for_order", greatest},
                                                  {"tracking_for_order", greatest}}));
    FUZZ_CHECK(truth.order_id == greatest);
    FUZZ_CHECK(absent_or_one_of(truth.fulfillment_status, kFulfillmentLabels));
    FUZZ_CHECK(absent_or_one_of(truth.tracking_status, kTrackingLabels));
    // Asks the source again rather than the map, so an id without an entry yields an empty list
    // and thus an absent label.
    FUZZ_CHECK(truth.fulfillment_status ==
               expected_fulfillment_label(source.fulfillments_for_order(greatest)));
    FUZZ_CHECK(truth.tracking_status ==
               expected_tracking_label(source.tracking_for_order(greatest)));

    // The in-memory source, holding the same records, gives the same verdict.
    service::FulfillmentsByOrder fulfillments(source.fulfillments.begin(),
                                              source.fulfillments.end());
    service::TrackingByOrder tracking(source.tracking.begin(), source.tracking.end());
    const service::InMemoryShopifySource in_memory(
        {{source.customer_id, source.orders}}, std::move(fulfillments), std::move(tracking), {});
    FUZZ_CHECK(service::normalize_shipment_truth(in_memory, source.customer_id) == truth);

    // Another customer id sees no orders, and makes one call.
    source.calls.clear();
    // The added "x" makes the id differ from the customer's even when that one is empty. Clearing
    // first matters, as five calls had piled up: three from the normalizer and two from the label
    // checks.
    FUZZ_CHECK(service::normalize_shipment_truth(source, source.customer_id + "x") ==
               ShipmentTruth{});
    FUZZ_CHECK(source.calls.size() == 1);
    return 0;
}
