// AdminApiSource: the app's webhook subscriptions, listed and created.

#include <string>

#include "admin_source_state.hpp"
#include "service/shopify/admin_api_source.hpp"
#include "service/shopify/webhook.hpp"

namespace service::shopify {
namespace {

namespace od = simdjson::ondemand;
using detail::AnswerReader;
using detail::Operation;

// `WebhookSubscription { id topic endpoint { ... on WebhookHttpEndpoint {
// callbackUrl } } }`; the topic in REST form where it is one the connector
// subscribes to.
WebhookSubscription decode_subscription(const AnswerReader& r, od::object& object) {
    WebhookSubscription subscription;
    r.fields(object, [&](std::string_view key, od::value v) {
        if (key == "id") {
            subscription.id = std::string(r.text(v, "id"));
        } else if (key == "topic") {
            const std::string_view topic = r.text(v, "topic");
            // "ORDERS_CREATE" becomes "orders/create", while a topic without a row, such as
            // "APP_UNINSTALLED", keeps its enum spelling. Subscriptions made for other topics can
            // thus still be listed.
            subscription.topic = topic_from_enum(topic).value_or(std::string(topic));
        } else if (key == "endpoint") {
            auto endpoint = r.object_or_null(v, "endpoint");
            if (!endpoint) return;
            // callbackUrl is selected only for HTTP endpoints, so for another kind of endpoint the
            // address stays empty, as it does for a null one.
            r.fields(*endpoint, [&](std::string_view field, od::value ev) {
                if (field == "callbackUrl")
                    subscription.address = std::string(r.text(ev, "endpoint.callbackUrl"));
            });
        }
    });
    // Only the id is required; an absent topic or address is left as an empty text.
    if (subscription.id.empty()) r.fail("a subscription without an id");
    return subscription;
}

// A user error's `field`, ["webhookSubscription", "callbackUrl"], as
// "webhookSubscription.callbackUrl".
std::string field_path(const AnswerReader& r, od::value v) {
    std::string path;
    auto parts = r.array_or_null(v, "field");
    // A null field means the error concerns no particular input. The empty path tells user_errors
    // to write the message alone.
    if (!parts) return path;
    for (auto part : *parts) {
        if (part.error() != simdjson::SUCCESS) r.fail_json(part.error());
        // The dot goes before each part but the first, so a one-part path has none.
        if (!path.empty()) path += '.';
        path += r.text(part.value_unsafe(), "field");
    }
    return path;
}

// "field.path: message; ..." of a payload's `userErrors { field message }`.
std::string user_errors(const AnswerReader& r, od::value v) {
    // An empty result stands for no errors, and create_webhook_subscription relies on that. Two
    // errors are joined as "webhookSubscription.callbackUrl: is invalid; Topic is taken", the
    // second having no field.
    std::string text;
    auto list = r.array_or_null(v, "userErrors");
    if (!list) return text;
    r.objects(*list, "userErrors", [&](const AnswerReader& entry, od::object& error, std::size_t) {
        std::string field;
        std::string message;
        // Both parts are collected before they are joined, so the order of the keys in the answer
        // does not matter.
        entry.fields(error, [&](std::string_view key, od::value ev) {
            if (key == "message") {
                message = std::string(entry.text_or_null(ev, "message").value_or(""));
            } else if (key == "field") {
                field = field_path(entry, ev);
            }
        });
        if (!text.empty()) text += "; ";
        text += field.empty() ? message : field + ": " + message;
    });
    return text;
}

}  // namespace

std::vector<WebhookSubscription> AdminApiSource::webhook_subscriptions() const {
    constexpr std::string_view what = "webhook_subscriptions";
    // Filled page by page and returned only at the end: an exception on a later page leaves the
    // caller with no list rather than a partial one.
    std::vector<WebhookSubscription> subscriptions;
    detail::PageGuard guard(what, state_->settings);
    detail::for_each_page(state_->client, what, state_->operation("WebhookSubscriptions"),
                          nlohmann::json{{"first", detail::kSubscriptionsPage}},
                          "webhookSubscriptions", {}, std::nullopt, guard,
                          [&](const AnswerReader& r, od::object& node) {
                              subscriptions.push_back(decode_subscription(r, node));
                          });
    return subscriptions;
}

WebhookSubscription AdminApiSource::create_webhook_subscription(std::string_view topic,
                                                                std::string_view address) const {
    constexpr std::string_view what = "create_webhook_subscription";
    // The topic must be in REST form and in the table. This is checked before the request, so an
    // unknown topic costs no call.
    const std::optional<std::string> name = topic_enum(topic);
    if (!name) {
        throw ApiError(std::string(what), 0, "SETTINGS",
                       "not a subscribed topic: " + state_->client.quoted(topic));
    }
    const Operation operation = state_->operation("WebhookSubscriptionCreate");
    const auto answer = state_->client.execute(
        what, operation, nlohmann::json{{"topic", *name}, {"callbackUrl", address}});
    // The payload can hold a subscription, errors or both, in either order, so both are stored
    // first and judged after the whole answer is read.
    std::optional<WebhookSubscription> created;
    std::string refused;
    detail::read_root(what, operation, answer, "webhookSubscriptionCreate",
                      [&](const AnswerReader& r, od::value node) {
                          auto payload = r.object_or_null(node, "webhookSubscriptionCreate");
                          // A null payload sets neither variable and ends in the malformed error
                          // below.
                          if (!payload) return;
                          r.fields(*payload, [&](std::string_view key, od::value v) {
                              if (key == "userErrors") {
                                  refused = user_errors(r.at("userErrors"), v);
                              } else if (key == "webhookSubscription") {
                                  auto object = r.object_or_null(v, "webhookSubscription");
                                  if (object)
                                      created =
                                          decode_subscription(r.at("webhookSubscription"), *object);
                              }
                          });
                      });
    // Shopify reports a refused mutation inside a successful HTTP answer, hence status 200. Errors
    // are tested first, so they win even when a subscription came with them.
    if (!refused.empty()) {
        throw ApiError(std::string(what), 200, "USER_ERRORS", state_->client.quoted(refused));
    }
    // Reached when the subscription is null or absent and no error text explains it. The
    // dereference below relies on this check.
    if (!created) detail::malformed(what, "no subscription and no userErrors");
    return *created;
}

}  // namespace service::shopify
