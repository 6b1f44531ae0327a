// Shopify webhook deliveries as signals: which order or customer a delivery
// names, read from its REST-shaped body, and the topics the service
// subscribes to.
//
// A delivery is not taken as the record's state: the service fetches the
// record it names (AdminApiSource::fetch_order, fetch_customer), so a late or
// repeated delivery cannot roll a record back. Reading a body therefore takes
// only the ids it needs.

#ifndef SERVICE_SHOPIFY_WEBHOOK_HPP_
#define SERVICE_SHOPIFY_WEBHOOK_HPP_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <service/shopify/api_error.hpp>

namespace service::shopify {

// What a delivery asks the service to do.
enum class SignalKind {
    order,             // orders/*, fulfillments/*, fulfillment_events/*: fetch the order
    customer,          // customers/create, customers/update: fetch the customer
    customer_deleted,  // customers/delete
    customer_redact,   // customers/redact: remove the customer and the orders named
    shop_redact,       // shop/redact: remove every record of the store
    data_request,      // customers/data_request: recorded, nothing to do
    ignored,           // a topic the service does not read
};

// One delivery read.
struct WebhookSignal {
    SignalKind kind = SignalKind::ignored;
    // The order gid ("gid://shopify/Order/N") for order, fulfillment and
    // fulfillment event topics; the customer gid for customer topics
    // (customers/data_request included); empty for shop/redact and ignored.
    std::string resource{};
    // customers/redact: `orders_to_redact` as order gids, in the body's order.
    std::vector<std::string> orders{};
    // The shop the body names (`shop_domain` as written, unescaped; `shop_id`),
    // for any topic read whose body has them. A redact acts without fetching,
    // so its caller must check that this is its own shop.
    std::optional<std::string> shop_domain{};
    std::optional<std::uint64_t> shop_id{};

    bool operator==(const WebhookSignal&) const = default;
};

// What a delivery of `topic` ("orders/updated", ...) asks for: `ignored` for
// a topic the service does not read, among them the order, fulfillment and
// fulfillment event topics it does not subscribe to.
SignalKind signal_kind(std::string_view topic);

// Reads a delivery's raw body for its topic ("orders/updated", ...). A topic
// the service does not read is `ignored` without looking at the body. Throws
// `ApiError` (operation "webhook", code "MALFORMED_WEBHOOK") for a body that
// is not a JSON object, lacks the id its topic needs (for customers/redact and
// shop/redact also `shop_domain`), or holds an id that is neither a positive
// integer nor the matching gid; the message names the field and quotes
// nothing long from the body.
WebhookSignal read_webhook(std::string_view topic, std::string_view body);

// The topics `webhooks subscribe` creates, in REST form ("orders/create",
// ...): the ten record topics (the compliance topics are set in the app's
// configuration, not by subscription).
std::span<const std::string_view> subscribed_topics();

// The GraphQL `WebhookSubscriptionTopic` of a subscribed topic
// ("fulfillment_events/create" -> "FULFILLMENT_EVENTS_CREATE"); absent for a
// topic not in `subscribed_topics`.
std::optional<std::string> topic_enum(std::string_view topic);

// The REST form of a `WebhookSubscriptionTopic` ("ORDERS_CREATE" ->
// "orders/create") for the subscribed topics; absent for any other value.
std::optional<std::string> topic_from_enum(std::string_view topic);

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_WEBHOOK_HPP_
