// AdminApiSource: the current state of single orders and customers, many at
// once through `nodes(ids:)` sized to the cost bucket, and everything updated
// since a time. Each order is read with the selection of OrderState (the
// order, its fulfillments and their events), so its records are the ones the
// other reads of the source give.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "admin_source_state.hpp"
#include "gid.hpp"
#include "service/shopify/admin_api_source.hpp"

namespace service::shopify {
namespace {

namespace od = simdjson::ondemand;
using detail::AnswerReader;
using detail::Operation;
using detail::PageGuard;
using detail::PageInfo;

// The most one query may ask for, whatever the bucket holds.
constexpr double kMaxQueryCost = 1000;

// A gid of `type` whose id is a positive number: "gid://shopify/Order/12".
bool plain_gid(std::string_view gid, std::string_view type) {
    // The type test comes first because substr throws when its start lies past the end of the gid.
    if (detail::gid_type(gid) != type) return false;
    // The tail begins after the prefix, the type and the slash that follows it: "12" for the gid
    // in the example above.
    const std::string_view tail = gid.substr(detail::gid_prefix.size() + type.size() + 1);
    // Twenty digits is the length of the largest unsigned 64-bit number, 18446744073709551615. A
    // leading zero is refused, so "0" and "012" both fail and one id has a single spelling.
    return !tail.empty() && tail.size() <= 20 && tail.front() != '0' &&
           std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The gids of `type` in `gids`, each once, in their order.
std::vector<std::string> distinct(std::span<const std::string> gids, std::string_view type) {
    // Gids that fail plain_gid are dropped without an error, so the result can be shorter than
    // `gids`, or empty.
    std::vector<std::string> out;
    // The set holds views of the caller's strings, which stay put during the call. Views of the
    // copies in `out` would break when the vector grows and moves them.
    std::unordered_set<std::string_view> seen;
    for (const std::string& gid : gids)
        if (plain_gid(gid, type) && seen.insert(gid).second) out.push_back(gid);
    return out;
}

// Tracking is derived from the order's events, so its event lists must be complete by now: callers
// run read_more_events before this.
OrderState order_state(const Order& order) {
    return OrderState{.order = map_order(order),
                      .fulfillments = map_fulfillments(order),
                      .tracking = tracking_from_events(order)};
}

CustomerState customer_state(const Customer& customer) {
    return CustomerState{.customer = map_customer(customer), .profile = map_profile(customer)};
}

// "updated_at:>='2026-01-02T03:04:05Z'", `since` rounded down to the second.
std::string updated_since(std::chrono::system_clock::time_point since) {
    // Rounding down can only widen the search: 03:04:05.9 asks from 03:04:05, so a change within
    // that second is not missed. floor also rounds down for times before 1970, where a plain cast
    // would round up.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss time(seconds - days);
    char text[64];
    // system_clock counts in UTC, hence the fixed Z. With a four-digit year the text takes 35
    // characters, well within the buffer.
    std::snprintf(text, sizeof text, "updated_at:>='%04d-%02u-%02uT%02d:%02d:%02dZ'",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace

void AdminApiSource::State::decode_order_state(const AnswerReader& r, od::object& node,
                                               Order& order, std::vector<Fulfillment>& spare,
                                               std::vector<PageInfo>& pages) {
    // orders_updated_since passes the same `pages` for one order after another. An entry left from
    // the previous order would make read_more_events follow a list that is not this order's.
    pages.clear();
    detail::decode_order(r, node, order, spare, detail::ignore_other, events_reader(order, pages));
}

namespace {

// How many ids the next chunk asks for, and what it is expected to cost:
// as many as `budget` holds at `per_id` a piece, with one to spare (a chunk
// may ask for a little more than its ids' share: the query's own fields);
// one, at no known cost, while either is unknown.
struct Chunk {
    // One is also the smallest chunk, so a chunk that succeeds moves in_chunks forward by at least
    // one id.
    std::size_t ids = 1;
    std::optional<double> cost{};
};

// With a budget of 1000 and 10 per id, fit is 100 - 1 = 99; if kMaxNodeIds allows 99 ids, the
// expected cost is 10 * 100 = 1000. With 600 per id, fit is 1 - 1 = 0, so the chunk stays at one
// id and its cost is capped at 1000 instead of 1200.
Chunk next_chunk(std::optional<double> per_id, double budget, std::size_t left) {
    Chunk chunk;
    if (per_id && *per_id > 0 && budget > 0) {
        const double fit = std::floor(budget / *per_id) - 1;
        if (fit >= 1) chunk.ids = std::min(detail::kMaxNodeIds, static_cast<std::size_t>(fit));
        chunk.cost = std::min(budget, *per_id * static_cast<double>(chunk.ids + 1));
    }
    // The cut to what is left comes after the cost was worked out, so a short last chunk still
    // carries the estimate of the longer one. `left` must not be zero, or the chunk would be
    // empty.
    chunk.ids = std::min(chunk.ids, left);
    return chunk;
}

// Hands each object of the answer's `data.nodes` to `on_node`; a null node
// is an id Shopify does not have.
void read_nodes(std::string_view what, const Operation& operation,
                const simdjson::padded_string& answer, const detail::NodeVisitor& on_node) {
    detail::read_root(what, operation, answer, "nodes",
                      [&](const AnswerReader& r, od::value value) {
                          auto list = r.array_or_null(value, "nodes");
                          // A null list is read as no nodes, not as an error.
                          if (!list) return;
                          // The index counts null entries too, so the reader made for an element
                          // carries its true position in the answer.
                          std::size_t index = 0;
                          for (auto element : *list) {
                              const AnswerReader at = r.at("nodes", index++);
                              // value_unsafe does no check of its own, so the element's error has
                              // to be ruled out before it is called.
                              if (element.error() != simdjson::SUCCESS)
                                  at.fail_json(element.error());
                              auto object = at.object_or_null(element.value_unsafe(), "nodes");
                              if (object) on_node(at, *object);
                          }
                      });
}

}  // namespace

std::optional<double> AdminApiSource::State::cost_per_id(std::string_view name) const {
    // The value is copied out under the lock, so the caller holds no reference into a map that
    // in_chunks may be changing for another call.
    const std::lock_guard lock(node_cost_mutex);
    const auto found = node_cost.find(std::string(name));
    return found == node_cost.end() ? std::nullopt : std::optional<double>(found->second);
}

// Sends `ids` in chunks and learns the query's cost per id on the way. While no cost is known, a
// chunk holds one id. If that call reports 12 and the budget is 1000, the next chunk may hold
// floor(83.3) - 1 = 82 ids, within kMaxNodeIds. The learned cost is kept by query name, so later
// calls start from it.
void AdminApiSource::State::in_chunks(std::string_view what, std::string_view name,
                                      const std::vector<std::string>& ids, nlohmann::json variables,
                                      const detail::NodeVisitor& on_node) const {
    const Operation asked = operation(name);
    std::size_t next = 0;
    while (next < ids.size()) {
        // Read again for each chunk. While the bucket's size is unknown the budget is 0, which
        // makes next_chunk fall back to a single id.
        const double budget = std::min(kMaxQueryCost, client.bucket_maximum().value_or(0));
        const Chunk chunk = next_chunk(cost_per_id(name), budget, ids.size() - next);
        const auto first = ids.begin() + static_cast<std::ptrdiff_t>(next);
        variables["ids"] =
            std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(chunk.ids));
        detail::CallCost cost{.expected = chunk.cost, .requested = std::nullopt};
        simdjson::padded_string answer;
        try {
            answer = client.execute(what, asked, variables, &cost);
        } catch (const ApiError& error) {
            // Dearer than expected: half the chunk next time.
            if (error.error_code() != "MAX_COST_EXCEEDED" || chunk.ids == 1) throw;
            const std::lock_guard lock(node_cost_mutex);
            // The price is set so that half the chunk would fill the budget: 80 ids refused at
            // 1000 give 1000 / 40 = 25 per id, and the next chunk holds 40 - 1 = 39. `next` has
            // not moved, so the same ids are asked for again. A refused chunk of one id cannot
            // shrink and was rethrown above.
            node_cost[std::string(name)] = budget / std::floor(static_cast<double>(chunk.ids) / 2);
            continue;
        }
        if (cost.requested && *cost.requested > 0) {
            const std::lock_guard lock(node_cost_mutex);
            // The query's fixed cost is spread over the ids, so a small chunk overstates the price
            // per id and the next, larger chunk errs on the cheap side.
            node_cost[std::string(name)] = *cost.requested / static_cast<double>(chunk.ids);
        }
        next += chunk.ids;
        read_nodes(what, asked, answer, on_node);
    }
}

std::optional<OrderState> AdminApiSource::fetch_order(std::string_view order_gid) const {
    constexpr std::string_view what = "fetch_order";
    // A gid of another type or shape gives no result, the same as an unknown order, and no request
    // is sent for it.
    if (!plain_gid(order_gid, "Order")) return std::nullopt;
    const Operation operation = state_->operation("OrderState");
    const auto answer = state_->client.execute(
        what, operation, nlohmann::json{{"id", order_gid}, {"events", detail::kStateEventsPage}});
    Order order;
    std::vector<Fulfillment> spare;
    std::vector<PageInfo> pages;
    bool found = false;
    detail::read_root(what, operation, answer, "order", [&](const AnswerReader& r, od::value node) {
        auto object = r.object_or_null(node, "order");
        // A null order leaves `found` false, which becomes an empty result below.
        if (!object) return;
        State::decode_order_state(r, *object, order, spare, pages);
        found = true;
    });
    if (!found) return std::nullopt;
    // The order was asked for by this gid, so it can stand in when the answer carries none.
    if (order.gid.empty()) order.gid = std::string(order_gid);
    PageGuard guard(what, state_->settings);
    // Runs after the answer has been read and before order_state, which needs the complete events
    // for the tracking.
    state_->read_more_events(what, order, pages, guard);
    return order_state(order);
}

std::optional<CustomerState> AdminApiSource::fetch_customer(std::string_view customer_gid) const {
    constexpr std::string_view what = "fetch_customer";
    if (!plain_gid(customer_gid, "Customer")) return std::nullopt;
    const MappingOptions& mapping = state_->settings.mapping;
    nlohmann::json variables = detail::metafield_variables(mapping);
    // The id joins the metafield variables in one object, since the query takes them together.
    variables["id"] = customer_gid;
    const Operation operation = state_->operation("CustomerProfile");
    const auto answer = state_->client.execute(what, operation, variables);
    std::optional<CustomerState> found;
    detail::read_root(what, operation, answer, "customer",
                      [&](const AnswerReader& r, od::value node) {
                          auto object = r.object_or_null(node, "customer");
                          // A null customer leaves `found` empty, and that is what the caller
                          // gets.
                          if (!object) return;
                          Customer customer;
                          detail::decode_customer(r, *object, customer, mapping);
                          found = customer_state(customer);
                      });
    return found;
}

// Gids that are malformed, repeated or unknown to Shopify have no entry in the result, so match
// the states to the request by gid and not by position.
std::vector<OrderState> AdminApiSource::fetch_orders(
    std::span<const std::string> order_gids) const {
    constexpr std::string_view what = "fetch_orders";
    std::vector<OrderState> states;
    // Decoded one chunk at a time; the long event lists are followed after
    // the chunk's answer is read.
    std::vector<Order> orders;
    // pages[i] belongs to orders[i], so the two vectors must grow and shrink together.
    std::vector<std::vector<PageInfo>> pages;
    std::vector<Fulfillment> spare;
    PageGuard guard(what, state_->settings);
    // Called once, after in_chunks has returned, so `orders` then holds the orders of all chunks.
    // One guard serves the extra event pages of all these orders.
    const auto finish = [&] {
        for (std::size_t i = 0; i < orders.size(); ++i) {
            state_->read_more_events(what, orders[i], pages[i], guard);
            states.push_back(order_state(orders[i]));
        }
        orders.clear();
        pages.clear();
    };
    state_->in_chunks(what, "OrderNodes", distinct(order_gids, "Order"),
                      nlohmann::json{{"events", detail::kStateEventsPage}},
                      [&](const AnswerReader& r, od::object& node) {
                          // This reference is good only within the callback: the next emplace_back
                          // may move the orders.
                          Order& order = orders.emplace_back();
                          State::decode_order_state(r, node, order, spare, pages.emplace_back());
                          // Among many nodes there is no single requested gid to fall back on, as
                          // fetch_order has, so an order without one is dropped from both vectors.
                          if (order.gid.empty()) {
                              orders.pop_back();
                              pages.pop_back();
                          }
                      });
    finish();
    return states;
}

std::vector<CustomerState> AdminApiSource::fetch_customers(
    std::span<const std::string> customer_gids) const {
    constexpr std::string_view what = "fetch_customers";
    const MappingOptions& mapping = state_->settings.mapping;
    std::vector<CustomerState> states;
    Customer customer;
    state_->in_chunks(what, "CustomerNodes", distinct(customer_gids, "Customer"),
                      detail::metafield_variables(mapping),
                      [&](const AnswerReader& r, od::object& node) {
                          detail::decode_customer(r, node, customer, mapping);
                          // The state is built before the next node is decoded into the same
                          // Customer. A node without a gid is left out.
                          if (!customer.gid.empty()) states.push_back(customer_state(customer));
                      });
    return states;
}

std::vector<OrderState> AdminApiSource::orders_updated_since(
    std::chrono::system_clock::time_point since) const {
    constexpr std::string_view what = "orders_updated_since";
    std::vector<OrderState> states;
    PageGuard guard(what, state_->settings);
    // Separate from `guard`, so following long event lists does not touch the guard used for the
    // walk over order pages.
    PageGuard events_guard(what, state_->settings);
    Order order;
    std::vector<Fulfillment> spare;
    std::vector<PageInfo> pages;
    detail::for_each_page(state_->client, what, state_->operation("OrdersUpdated"),
                          nlohmann::json{{"first", detail::kUpdatedOrdersPage},
                                         {"query", updated_since(since)},
                                         {"events", detail::kStateEventsPage}},
                          "orders", {}, std::nullopt, guard,
                          [&](const AnswerReader& r, od::object& node) {
                              State::decode_order_state(r, node, order, spare, pages);
                              // The remaining events are fetched here, between two orders of one
                              // page, because `order` and `pages` are reused for the next order.
                              state_->read_more_events(what, order, pages, events_guard);
                              states.push_back(order_state(order));
                          });
    return states;
}

std::vector<CustomerState> AdminApiSource::customers_updated_since(
    std::chrono::system_clock::time_point since) const {
    const MappingOptions& mapping = state_->settings.mapping;
    std::vector<CustomerState> states;
    nlohmann::json variables = detail::metafield_variables(mapping);
    variables["first"] = detail::kCustomersPage;
    // The filter includes its start and is rounded to the second, so two calls whose times touch
    // can both return the same customer.
    variables["query"] = updated_since(since);
    state_->each_customer(
        "customers_updated_since", "CustomerSearch", variables, mapping,
        [&](const Customer& customer) { states.push_back(customer_state(customer)); });
    return states;
}

double AdminApiSource::cost_spent() const { return state_->client.cost_spent(); }

}  // namespace service::shopify
