#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <service/shopify/queries.hpp>

#include "record_fields.hpp"

namespace service::shopify {
namespace {

// A GraphQL string literal: JSON's string syntax is a subset of GraphQL's.
std::string literal(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

std::vector<BulkQuery> bulk_queries(const MappingOptions& options) {
    // Two connections, orders nested one level under customers: each order
    // is its own line with the customer's gid as "__parentId". Fulfillments
    // are a plain list and stay in their order's line; their events (a
    // connection inside that list) cannot be exported, so the timestamps
    // stand in for them. `email` is deprecated in 2025-01, but its
    // replacement `defaultEmailAddress` is not in that version's schema.
    using detail::indented;
    std::string store = "{\n  customers {\n    edges {\n      node {\n";
    store += indented(detail::customer_fields(literal(options.metafield_namespace),
                                              literal(options.metafield_key)),
                      8);
    store += "        orders {\n          edges {\n            node {\n";
    store += indented(detail::order_fields, 14);
    store += "              fulfillments {\n";
    store += indented(detail::fulfillment_fields, 16);
    store += "              }\n            }\n          }\n        }\n      }\n    }\n  }\n}\n";
    return {BulkQuery{.name = "store", .text = std::move(store)}};
}

}  // namespace service::shopify
