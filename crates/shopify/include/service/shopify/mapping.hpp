// The translation of a Shopify store's records into the library's records.
//
// Every way of reading a store (bulk-operation exports, the live Admin API)
// fills the plain structs below with what Shopify returned and hands them to
// these functions, so that one set of rules decides ids, statuses and
// profiles. docs/shopify.md states each rule with Shopify's value beside ours.
//
// The functions never fail and keep no state; they allocate their results.

#ifndef SERVICE_SHOPIFY_MAPPING_HPP_
#define SERVICE_SHOPIFY_MAPPING_HPP_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>

namespace service::shopify {

// Settings shared by every connector.
struct MappingOptions {
    // The customer metafield `NAMESPACE.KEY` that holds the Discord username.
    std::string metafield_namespace{"custom"};
    std::string metafield_key{"discord_username"};

    bool operator==(const MappingOptions&) const = default;
};

// A Shopify `Customer`, as far as the mapping reads it.
struct Customer {
    // `id`, e.g. "gid://shopify/Customer/6543210987654".
    std::string gid{};
    // `displayName` (non-null in Shopify's schema).
    std::string display_name{};
    // `email` and `phone`; absent when Shopify returns null.
    std::optional<std::string> email{};
    std::optional<std::string> phone{};
    // `createdAt`, ISO 8601; empty when the source did not ask for it.
    std::string created_at{};
    // `metafield(namespace, key) { value }`: absent when the customer has no
    // such metafield or its value is null.
    std::optional<std::string> discord_username{};

    bool operator==(const Customer&) const = default;
};

// A `FulfillmentEvent`: one carrier event of a fulfillment (live API only).
struct FulfillmentEvent {
    // `id`, e.g. "gid://shopify/FulfillmentEvent/944956395".
    std::string gid{};
    // `status`, a `FulfillmentEventStatus` such as "IN_TRANSIT".
    std::string status{};
    // `happenedAt`, ISO 8601.
    std::string happened_at{};

    bool operator==(const FulfillmentEvent&) const = default;
};

// A `Fulfillment` of an order.
struct Fulfillment {
    // `id`, e.g. "gid://shopify/Fulfillment/255858046".
    std::string gid{};
    // `displayStatus`, a `FulfillmentDisplayStatus` such as "DELIVERED";
    // absent when Shopify returns null.
    std::optional<std::string> display_status{};
    // `createdAt`, `inTransitAt`, `deliveredAt`, ISO 8601; absent when null.
    std::optional<std::string> created_at{};
    std::optional<std::string> in_transit_at{};
    std::optional<std::string> delivered_at{};
    // `trackingInfo { number url }`, in Shopify's order, nulls left out.
    std::vector<std::string> tracking_numbers{};
    std::vector<std::string> tracking_urls{};
    // `events` (a connection: the live API has them, an export never does).
    std::vector<FulfillmentEvent> events{};

    bool operator==(const Fulfillment&) const = default;
};

// An `Order`.
struct Order {
    // `id`, e.g. "gid://shopify/Order/5123456789012".
    std::string gid{};
    // `name`, e.g. "#1001".
    std::string name{};
    // The gid of `customer { id }` (or of the parent customer in an export);
    // absent for an order without a customer.
    std::optional<std::string> customer_gid{};
    // `fulfillments`, in Shopify's order.
    std::vector<Fulfillment> fulfillments{};

    bool operator==(const Order&) const = default;
};

// One row of a status table: a Shopify enum value and the raw status it
// becomes.
struct StatusRow {
    std::string_view shopify;
    std::string_view raw;
};

// `FulfillmentDisplayStatus` -> raw fulfillment status ("delivered",
// "in_transit" or "fulfilled"), one row per Shopify value. docs/shopify.md
// shows the table with the label each row leads to (a test checks it against
// this one). Any other value is not in the table (see `fulfillment_raw_status`).
std::span<const StatusRow> fulfillment_status_table();

// `FulfillmentEventStatus` -> raw tracking status ("delivered", "in_transit"
// or "label_created"), shown in docs/shopify.md in the same way. Any other
// value is not in the table (see `event_raw_status`).
std::span<const StatusRow> event_status_table();

// The raw status of a fulfillment's `displayStatus`: its row in
// `fulfillment_status_table`, otherwise the value with A-Z lower-cased
// ("CANCELED" -> "canceled", which the normalizer labels "Pending"). Exact,
// case-sensitive look-up.
std::string fulfillment_raw_status(std::string_view display_status);

// The raw status of a `FulfillmentEventStatus`: its row in
// `event_status_table`, otherwise the value with A-Z lower-cased ("FAILURE"
// -> "failure", labelled "Unknown").
std::string event_raw_status(std::string_view event_status);

// The order id used in the library's records: the number after the last '/'
// of the gid, left-padded with '0' to 20 digits, so that byte order is the
// order of Shopify's numeric ids (".../Order/9000000000" ->
// "00000000009000000000", below ".../Order/5123456789012" ->
// "00000005123456789012"). A gid whose tail is not 1 to 20 ASCII digits is
// returned unchanged.
std::string order_key(std::string_view order_gid);

// The order gid to ask Shopify for, from an order id of the library's records:
// the inverse of `order_key` for its 20-digit keys ("00000000009000000000" ->
// "gid://shopify/Order/9000000000"); an id that already is an order gid is
// returned unchanged. Absent for any other text and for the all-zero key.
std::optional<std::string> order_gid(std::string_view order_id);

// Customer -> ShopifyCustomer: `id` = gid, `detail` = display name,
// `discord_username` = the metafield value exactly as stored.
ShopifyCustomer map_customer(const Customer& customer);

// Customer -> ShopifyCustomerProfile:
//   profile_detail_1 = gid             profile_detail_2 = email
//   profile_detail_3 = display name    profile_detail_4 = the numeric id (gid tail)
//   profile_detail_5 = createdAt       profile_detail_6 = phone
//   profile_detail_7 = Discord username
//   match_keys       = email, phone, Discord username: those present, in that order
ShopifyCustomerProfile map_profile(const Customer& customer);

// Order -> ShopifyOrder: `id` = `order_key(gid)`, `customer_id` = the
// customer's gid (empty without a customer), `detail_list` = {gid, name}.
ShopifyOrder map_order(const Order& order);

// The order's name, `detail_list[1]` of a `map_order` result; absent when the
// order does not have that shape (`detail_list` == {gid, name} with
// `order_key(gid)` == `id`), as orders from other sources may not.
std::optional<std::string> order_name(const ShopifyOrder& order);

// What a row shows of the chosen order beyond its shipment truth, read back
// from the records: its name and where a member can follow the parcel.
struct OrderFacts {
    // `order_name(order)`.
    std::optional<std::string> order_name{};
    // The first URL (`detail_list[0]`) of the latest fulfillment whose first
    // URL is not empty.
    std::optional<std::string> tracking_url{};
    // The tracking number (`detail`) of the latest fulfillment whose number
    // is not empty.
    std::optional<std::string> tracking_number{};

    bool operator==(const OrderFacts&) const = default;
};

// The facts of `order` with `fulfillments`, the order's fulfillments in the
// store's order (the last is the latest). The URL and the number are looked
// for apart, so they may come from different fulfillments. Reads the records
// of any store, not only those `map_order` and `map_fulfillments` made.
OrderFacts order_facts(const ShopifyOrder& order, std::span<const ShopifyFulfillment> fulfillments);

// Fulfillment -> ShopifyFulfillment, one per fulfillment in order:
// `order_id` = `order_key(order.gid)`, `status` =
// `fulfillment_raw_status(displayStatus)` (the empty text when it is absent),
// `detail` = the first tracking number, `detail_list` = the tracking URLs.
std::vector<ShopifyFulfillment> map_fulfillments(const Order& order);

// Tracking from carrier events (the live API): the events of all the order's
// fulfillments, oldest first by `happenedAt` (ties by the event's numeric id),
// each with `event_raw_status(status)`. The last record is the latest event.
std::vector<ShopifyTracking> tracking_from_events(const Order& order);

// Tracking from fulfillment timestamps (exports, which cannot carry events):
// for each fulfillment, "label_created" at `createdAt`, "in_transit" at
// `inTransitAt` and "delivered" at `deliveredAt` (those present), merged
// across the order's fulfillments oldest first; ties keep that stage order,
// then the fulfillments' order.
std::vector<ShopifyTracking> tracking_from_timestamps(const Order& order);

// Orders `a` before `b` when timestamp `a` is earlier. ISO 8601 date-times
// with an offset or "Z" and optional fractional seconds are compared as
// instants; any other text sorts after those, byte-wise among itself.
bool earlier(std::string_view a, std::string_view b);

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_MAPPING_HPP_
