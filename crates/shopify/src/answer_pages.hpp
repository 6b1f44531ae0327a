// Reading live answers: the root of an answer, a connection's nodes and page
// info, and `for_each_page`, which follows a connection to its end within
// the bounds of `PageGuard`. Values are read through `AnswerReader`, so a
// fault names the operation and the JSON path.

#ifndef SERVICE_SHOPIFY_SRC_ANSWER_PAGES_HPP_
#define SERVICE_SHOPIFY_SRC_ANSWER_PAGES_HPP_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <service/shopify/admin_api_source.hpp>
#include <simdjson.h>

#include "answer_reader.hpp"
#include "graphql_client.hpp"

namespace service::shopify::detail {

struct PageInfo {
    bool has_next = false;
    std::optional<std::string> end_cursor{};
};

// What receives each node of a connection, with the reader at its place.
using NodeVisitor = std::function<void(const AnswerReader&, simdjson::ondemand::object&)>;

// Parses `answer` and hands `data.<root>` to `on_root`, unless it is null
// (then returns false).
bool read_root(std::string_view what, const Operation& operation,
               const simdjson::padded_string& answer, std::string_view root,
               const std::function<void(const AnswerReader&, simdjson::ondemand::value)>& on_root);

// Reads a connection's `nodes` (each through `on_node`) and `pageInfo`;
// `nodes` (when given) receives the number of nodes.
PageInfo read_connection(const AnswerReader& reader, simdjson::ondemand::value connection,
                         const NodeVisitor& on_node, std::size_t* nodes = nullptr);

// The longest end cursor accepted (Shopify's are about a hundred bytes).
inline constexpr std::size_t kMaxCursor = 4096;

// Bounds one call's paging, whatever the server answers: no cursor of the
// same connection twice (a server repeating one would be followed for
// ever), at most `max_pages` pages and `max_nodes` nodes in all.
class PageGuard {
public:
    PageGuard(std::string_view what, const AdminApiSettings& settings)
        : what_(what), max_pages_(settings.max_pages), max_nodes_(settings.max_nodes) {}

    // A page of `nodes` nodes arrived. Returns the cursor of the next page,
    // or nothing after the last one; throws `ApiError` when a bound is passed.
    std::optional<std::string> next(const PageInfo& page, std::size_t nodes) {
        nodes_ += nodes;
        if (nodes_ > max_nodes_) {
            throw ApiError(std::string(what_), 200, "TOO_LARGE",
                           "more than " + std::to_string(max_nodes_) +
                               " nodes in one call (AdminApiSettings::max_nodes)");
        }
        if (!page.has_next) return std::nullopt;
        if (!page.end_cursor) malformed(what_, "a next page without an end cursor");
        if (page.end_cursor->size() > kMaxCursor)
            malformed(what_, "an end cursor longer than 4096 bytes");
        if (!seen_.insert(*page.end_cursor).second)
            malformed(what_, "the end cursor of an earlier page came again");
        if (++pages_ >= max_pages_) {
            throw ApiError(std::string(what_), 200, "TOO_LARGE",
                           "more than " + std::to_string(max_pages_) +
                               " pages in one call (AdminApiSettings::max_pages)");
        }
        return page.end_cursor;
    }

    // The next pages belong to another connection (whose cursors may equal
    // the last one's); the counts go on.
    void another_connection() { seen_.clear(); }

private:
    std::string_view what_;
    int max_pages_;
    std::size_t max_nodes_;
    int pages_ = 0;
    std::size_t nodes_ = 0;
    std::unordered_set<std::string> seen_;
};

// Requests the pages of a connection from `after` on (null for the first
// page) to their end, with `variables` and "after": the connection is
// `data.<root>`, or `data.<root>.<field>` when `field` is given (a null root
// has none). Every node goes to `on_node`; `guard` bounds the paging.
void for_each_page(const GraphqlClient& client, std::string_view what, const Operation& operation,
                   nlohmann::json variables, std::string_view root, std::string_view field,
                   std::optional<std::string> after, PageGuard& guard, const NodeVisitor& on_node);

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_ANSWER_PAGES_HPP_
