// The one decoding of each Shopify record the connector reads (`Customer`,
// `Order`, `Fulfillment`, `FulfillmentEvent`), shared by the export reader
// and the live source. Each reads the fields of its selection in
// record_fields.hpp from a simdjson object.
//
// `R` is the reader that gives typed access and names the place of a fault
// in its source's terms: `LineReader` (an export: line and column) or
// `AnswerReader` (a live answer: the operation and the JSON path). It offers
// text_or_null, object_or_null, array_or_null, fields, objects and fail.
//
// Decoding into a record that holds an earlier one reuses its strings and
// lists, so that reading many records allocates little beyond what they
// keep; a field the object lacks is reset. Fields a decoder does not know go
// to `other(key, value)`, which the caller uses for what only it reads
// ("__parentId" of an export, the `events` connection of a live answer).

#ifndef SERVICE_SHOPIFY_SRC_DECODERS_HPP_
#define SERVICE_SHOPIFY_SRC_DECODERS_HPP_

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <service/shopify/mapping.hpp>
#include <simdjson.h>

namespace service::shopify::detail {

namespace od = simdjson::ondemand;

// Ignores the fields a decoder does not know.
inline constexpr auto ignore_other = [](std::string_view, od::value) {};

// Sets `to` to `from`, in the string already there when there is one;
// nothing (a null, or a field the object lacks) resets it.
inline void put_text(std::optional<std::string>& to, std::optional<std::string_view> from) {
    if (!from)
        to.reset();
    else if (to)
        to->assign(*from);
    else
        to.emplace(*from);
}

// Sets `texts[n]` to `text`, reusing the string there, and counts it.
inline void add_text(std::vector<std::string>& texts, std::size_t& n, std::string_view text) {
    if (n < texts.size())
        texts[n].assign(text);
    else
        texts.emplace_back(text);
    ++n;
}

// `FulfillmentEvent { id status happenedAt }`.
template <typename R>
void decode_event(const R& r, od::object& object, FulfillmentEvent& event) {
    bool gid = false;
    bool status = false;
    bool happened = false;
    r.fields(object, [&](std::string_view key, od::value v) {
        if (key == "id") {
            event.gid.assign(r.text_or_null(v, "events.id").value_or(std::string_view()));
            gid = true;
        } else if (key == "status") {
            event.status.assign(r.text_or_null(v, "events.status").value_or(std::string_view()));
            status = true;
        } else if (key == "happenedAt") {
            event.happened_at.assign(
                r.text_or_null(v, "events.happenedAt").value_or(std::string_view()));
            happened = true;
        }
    });
    if (!gid) event.gid.clear();
    if (!status) event.status.clear();
    if (!happened) event.happened_at.clear();
}

// `trackingInfo { number url }` into the fulfillment's lists, nulls left out.
template <typename R>
void decode_tracking_info(const R& r, od::value v, Fulfillment& f, std::size_t& numbers,
                          std::size_t& urls) {
    auto list = r.array_or_null(v, "fulfillments.trackingInfo");
    if (!list) return;
    r.objects(*list, "fulfillments.trackingInfo", [&](const R& entry, od::object& t, std::size_t) {
        entry.fields(t, [&](std::string_view field, od::value tv) {
            if (field == "number") {
                if (auto n = entry.text_or_null(tv, "trackingInfo.number"))
                    add_text(f.tracking_numbers, numbers, *n);
            } else if (field == "url") {
                if (auto u = entry.text_or_null(tv, "trackingInfo.url"))
                    add_text(f.tracking_urls, urls, *u);
            }
        });
    });
}

// `Fulfillment { id displayStatus createdAt inTransitAt deliveredAt
// trackingInfo { number url } }`; its events are cleared, for `other` to
// read when the selection has them.
template <typename R, typename Other = decltype(ignore_other)>
void decode_fulfillment(const R& r, od::object& object, Fulfillment& f,
                        const Other& other = ignore_other) {
    bool gid = false;
    std::optional<std::string_view> status;
    std::optional<std::string_view> created;
    std::optional<std::string_view> in_transit;
    std::optional<std::string_view> delivered;
    std::size_t numbers = 0;
    std::size_t urls = 0;
    f.events.clear();
    r.fields(object, [&](std::string_view key, od::value v) {
        if (key == "id") {
            f.gid.assign(r.text_or_null(v, "fulfillments.id").value_or(std::string_view()));
            gid = true;
        } else if (key == "displayStatus") {
            status = r.text_or_null(v, "fulfillments.displayStatus");
        } else if (key == "createdAt") {
            created = r.text_or_null(v, "fulfillments.createdAt");
        } else if (key == "inTransitAt") {
            in_transit = r.text_or_null(v, "fulfillments.inTransitAt");
        } else if (key == "deliveredAt") {
            delivered = r.text_or_null(v, "fulfillments.deliveredAt");
        } else if (key == "trackingInfo") {
            decode_tracking_info(r, v, f, numbers, urls);
        } else {
            other(key, v);
        }
    });
    if (!gid) f.gid.clear();
    put_text(f.display_status, status);
    put_text(f.created_at, created);
    put_text(f.in_transit_at, in_transit);
    put_text(f.delivered_at, delivered);
    f.tracking_numbers.resize(numbers);
    f.tracking_urls.resize(urls);
}

// A list of fulfillments into `list`, reusing its entries and those in
// `spare`, where the entries it no longer needs wait for a later list;
// `other(entry, key, value, n)` gets the fields `decode_fulfillment` does not
// know of fulfillment n.
template <typename R, typename Other>
void decode_fulfillments(const R& r, od::value v, std::vector<Fulfillment>& list,
                         std::vector<Fulfillment>& spare, const Other& other) {
    std::size_t count = 0;
    if (auto entries = r.array_or_null(v, "fulfillments")) {
        r.objects(*entries, "fulfillments", [&](const R& entry, od::object& f, std::size_t n) {
            if (count == list.size()) {
                if (spare.empty()) {
                    list.emplace_back();
                } else {
                    list.push_back(std::move(spare.back()));
                    spare.pop_back();
                }
            }
            decode_fulfillment(entry, f, list[count++], [&](std::string_view key, od::value fv) {
                other(entry, key, fv, n);
            });
        });
    }
    while (list.size() > count) {
        spare.push_back(std::move(list.back()));
        list.pop_back();
    }
}

// Ignores the fields `decode_fulfillment` does not know.
inline constexpr auto ignore_fulfillment_other = [](const auto&, std::string_view, od::value,
                                                    std::size_t) {};

// `Order { id name customer { id } fulfillments { ... } }`: `customer_gid`
// is the customer's id (absent without a customer). `spare` keeps
// fulfillments for later orders (see `decode_fulfillments`), whose fields
// `decode_fulfillment` does not know go to `fulfillment_other(entry, key,
// value, n)` (a live order's `events`).
template <typename R, typename Other = decltype(ignore_other),
          typename FulfillmentOther = decltype(ignore_fulfillment_other)>
void decode_order(const R& r, od::object& object, Order& order, std::vector<Fulfillment>& spare,
                  const Other& other = ignore_other,
                  const FulfillmentOther& fulfillment_other = ignore_fulfillment_other) {
    bool gid = false;
    bool name = false;
    bool fulfillments = false;
    std::optional<std::string_view> customer;
    r.fields(object, [&](std::string_view key, od::value v) {
        if (key == "id") {
            order.gid.assign(r.text_or_null(v, "id").value_or(std::string_view()));
            gid = true;
        } else if (key == "name") {
            order.name.assign(r.text_or_null(v, key).value_or(std::string_view()));
            name = true;
        } else if (key == "customer") {
            if (auto c = r.object_or_null(v, "customer")) {
                r.fields(*c, [&](std::string_view field, od::value cv) {
                    if (field == "id") customer = r.text_or_null(cv, "customer.id");
                });
            }
        } else if (key == "fulfillments") {
            decode_fulfillments(r, v, order.fulfillments, spare, fulfillment_other);
            fulfillments = true;
        } else {
            other(key, v);
        }
    });
    if (!gid) order.gid.clear();
    if (!name) order.name.clear();
    if (!fulfillments) {
        std::move(order.fulfillments.begin(), order.fulfillments.end(), std::back_inserter(spare));
        order.fulfillments.clear();
    }
    put_text(order.customer_gid, customer);
}

// `metafield(namespace, key) { namespace key value }`: the value; a
// namespace or key other than `options` names is a fault, as the record
// would hold another metafield than the one asked for.
template <typename R>
std::optional<std::string> decode_metafield(const R& r, od::value v,
                                            const MappingOptions& options) {
    auto object = r.object_or_null(v, "metafield");
    if (!object) return std::nullopt;
    std::optional<std::string> value;
    std::optional<std::string> name_space;
    std::optional<std::string> key;
    r.fields(*object, [&](std::string_view field, od::value fv) {
        if (field == "value")
            put_text(value, r.text_or_null(fv, "metafield.value"));
        else if (field == "namespace")
            put_text(name_space, r.text_or_null(fv, "metafield.namespace"));
        else if (field == "key")
            put_text(key, r.text_or_null(fv, "metafield.key"));
    });
    if ((name_space && *name_space != options.metafield_namespace) ||
        (key && *key != options.metafield_key))
        r.fail("metafield " + name_space.value_or("?") + "." + key.value_or("?") +
               " is not the configured " + options.metafield_namespace + "." +
               options.metafield_key);
    return value;
}

// `Customer { id displayName email phone createdAt metafield { ... } }`
// (and `defaultEmailAddress { emailAddress }`, which later API versions
// have in place of `email`).
template <typename R, typename Other = decltype(ignore_other)>
void decode_customer(const R& r, od::object& object, Customer& customer,
                     const MappingOptions& options, const Other& other = ignore_other) {
    customer = Customer{};
    r.fields(object, [&](std::string_view key, od::value v) {
        if (key == "id") {
            customer.gid = r.text_or_null(v, key).value_or(std::string_view());
        } else if (key == "displayName") {
            customer.display_name = r.text_or_null(v, key).value_or(std::string_view());
        } else if (key == "defaultEmailAddress") {
            if (auto address = r.object_or_null(v, key)) {
                r.fields(*address, [&](std::string_view field, od::value av) {
                    if (field == "emailAddress")
                        put_text(customer.email,
                                 r.text_or_null(av, "defaultEmailAddress.emailAddress"));
                });
            }
        } else if (key == "email") {
            put_text(customer.email, r.text_or_null(v, key));
        } else if (key == "phone") {
            put_text(customer.phone, r.text_or_null(v, key));
        } else if (key == "createdAt") {
            customer.created_at = r.text_or_null(v, key).value_or(std::string_view());
        } else if (key == "metafield") {
            customer.discord_username = decode_metafield(r, v, options);
        } else {
            other(key, v);
        }
    });
}

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_DECODERS_HPP_
