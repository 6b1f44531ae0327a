/*
 * Sends a paged query again and again until its connection ends, passing each node on as it is
 * parsed. for_each_page runs one request per round; read_root parses the answer and finds the
 * root, and read_connection walks the nodes and brings back the page info. The PageGuard then
 * turns that info and the node count into the next cursor or stops the loop. Parsed values live
 * only while read_root runs, so visitors must copy what they keep.
 */
#include "answer_pages.hpp"

#include <utility>

namespace service::shopify::detail {
namespace {

namespace od = simdjson::ondemand;

PageInfo read_page_info(const AnswerReader& r, od::value value) {
    PageInfo info;
    auto object = r.object_or_null(value, "pageInfo");
    if (!object) return info;
    r.fields(*object, [&](std::string_view key, od::value v) {
        if (key == "hasNextPage") {
            info.has_next = r.boolean(v, "pageInfo.hasNextPage");
        } else if (key == "endCursor") {
            // Copied because the view points into the parser's buffer, which is gone once
            // read_root returns, while the cursor is needed for the next request.
            if (const auto cursor = r.text_or_null(v, "pageInfo.endCursor"))
                info.end_cursor = std::string(*cursor);
        }
    });
    return info;
}

}  // namespace

bool read_root(std::string_view what, const Operation& operation,
               const simdjson::padded_string& answer, std::string_view root,
               const std::function<void(const AnswerReader&, od::value)>& on_root) {
    const AnswerReader data(what, operation.name, "data");
    try {
        od::parser parser;
        od::document document = parser.iterate(answer);
        od::value top = document.find_field_unordered("data");
        od::value value = top.find_field_unordered(root);
        if (value.is_null()) return false;
        on_root(data.at(root), value);
        return true;
    } catch (const simdjson::simdjson_error& error) {
        // Only simdjson's own errors, such as a missing root, are turned into a malformed answer
        // here; an ApiError thrown by on_root passes through unchanged.
        malformed(what, std::string("unexpected answer shape: ") + error.what());
    }
}

PageInfo read_connection(const AnswerReader& reader, od::value connection,
                         const NodeVisitor& on_node, std::size_t* nodes) {
    PageInfo info;
    auto object = reader.object_or_null(connection, "connection");
    // A null connection is a fault, whereas a null "nodes" list below counts as an empty page
    // whose pageInfo is still read.
    if (!object) reader.fail("the connection is null");
    reader.fields(*object, [&](std::string_view key, od::value v) {
        if (key == "nodes") {
            auto list = reader.array_or_null(v, "nodes");
            if (!list) return;
            reader.objects(*list, "nodes",
                           [&](const AnswerReader& node, od::object& entry, std::size_t) {
                               on_node(node, entry);
                               if (nodes != nullptr) ++*nodes;
                           });
        } else if (key == "pageInfo") {
            info = read_page_info(reader.at("pageInfo"), v);
        }
    });
    return info;
}

void for_each_page(const GraphqlClient& client, std::string_view what, const Operation& operation,
                   nlohmann::json variables, std::string_view root, std::string_view field,
                   std::optional<std::string> after, PageGuard& guard, const NodeVisitor& on_node) {
    do {
        variables["after"] = after ? nlohmann::json(*after) : nlohmann::json(nullptr);
        const auto answer = client.execute(what, operation, variables);
        // Fresh for each answer: if the root is null, has_next stays false and nodes 0, so the
        // guard ends the loop.
        PageInfo page;
        std::size_t nodes = 0;
        read_root(what, operation, answer, root, [&](const AnswerReader& r, od::value value) {
            if (field.empty()) {
                page = read_connection(r, value, on_node, &nodes);
                return;
            }
            auto object = r.object_or_null(value, root);
            if (!object) return;
            r.fields(*object, [&](std::string_view key, od::value v) {
                if (key == field) page = read_connection(r.at(field), v, on_node, &nodes);
            });
        });
        after = guard.next(page, nodes);
    } while (after);
}

}  // namespace service::shopify::detail
