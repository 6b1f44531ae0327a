// A `ShopifyDataSource` that asks the store itself, through Shopify's Admin
// GraphQL API.
//
// Records come from the shared mapping (mapping.hpp), so they are the ones a
// bulk export of the same store gives, except tracking: this source reads the
// fulfillment events themselves (`tracking_from_events`), which an export
// cannot carry. Every connection is followed to its end.
//
// Failures: a THROTTLED answer waits (requested - available) / restoreRate
// seconds and retries; HTTP 429 waits `Retry-After`; HTTP 5xx, a reset
// connection or a timeout retry with capped exponential backoff and jitter,
// up to `max_attempts` requests in all. HTTP 401/403, ACCESS_DENIED and any
// other GraphQL error end the call at once. A call that gives up throws
// `ApiError`, whose texts never hold the access token.
//
// Limits: the server decides none of the resources spent. Each wait lasts
// at most `max_wait`, each request with its retries ends by `call_deadline`,
// answers are capped in size, a connection is followed for at most
// `max_pages` pages and `max_nodes` nodes and never to a cursor it has
// already given, and a bulk export has a deadline and a byte cap of its own.

#ifndef SERVICE_SHOPIFY_ADMIN_API_SOURCE_HPP_
#define SERVICE_SHOPIFY_ADMIN_API_SOURCE_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/api_error.hpp>
#include <service/shopify/clock.hpp>
#include <service/shopify/mapping.hpp>
#include <service/shopify/queries.hpp>
#include <service/shopify/store.hpp>

namespace service::shopify {

struct AdminApiSettings {
    // The shop's permanent domain, "NAME.myshopify.com"; requests go to
    // https://NAME.myshopify.com/admin/api/<api_version>/graphql.json.
    std::string shop{};
    // The Admin API access token, sent only in the X-Shopify-Access-Token
    // header of requests to the GraphQL endpoint.
    std::string access_token{};
    std::string api_version{default_api_version};
    // Replaces "https://NAME.myshopify.com" (tests, local proxies). Plain http
    // only as "http://127.0.0.1:PORT" or "http://[::1]:PORT"; https to any
    // host, with TLS verified.
    std::optional<std::string> endpoint{};
    std::chrono::milliseconds connect_timeout{10'000};
    // The longest one request may take, from connecting to the last byte.
    std::chrono::milliseconds request_timeout{30'000};
    // Requests per call in all, the first included; at least 1.
    int max_attempts = 5;
    // Backoff before retry n: uniformly 1/2 to 1 times
    // min(backoff_cap, backoff_base * 2^(n-1)).
    std::chrono::milliseconds backoff_base{500};
    std::chrono::milliseconds backoff_cap{30'000};
    // How often `run_bulk_export` asks whether the operation has finished.
    std::chrono::milliseconds bulk_poll_interval{2'000};
    // The most bytes of one answer's body, counted as they arrive and after
    // decompression (error code "TOO_LARGE").
    std::size_t max_response_bytes = std::size_t{64} << 20;
    // The most bytes of one answer's header lines ("TOO_LARGE").
    std::size_t max_header_bytes = std::size_t{64} << 10;
    // The longest single wait, whatever the server's numbers say: for the
    // rate limit, `Retry-After` and backoff.
    std::chrono::milliseconds max_wait{60'000};
    // The longest one request may take with its retries and waits ("DEADLINE").
    std::chrono::milliseconds call_deadline{300'000};
    // Pages and nodes one call follows a connection for at most ("TOO_LARGE"
    // past them; a cursor given twice is "MALFORMED_RESPONSE").
    int max_pages = 20'000;
    std::size_t max_nodes = 5'000'000;
    // The longest `run_bulk_export` may take, polling and downloading
    // ("DEADLINE"), and the most bytes its results may hold ("TOO_LARGE").
    std::chrono::milliseconds bulk_deadline{std::chrono::hours(4)};
    std::size_t max_bulk_result_bytes = std::size_t{8} << 30;
    MappingOptions mapping{};
    // Shopify's customer search cannot reach metafields. When set,
    // `find_customer_profiles` also reads every customer's metafield, so that
    // a Discord username finds its profile as the interface promises.
    bool profile_metafield_scan = true;
    // What the source waits with; null means `SystemClock`.
    std::shared_ptr<const Clock> clock{};
};

// A GraphQL document this source sends.
struct ApiQuery {
    // The operation's name, as sent in `operationName`.
    std::string name{};
    std::string text{};

    bool operator==(const ApiQuery&) const = default;
};

// What Shopify holds for one order now, mapped as the other reads map it.
struct OrderState {
    // `map_order`: `order.id` is the order key, `order.customer_id` the
    // customer's gid ("" without one).
    ShopifyOrder order{};
    // `map_fulfillments` and `tracking_from_events` of the order.
    std::vector<ShopifyFulfillment> fulfillments{};
    std::vector<ShopifyTracking> tracking{};

    bool operator==(const OrderState&) const = default;
};

// What Shopify holds for one customer now: `map_customer` and `map_profile`.
struct CustomerState {
    ShopifyCustomer customer{};
    ShopifyCustomerProfile profile{};

    bool operator==(const CustomerState&) const = default;
};

// One webhook subscription of the app.
struct WebhookSubscription {
    // Its gid, "gid://shopify/WebhookSubscription/N".
    std::string id{};
    // The topic in REST form ("orders/create"); a topic the connector does not
    // subscribe to keeps Shopify's enum value ("APP_UNINSTALLED").
    std::string topic{};
    // Where Shopify delivers it: the callback URL.
    std::string address{};

    bool operator==(const WebhookSubscription&) const = default;
};

// Every query and mutation `AdminApiSource` sends (the bulk queries it runs
// are `bulk_queries`), for checking against Shopify's schema.
std::vector<ApiQuery> admin_api_queries();

// Safe to use from many threads at once; all of them share one picture of the
// store's rate limit (a leaky bucket fed by each answer's throttleStatus), so
// that together they stay under its budget.
class AdminApiSource final : public ShopifyDataSource {
public:
    // Checks the settings: throws `ApiError` (operation "settings", code
    // "SETTINGS") for a shop that is not NAME.myshopify.com, a refused
    // endpoint, an empty token or one holding anything but printable ASCII
    // (no space, no control character: it goes into a header line), a
    // malformed API version, no attempt allowed or a limit that is not
    // positive.
    explicit AdminApiSource(AdminApiSettings settings);
    ~AdminApiSource() override;
    AdminApiSource(const AdminApiSource&) = delete;
    AdminApiSource& operator=(const AdminApiSource&) = delete;
    AdminApiSource(AdminApiSource&&) = delete;
    AdminApiSource& operator=(AdminApiSource&&) = delete;

    // The customer's orders (`customer(id:).orders`), `map_order` of each;
    // empty for an id that is not a customer gid or not in the store.
    std::vector<ShopifyOrder> orders_for_customer(std::string_view customer_id) const override;
    // `map_fulfillments` of the order whose `order_key` is `order_id`.
    std::vector<ShopifyFulfillment> fulfillments_for_order(
        std::string_view order_id) const override;
    // `tracking_from_events` of that order: every event of every fulfillment.
    std::vector<ShopifyTracking> tracking_for_order(std::string_view order_id) const override;
    // Asks Shopify's customer search for `email:"key" OR phone:"key"` (and,
    // with `profile_metafield_scan`, reads every customer's metafield), maps
    // the customers found with `map_profile`, and keeps those that the
    // interface's rule accepts, in the store's order of customers.
    std::vector<ShopifyCustomerProfile> find_customer_profiles(
        std::string_view key, std::string_view second) const override;

    // Every customer of the store with the metafield of `options`, in the
    // store's order, `map_customer` of each.
    std::vector<ShopifyCustomer> fetch_customers(const MappingOptions& options) const;
    // The same with the settings' mapping.
    std::vector<ShopifyCustomer> fetch_customers() const;

    // Runs each of `bulk_queries(settings.mapping)` as a bulk operation, polls
    // until it completes, downloads its result and reads all of them with
    // `read_bulk_export`. Throws `ApiError` for a failed operation and
    // `ExportError` for a result that cannot be read.
    Store run_bulk_export() const;

    // How many times a request has waited for the rate limit so far.
    std::uint64_t rate_limit_waits() const;

    // Ends the source's work for good, from any thread: every request in
    // flight is aborted (within about 20 ms) and every wait (the bucket's,
    // Retry-After, backoff, a bulk poll) ends at once; the calls they belong
    // to, and every later call that would send a request, throw `ApiError`
    // code "CANCELLED". Idempotent.
    void cancel() const;

    // The order with its fulfillments and every carrier event; absent when
    // Shopify has no such order (deleted) or `order_gid` is no order gid. One
    // request, plus pages of fulfillments with more than 50 events.
    std::optional<OrderState> fetch_order(std::string_view order_gid) const;
    // The customer with the settings' metafield; absent when Shopify has none
    // by that gid or `customer_gid` is no customer gid.
    std::optional<CustomerState> fetch_customer(std::string_view customer_gid) const;
    // Many at once through `nodes(ids:)`, in chunks whose requested cost fits
    // the bucket; before each chunk the source waits until the bucket, once
    // its state is known, holds that cost, rather than being refused. One
    // entry per gid found, in the order asked (duplicates and gids of another
    // type left out).
    std::vector<OrderState> fetch_orders(std::span<const std::string> order_gids) const;
    std::vector<CustomerState> fetch_customers(std::span<const std::string> customer_gids) const;
    // Every order or customer updated at or after `since` (the search
    // "updated_at:>='<RFC 3339, UTC, whole seconds>'", rounded down), paged
    // under the bucket, in Shopify's order.
    std::vector<OrderState> orders_updated_since(std::chrono::system_clock::time_point since) const;
    std::vector<CustomerState> customers_updated_since(
        std::chrono::system_clock::time_point since) const;

    // The app's webhook subscriptions, every page.
    std::vector<WebhookSubscription> webhook_subscriptions() const;
    // Creates one subscription of `topic` (REST form, one of
    // `subscribed_topics`) delivering JSON to `address`. Throws `ApiError`
    // (code "SETTINGS") for a topic not subscribed, and (code "USER_ERRORS")
    // naming Shopify's userErrors when it refuses.
    WebhookSubscription create_webhook_subscription(std::string_view topic,
                                                    std::string_view address) const;

    // The sum of `actualQueryCost` over every answer so far (its requested
    // cost where an answer lacks the actual one).
    double cost_spent() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_ADMIN_API_SOURCE_HPP_
