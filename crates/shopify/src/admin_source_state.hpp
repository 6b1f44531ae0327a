// Internal: what every AdminApiSource operation shares: the settings, the
// client with its cost bucket, the documents, and the reads of customers and
// orders that several operations make.

#ifndef SERVICE_SHOPIFY_SRC_ADMIN_SOURCE_STATE_HPP_
#define SERVICE_SHOPIFY_SRC_ADMIN_SOURCE_STATE_HPP_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <service/shopify/admin_api_source.hpp>
#include <simdjson.h>

#include "admin_queries.hpp"
#include "admin_settings.hpp"
#include "answer_pages.hpp"
#include "answer_reader.hpp"
#include "bulk_operation.hpp"
#include "decoders.hpp"
#include "graphql_client.hpp"

namespace service::shopify {

namespace detail {

inline nlohmann::json metafield_variables(const MappingOptions& options) {
    return nlohmann::json{{"namespace", options.metafield_namespace},
                          {"key", options.metafield_key}};
}

}  // namespace detail

struct AdminApiSource::State {
    using AnswerReader = detail::AnswerReader;
    using PageInfo = detail::PageInfo;
    using PageGuard = detail::PageGuard;
    using Operation = detail::Operation;

    explicit State(AdminApiSettings given)
        : settings(std::move(given)),
          clock(settings.clock ? settings.clock : std::make_shared<const SystemClock>()),
          client(detail::client_settings(settings), *clock) {}

    Operation operation(std::string_view name) const {
        return detail::operation_in(documents, name);
    }

    // Pages through `customers` with operation `name`, handing every
    // customer, decoded for the metafield of `options`, to `on_customer`.
    void each_customer(std::string_view what, std::string_view name, nlohmann::json variables,
                       const MappingOptions& options,
                       const std::function<void(const Customer&)>& on_customer) const {
        PageGuard guard(what, settings);
        Customer customer;
        detail::for_each_page(client, what, operation(name), std::move(variables), "customers", {},
                              std::nullopt, guard,
                              [&](const AnswerReader& r, simdjson::ondemand::object& node) {
                                  detail::decode_customer(r, node, customer, options);
                                  on_customer(customer);
                              });
    }

    // What reads the `events` connection of each fulfillment of `order`
    // (the first page) and keeps its page info in `pages`, for
    // `decode_fulfillments`.
    static auto events_reader(Order& order, std::vector<PageInfo>& pages) {
        return [&order, &pages](const AnswerReader& entry, std::string_view field,
                                simdjson::ondemand::value v, std::size_t n) {
            if (field != "events") return;
            if (pages.size() <= n) pages.resize(n + 1);
            pages[n] = detail::read_connection(
                entry.at("events"), v,
                [&](const AnswerReader& er, simdjson::ondemand::object& event) {
                    detail::decode_event(er, event, order.fulfillments[n].events.emplace_back());
                });
        };
    }

    // The order with its fulfillments, and their events when `with_events`.
    std::optional<Order> read_order(std::string_view what, const std::string& gid,
                                    bool with_events) const {
        Order order;
        std::vector<Fulfillment> spare;
        std::vector<PageInfo> pages;
        const nlohmann::json variables =
            with_events ? nlohmann::json{{"id", gid}, {"first", detail::kEventsPage}}
                        : nlohmann::json{{"id", gid}};
        const Operation asked = operation(with_events ? "OrderEvents" : "OrderFulfillments");
        const auto answer = client.execute(what, asked, variables);
        const bool found = detail::read_root(
            what, asked, answer, "order",
            [&](const AnswerReader& r, simdjson::ondemand::value node) {
                auto object = r.object_or_null(node, "order");
                if (!object) return;
                r.fields(*object, [&](std::string_view key, simdjson::ondemand::value v) {
                    if (key == "fulfillments")
                        detail::decode_fulfillments(r, v, order.fulfillments, spare,
                                                    events_reader(order, pages));
                });
            });
        if (!found) return std::nullopt;
        order.gid = gid;
        if (with_events) {
            PageGuard guard(what, settings);
            read_more_events(what, order, pages, guard);
        }
        return order;
    }

    // Follows each fulfillment's events from its first page (`pages`, as
    // `events_reader` left them) to their end.
    void read_more_events(std::string_view what, Order& order, std::vector<PageInfo>& pages,
                          PageGuard& guard) const {
        pages.resize(order.fulfillments.size());
        for (std::size_t i = 0; i < order.fulfillments.size(); ++i) {
            guard.another_connection();
            Fulfillment& fulfillment = order.fulfillments[i];
            std::optional<std::string> after = guard.next(pages[i], fulfillment.events.size());
            if (!after) continue;
            detail::for_each_page(
                client, what, operation("FulfillmentEvents"),
                nlohmann::json{{"id", fulfillment.gid}, {"first", detail::kMoreEventsPage}},
                "fulfillment", "events", std::move(after), guard,
                [&](const AnswerReader& r, simdjson::ondemand::object& event) {
                    detail::decode_event(r, event, fulfillment.events.emplace_back());
                });
        }
    }

    // Reads an order-state node (the OrderState selection) into `order`, and
    // each fulfillment's first page of events into `pages`.
    static void decode_order_state(const AnswerReader& r, simdjson::ondemand::object& node,
                                   Order& order, std::vector<Fulfillment>& spare,
                                   std::vector<PageInfo>& pages);

    // Reads `ids` through the `nodes(ids:)` operation `name`, in chunks whose
    // requested cost fits the bucket, handing each node that is an object to
    // `on_node` (a null node is an id Shopify does not have); `variables`
    // holds the operation's other variables.
    //
    // A chunk is as many ids as the bucket's maximum (at most the 1000 points
    // one query may ask for) holds at what one id was last seen to ask for;
    // the first, before that is known, is a single id. The bucket then waits
    // until it holds the chunk's cost before sending it, so that a bucket
    // whose state is known is never asked for more than it has.
    void in_chunks(std::string_view what, std::string_view name,
                   const std::vector<std::string>& ids, nlohmann::json variables,
                   const detail::NodeVisitor& on_node) const;

    // What one id of the `nodes(ids:)` operation `name` was last seen to ask for.
    std::optional<double> cost_per_id(std::string_view name) const;

    detail::BulkContext bulk() const {
        return {.client = client, .documents = documents, .settings = settings, .clock = *clock};
    }

    AdminApiSettings settings;
    std::shared_ptr<const Clock> clock;
    detail::GraphqlClient client;
    std::vector<ApiQuery> documents = detail::admin_documents();

    // What one id of a `nodes(ids:)` operation was last seen to ask for (the
    // requested cost of its last answer over its ids), by operation name.
    mutable std::mutex node_cost_mutex;
    mutable std::unordered_map<std::string, double> node_cost;
};

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_SRC_ADMIN_SOURCE_STATE_HPP_
