#include "service/shopify/webhook.hpp"

#include <array>

namespace service::shopify {
namespace {

// A subscribed topic and its `WebhookSubscriptionTopic`.
struct TopicRow {
    std::string_view rest;
    std::string_view graphql;
};

constexpr auto topic_rows = std::to_array<TopicRow>({
    {"orders/create", "ORDERS_CREATE"},
    {"orders/updated", "ORDERS_UPDATED"},
    {"orders/cancelled", "ORDERS_CANCELLED"},
    {"fulfillments/create", "FULFILLMENTS_CREATE"},
    {"fulfillments/update", "FULFILLMENTS_UPDATE"},
    {"fulfillment_events/create", "FULFILLMENT_EVENTS_CREATE"},
    {"fulfillment_events/delete", "FULFILLMENT_EVENTS_DELETE"},
    {"customers/create", "CUSTOMERS_CREATE"},
    {"customers/update", "CUSTOMERS_UPDATE"},
    {"customers/delete", "CUSTOMERS_DELETE"},
});

constexpr auto topic_names = [] {
    std::array<std::string_view, topic_rows.size()> names{};
    for (std::size_t i = 0; i < topic_rows.size(); ++i) names[i] = topic_rows[i].rest;
    return names;
}();

}  // namespace

WebhookSignal read_webhook(std::string_view topic, std::string_view body) {
    (void)topic;
    (void)body;
    return {};
}

std::span<const std::string_view> subscribed_topics() { return topic_names; }

std::optional<std::string> topic_enum(std::string_view topic) {
    for (const TopicRow& row : topic_rows)
        if (row.rest == topic) return std::string(row.graphql);
    return std::nullopt;
}

std::optional<std::string> topic_from_enum(std::string_view topic) {
    for (const TopicRow& row : topic_rows)
        if (row.graphql == topic) return std::string(row.rest);
    return std::nullopt;
}

}  // namespace service::shopify
