// AdminApiSource: the ShopifyDataSource operations over the live Admin API.
// The documents are in admin_queries, the settings' checks in
// admin_settings, the reads every operation shares in admin_source_state,
// the reading of answers and paging in answer_pages, the records' decoding
// in decoders.hpp and the bulk operation in bulk_operation. The reads of
// records' current state are in record_state, the webhook subscriptions in
// webhook_subscriptions.

#include "service/shopify/admin_api_source.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>
#include <service/shopify/bulk_export.hpp>
#include <simdjson.h>

#include "admin_queries.hpp"
#include "admin_source_state.hpp"
#include "answer_pages.hpp"
#include "answer_reader.hpp"
#include "bulk_operation.hpp"
#include "decoders.hpp"
#include "gid.hpp"
#include "graphql_client.hpp"
#include "service/base/ascii.hpp"

namespace service::shopify {
namespace {

namespace ondemand = simdjson::ondemand;
using detail::AnswerReader;
using detail::metafield_variables;
using detail::Operation;
using detail::PageGuard;

// A value for Shopify's search syntax: quoted, with backslash and double
// quote escaped.
std::string search_value(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // The backslash goes in just before the character it protects, so a"b comes out as "a\"b".
        // A bare double quote would end the value early, and the rest of the text would be read as
        // search operators.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::vector<ApiQuery> admin_api_queries() { return detail::admin_documents(); }

// Building State also checks the settings: its client is made from client_settings, so a refused
// setting leaves this constructor as an ApiError before any request is made.
AdminApiSource::AdminApiSource(AdminApiSettings settings)
    : state_(std::make_unique<State>(std::move(settings))) {}

// Defined here because State is complete only in this source file's includes; deleting it through
// the pointer needs the full type.
AdminApiSource::~AdminApiSource() = default;

std::vector<ShopifyOrder> AdminApiSource::orders_for_customer(std::string_view customer_id) const {
    constexpr std::string_view what = "orders_for_customer";
    std::vector<ShopifyOrder> orders;
    // An id that is not a customer gid gives an empty list without a request.
    if (!customer_id.starts_with(detail::customer_gid_prefix)) return orders;
    PageGuard guard(what, state_->settings);
    // One Order is decoded into for every node, so each must be mapped into the result before the
    // next node is read.
    Order order;
    std::vector<Fulfillment> spare;
    // Starts at the first page (no cursor) and follows `data.customer.orders` to its end. The
    // guard counts pages and nodes over the whole call and throws when a bound is passed, so a
    // caller never takes a cut-off list for the full one.
    detail::for_each_page(state_->client, what, state_->operation("CustomerOrders"),
                          nlohmann::json{{"id", customer_id}, {"first", detail::kOrdersPage}},
                          "customer", "orders", std::nullopt, guard,
                          [&](const AnswerReader& r, ondemand::object& node) {
                              detail::decode_order(r, node, order, spare);
                              orders.push_back(map_order(order));
                          });
    return orders;
}

std::vector<ShopifyFulfillment> AdminApiSource::fulfillments_for_order(
    std::string_view order_id) const {
    const auto gid = order_gid(order_id);
    if (!gid) return {};
    // The false leaves events out, so a single query answers and no further pages are read.
    const auto order = state_->read_order("fulfillments_for_order", *gid, false);
    // An order Shopify answers with null gives the same empty list as an order without
    // fulfillments.
    return order ? map_fulfillments(*order) : std::vector<ShopifyFulfillment>{};
}

std::vector<ShopifyTracking> AdminApiSource::tracking_for_order(std::string_view order_id) const {
    const auto gid = order_gid(order_id);
    if (!gid) return {};
    // The true also reads every event: the first 50 of each fulfillment come with the order, the
    // rest in pages of 250. A fulfillment with 320 events therefore takes two more pages, of 250
    // and 20.
    const auto order = state_->read_order("tracking_for_order", *gid, true);
    return order ? tracking_from_events(*order) : std::vector<ShopifyTracking>{};
}

// Gathers candidates from a search on `key` and, when the setting asks for it, a scan of the whole
// store, then lets the in-memory source choose among them. `second` is never sent to Shopify; it
// counts only in that last step.
std::vector<ShopifyCustomerProfile> AdminApiSource::find_customer_profiles(
    std::string_view key, std::string_view second) const {
    constexpr std::string_view what = "find_customer_profiles";
    const MappingOptions& mapping = state_->settings.mapping;
    std::unordered_map<std::string, Customer> found;
    std::vector<std::string> order;
    const auto keep = [&](const Customer& customer) {
        // Only the first copy of a gid is kept, and `order` grows with `found`. Every gid in
        // `order` thus has an entry, which the `found.at` below relies on.
        if (found.emplace(customer.gid, customer).second) order.push_back(customer.gid);
    };

    nlohmann::json variables = metafield_variables(mapping);
    variables["first"] = detail::kProfilesPage;
    variables["query"] = "email:" + search_value(key) + " OR phone:" + search_value(key);
    state_->each_customer(what, "CustomerSearch", variables, mapping, keep);

    if (state_->settings.profile_metafield_scan) {
        // Every customer in the store's order; those whose metafield matches
        // and that the search did not return are read one by one.
        std::vector<std::string> store_order;
        std::vector<std::string> missing;
        nlohmann::json scan = metafield_variables(mapping);
        scan["first"] = detail::kCustomersPage;
        // This pass only notes gids. `found` stays as the search left it until the scan is over,
        // and the matches are fetched afterwards through `keep`.
        state_->each_customer(what, "Customers", scan, mapping, [&](const Customer& customer) {
            store_order.push_back(customer.gid);
            // The comparison ignores case, and the lookup in `found` saves a second request for a
            // customer the search already returned.
            if (customer.discord_username && base::iequals(*customer.discord_username, key) &&
                !found.contains(customer.gid))
                missing.push_back(customer.gid);
        });
        for (const std::string& gid : missing) {
            nlohmann::json one = metafield_variables(mapping);
            one["id"] = gid;
            const Operation profile = state_->operation("CustomerProfile");
            const auto answer = state_->client.execute(what, profile, one);
            detail::read_root(what, profile, answer, "customer",
                              [&](const AnswerReader& r, ondemand::value node) {
                                  auto object = r.object_or_null(node, "customer");
                                  // A customer that is null by now, such as one deleted since the
                                  // scan, is left out instead of failing the call.
                                  if (!object) return;
                                  Customer customer;
                                  detail::decode_customer(r, *object, customer, mapping);
                                  keep(customer);
                              });
        }
        std::unordered_map<std::string, std::size_t> rank;
        for (std::size_t i = 0; i < store_order.size(); ++i) rank.emplace(store_order[i], i);
        // Puts the candidates in the scan's order. A gid the scan did not return ranks after all
        // others, and the stable sort keeps such gids in the order they were found. With a scan of
        // A, B, C, the candidates C, X, A rank 2, 3, 0 and become A, C, X.
        std::stable_sort(
            order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
                const auto ra = rank.find(a);
                const auto rb = rank.find(b);
                const std::size_t na = ra == rank.end() ? store_order.size() : ra->second;
                const std::size_t nb = rb == rank.end() ? store_order.size() : rb->second;
                return na < nb;
            });
    }

    // The interface's own rule decides among the candidates.
    InMemoryShopifySource candidates;
    for (const std::string& gid : order)
        candidates.customer_profiles.push_back(map_profile(found.at(gid)));
    return candidates.find_customer_profiles(key, second);
}

std::vector<ShopifyCustomer> AdminApiSource::fetch_customers(const MappingOptions& options) const {
    std::vector<ShopifyCustomer> customers;
    // The same `options` must supply these variables and the decoding below, or the decoder would
    // look for another metafield than the one requested.
    nlohmann::json variables = metafield_variables(options);
    variables["first"] = detail::kCustomersPage;
    state_->each_customer(
        "fetch_customers", "Customers", variables, options,
        [&](const Customer& customer) { customers.push_back(map_customer(customer)); });
    return customers;
}

std::vector<ShopifyCustomer> AdminApiSource::fetch_customers() const {
    return fetch_customers(state_->settings.mapping);
}

Store AdminApiSource::run_bulk_export() const {
    const detail::TemporaryFile combined;
    const auto span = state_->settings.bulk_deadline;
    // A fixed point in time, taken once before the loop, so all the bulk queries share one span.
    // If the span is 60 minutes and the first query uses 40, the others have 20 left between them.
    const detail::Deadline deadline{
        .at = state_->clock->now() + span, .span = span, .setting = "bulk_deadline"};
    // Each query is started, awaited and appended before the next one starts. The combined file is
    // read only after the last, with the mapping the queries were built from.
    for (const BulkQuery& query : bulk_queries(state_->settings.mapping)) {
        const std::string id = detail::start_bulk(state_->bulk(), query.text);
        // A completed operation without objects has no result file.
        if (const auto url = detail::await_bulk(state_->bulk(), id, deadline))
            detail::append_result(state_->bulk(), *url, combined.path(), deadline);
    }
    return read_bulk_export(combined.path(), state_->settings.mapping);
}

std::uint64_t AdminApiSource::rate_limit_waits() const { return state_->client.rate_limit_waits(); }

void AdminApiSource::cancel() const { state_->client.cancel(); }

}  // namespace service::shopify
