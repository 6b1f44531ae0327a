// The GraphQL selection of each Shopify record the decoders read
// (decoders.hpp): one field list per record, which the bulk query and the
// live source's queries both build on. Lines are unindented; `indented`
// places a list in a query.

#ifndef SERVICE_SHOPIFY_SRC_RECORD_FIELDS_HPP_
#define SERVICE_SHOPIFY_SRC_RECORD_FIELDS_HPP_

#include <string>
#include <string_view>

namespace service::shopify::detail {

// `Customer`, but its metafield (`customer_fields`).
inline constexpr std::string_view customer_scalar_fields =
    "id\ndisplayName\nemail\nphone\ncreatedAt";

// `Order`: how an order names its customer differs by source (the parent
// line of an export, `customer { id }` live), so it is not in the list.
inline constexpr std::string_view order_fields = "id\nname";

// `Fulfillment`, but its events, which are a connection (a bulk query cannot
// have one inside the `fulfillments` list).
inline constexpr std::string_view fulfillment_fields =
    "id\ndisplayStatus\ncreatedAt\ninTransitAt\ndeliveredAt\ntrackingInfo {\n  number\n  url\n}";

// `FulfillmentEvent`.
inline constexpr std::string_view event_fields = "id\nstatus\nhappenedAt";

// `fields` with each line indented by `depth` spaces, and a newline after each.
inline std::string indented(std::string_view fields, std::size_t depth) {
    std::string out;
    while (!fields.empty()) {
        const std::size_t end = fields.find('\n');
        out.append(depth, ' ');
        out.append(fields.substr(0, end));
        out += '\n';
        if (end == std::string_view::npos) break;
        fields.remove_prefix(end + 1);
    }
    return out;
}

// The customer's fields with `metafield(namespace: <name_space>, key: <key>)
// { namespace key value }`; the arguments are GraphQL values (variables or
// literals).
inline std::string customer_fields(std::string_view name_space, std::string_view key) {
    return std::string(customer_scalar_fields) +
           "\nmetafield(namespace: " + std::string(name_space) + ", key: " + std::string(key) +
           ") {\n  namespace\n  key\n  value\n}";
}

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_RECORD_FIELDS_HPP_
