// The bulk-operation queries whose results `read_bulk_export` reads.

#ifndef SERVICE_SHOPIFY_QUERIES_HPP_
#define SERVICE_SHOPIFY_QUERIES_HPP_

#include <string>
#include <string_view>
#include <vector>

#include <service/shopify/mapping.hpp>

namespace service::shopify {

// The Admin API version the queries are written and validated for.
inline constexpr std::string_view default_api_version = "2025-01";

// A named GraphQL query text.
struct BulkQuery {
    // A file-name-safe name, e.g. "store".
    std::string name{};
    // The query, ready for `bulkOperationRunQuery(query: ...)`.
    std::string text{};

    bool operator==(const BulkQuery&) const = default;
};

// The bulk queries to run, with the metafield of `options` in them (written
// as GraphQL string literals, so any text is quoted safely). Their results,
// concatenated in any order of whole files, form one export.
std::vector<BulkQuery> bulk_queries(const MappingOptions& options = {});

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_QUERIES_HPP_
