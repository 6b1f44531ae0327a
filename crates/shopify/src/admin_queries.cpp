#include "admin_queries.hpp"

#include <stdexcept>
#include <string>

#include "record_fields.hpp"

namespace service::shopify::detail {
namespace {

constexpr std::string_view kPageInfo = "pageInfo {\n  hasNextPage\n  endCursor\n}";

// `head` { `body` } with `body` indented by two spaces, closed on a line of
// its own; `head` may span lines, the last of which gets the brace.
std::string block(std::string_view head, std::string_view body) {
    return std::string(head) + " {\n" + indented(body, 2) + "}";
}

// A connection's selection: its nodes with `fields`, and its page info.
std::string connection(std::string_view head, std::string_view fields) {
    return block(head, block("nodes", fields) + "\n" + std::string(kPageInfo));
}

std::string customer_selection() { return customer_fields("$namespace", "$key"); }

}  // namespace

std::vector<ApiQuery> admin_documents() {
    const std::string customers =
        connection("customers(first: $first, after: $after)", customer_selection());
    const std::string events =
        connection("events(first: $first, after: $after, sortKey: HAPPENED_AT)", event_fields);
    return {
        {"Customers",
         block("query Customers($first: Int!, $after: String, $namespace: String!, $key: String!)",
               customers)},
        {"CustomerSearch",
         block("query CustomerSearch($first: Int!, $after: String, $query: String!, $namespace: "
               "String!, $key: String!)",
               connection("customers(first: $first, after: $after, query: $query)",
                          customer_selection()))},
        {"CustomerProfile",
         block("query CustomerProfile($id: ID!, $namespace: String!, $key: String!)",
               block("customer(id: $id)", customer_selection()))},
        {"CustomerOrders",
         block("query CustomerOrders($id: ID!, $first: Int!, $after: String)",
               block("customer(id: $id)",
                     connection("orders(first: $first, after: $after)",
                                std::string(order_fields) + "\ncustomer {\n  id\n}")))},
        {"OrderFulfillments",
         block("query OrderFulfillments($id: ID!)",
               block("order(id: $id)", "id\n" + block("fulfillments", fulfillment_fields)))},
        {"OrderEvents",
         block("query OrderEvents($id: ID!, $first: Int!)",
               block("order(id: $id)",
                     "id\n" + block("fulfillments",
                                    std::string(fulfillment_fields) + "\n" +
                                        connection("events(first: $first, sortKey: HAPPENED_AT)",
                                                   event_fields))))},
        {"FulfillmentEvents",
         block("query FulfillmentEvents($id: ID!, $first: Int!, $after: String)",
               block("fulfillment(id: $id)", events))},
        {"BulkRun", block("mutation BulkRun($query: String!)",
                          block("bulkOperationRunQuery(query: $query)",
                                block("bulkOperation", "id\nstatus") + "\n" +
                                    block("userErrors", "field\nmessage")))},
        {"BulkPoll",
         block("query BulkPoll($id: ID!)",
               block("node(id: $id)",
                     block("... on BulkOperation", "id\nstatus\nerrorCode\nobjectCount\nurl")))},
    };
}

Operation operation_in(const std::vector<ApiQuery>& documents, std::string_view name) {
    for (const ApiQuery& query : documents)
        if (query.name == name) return Operation{query.name, query.text};
    throw std::logic_error("unknown operation");
}

}  // namespace service::shopify::detail
