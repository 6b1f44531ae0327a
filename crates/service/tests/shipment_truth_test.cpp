/*
 * Checks how shipment records become labels and which lookups are made to find them. The label
 * tests pass status lists straight to the label functions. The rest use a RecordingSource, whose
 * fixed answers supply the records and whose log shows the ids asked for and their order.
 * normalize_shipment_truth chooses one order of a customer and then reads that order's
 * fulfillments and tracking, while shipment_truth_for_order starts from an order already in hand.
 */
#include "service/shipment_truth.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using service::ShipmentTruth;
using service::ShopifyCustomerProfile;
using service::ShopifyDataSource;
using service::ShopifyFulfillment;
using service::ShopifyOrder;
using service::ShopifyTracking;

std::vector<ShopifyFulfillment> fulfillments(const std::vector<std::string>& statuses) {
    std::vector<ShopifyFulfillment> out;
    for (const std::string& s : statuses)
        out.push_back({.order_id = "o", .status = s, .detail = {}, .detail_list = {}});
    return out;
}

// Records keep the order of the statuses, which matters here because the last one decides the
// tracking label.
std::vector<ShopifyTracking> tracking(const std::vector<std::string>& statuses) {
    std::vector<ShopifyTracking> out;
    for (const std::string& s : statuses) out.push_back({.order_id = "o", .status = s});
    return out;
}

// A source that answers from fixed lists and records every call it receives.
class RecordingSource final : public ShopifyDataSource {
public:
    std::vector<ShopifyOrder> orders;  // for every customer id
    // The answers ignore the id asked for, so a lookup with the wrong id still returns these
    // records and shows up only in calls.
    std::vector<ShopifyFulfillment> fulfillments_list;
    std::vector<ShopifyTracking> tracking_list;
    // Mutable because the overridden lookups are const and still have to append to the log.
    mutable std::vector<std::string> calls;

    std::vector<ShopifyOrder> orders_for_customer(std::string_view customer_id) const override {
        // The view is copied into an owned string, so the log stays valid after the caller's id is
        // gone.
        calls.push_back("orders_for_customer(" + std::string(customer_id) + ")");
        return orders;
    }
    std::vector<ShopifyFulfillment> fulfillments_for_order(
        std::string_view order_id) const override {
        calls.push_back("fulfillments_for_order(" + std::string(order_id) + ")");
        return fulfillments_list;
    }
    std::vector<ShopifyTracking> tracking_for_order(std::string_view order_id) const override {
        calls.push_back("tracking_for_order(" + std::string(order_id) + ")");
        return tracking_list;
    }
    std::vector<ShopifyCustomerProfile> find_customer_profiles(
        std::string_view key, std::string_view /*second*/) const override {
        // Logged so that an unexpected profile lookup breaks the exact comparisons of calls below.
        calls.push_back("find_customer_profiles(" + std::string(key) + ")");
        return {};
    }
};

// An expected nullopt stands for no records at all, which differs from the fallback label given to
// a status that is not recognised.
struct LabelCase {
    std::vector<std::string> statuses;
    std::optional<std::string> expected;
};

// Delivered outranks in_transit, which outranks fulfilled, wherever they stand in the list; with
// none of them the label is Pending. Statuses match exactly, so "Delivered" and "delivered " both
// fall through to Pending.
TEST(FulfillmentStatusLabel, PriorityNotPositionDecides) {
    const std::vector<LabelCase> cases = {
        {{}, std::nullopt},
        {{"in_transit"}, "In Transit"},
        {{"delivered"}, "Delivered"},
        {{"fulfilled"}, "Shipped"},
        {{"fulfilled", "delivered"}, "Delivered"},
        {{"in_transit", "fulfilled"}, "In Transit"},
        {{"fulfilled", "in_transit", "fulfilled"}, "In Transit"},
        {{"pending", "in_transit", "delivered", "x"}, "Delivered"},
        {{"Delivered"}, "Pending"},
        {{"delivered "}, "Pending"},
        {{" in_transit"}, "Pending"},
        {{"label_created"}, "Pending"},
        {{""}, "Pending"},
        {{"cancelled", "", "IN_TRANSIT"}, "Pending"},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.statuses));
        EXPECT_EQ(service::fulfillment_status_label(fulfillments(c.statuses)), c.expected);
    }
}

// Position decides here, not priority: {"delivered", "in_transit"} gives "In Transit", where the
// fulfillment rule would give "Delivered". An unrecognised last status gives "Unknown" even after
// a known one.
TEST(TrackingStatusLabel, TheLastRecordCounts) {
    const std::vector<LabelCase> cases = {
        {{}, std::nullopt},
        {{"delivered"}, "Delivered"},
        {{"in_transit"}, "In Transit"},
        {{"label_created"}, "Packing"},
        {{"fulfilled"}, "Unknown"},
        {{""}, "Unknown"},
        {{"Delivered"}, "Unknown"},
        {{"delivered "}, "Unknown"},
        {{"delivered", "in_transit"}, "In Transit"},
        {{"in_transit", "delivered"}, "Delivered"},
        {{"delivered", "lost"}, "Unknown"},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.statuses));
        EXPECT_EQ(service::latest_tracking_status_label(tracking(c.statuses)), c.expected);
        // The label of a single record must agree with that of a list ending in it. The empty list
        // is left out because back() needs an element.
        if (!c.statuses.empty()) {
            EXPECT_EQ(service::tracking_status_label(tracking(c.statuses).back()), c.expected);
        }
    }
}

struct ChoiceCase {
    std::vector<std::string> ids;
    std::string chosen;
};

// Ids compare as text, not as numbers: "o9" beats "o10" because '9' is greater than '1' at the
// second byte. Embedded zero bytes count too, so "a\0b" is longer than "a" and wins.
TEST(NormalizeShipmentTruth, ChoosesTheGreatestIdByBytes) {
    const std::vector<ChoiceCase> cases = {
        {{"o1"}, "o1"},
        {{"o2", "o10", "o9"}, "o9"},
        {{"o9", "o10"}, "o9"},
        {{"O1", "o1"}, "o1"},
        {{"o1", "O1"}, "o1"},
        {{"o10", "o1"}, "o10"},  // a proper prefix sorts first
        {{"", "a"}, "a"},
        {{""}, ""},                          // the empty id is still an order
        {{"\x7F", "\x80", "\x01"}, "\x80"},  // bytes compare unsigned
        {{"b", "a", "b"}, "b"},
        {{std::string("a\0b", 3), "a"}, std::string("a\0b", 3)},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ids));
        // A fresh source for each case keeps earlier calls out of the log compared below.
        RecordingSource source;
        for (const std::string& id : c.ids)
            source.orders.push_back({.id = id, .customer_id = "c1", .detail_list = {}});
        source.fulfillments_list = fulfillments({"fulfilled"});
        source.tracking_list = tracking({"label_created"});

        const ShipmentTruth truth = service::normalize_shipment_truth(source, "c1");
        EXPECT_EQ(truth, (ShipmentTruth{c.chosen, "Shipped", "Packing"}));
        const std::vector<std::string> calls{"orders_for_customer(c1)",
                                             "fulfillments_for_order(" + c.chosen + ")",
                                             "tracking_for_order(" + c.chosen + ")"};
        // The whole log is compared, so a lookup for an order that was not chosen fails, as does a
        // repeated or reordered one.
        EXPECT_EQ(source.calls, calls);
    }
}

// Records are on offer here, yet without an order they must be neither fetched nor reported. The
// spaces in " c1 " show that the customer id is passed on untrimmed.
TEST(NormalizeShipmentTruth, NoOrdersMeansOneCallAndNothingToReport) {
    RecordingSource source;
    source.fulfillments_list = fulfillments({"delivered"});
    source.tracking_list = tracking({"delivered"});
    EXPECT_EQ(service::normalize_shipment_truth(source, " c1 "), ShipmentTruth{});
    EXPECT_EQ(source.calls, std::vector<std::string>{"orders_for_customer( c1 )"});
}

TEST(NormalizeShipmentTruth, AnOrderWithoutFulfillmentsOrTracking) {
    RecordingSource source;
    source.orders = {{.id = "o1", .customer_id = "c1", .detail_list = {}}};
    // The order id is still reported when both labels are absent, which sets this result apart
    // from that of a customer without orders.
    EXPECT_EQ(service::normalize_shipment_truth(source, "c1"),
              (ShipmentTruth{"o1", std::nullopt, std::nullopt}));
}

TEST(ShipmentTruthForOrder, LooksUpTheOrdersOwnIdOnly) {
    RecordingSource source;
    source.fulfillments_list = fulfillments({"in_transit"});
    // The other customer's id is a decoy: the lookups must use "o7" and no orders may be
    // requested, as the log confirms.
    const ShopifyOrder order{.id = "o7", .customer_id = "someone-else", .detail_list = {"x"}};
    EXPECT_EQ(service::shipment_truth_for_order(source, order),
              (ShipmentTruth{"o7", "In Transit", std::nullopt}));
    EXPECT_EQ(source.calls,
              (std::vector<std::string>{"fulfillments_for_order(o7)", "tracking_for_order(o7)"}));
}

}  // namespace
