// Reading webhook bodies: only the ids a topic's signal needs, each checked.

#include "service/shopify/webhook.hpp"

#include <array>
#include <cstdint>

#include <simdjson.h>

#include "gid.hpp"

namespace service::shopify {
namespace {

// A subscribed topic and its `WebhookSubscriptionTopic`.
struct TopicRow {
    std::string_view rest;
    std::string_view graphql;
};

// `subscribed_topics` and both name lookups read this table, and `signal_kind` asks it about order
// and fulfillment topics. A new row under those prefixes works at once, while a new customer topic
// also needs its own branch in `signal_kind`.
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

// Built at compile time with static storage, so the span that `subscribed_topics` returns stays
// valid and follows the order of the rows.
constexpr auto topic_names = [] {
    std::array<std::string_view, topic_rows.size()> names{};
    for (std::size_t i = 0; i < topic_rows.size(); ++i) names[i] = topic_rows[i].rest;
    return names;
}();

// Refuses a body of `topic`: the error names the topic and the fault, never
// the body's text.
struct Refuse {
    // A view: the topic's text must outlive this object.
    std::string_view topic;
    // Never returns, which is why callers go on to use a value or dereference an optional right
    // after the check that calls it.
    [[noreturn]] void operator()(const std::string& reason) const {
        throw ApiError("webhook", 0, "MALFORMED_WEBHOOK", std::string(topic) + ": " + reason);
    }
};

// The fields of a body that signals read, as found.
struct Fields {
    // An unset optional means that the body lacks the field. Whether that is a fault depends on
    // the kind of signal and is decided in `signal_of`.
    std::optional<std::string> graphql_id{};  // admin_graphql_api_id
    std::optional<std::uint64_t> id{};
    std::optional<std::uint64_t> order_id{};
    std::optional<std::uint64_t> customer_id{};  // customer.id
    // Empty both when the field is absent and when its list is empty.
    std::vector<std::uint64_t> orders_to_redact{};
    std::optional<std::uint64_t> shop_id{};
    std::optional<std::string> shop_domain{};
};

// `field` in double quotes, as errors name fields. (Built by appending:
// GCC 12 warns falsely on "..." + std::string.)
std::string quoted(std::string_view field) {
    std::string text(1, '"');
    text.append(field);
    text += '"';
    return text;
}

// A positive integer (a REST id); anything else is refused naming `field`.
std::uint64_t rest_id(simdjson::ondemand::value value, std::string_view field,
                      const Refuse& refuse) {
    // A fraction, an exponent, a sign, a text or a number past 64 bits fails.
    std::uint64_t id = 0;
    // Zero parses as an unsigned integer, so it needs a test of its own.
    if (value.get_uint64().get(id) != simdjson::SUCCESS || id == 0)
        refuse(quoted(field) + " must be a positive integer");
    return id;
}

// A text; anything else is refused naming `field`.
std::string_view text(simdjson::ondemand::value value, std::string_view field,
                      const Refuse& refuse) {
    // Views the parser's buffer, where simdjson puts unescaped texts. Callers copy it into a
    // string before the parser goes away.
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        refuse(quoted(field) + " must be a text");
    return text;
}

// `customer.id` of a "customer" object.
std::optional<std::uint64_t> customer_id(simdjson::ondemand::value value, const Refuse& refuse) {
    // A null is refused like any other value that is not an object.
    simdjson::ondemand::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        refuse(R"("customer" must be an object)");
    std::optional<std::uint64_t> id;
    // Runs through the whole object even after the id is found, so a later "id" replaces an
    // earlier one. Malformed JSON on the way throws a `simdjson_error`, which `read_webhook` turns
    // into a refusal.
    for (auto inner : object)
        if (std::string_view(inner.unescaped_key()) == "id")
            id = rest_id(inner.value(), "customer.id", refuse);
    return id;
}

// A list of REST ids.
std::vector<std::uint64_t> rest_ids(simdjson::ondemand::value value, std::string_view field,
                                    const Refuse& refuse) {
    simdjson::ondemand::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS)
        refuse(quoted(field) + " must be a list");
    std::vector<std::uint64_t> ids;
    // Converting an element throws if the JSON is broken there. A bad id is refused under the name
    // "orders_to_redact[]", without its position.
    for (simdjson::ondemand::value entry : array)
        ids.push_back(rest_id(entry, std::string(field) + "[]", refuse));
    return ids;
}

// One forward pass, as simdjson's on-demand values are read in document order, so the fields may
// come in any order. Unknown keys are skipped and a repeated key overwrites the earlier value. A
// known key is checked whatever the topic, even if that topic's signal does not use it.
Fields read_fields(simdjson::ondemand::object object, const Refuse& refuse) {
    Fields fields;
    for (auto field : object) {
        const std::string_view key = field.unescaped_key();
        simdjson::ondemand::value value = field.value();
        if (key == "admin_graphql_api_id") {
            fields.graphql_id = std::string(text(value, key, refuse));
        } else if (key == "id") {
            fields.id = rest_id(value, key, refuse);
        } else if (key == "order_id") {
            fields.order_id = rest_id(value, key, refuse);
        } else if (key == "customer") {
            fields.customer_id = customer_id(value, refuse);
        } else if (key == "orders_to_redact") {
            fields.orders_to_redact = rest_ids(value, key, refuse);
        } else if (key == "shop_id") {
            fields.shop_id = rest_id(value, key, refuse);
        } else if (key == "shop_domain") {
            fields.shop_domain = std::string(text(value, key, refuse));
        }
    }
    return fields;
}

// The id is written in plain decimal without padding, so the result can be compared as text with a
// gid from the body.
std::string gid_of(std::string_view prefix, std::uint64_t id) {
    return std::string(prefix) + std::to_string(id);
}

// The record's gid from `admin_graphql_api_id` and `id`, which must agree
// when both are there.
std::string record_gid(const Fields& fields, std::string_view prefix, const Refuse& refuse) {
    std::optional<std::string> from_id;
    if (fields.id) from_id = gid_of(prefix, *fields.id);
    if (fields.graphql_id) {
        const std::string_view gid = *fields.graphql_id;
        // Checked before the comparison below, so a gid of another form is reported for its form
        // and not as a mismatch with "id".
        if (!detail::numbered_gid(gid, prefix))
            refuse(quoted("admin_graphql_api_id") + " must be a gid " + std::string(prefix) + "N");
        // With "id" 7 the gid must be the prefix followed by 7. One ending in 8 is refused, as
        // nothing tells which of the two is right.
        if (from_id && *from_id != gid)
            refuse(R"("admin_graphql_api_id" and "id" name different records)");
        return std::string(gid);
    }
    // Reached only without a gid in the body, so the number alone has to name the record.
    if (!from_id) refuse(R"(no "admin_graphql_api_id" or "id")");
    return *from_id;
}

// Checks that the fields this kind needs are there and builds the gids from them. The shop's id
// and domain are passed on for each kind, set or not.
WebhookSignal signal_of(SignalKind kind, const Fields& fields, const Refuse& refuse) {
    WebhookSignal signal{.kind = kind,
                         .resource = {},
                         .orders = {},
                         .shop_domain = fields.shop_domain,
                         .shop_id = fields.shop_id};
    switch (kind) {
        case SignalKind::order:
            // Fulfillment topics give order signals too, but in their bodies "id" belongs to the
            // fulfillment or event. The order is therefore taken from "order_id", and from the
            // record's own id only under "orders/".
            if (refuse.topic.starts_with("orders/")) {
                signal.resource = record_gid(fields, detail::order_gid_prefix, refuse);
            } else {
                if (!fields.order_id) refuse(R"(no "order_id")");
                signal.resource = gid_of(detail::order_gid_prefix, *fields.order_id);
            }
            break;
        case SignalKind::customer:
        case SignalKind::customer_deleted:
            signal.resource = record_gid(fields, detail::customer_gid_prefix, refuse);
            break;
        case SignalKind::customer_redact:
            if (!fields.customer_id) refuse(R"(no "customer.id")");
            signal.resource = gid_of(detail::customer_gid_prefix, *fields.customer_id);
            // No listed orders is no fault: the signal then names the customer alone.
            for (const std::uint64_t order : fields.orders_to_redact)
                signal.orders.push_back(gid_of(detail::order_gid_prefix, order));
            // A redact is applied without a fetch: the shop it is for must be named.
            if (!fields.shop_domain) refuse(R"(no "shop_domain")");
            break;
        case SignalKind::shop_redact:
            // The shop is all this signal is about, so `resource` stays empty.
            if (!fields.shop_domain) refuse(R"(no "shop_domain")");
            break;
        case SignalKind::data_request:
            // Nothing is required here. Without a customer id the signal goes out with an empty
            // `resource`.
            if (fields.customer_id)
                signal.resource = gid_of(detail::customer_gid_prefix, *fields.customer_id);
            break;
        case SignalKind::ignored:
            break;
    }
    return signal;
}

}  // namespace

SignalKind signal_kind(std::string_view topic) {
    if (topic.starts_with("orders/") || topic.starts_with("fulfillments/") ||
        topic.starts_with("fulfillment_events/"))
        return topic_enum(topic) ? SignalKind::order : SignalKind::ignored;
    if (topic == "customers/create" || topic == "customers/update") return SignalKind::customer;
    if (topic == "customers/delete") return SignalKind::customer_deleted;
    if (topic == "customers/redact") return SignalKind::customer_redact;
    if (topic == "shop/redact") return SignalKind::shop_redact;
    if (topic == "customers/data_request") return SignalKind::data_request;
    // An unknown topic is not an error, so `read_webhook` returns for it without looking at the
    // body.
    return SignalKind::ignored;
}

WebhookSignal read_webhook(std::string_view topic, std::string_view body) {
    const SignalKind kind = signal_kind(topic);
    if (kind == SignalKind::ignored) return {};
    // A copy with the spare bytes at the end that simdjson may read past the text. It and the
    // parser must outlive `document`, which points into both.
    const simdjson::padded_string padded(body);
    simdjson::ondemand::parser parser;
    const Refuse refuse{topic};
    simdjson::ondemand::document document;
    // This finds the structure only. Faults inside values show up while they are read, as
    // exceptions in the block below.
    if (const auto error = parser.iterate(padded).get(document))
        refuse(std::string("not valid JSON (") + simdjson::error_message(error) + ")");
    Fields fields;
    try {
        if (document.type() != simdjson::ondemand::json_type::object)
            refuse("the body is not a JSON object");
        fields = read_fields(document.get_object(), refuse);
        // Past the object's end, the document has no location left.
        const char* rest = nullptr;
        // Any other answer means that something follows the closing brace, as in "{} {}", which
        // reading the object alone would not notice.
        if (document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS)
            refuse("text after the JSON object");
    } catch (const simdjson::simdjson_error& error) {
        // Only simdjson's own faults arrive here. A refusal thrown in the block above is an
        // `ApiError` and passes through with its message.
        std::string where;
        // The position counts from 0 and is left out when the parser has no location to give.
        if (const char* at = nullptr; document.current_location().get(at) == simdjson::SUCCESS)
            where = " at byte " + std::to_string(at - padded.data());
        refuse(std::string("not valid JSON") + where + " (" +
               simdjson::error_message(error.error()) + ")");
    }
    // Runs after the whole body was read, so broken JSON is reported before a missing field.
    return signal_of(kind, fields, refuse);
}

std::span<const std::string_view> subscribed_topics() { return topic_names; }

// Compares the whole topic, case included. A topic without a row gives nothing, which
// `signal_kind` takes as not subscribed.
std::optional<std::string> topic_enum(std::string_view topic) {
    for (const TopicRow& row : topic_rows)
        if (row.rest == topic) return std::string(row.graphql);
    return std::nullopt;
}

// The reverse of `topic_enum`: "ORDERS_CREATE" gives "orders/create".
std::optional<std::string> topic_from_enum(std::string_view topic) {
    for (const TopicRow& row : topic_rows)
        if (row.graphql == topic) return std::string(row.rest);
    return std::nullopt;
}

}  // namespace service::shopify
