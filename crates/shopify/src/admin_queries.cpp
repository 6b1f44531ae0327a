/*
 * Builds the GraphQL documents of the live source by nesting small text helpers. `block` writes
 * one braced selection, `connection` puts nodes and page info into one, and the selection
 * functions join shared field lists, so documents that read the same record ask for the same
 * fields. `admin_documents` pairs each finished text with its operation name, and `operation_in`
 * looks one up by that name. Values that change from call to call stay out of the text and are
 * declared as `$` variables.
 */
#include "admin_queries.hpp"

#include <stdexcept>
#include <string>

#include "record_fields.hpp"

namespace service::shopify::detail {
namespace {

// `endCursor` is the value the next request sends as `$after`; `hasNextPage` tells whether there
// is a next request to make.
constexpr std::string_view kPageInfo = "pageInfo {\n  hasNextPage\n  endCursor\n}";

// `head` { `body` } with `body` indented by two spaces, closed on a line of
// its own; `head` may span lines, the last of which gets the brace.
std::string block(std::string_view head, std::string_view body) {
    // The brace is added directly after the indented body, so `indented` has to end its last line
    // with a newline. Pieces are written from column zero, as each enclosing block indents them
    // again: block("order(id: $id)", "id") puts id two spaces in, and a query around it makes that
    // four.
    return std::string(head) + " {\n" + indented(body, 2) + "}";
}

// A connection's selection: its nodes with `fields`, and its page info.
std::string connection(std::string_view head, std::string_view fields) {
    // The page info stands beside `nodes`, not inside it, because it belongs to the page and not
    // to a record.
    return block(head, block("nodes", fields) + "\n" + std::string(kPageInfo));
}

// Passes variable names instead of a metafield's own values, so the text is the same for every
// mapping. A document using this selection must declare both `$namespace` and `$key`.
std::string customer_selection() { return customer_fields("$namespace", "$key"); }

// An order as the live source reads it: its fields and its customer's id.
std::string order_selection() { return std::string(order_fields) + "\ncustomer {\n  id\n}"; }

// A fulfillment's first `first` events, oldest first.
std::string first_events(std::string_view first) {
    // There is no `after` argument, so this reads only the first page of events; its page info
    // shows whether a fulfillment has more.
    return connection("events(first: " + std::string(first) + ", sortKey: HAPPENED_AT)",
                      event_fields);
}

// An order's whole state: the order, and its fulfillments with their first
// `$events` events (the rest paged through FulfillmentEvents).
std::string order_state_selection() {
    // `fulfillments` is selected as a plain list, hence `block` and not `connection`. A document
    // using this selection must declare `$events`.
    return order_selection() + "\n" +
           block("fulfillments", std::string(fulfillment_fields) + "\n" + first_events("$events"));
}

// The webhook subscription's fields.
constexpr std::string_view kSubscriptionFields =
    "id\ntopic\nendpoint {\n  __typename\n  ... on WebhookHttpEndpoint {\n    callbackUrl\n  }\n}";

}  // namespace

// The variables in a document's head must match those its selections use, since GraphQL refuses
// both an undeclared and an unused one; adding a variable to a shared selection means changing
// every head above it. `nodes` and `node` return an interface type, so record fields need a
// fragment such as `... on Order`, and an object of another type comes back without them.
std::vector<ApiQuery> admin_documents() {
    const std::string customers =
        connection("customers(first: $first, after: $after)", customer_selection());
    // Unlike `first_events`, this takes `$after`, so it can continue from the cursor where an
    // order's first events ended. Both must keep the same sort key, or the cursor would belong to
    // another sequence.
    const std::string events =
        connection("events(first: $first, after: $after, sortKey: HAPPENED_AT)", event_fields);
    // Each name is written twice, as the key for `operation_in` and in the document's head, and
    // the two must stay equal. The mutations also select `userErrors`, because Shopify reports a
    // refused input there in an otherwise successful answer.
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
                     connection("orders(first: $first, after: $after)", order_selection())))},
        {"OrderFulfillments",
         block("query OrderFulfillments($id: ID!)",
               block("order(id: $id)", "id\n" + block("fulfillments", fulfillment_fields)))},
        {"OrderEvents",
         block("query OrderEvents($id: ID!, $first: Int!)",
               block("order(id: $id)",
                     "id\n" + block("fulfillments", std::string(fulfillment_fields) + "\n" +
                                                        first_events("$first"))))},
        {"FulfillmentEvents",
         block("query FulfillmentEvents($id: ID!, $first: Int!, $after: String)",
               block("fulfillment(id: $id)", events))},
        {"OrderState", block("query OrderState($id: ID!, $events: Int!)",
                             block("order(id: $id)", order_state_selection()))},
        {"OrderNodes",
         block("query OrderNodes($ids: [ID!]!, $events: Int!)",
               block("nodes(ids: $ids)", block("... on Order", order_state_selection())))},
        {"CustomerNodes",
         block("query CustomerNodes($ids: [ID!]!, $namespace: String!, $key: String!)",
               block("nodes(ids: $ids)", block("... on Customer", customer_selection())))},
        {"OrdersUpdated",
         block("query OrdersUpdated($first: Int!, $after: String, $query: String!, $events: Int!)",
               connection("orders(first: $first, after: $after, query: $query)",
                          order_state_selection()))},
        {"WebhookSubscriptions",
         block("query WebhookSubscriptions($first: Int!, $after: String)",
               connection("webhookSubscriptions(first: $first, after: $after)",
                          kSubscriptionFields))},
        {"WebhookSubscriptionCreate",
         block("mutation WebhookSubscriptionCreate($topic: WebhookSubscriptionTopic!, "
               "$callbackUrl: URL!)",
               block("webhookSubscriptionCreate(topic: $topic, webhookSubscription: "
                     "{callbackUrl: $callbackUrl, format: JSON})",
                     block("webhookSubscription", kSubscriptionFields) + "\n" +
                         block("userErrors", "field\nmessage")))},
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

// The result refers to the strings in `documents`, so that vector must outlive the operation and
// stay unchanged while it is used.
Operation operation_in(const std::vector<ApiQuery>& documents, std::string_view name) {
    for (const ApiQuery& query : documents)
        if (query.name == name) return Operation{query.name, query.text};
    // Callers here pass names as literals, so a miss is a mistake in the code and not a failed
    // request, hence a logic_error instead of an `ApiError`.
    throw std::logic_error("unknown operation");
}

}  // namespace service::shopify::detail
