// read_webhook on the bodies Shopify sends for each topic, and on bodies it
// must refuse; the subscribed topics and their GraphQL names.

#include "service/shopify/webhook.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using service::shopify::ApiError;
using service::shopify::read_webhook;
using service::shopify::SignalKind;
using service::shopify::WebhookSignal;

// The numeric id in the test bodies as a gid. A body may carry the bare number 5123456789012, the
// gid or both, and each form must yield this same text. The digits are repeated inside the JSON
// literals, so both must change together. The number exceeds 4294967295, so a reader that cut ids
// to 32 bits would fail the comparison.
constexpr std::string_view kOrder = "gid://shopify/Order/5123456789012";
constexpr std::string_view kCustomer = "gid://shopify/Customer/6543210987654";

// One row of either table. A row with a signal expects success, and a row with std::nullopt
// expects an ApiError. Rows are initialised by position, so the order of these fields matters to
// each table entry.
struct Case {
    const char* topic;
    std::string body;
    // The signal read, or absent when the body is refused with `fault` in
    // its message.
    std::optional<WebhookSignal> signal;
    // Matched as a substring of the message. An empty text is found in any message, so a refusal
    // row has to give its own fragment for this check to mean something.
    const char* fault = "";
};

WebhookSignal signal(SignalKind kind, std::string_view resource,
                     std::vector<std::string> orders = {}) {
    // Designated initialisers must follow the order in which the members are declared. Members not
    // named here, the shop's domain and id among them, keep their defaults, which for_shop then
    // replaces where a row needs it.
    return WebhookSignal{
        .kind = kind, .resource = std::string(resource), .orders = std::move(orders)};
}

// `read` with the shop its body names.
WebhookSignal for_shop(WebhookSignal read, std::optional<std::string> domain,
                       std::optional<std::uint64_t> id) {
    // Both shop fields are set at once, so a row states absence as well as presence: the
    // customers/data_request row passes std::nullopt and 954889 because its body has a "shop_id"
    // but no "shop_domain".
    read.shop_domain = std::move(domain);
    read.shop_id = id;
    return read;
}

// Runs one row through read_webhook. On the success path an unexpected exception is not caught
// here, so it leaves the test and the rows after it do not run. A refusal row that fails only
// records the failure, and the loop goes on.
void check(const Case& c) {
    // Names the row in failure output. The body is cut to 80 characters because some rows hold
    // more than 100,000; substr from position 0 is also valid for an empty body.
    SCOPED_TRACE(std::string(c.topic) + " " + c.body.substr(0, 80));
    if (c.signal) {
        // Compares the whole signal rather than the kind alone, so an order list or shop that the
        // row does not expect fails too.
        EXPECT_EQ(read_webhook(c.topic, c.body), *c.signal);
        return;
    }
    try {
        const WebhookSignal read = read_webhook(c.topic, c.body);
        // Reached only when nothing was thrown. Without it, a body wrongly accepted would pass the
        // row unnoticed.
        ADD_FAILURE() << "not refused: resource " << read.resource;
    } catch (const ApiError& error) {
        EXPECT_EQ(error.operation(), "webhook");
        EXPECT_EQ(error.error_code(), "MALFORMED_WEBHOOK");
        EXPECT_NE(error.message().find(c.topic), std::string::npos) << error.message();
        EXPECT_NE(error.message().find(c.fault), std::string::npos) << error.message();
        // Bounds the message whatever the body's size. The rows built from the 100,000-character
        // text would break this limit if the message quoted the body.
        EXPECT_LT(error.message().size(), 200U) << error.message();
    }
}

// REST-shaped bodies as Shopify sends them (trimmed to the fields around the
// ids), one for each topic read.
TEST(ReadWebhook, ReadsTheIdEachTopicNames) {
    // Holds three ids: the order's, its customer's and a line item's. Only the top-level one may
    // become the resource, even though the nested customer has the same two keys.
    const std::string order =
        R"({"id":5123456789012,"admin_graphql_api_id":"gid://shopify/Order/5123456789012","name":"#1001","customer":{"id":6543210987654,"admin_graphql_api_id":"gid://shopify/Customer/6543210987654"},"line_items":[{"id":1}]})";
    // The resource expected from this body is the order in "order_id", not the fulfillment's own
    // id or gid, since a fulfillment signal points at the order to be read.
    const std::string fulfillment =
        R"({"id":255858046,"admin_graphql_api_id":"gid://shopify/Fulfillment/255858046","order_id":5123456789012,"status":"success","tracking_number":"1Z"})";
    const std::string event =
        R"({"id":944956395,"fulfillment_id":255858046,"status":"in_transit","order_id":5123456789012,"happened_at":"2026-01-01T00:00:00Z"})";
    const std::string customer =
        R"({"id":6543210987654,"email":"a@example.com","admin_graphql_api_id":"gid://shopify/Customer/6543210987654","addresses":[]})";
    const Case cases[] = {
        {"orders/create", order, signal(SignalKind::order, kOrder)},
        {"orders/updated", order, signal(SignalKind::order, kOrder)},
        {"orders/cancelled", order, signal(SignalKind::order, kOrder)},
        // Only the numeric id, or only the gid.
        {"orders/updated", R"({"id":5123456789012})", signal(SignalKind::order, kOrder)},
        {"orders/updated", R"({"admin_graphql_api_id":"gid://shopify/Order/5123456789012"})",
         signal(SignalKind::order, kOrder)},
        {"fulfillments/create", fulfillment, signal(SignalKind::order, kOrder)},
        {"fulfillments/update", fulfillment, signal(SignalKind::order, kOrder)},
        {"fulfillment_events/create", event, signal(SignalKind::order, kOrder)},
        {"fulfillment_events/delete", event, signal(SignalKind::order, kOrder)},
        {"customers/create", customer, signal(SignalKind::customer, kCustomer)},
        {"customers/update", customer, signal(SignalKind::customer, kCustomer)},
        {"customers/delete", R"({"id":6543210987654,"phone":null,"addresses":[]})",
         signal(SignalKind::customer_deleted, kCustomer)},
        {"customers/redact",
         R"({"shop_id":954889,"shop_domain":"my-shop.myshopify.com","customer":{"id":6543210987654,"email":"a@example.com","phone":"555-625-1199"},"orders_to_redact":[299938,280263]})",
         for_shop(signal(SignalKind::customer_redact, kCustomer,
                         {"gid://shopify/Order/299938", "gid://shopify/Order/280263"}),
                  "my-shop.myshopify.com", 954889)},
        {"customers/redact",
         R"({"shop_domain":"my-shop.myshopify.com","customer":{"id":6543210987654},"orders_to_redact":[]})",
         for_shop(signal(SignalKind::customer_redact, kCustomer), "my-shop.myshopify.com",
                  std::nullopt)},
        {"shop/redact", R"({"shop_id":954889,"shop_domain":"my-shop.myshopify.com"})",
         for_shop(signal(SignalKind::shop_redact, ""), "my-shop.myshopify.com", 954889)},
        {"customers/data_request",
         R"({"shop_id":954889,"customer":{"id":6543210987654},"orders_requested":[299938],"data_request":{"id":9999}})",
         for_shop(signal(SignalKind::data_request, kCustomer), std::nullopt, 954889)},
        // Topics not read are ignored, whatever the body.
        {"app/uninstalled", "not json at all", WebhookSignal{}},
        {"orders/paid", "", WebhookSignal{}},
        {"", "{}", WebhookSignal{}},
    };
    for (const Case& c : cases) check(c);
}

TEST(ReadWebhook, RefusesBodiesWithoutTheirIds) {
    // Used in three places: an unrelated field, the id itself, and a string that is never closed.
    // Each leads to a different refusal.
    const std::string big_text(100'000, 'x');
    // Numeric ids must be plain positive integers: 1e3 is refused although it equals 1000, as are
    // quoted digits, and 99999999999999999999999 does not fit in 64 bits. Absent and null differ:
    // a missing "order_id" is reported as absent, a null one as the wrong type. When both id forms
    // are present they must agree, so 2 beside Order/1 is refused.
    const Case cases[] = {
        {"orders/updated", "", std::nullopt, "not valid JSON"},
        {"orders/updated", R"({"id":5123)", std::nullopt, "not valid JSON"},
        {"orders/updated", R"([{"id":1}])", std::nullopt, "not a JSON object"},
        {"orders/updated", R"("gid://shopify/Order/1")", std::nullopt, "not a JSON object"},
        {"orders/updated", R"({"id":1} {"id":2})", std::nullopt, "after the JSON object"},
        {"orders/updated", R"({"name":"#1001"})", std::nullopt, "no \"admin_graphql_api_id\""},
        {"orders/updated", R"({"id":0})", std::nullopt, "\"id\" must be a positive integer"},
        {"orders/updated", R"({"id":-5})", std::nullopt, "\"id\" must be a positive integer"},
        {"orders/updated", R"({"id":1.5})", std::nullopt, "\"id\" must be a positive integer"},
        {"orders/updated", R"({"id":"5123456789012"})", std::nullopt,
         "\"id\" must be a positive integer"},
        {"orders/updated", R"({"id":1e3})", std::nullopt, "\"id\" must be a positive integer"},
        {"orders/updated", R"({"id":99999999999999999999999})", std::nullopt, "\"id\""},
        {"orders/updated", R"({"admin_graphql_api_id":"gid://shopify/Customer/1"})", std::nullopt,
         "must be a gid gid://shopify/Order/N"},
        {"orders/updated", R"({"admin_graphql_api_id":"gid://shopify/Order/01"})", std::nullopt,
         "must be a gid"},
        {"orders/updated", R"({"admin_graphql_api_id":"gid://shopify/Order/"})", std::nullopt,
         "must be a gid"},
        {"orders/updated", R"({"admin_graphql_api_id":7})", std::nullopt, "must be a text"},
        {"orders/updated", R"({"id":2,"admin_graphql_api_id":"gid://shopify/Order/1"})",
         std::nullopt, "name different records"},
        // A fulfillment's own ids do not name its order.
        {"fulfillments/create",
         R"({"id":255858046,"admin_graphql_api_id":"gid://shopify/Fulfillment/255858046"})",
         std::nullopt, "no \"order_id\""},
        {"fulfillment_events/create", R"({"id":944956395,"order_id":null})", std::nullopt,
         "\"order_id\" must be a positive integer"},
        {"customers/update", R"({"admin_graphql_api_id":"gid://shopify/Order/1"})", std::nullopt,
         "gid://shopify/Customer/N"},
        {"customers/redact", R"({"orders_to_redact":[1]})", std::nullopt, "no \"customer.id\""},
        {"customers/redact", R"({"customer":{"id":1},"orders_to_redact":[1,"2"]})", std::nullopt,
         "\"orders_to_redact[]\" must be a positive integer"},
        {"customers/redact", R"({"customer":{"id":1},"orders_to_redact":{}})", std::nullopt,
         "must be a list"},
        {"customers/redact", R"({"customer":7})", std::nullopt, "\"customer\" must be an object"},
        // A redact is applied without a fetch: it must name its shop.
        {"shop/redact", "{}", std::nullopt, "no \"shop_domain\""},
        {"shop/redact", R"({"shop_id":954889})", std::nullopt, "no \"shop_domain\""},
        {"customers/redact", R"({"shop_id":954889,"customer":{"id":1},"orders_to_redact":[]})",
         std::nullopt, "no \"shop_domain\""},
        {"shop/redact", R"({"shop_domain":null})", std::nullopt, "\"shop_domain\" must be a text"},
        {"shop/redact", R"({"shop_domain":"my-shop.myshopify.com","shop_id":"954889"})",
         std::nullopt, "\"shop_id\" must be a positive integer"},
        // A large body's text is not quoted back.
        {"orders/updated", R"({"note":")" + big_text + R"("})", std::nullopt,
         "no \"admin_graphql_api_id\""},
        {"orders/updated", R"({"id":")" + big_text + R"("})", std::nullopt, "\"id\" must be"},
        {"orders/updated", R"({"id":1,"note":")" + big_text, std::nullopt, "not valid JSON"},
    };
    for (const Case& c : cases) check(c);
}

// The shop a body names is returned as written (unescaped), for the caller
// to compare with its own: a redact for another shop must not be applied.
TEST(ReadWebhook, ReturnsTheShopItsBodyNames) {
    struct ShopCase {
        const char* topic;
        std::string body;
        // std::nullopt means the body has no such field. An empty domain is a different result,
        // and the row with "" keeps the two apart.
        std::optional<std::string> domain;
        std::optional<std::uint64_t> id;
    };
    const ShopCase cases[] = {
        {"shop/redact", R"({"shop_id":954889,"shop_domain":"other-shop.myshopify.com"})",
         "other-shop.myshopify.com", 954889},
        {"shop/redact", R"({"shop_domain":"other-shop.myshopify.com"})", "other-shop.myshopify.com",
         std::nullopt},
        // Neither case nor blanks are changed; escapes are read.
        {"customers/redact",
         R"({"customer":{"id":1},"shop_domain":" My-Shop.MyShopify.com ","shop_id":7})",
         " My-Shop.MyShopify.com ", 7},
        {"customers/redact",
         R"({"customer":{"id":1},"shop_domain":"other\u002dshop.myshopify.com"})",
         "other-shop.myshopify.com", std::nullopt},
        {"shop/redact", R"({"shop_domain":""})", "", std::nullopt},
        // Other topics' bodies too, where they carry it.
        {"fulfillment_events/create", R"({"order_id":5,"shop_id":954889})", std::nullopt, 954889},
        {"orders/updated", R"({"id":5})", std::nullopt, std::nullopt},
    };
    for (const ShopCase& c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.body);
        const WebhookSignal read = read_webhook(c.topic, c.body);
        EXPECT_EQ(read.shop_domain, c.domain);
        EXPECT_EQ(read.shop_id, c.id);
    }
}

TEST(WebhookTopics, SubscribesToTheTenRecordTopicsByTheirEnumNames) {
    const auto topics = service::shopify::subscribed_topics();
    // Compared as sets, so the order of the subscribed list is free, but adding or dropping a
    // topic means changing this list too.
    EXPECT_EQ(std::set<std::string_view>(topics.begin(), topics.end()),
              (std::set<std::string_view>{
                  "orders/create", "orders/updated", "orders/cancelled", "fulfillments/create",
                  "fulfillments/update", "fulfillment_events/create", "fulfillment_events/delete",
                  "customers/create", "customers/update", "customers/delete"}));
    // Each name is checked against the schema by shopify_admin_queries_schema.
    EXPECT_EQ(service::shopify::topic_enum("fulfillment_events/create"),
              std::optional<std::string>("FULFILLMENT_EVENTS_CREATE"));
    for (const std::string_view topic : topics) {
        SCOPED_TRACE(topic);
        const auto name = service::shopify::topic_enum(topic);
        // Stops the test here when a topic has no enum name, because the next check dereferences
        // it.
        ASSERT_TRUE(name);
        // The round trip matters because slash and underscore both become an underscore:
        // FULFILLMENT_EVENTS_CREATE alone does not show which one was the slash.
        EXPECT_EQ(service::shopify::topic_from_enum(*name), std::optional<std::string>(topic));
        // Every subscribed topic is read as a signal.
        EXPECT_NE(read_webhook(topic, R"({"id":1,"order_id":1})").kind, SignalKind::ignored);
    }
    // Being read and being subscribed are separate: read_webhook accepts customers/redact, yet it
    // has no enum name here.
    EXPECT_EQ(service::shopify::topic_enum("customers/redact"), std::nullopt);
    EXPECT_EQ(service::shopify::topic_enum("orders/paid"), std::nullopt);
    // An unknown enum name gives an empty result, not a topic derived from its spelling.
    EXPECT_EQ(service::shopify::topic_from_enum("APP_UNINSTALLED"), std::nullopt);
}

}  // namespace
