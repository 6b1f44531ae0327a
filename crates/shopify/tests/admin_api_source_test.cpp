// AdminApiSource against a fake Admin API on 127.0.0.1: the records it gives
// beside the bulk-export reader's for the same store, and every failure rule.

#include "service/shopify/admin_api_source.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/shipment_truth.hpp"
#include "service/shopify/bulk_export.hpp"
#include "support/fake_admin_api.hpp"

namespace {

using namespace std::chrono_literals;
using service::ShipmentTruth;
using service::shopify::AdminApiSettings;
using service::shopify::AdminApiSource;
using service::shopify::ApiError;
using service::shopify::Clock;
using service::shopify::FulfillmentEvent;
using service::shopify::Store;
using service::shopify::testing::CannedAnswer;
using service::shopify::testing::FakeAdminApi;
using service::shopify::testing::FakeClock;
using service::shopify::testing::FakeStore;
using service::shopify::testing::kFakeToken;

// A customer beyond the fixture whose latest carrier event is a FAILURE,
// which only the live API can show: its export says "In Transit".
constexpr std::string_view kFailureCustomer = "gid://shopify/Customer/1900";
constexpr std::string_view kFailureLines =
    R"({"id":"gid://shopify/Customer/1900","displayName":"Fay Lure","email":"fay@example.com","phone":null,"createdAt":"2024-06-01T09:00:00Z","metafield":{"value":"fay"}}
{"id":"gid://shopify/Order/5400000000001","name":"#2100","fulfillments":[{"id":"gid://shopify/Fulfillment/990","displayStatus":"IN_TRANSIT","createdAt":"2024-06-02T10:00:00Z","inTransitAt":"2024-06-03T10:00:00Z","deliveredAt":null,"trackingInfo":[]}],"__parentId":"gid://shopify/Customer/1900"}
)";

std::string export_text() {
    std::ifstream in(SHOPIFY_FIXTURE_EXPORT, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    if (!all.empty() && all.back() != '\n') all += '\n';
    return all + std::string(kFailureLines);
}

FakeStore fake_store() {
    FakeStore store = service::shopify::testing::store_from_export(export_text());
    for (auto& order : store.orders) {
        if (order.gid != "gid://shopify/Order/5400000000001") continue;
        order.fulfillments.at(0).events.push_back(
            FulfillmentEvent{.gid = "gid://shopify/FulfillmentEvent/99000001",
                             .status = "FAILURE",
                             .happened_at = "2024-06-04T10:00:00Z"});
    }
    return store;
}

Store exported() {
    std::istringstream in(export_text());
    return service::shopify::read_bulk_export(in);
}

AdminApiSettings settings_for(const FakeAdminApi& api, std::shared_ptr<const Clock> clock) {
    AdminApiSettings settings;
    settings.endpoint = api.endpoint();
    settings.access_token = std::string(kFakeToken);
    settings.clock = std::move(clock);
    settings.max_attempts = 4;
    settings.backoff_base = 100ms;
    settings.backoff_cap = 1s;
    settings.request_timeout = 10s;
    settings.bulk_poll_interval = 1s;
    return settings;
}

// Every query the fake received is one of `admin_api_queries`, the texts
// that the schema test validates.
void expect_known_queries(const FakeAdminApi& api) {
    std::set<std::string> known;
    for (const auto& query : service::shopify::admin_api_queries()) known.insert(query.text);
    for (const std::string& query : api.queries()) EXPECT_TRUE(known.contains(query)) << query;
}

std::vector<std::string> customer_ids(const Store& store) {
    std::vector<std::string> ids;
    for (const auto& customer : store.customers) ids.push_back(customer.id);
    return ids;
}

// The fulfillments (and tracking, when `tracking`) of order `id` from both
// sources.
void expect_same_order(const AdminApiSource& live, const Store& store, const std::string& id,
                       bool tracking) {
    EXPECT_EQ(live.fulfillments_for_order(id), store.source.fulfillments_for_order(id));
    if (tracking) {
        EXPECT_EQ(live.tracking_for_order(id), store.source.tracking_for_order(id));
    }
}

// The records and verdict of customer `id` from both sources.
void expect_same_records(const AdminApiSource& live, const Store& store, const std::string& id) {
    const bool agrees = id != kFailureCustomer;
    const auto orders = live.orders_for_customer(id);
    EXPECT_EQ(orders, store.source.orders_for_customer(id));
    for (const auto& order : orders) {
        SCOPED_TRACE(order.id);
        expect_same_order(live, store, order.id, agrees);
    }
    if (agrees) {
        EXPECT_EQ(service::normalize_shipment_truth(live, id),
                  service::normalize_shipment_truth(store.source, id));
    }
}

TEST(AdminApiSource, GivesTheExportsRecordsAndTheLatestCarrierEvent) {
    FakeAdminApi api(fake_store());
    const AdminApiSource live(settings_for(api, std::make_shared<FakeClock>()));
    const Store store = exported();

    for (const std::string& id : customer_ids(store)) {
        SCOPED_TRACE(id);
        expect_same_records(live, store, id);
    }
    const std::string failure(kFailureCustomer);
    EXPECT_EQ(service::normalize_shipment_truth(live, failure).tracking_status,
              std::optional<std::string>("Unknown"));
    EXPECT_EQ(service::normalize_shipment_truth(store.source, failure).tracking_status,
              std::optional<std::string>("In Transit"));
    // One node per page: every connection was followed over several pages.
    EXPECT_GT(api.count("FulfillmentEvents"), 0U);
    EXPECT_GT(api.count("CustomerOrders"), customer_ids(store).size());
    expect_known_queries(api);
}

// `key` as an order key gives empty lists.
void expect_no_order(const AdminApiSource& live, std::string_view key) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(live.fulfillments_for_order(key).empty());
    EXPECT_TRUE(live.tracking_for_order(key).empty());
}

TEST(AdminApiSource, AnswersKeysThatNameNothingWithEmptyLists) {
    FakeAdminApi api(fake_store());
    const AdminApiSource live(settings_for(api, std::make_shared<FakeClock>()));
    EXPECT_TRUE(live.orders_for_customer("gid://shopify/Customer/424242").empty());
    expect_no_order(live, "00000000000000424242");
    // Keys that are no customer gid, or no order key or order gid, are not
    // asked for: the gid of an existing customer or fulfillment included.
    const std::size_t asked = api.requests();
    EXPECT_TRUE(live.orders_for_customer("not a gid").empty());
    EXPECT_TRUE(live.orders_for_customer("gid://shopify/Order/9000000000").empty());
    for (const char* key : {"gid://shopify/Customer/1001", "gid://shopify/Fulfillment/1", "",
                            "00000000000000000000", "9000000000"})
        expect_no_order(live, key);
    EXPECT_EQ(api.requests(), asked);
}

TEST(AdminApiSource, FetchesEveryCustomerOverAllPages) {
    FakeAdminApi api(fake_store());
    const AdminApiSource live(settings_for(api, std::make_shared<FakeClock>()));
    const Store store = exported();
    EXPECT_EQ(live.fetch_customers(), store.customers);
    EXPECT_EQ(api.count("Customers"), store.customers.size());
}

TEST(AdminApiSource, FindsProfilesByTheInterfacesRule) {
    FakeAdminApi api(fake_store());
    const AdminApiSource live(settings_for(api, std::make_shared<FakeClock>()));
    const Store store = exported();
    // Email and phone through Shopify's search; the Discord username, which
    // search cannot reach, through the metafield scan; case folded as A-Z only.
    for (const char* key : {"ALICE@example.com", "dan@EXAMPLE.com", "+442079460000", "Alice",
                            "DAN_NG", "fay", "alice ", "nobody", ""}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(live.find_customer_profiles(key, "ignored"),
                  store.source.find_customer_profiles(key, "ignored"));
    }
    EXPECT_FALSE(live.find_customer_profiles("Alice", "").empty());
    EXPECT_GT(api.count("CustomerProfile"), 0U);
    expect_known_queries(api);
}

TEST(AdminApiSource, RunsABulkExportAndReadsItsResult) {
    FakeAdminApi api(fake_store());
    auto clock = std::make_shared<FakeClock>();
    const AdminApiSource live(settings_for(api, clock));
    const Store store = exported();
    const Store bulk = live.run_bulk_export();
    EXPECT_EQ(bulk.customers, store.customers);
    EXPECT_EQ(bulk.source.orders_by_customer, store.source.orders_by_customer);
    EXPECT_EQ(bulk.source.fulfillments_by_order, store.source.fulfillments_by_order);
    EXPECT_EQ(bulk.source.tracking_by_order, store.source.tracking_by_order);
    EXPECT_EQ(bulk.source.customer_profiles, store.source.customer_profiles);
    // Polled until COMPLETED, waiting the poll interval between polls.
    EXPECT_EQ(api.count("BulkPoll"), 2U);
    EXPECT_EQ(clock->sleeps(), std::vector<Clock::duration>{std::chrono::seconds(1)});
    expect_known_queries(api);
}

std::string throttled_body(double requested, double available, double rate) {
    return R"({"errors":[{"message":"Throttled","extensions":{"code":"THROTTLED","documentation":"https://shopify.dev/api/usage/rate-limits"}}],"extensions":{"cost":{"requestedQueryCost":)" +
           std::to_string(requested) +
           R"(,"actualQueryCost":null,"throttleStatus":{"maximumAvailable":1000.0,"currentlyAvailable":)" +
           std::to_string(available) + R"(,"restoreRate":)" + std::to_string(rate) + "}}}}";
}

// Answers that are retried and then succeed, with the waits they imply.
struct RetryCase {
    const char* name;
    std::vector<CannedAnswer> answers;
    std::size_t requests;
    Clock::duration least_wait;
    Clock::duration most_wait;
};

void check_retry(const RetryCase& test, const Store& store) {
    const std::string customer = "gid://shopify/Customer/1001";
    FakeAdminApi api(fake_store());
    for (const CannedAnswer& answer : test.answers) api.push(answer);
    auto clock = std::make_shared<FakeClock>();
    const AdminApiSource live(settings_for(api, clock));
    EXPECT_EQ(live.orders_for_customer(customer), store.source.orders_for_customer(customer));
    // The one order of 1001 beyond the first page asks once more.
    EXPECT_EQ(api.requests(), test.requests + 1);
    EXPECT_GE(clock->slept(), test.least_wait);
    EXPECT_LE(clock->slept(), test.most_wait);
}

TEST(AdminApiSource, RetriesWhatTheRulesRetry) {
    const RetryCase cases[] = {
        // (500 - 100) / 50 = 8 s in the bucket, then the query runs.
        {"THROTTLED", {{200, throttled_body(500, 100, 50), std::nullopt}}, 2, 8s, 16s},
        // (500 - 450) / 50 = 1 s exactly: the shortfall, not the whole cost.
        {"THROTTLED, 50 points short",
         {{200, throttled_body(500, 450, 50), std::nullopt}},
         2,
         1s,
         1s},
        {"HTTP 429 with Retry-After", {{429, "", "3"}}, 2, 3s, 6s},
        // Retry-After wins over the 0.1 s that the cost in the body implies.
        {"HTTP 429 with Retry-After and a cost",
         {{429, throttled_body(10, 5, 50), "3"}},
         2,
         3s,
         3s},
        // Backoff before retry n: 1/2 to 1 times 100 ms * 2^(n-1).
        {"HTTP 500 twice", {{500, "oops", std::nullopt}, {500, "", std::nullopt}}, 3, 150ms, 300ms},
        {"HTTP 503, reset by a proxy",
         {{503, "<html>unavailable</html>", std::nullopt}},
         2,
         50ms,
         100ms},
    };
    const Store store = exported();
    for (const RetryCase& test : cases) {
        SCOPED_TRACE(test.name);
        check_retry(test, store);
    }
}

// Shopify charges a query what it actually cost, and the bucket gets back
// what it set aside beyond that: queries that ask for 500 of 1000 points but
// cost 10 never wait, though the bucket could not hold two of them.
TEST(AdminApiSource, CreditsBackWhatAQueryDidNotCost) {
    FakeAdminApi api(fake_store());
    api.enforce_bucket(1000, 50, 500);
    api.set_actual_cost(10);
    auto clock = std::make_shared<FakeClock>();
    const AdminApiSource live(settings_for(api, clock));
    const Store store = exported();
    EXPECT_EQ(live.fetch_customers(), store.customers);
    EXPECT_EQ(api.count("Customers"), store.customers.size());
    EXPECT_GE(store.customers.size(), 3U);
    EXPECT_EQ(api.throttled(), 0U);
    EXPECT_EQ(clock->slept(), 0s);
}

// Answers that end the call with an ApiError.
struct FailureCase {
    const char* name;
    std::optional<CannedAnswer> answer;  // absent: the store answers
    std::string token;
    int status;
    const char* code;
    std::size_t requests;
};

void expect_error(const ApiError& error, const FailureCase& test) {
    EXPECT_EQ(error.operation(), "orders_for_customer");
    EXPECT_EQ(error.http_status(), test.status);
    EXPECT_EQ(error.error_code(), test.code);
    const std::string what = error.what();
    EXPECT_EQ(what.find(test.token), std::string::npos) << what;
    EXPECT_EQ(error.message().find(test.token), std::string::npos);
    EXPECT_NE(what.find("orders_for_customer"), std::string::npos) << what;
}

// Returns the error's message.
std::string check_failure(const FailureCase& test) {
    std::string message;
    FakeAdminApi api(fake_store());
    if (test.answer) api.always(*test.answer);
    auto clock = std::make_shared<FakeClock>();
    AdminApiSettings settings = settings_for(api, clock);
    settings.access_token = test.token;
    const AdminApiSource live(settings);
    try {
        (void)live.orders_for_customer("gid://shopify/Customer/1001");
        ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& error) {
        expect_error(error, test);
        message = error.message();
    }
    EXPECT_EQ(api.requests(), test.requests);
    // Only the 500s back off: 50+100+200 ms at least, 100+200+400 at most.
    const bool backs_off = test.requests > 1;
    EXPECT_GE(clock->slept(), backs_off ? 350ms : 0ms);
    EXPECT_LE(clock->slept(), backs_off ? 700ms : 0ms);
    return message;
}

TEST(AdminApiSource, ThrowsApiErrorWithoutTheToken) {
    const std::string token(kFakeToken);
    const std::string echo = R"({"errors":[{"message":"bad header X-Shopify-Access-Token: )" +
                             token + R"(","extensions":{"code":"BAD_REQUEST"}}]})";
    const FailureCase cases[] = {
        {"HTTP 500 forever", CannedAnswer{500, "", std::nullopt}, token, 500, "HTTP", 4},
        {"malformed JSON", CannedAnswer{200, R"({"data": {"customer": )", std::nullopt}, token, 200,
         "MALFORMED_RESPONSE", 1},
        {"not an object", CannedAnswer{200, "[1, 2]", std::nullopt}, token, 200,
         "MALFORMED_RESPONSE", 1},
        {"wrong shape", CannedAnswer{200, R"({"data":{"customer":{"orders":7}}})", std::nullopt},
         token, 200, "MALFORMED_RESPONSE", 1},
        {"ACCESS_DENIED",
         CannedAnswer{
             200,
             R"({"errors":[{"message":"Access denied for orders field. Required access: `read_orders` access scope.","extensions":{"code":"ACCESS_DENIED"}}]})",
             std::nullopt},
         token, 200, "ACCESS_DENIED", 1},
        {"MAX_COST_EXCEEDED",
         CannedAnswer{
             200,
             R"({"errors":[{"message":"Query cost is 1502, which exceeds the single query max cost limit (1000).","extensions":{"code":"MAX_COST_EXCEEDED"}}]})",
             std::nullopt},
         token, 200, "MAX_COST_EXCEEDED", 1},
        {"HTTP 403", CannedAnswer{403, R"({"errors":"Forbidden"})", std::nullopt}, token, 403,
         "HTTP", 1},
        {"an error echoing the token", CannedAnswer{200, echo, std::nullopt}, token, 200,
         "BAD_REQUEST", 1},
        {"a wrong token", std::nullopt, "shpat_wrong0000000000000000000000000", 401, "HTTP", 1},
    };
    for (const FailureCase& test : cases) {
        SCOPED_TRACE(test.name);
        check_failure(test);
    }
}

// A value of the wrong type in an answer is named by the GraphQL operation
// and its JSON path, as the decoders shared with the export reader see it.
TEST(AdminApiSource, NamesTheOperationAndPathOfABadValue) {
    const std::string token(kFakeToken);
    const std::string orders =
        R"({"data":{"customer":{"orders":{"nodes":[{"id":"gid://shopify/Order/1","name":"#1"},)"
        R"({"id":"gid://shopify/Order/2","name":5}],"pageInfo":{"hasNextPage":false}}}}})";
    const std::string customer =
        R"({"data":{"customer":{"orders":{"nodes":[{"id":"gid://shopify/Order/1",)"
        R"("customer":{"id":["x"]}}],"pageInfo":{"hasNextPage":false}}}}})";
    struct Case {
        const char* name;
        std::string body;
        const char* message;
    };
    const Case cases[] = {
        {"a name that is a number", orders,
         "CustomerOrders answer at data.customer.orders.nodes[1]: \"name\" must be a text or "
         "null"},
        {"a customer id that is a list", customer,
         "CustomerOrders answer at data.customer.orders.nodes[0]: \"customer.id\" must be a text "
         "or null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = check_failure(
            {c.name, CannedAnswer{200, c.body, std::nullopt}, token, 200, "MALFORMED_RESPONSE", 1});
        EXPECT_EQ(message, c.message);
    }
}

// However the answer failed, the token that it echoes is removed from the
// message, every time it appears, while the rest of the text is quoted.
TEST(AdminApiSource, RemovesTheTokenFromEveryMessage) {
    const std::string token(kFakeToken);
    struct Case {
        FailureCase failure;
        const char* quoted;
    };
    const Case cases[] = {
        {{"HTTP 401",
          CannedAnswer{401, R"({"errors":"[API] Invalid API key or access token )" + token + "\"}",
                       std::nullopt},
          token, 401, "HTTP", 1},
         "Invalid API key"},
        {{"HTTP 403",
          CannedAnswer{403, R"({"errors":"Forbidden for )" + token + "\"}", std::nullopt}, token,
          403, "HTTP", 1},
         "Forbidden for"},
        {{"HTTP 500 with a JSON message",
          CannedAnswer{500, R"({"errors":[{"message":"internal error serving )" + token + "\"}]}",
                       std::nullopt},
          token, 500, "HTTP", 4},
         "internal error serving"},
        {{"a body that is not JSON",
          CannedAnswer{200, "<html>X-Shopify-Access-Token: " + token + "</html>", std::nullopt},
          token, 200, "MALFORMED_RESPONSE", 1},
         "<html>X-Shopify-Access-Token: "},
        // The second close enough to the first that a search resumed past
        // the first token's length would miss it.
        {{"the token twice in one message",
          CannedAnswer{200,
                       R"({"errors":[{"message":"sent )" + token + ", again " + token + "\"}]}",
                       std::nullopt},
          token, 200, "GRAPHQL", 1},
         ", again "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.name);
        const std::string message = check_failure(c.failure);
        EXPECT_NE(message.find(c.quoted), std::string::npos) << message;
    }
}

// A server that accepts connections (the kernel does, from the backlog) and
// never answers.
class SilentServer {
public:
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        socklen_t length = sizeof address;
        if (::bind(fd_, generic, length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, generic, &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    SilentServer(SilentServer&&) = delete;
    SilentServer& operator=(SilentServer&&) = delete;
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

TEST(AdminApiSource, GivesUpOnAServerThatNeverAnswers) {
    const SilentServer silent;
    AdminApiSettings settings;
    settings.endpoint = silent.endpoint();
    settings.access_token = std::string(kFakeToken);
    settings.request_timeout = 300ms;
    settings.max_attempts = 2;
    settings.backoff_base = 10ms;
    const AdminApiSource live(settings);
    const auto started = std::chrono::steady_clock::now();
    try {
        (void)live.fetch_customers();
        ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.error_code(), "TIMEOUT");
        EXPECT_EQ(error.http_status(), 0);
        EXPECT_EQ(std::string(error.what()).find(kFakeToken), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// What a call on another thread ended with, and how long after `cancel()`.
struct Cancelled {
    std::optional<std::string> code{};
    std::chrono::steady_clock::duration after_cancel{};
};

// Runs `call` on a thread, cancels `live` 200 ms after `started` holds (it is
// given 10 s; without it, 200 ms after the start), and reports how the call
// ended. `started` tells that the call has got as far as the case needs: on a
// loaded machine 200 ms alone may not be enough.
template <typename Call>
Cancelled cancel_during(const AdminApiSource& live, Call call,
                        const std::function<bool()>& started = {}) {
    std::chrono::steady_clock::time_point cancelled_at{};
    std::chrono::steady_clock::time_point ended_at{};
    std::optional<std::string> code;
    std::thread worker([&] {
        try {
            call();
        } catch (const ApiError& error) {
            code = error.error_code();
        }
        ended_at = std::chrono::steady_clock::now();
    });
    for (int i = 0; started && i < 2000 && !started(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    cancelled_at = std::chrono::steady_clock::now();
    live.cancel();
    worker.join();
    return {code, ended_at - cancelled_at};
}

// A request held open, a wait for the bucket and a later call all end with
// "CANCELLED" once the source is cancelled: the bounds here are far below
// the 30 s request timeout and the 60 s wait they would otherwise take.
TEST(AdminApiSource, EndsItsWorkOnCancel) {
    const SilentServer silent;
    AdminApiSettings settings;
    settings.endpoint = silent.endpoint();
    settings.access_token = std::string(kFakeToken);
    settings.request_timeout = 30s;
    const AdminApiSource held(settings);
    const Cancelled open =
        cancel_during(held, [&] { (void)held.fetch_order("gid://shopify/Order/9000000000"); });
    EXPECT_EQ(open.code, std::optional<std::string>("CANCELLED"));
    EXPECT_LT(open.after_cancel, 2s);

    FakeAdminApi api(fake_store());
    // 1000 points short at 1 a second: a wait of max_wait (60 s).
    api.push(CannedAnswer{200, throttled_body(1000, 0, 1), std::nullopt});
    AdminApiSettings waiting = settings_for(api, nullptr);
    waiting.max_wait = 60s;
    const AdminApiSource bucket(waiting);
    const Cancelled wait = cancel_during(
        bucket, [&] { (void)bucket.fetch_customer("gid://shopify/Customer/1001"); },
        [&] { return api.requests() > 0; });
    EXPECT_EQ(wait.code, std::optional<std::string>("CANCELLED"));
    EXPECT_LT(wait.after_cancel, 2s);

    const std::size_t asked = api.requests();
    EXPECT_EQ(asked, 1U);
    try {
        (void)bucket.fetch_orders(std::vector<std::string>{"gid://shopify/Order/9000000000"});
        ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.error_code(), "CANCELLED");
    }
    bucket.cancel();  // again: nothing changes
    EXPECT_EQ(api.requests(), asked);
}

// A port on 127.0.0.1 with a socket bound to it that does not listen, so
// that the kernel refuses every connection to it.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        socklen_t length = sizeof address;
        if (::bind(fd_, generic, length) != 0 || ::getsockname(fd_, generic, &length) != 0)
            throw std::runtime_error("cannot bind on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    RefusingPort(RefusingPort&&) = delete;
    RefusingPort& operator=(RefusingPort&&) = delete;
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

// `sleeps` are `retries` backoffs from `base`: before retry n, 1/2 to 1 times
// base * 2^(n-1).
void expect_backoff(const std::vector<Clock::duration>& sleeps, Clock::duration base,
                    std::size_t retries) {
    ASSERT_EQ(sleeps.size(), retries);
    Clock::duration ceiling = base;
    for (const Clock::duration slept : sleeps) {
        EXPECT_GE(slept, ceiling / 2);
        EXPECT_LE(slept, ceiling);
        ceiling *= 2;
    }
}

TEST(AdminApiSource, RetriesARefusedConnectionThenReportsIt) {
    const RefusingPort refusing;
    auto clock = std::make_shared<FakeClock>();
    AdminApiSettings settings;
    settings.endpoint = refusing.endpoint();
    settings.access_token = std::string(kFakeToken);
    settings.clock = clock;
    settings.max_attempts = 4;
    settings.backoff_base = 100ms;
    settings.backoff_cap = 1s;
    const AdminApiSource live(settings);
    try {
        (void)live.fetch_customers();
        ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.error_code(), "CONNECTION");
        EXPECT_EQ(error.http_status(), 0);
        EXPECT_EQ(std::string(error.what()).find(kFakeToken), std::string::npos);
    }
    // Four attempts, with backoff before each retry.
    expect_backoff(clock->sleeps(), 100ms, 3);
}

struct SettingsCase {
    const char* shop;
    std::optional<const char*> endpoint;
    const char* token;
    const char* version;
    bool accepted;
};

void check_settings(const SettingsCase& test) {
    AdminApiSettings settings;
    settings.shop = test.shop;
    if (test.endpoint) settings.endpoint = *test.endpoint;
    settings.access_token = test.token;
    settings.api_version = test.version;
    std::optional<std::string> refusal;
    try {
        const AdminApiSource source(settings);
    } catch (const ApiError& error) {
        refusal = error.error_code();
    }
    EXPECT_EQ(refusal, test.accepted ? std::nullopt : std::optional<std::string>("SETTINGS"));
}

// A proxy from the environment that would see the token (and here never
// answers) is not used for the loopback endpoint.
TEST(AdminApiSource, BypassesEnvironmentProxiesForLoopback) {
    const SilentServer proxy;
    FakeAdminApi api(fake_store());
    AdminApiSettings settings = settings_for(api, std::make_shared<FakeClock>());
    settings.request_timeout = 2s;
    settings.max_attempts = 1;
    const AdminApiSource live(settings);
    ::setenv("http_proxy", proxy.endpoint().c_str(), 1);
    ::setenv("all_proxy", proxy.endpoint().c_str(), 1);
    std::optional<std::string> failure;
    try {
        (void)live.fetch_customers();
    } catch (const ApiError& error) {
        failure = error.what();
    }
    ::unsetenv("http_proxy");
    ::unsetenv("all_proxy");
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_GT(api.requests(), 0U);
}

TEST(AdminApiSource, RefusesUnsafeSettings) {
    const SettingsCase cases[] = {
        {"my-shop.myshopify.com", std::nullopt, "t", "2025-01", true},
        {"", "http://127.0.0.1:8080", "t", "2025-01", true},
        {"", "http://[::1]:8080/", "t", "unstable", true},
        {"", "https://proxy.example:8443", "t", "2025-01", true},
        {"", "http://localhost:8080", "t", "2025-01", false},
        {"", "http://10.0.0.7:8080", "t", "2025-01", false},
        {"", "http://127.0.0.1", "t", "2025-01", false},
        {"", "http://127.0.0.1:99999", "t", "2025-01", false},
        {"", "http://127.0.0.1.evil.example:80", "t", "2025-01", false},
        {"", "ftp://127.0.0.1:21", "t", "2025-01", false},
        {"shop.example.com", std::nullopt, "t", "2025-01", false},
        {"My-Shop.myshopify.com", std::nullopt, "t", "2025-01", false},
        {".myshopify.com", std::nullopt, "t", "2025-01", false},
        {"evil.com/x.myshopify.com", std::nullopt, "t", "2025-01", false},
        {"my-shop.myshopify.com", std::nullopt, "", "2025-01", false},
        {"my-shop.myshopify.com", std::nullopt, "t", "2025-1", false},
        {"my-shop.myshopify.com", std::nullopt, "t", "../../x", false},
    };
    for (const SettingsCase& test : cases) {
        SCOPED_TRACE(std::string(test.shop) + " " + test.endpoint.value_or("-") + " " +
                     test.version);
        check_settings(test);
    }
}

}  // namespace
