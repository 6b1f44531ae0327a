// A fake Shopify Admin GraphQL API for tests: an in-process HTTP server on
// 127.0.0.1 (an ephemeral port), answering the connector's operations from a
// store of Shopify records in the documented response shapes, with scripted
// failures and an optional leaky-bucket rate limit.

#ifndef SERVICE_SHOPIFY_TESTS_FAKE_ADMIN_API_HPP_
#define SERVICE_SHOPIFY_TESTS_FAKE_ADMIN_API_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "service/shopify/clock.hpp"
#include "service/shopify/mapping.hpp"

namespace httplib {
class Server;
}

namespace service::shopify::testing {

// A webhook subscription the fake holds.
struct FakeSubscription {
    std::string id{};
    // The `WebhookSubscriptionTopic`, "ORDERS_CREATE".
    std::string topic{};
    std::string callback_url{};

    bool operator==(const FakeSubscription&) const = default;
};

// The Shopify records the fake answers from.
struct FakeStore {
    std::vector<Customer> customers{};
    std::vector<Order> orders{};
    // Served as the result file of every bulk operation.
    std::string bulk_result{};
    // When each order or customer (by gid) was last updated, RFC 3339: what
    // the search "updated_at:>='...'" compares. A record without an entry is
    // never found by it.
    std::map<std::string, std::string> updated_at{};
    // The app's webhook subscriptions, in creation order.
    std::vector<FakeSubscription> subscriptions{};
};

// Reads a bulk export's text into Shopify records: customers and orders (an
// order's customer from "__parentId" or `customer { id }`), lines of other
// types skipped. Each fulfillment gets the carrier events its timestamps
// imply (LABEL_PURCHASED at createdAt, IN_TRANSIT at inTransitAt, DELIVERED
// at deliveredAt), numbered so that ties order as the export reader orders
// them. `bulk_result` is `text`.
FakeStore store_from_export(std::string_view text);

// An answer served instead of the store's.
struct CannedAnswer {
    int status = 200;
    std::string body{};
    std::optional<std::string> retry_after{};
};

// The tests' token; any other is refused with HTTP 401.
inline constexpr std::string_view kFakeToken = "shpat_fake0123456789abcdef0123456789";

class FakeAdminApi {
public:
    explicit FakeAdminApi(FakeStore store);
    ~FakeAdminApi();
    FakeAdminApi(const FakeAdminApi&) = delete;
    FakeAdminApi& operator=(const FakeAdminApi&) = delete;
    FakeAdminApi(FakeAdminApi&&) = delete;
    FakeAdminApi& operator=(FakeAdminApi&&) = delete;

    // "http://127.0.0.1:PORT".
    std::string endpoint() const;

    // Served, in turn, before the store answers again.
    void push(CannedAnswer answer);
    // Served for every request from now on.
    void always(CannedAnswer answer);
    // Nodes per page at most, whatever `first` asks (default 1, so that every
    // connection with more than one node has several pages).
    void set_page_cap(int cap);
    // Enforce a leaky bucket: each query costs `cost`; a query the bucket
    // cannot pay for gets THROTTLED.
    void enforce_bucket(double maximum, double restore_rate, double cost);
    // With the bucket enforced: each query that runs is charged `actual`
    // instead of its cost, as Shopify charges what a query actually cost
    // (reported beside the cost it asked for); the cost must still be there.
    void set_actual_cost(double actual);

    // Holds each request named `operation` (as `count` names them) until
    // `release`, answered from the store as it was when the request came: a
    // slow answer, which later requests overtake. The destructor releases.
    void hold(std::string operation);
    void release();
    // Requests held now.
    std::size_t held() const;

    // Changes what Shopify holds, between requests (under the fake's lock).
    void edit(const std::function<void(FakeStore&)>& change);
    // A copy of what the fake holds now (subscriptions created included).
    FakeStore store() const;
    // With the bucket enforced: a `nodes(ids:)` query (OrderNodes,
    // CustomerNodes) asks for `per_id` points an id instead of the fixed cost.
    void set_node_cost(double per_id);

    // The operations the live source sends, as `count` names them: Customers,
    // CustomerSearch (also customers updated since), CustomerProfile (also
    // fetch_customer), CustomerOrders, OrderFulfillments, OrderEvents,
    // FulfillmentEvents, OrderState (fetch_order), OrderNodes (fetch_orders),
    // CustomerNodes (fetch_customers), OrdersUpdated, WebhookSubscriptions,
    // WebhookSubscriptionCreate, BulkRun, BulkPoll.
    //
    // GraphQL requests received, THROTTLED answers given, and the query text
    // and operation name of each request, in arrival order.
    std::size_t requests() const;
    std::size_t throttled() const;
    std::vector<std::string> queries() const;
    std::vector<std::string> operations() const;
    // How many requests named `operation` arrived.
    std::size_t count(std::string_view operation) const;
    // The `query` variable of each request that had one (Shopify's search),
    // and the `ids` of each `nodes(ids:)` request, in arrival order.
    std::vector<std::string> searches() const;
    std::vector<std::vector<std::string>> node_requests() const;
    // The points the fake's bucket charged for queries that ran, in all.
    double charged() const;

private:
    struct Reply {
        int status = 200;
        std::string body{};
        std::optional<std::string> retry_after{};
    };
    struct Variables {
        std::optional<std::string> id{};
        std::optional<std::string> after{};
        std::optional<std::string> query{};
        int first = 0;
        int events = 0;
        std::vector<std::string> ids{};
        std::optional<std::string> topic{};
        std::optional<std::string> callback_url{};
    };
    struct Request {
        std::string query{};
        std::string name{};
        Variables vars{};
    };
    static std::optional<Request> parse_request(std::string_view body);
    static Variables parse_variables(simdjson::ondemand::object object);
    Reply answer(std::string_view body, std::string_view token);
    // Takes the query's cost from the bucket, filling `extensions`; or the
    // THROTTLED reply when the bucket cannot pay.
    std::optional<Reply> charge_locked(const Request& request, nlohmann::json* extensions);
    nlohmann::json answer_operation(std::string_view name, const Variables& vars);
    nlohmann::json customers_page(const Variables& vars, int cap) const;
    nlohmann::json customer_orders(const Variables& vars, int cap) const;
    nlohmann::json order_fulfillments(const Variables& vars, int cap, bool events) const;
    nlohmann::json fulfillment_events(const Variables& vars, int cap) const;
    const Order* find_order(std::string_view gid) const;
    const Customer* find_customer(std::string_view gid) const;
    // The OrderState selection of `order`, its fulfillments' first `events`.
    static nlohmann::json order_state(const Order& order, int events, int cap);
    nlohmann::json nodes(std::string_view name, const Variables& vars, int cap) const;
    nlohmann::json orders_updated(const Variables& vars, int cap) const;
    // Whether the record `gid` was updated at or after the time of `query`'s
    // "updated_at:>='...'".
    bool updated_since(std::string_view gid, std::string_view query) const;
    nlohmann::json subscriptions_page(const Variables& vars, int cap) const;
    nlohmann::json create_subscription(const Variables& vars);
    nlohmann::json bulk(std::string_view name, const Variables& vars);

    // The store, under its own lock: edits happen while requests are answered.
    mutable std::mutex store_mutex_;
    FakeStore store_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    // Set when the server's thread has left `listen_after_bind`.
    std::atomic<bool> stopped_{false};
    int port_ = 0;

    mutable std::mutex mutex_;
    std::deque<CannedAnswer> queue_;
    std::optional<CannedAnswer> always_;
    int page_cap_ = 1;
    bool bucket_on_ = false;
    double bucket_max_ = 2000;
    double bucket_rate_ = 100;
    double bucket_cost_ = 10;
    std::optional<double> bucket_actual_{};
    std::optional<double> node_cost_{};
    double charged_ = 0;
    double bucket_level_ = 2000;
    std::chrono::steady_clock::time_point bucket_at_{};
    std::size_t requests_ = 0;
    std::size_t throttled_ = 0;
    std::vector<std::string> queries_;
    std::vector<std::string> operations_;
    std::vector<std::string> searches_;
    std::vector<std::vector<std::string>> node_requests_;
    std::map<std::string, int> bulk_polls_;
    std::optional<std::string> hold_{};
    std::size_t held_ = 0;
    // Moves with each `release`: what was held then goes, whatever is held next.
    std::uint64_t releases_ = 0;
    std::condition_variable released_;
};

// A clock that moves only when slept on, and remembers every sleep.
class FakeClock final : public Clock {
public:
    time_point now() const override;
    void sleep_for(duration span) const override;
    std::vector<duration> sleeps() const;
    duration slept() const;

private:
    mutable std::mutex mutex_;
    mutable time_point now_{};
    mutable std::vector<duration> sleeps_;
};

}  // namespace service::shopify::testing

#endif  // SERVICE_SHOPIFY_TESTS_FAKE_ADMIN_API_HPP_
