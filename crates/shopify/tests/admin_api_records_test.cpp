// AdminApiSource's reads of records' current state, its updated-since
// searches, its webhook subscriptions and its cost counter, against the fake
// Admin API on 127.0.0.1.

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/shopify/admin_api_source.hpp"
#include "service/shopify/bulk_export.hpp"
#include "support/fake_admin_api.hpp"

namespace {

using namespace std::chrono_literals;
using service::shopify::AdminApiSettings;
using service::shopify::AdminApiSource;
using service::shopify::ApiError;
using service::shopify::CustomerState;
using service::shopify::FulfillmentEvent;
using service::shopify::Order;
using service::shopify::OrderState;
using service::shopify::WebhookSubscription;
using service::shopify::testing::CannedAnswer;
using service::shopify::testing::FakeAdminApi;
using service::shopify::testing::FakeClock;
using service::shopify::testing::FakeStore;
using service::shopify::testing::FakeSubscription;
using service::shopify::testing::kFakeToken;

// Reads the fixture as bytes, so line endings stay as they are on disk. A file that cannot be
// opened gives an empty text, not an error.
std::string export_text() {
    std::ifstream in(SHOPIFY_FIXTURE_EXPORT, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture's store, with one fulfillment given a long carrier history.
constexpr std::string_view kLongOrder = "gid://shopify/Order/9000000000";
// 23 is 3 * 7 + 2, so under a page cap of 7 the last page is a partial one.
constexpr std::size_t kLongEvents = 23;

// Changes a copy of the fixture in memory, so tests that compare with the export reader's records
// still read the unpadded text. Orders other than kLongOrder keep the events they came with.
FakeStore fake_store() {
    FakeStore store = service::shopify::testing::store_from_export(export_text());
    for (Order& order : store.orders) {
        if (order.gid != kLongOrder) continue;
        // `at(0)` throws std::out_of_range if the order has no fulfillment, instead of padding
        // nothing and leaving the paging tests without their long list.
        auto& events = order.fulfillments.at(0).events;
        // Counting starts at the present size, so the fixture's own events stay in front and the
        // total ends at exactly kLongEvents, whatever number came first.
        for (std::size_t i = events.size(); i < kLongEvents; ++i) {
            // For i = 22 this gives gid .../7022, IN_TRANSIT, 2023-07-05T11:32:00Z. `i % 9` keeps
            // the day to one digit after the "0", and the minute stays between 10 and 32. The day
            // wraps from 09 at i = 8 to 01 at i = 9, so the times do not rise with the position in
            // the list.
            events.push_back(FulfillmentEvent{
                .gid = "gid://shopify/FulfillmentEvent/" + std::to_string(7000 + i),
                .status = i % 2 == 0 ? "IN_TRANSIT" : "DELAYED",
                .happened_at = "2023-07-0" + std::to_string(1 + i % 9) +
                               "T11:" + std::to_string(10 + i) + ":00Z"});
        }
    }
    return store;
}

// Builds settings with a fresh FakeClock for each call. Tests whose bucket refills in real time
// must take that clock out again.
AdminApiSettings settings_for(const FakeAdminApi& api) {
    AdminApiSettings settings;
    settings.endpoint = api.endpoint();
    settings.access_token = std::string(kFakeToken);
    settings.clock = std::make_shared<FakeClock>();
    // Two attempts allow one retry, which CountsTheCostActuallySpent needs to get past its
    // THROTTLED answer.
    settings.max_attempts = 2;
    settings.request_timeout = 10s;
    return settings;
}

// Keeps the store's order, so entry i belongs to store.orders[i]; tests compare results by that
// index.
std::vector<std::string> order_gids(const FakeStore& store) {
    std::vector<std::string> gids;
    for (const Order& order : store.orders) gids.push_back(order.gid);
    return gids;
}

// The order's state as the source's other reads give it.
OrderState expected_state(const AdminApiSource& live, const Order& order) {
    // The state is put together from the reads by customer and by order key, so comparing it with
    // `fetch_order` checks two ways to the same records against each other.
    OrderState state;
    const std::string key = service::shopify::order_key(order.gid);
    // An order without a customer is reached by no customer's orders.
    state.order = service::shopify::map_order(order);
    // The mapped order is cleared first: if the customer's orders lack this key, the state keeps
    // an empty order and the caller's comparison fails, instead of passing on the value mapped
    // above.
    if (order.customer_gid) {
        state.order = {};
        for (const auto& mine : live.orders_for_customer(*order.customer_gid))
            if (mine.id == key) state.order = mine;
    }
    state.fulfillments = live.fulfillments_for_order(key);
    state.tracking = live.tracking_for_order(key);
    return state;
}

// Compares whole query texts, so a query assembled at run time would fail here. It sees only what
// the fake has received so far, and therefore belongs at the end of a test.
void expect_known_queries(const FakeAdminApi& api) {
    std::set<std::string> known;
    for (const auto& query : service::shopify::admin_api_queries()) known.insert(query.text);
    for (const std::string& query : api.queries()) EXPECT_TRUE(known.contains(query)) << query;
}

TEST(AdminApiRecords, FetchesAnOrdersStateAsTheOtherReadsGiveIt) {
    const FakeStore store = fake_store();
    FakeAdminApi api(store);
    api.set_page_cap(7);
    const AdminApiSource live(settings_for(api));
    for (const Order& order : store.orders) {
        SCOPED_TRACE(order.gid);
        // Taken anew for each order, because `expected_state` also reads tracking in every round
        // and may add event pages of its own; the difference covers `fetch_order` alone.
        const std::size_t events_pages = api.count("FulfillmentEvents");
        const auto state = live.fetch_order(order.gid);
        // Must be an ASSERT: the lines below dereference the optional.
        ASSERT_TRUE(state);
        if (order.gid == kLongOrder) {
            // 7 events in the first answer, then pages of 7, 7 and 2.
            EXPECT_EQ(state->tracking.size(), kLongEvents);
            EXPECT_EQ(api.count("FulfillmentEvents") - events_pages, 3U);
        }
        // Checked against the store itself, since both sides of the next comparison come from
        // `live` and could share a mistake.
        EXPECT_EQ(state->order.detail_list.at(1), order.name);
        EXPECT_EQ(*state, expected_state(live, order));
    }
    // A deleted order is absent; texts that are no order gid are not asked for.
    EXPECT_EQ(live.fetch_order("gid://shopify/Order/424242"), std::nullopt);
    // Counted after the deleted order's read, which does go to the server; from here on the number
    // must not move.
    const std::size_t asked = api.requests();
    // In turn: no text, a bare order key, the gid of another type, a gid without a number, one
    // with a letter after the digits, and the number zero.
    for (const char* gid :
         {"", "00000000009000000000", "gid://shopify/Customer/1001", "gid://shopify/Order/",
          "gid://shopify/Order/12x", "gid://shopify/Order/0"})
        EXPECT_EQ(live.fetch_order(gid), std::nullopt) << gid;
    EXPECT_EQ(api.requests(), asked);
    expect_known_queries(api);
}

TEST(AdminApiRecords, FetchesACustomersStateAsTheExportMapsIt) {
    FakeAdminApi api(fake_store());
    const AdminApiSource live(settings_for(api));
    std::istringstream in(export_text());
    const service::shopify::Store exported = service::shopify::read_bulk_export(in);
    // The loop pairs customers and profiles by index, so lists of different lengths would pair the
    // wrong records or run past the end.
    ASSERT_EQ(exported.customers.size(), exported.source.customer_profiles.size());
    for (std::size_t i = 0; i < exported.customers.size(); ++i) {
        SCOPED_TRACE(exported.customers[i].id);
        EXPECT_EQ(live.fetch_customer(exported.customers[i].id),
                  (CustomerState{exported.customers[i], exported.source.customer_profiles[i]}));
    }
    // A well-formed gid that names no customer and the gid of an order both give an absent value,
    // not an ApiError.
    EXPECT_EQ(live.fetch_customer("gid://shopify/Customer/424242"), std::nullopt);
    EXPECT_EQ(live.fetch_customer("gid://shopify/Order/9000000000"), std::nullopt);

    // Many at once: one entry per customer found, in the order asked.
    std::vector<std::string> asked = {exported.customers.back().id, "gid://shopify/Customer/424242",
                                      exported.customers.front().id, exported.customers.back().id};
    // Four ids go in: the last customer, a missing one, the first, and the last again. Two states
    // come out, since the missing id leaves no gap and the repeat no second entry. This needs a
    // fixture with at least two customers.
    const std::vector<CustomerState> many = live.fetch_customers(asked);
    ASSERT_EQ(many.size(), 2U);
    EXPECT_EQ(many[0], live.fetch_customer(exported.customers.back().id));
    EXPECT_EQ(many[1], live.fetch_customer(exported.customers.front().id));
    expect_known_queries(api);
}

TEST(AdminApiRecords, FetchesManyOrdersWithTheirLongEventLists) {
    const FakeStore store = fake_store();
    FakeAdminApi api(store);
    api.set_page_cap(7);
    const AdminApiSource live(settings_for(api));
    std::vector<std::string> asked = order_gids(store);
    // Placed second, so that a null node wrongly kept, or a result shifted by it, would show in
    // the comparison by index below.
    asked.insert(asked.begin() + 1, "gid://shopify/Order/424242");  // deleted: null node
    asked.push_back(asked.front());                                 // asked twice: once
    asked.emplace_back("gid://shopify/Customer/1001");              // not an order: not asked
    const std::vector<OrderState> states = live.fetch_orders(asked);
    ASSERT_EQ(states.size(), store.orders.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE(store.orders[i].gid);
        EXPECT_EQ(states[i], live.fetch_order(store.orders[i].gid));
    }
    // With N orders in the store, N + 3 ids were passed in. The repeated gid and the customer gid
    // are dropped before sending, while the deleted order can only be found missing by asking,
    // which leaves N + 1.
    std::size_t ids = 0;
    for (const auto& request : api.node_requests()) ids += request.size();
    EXPECT_EQ(ids, store.orders.size() + 1);
    EXPECT_GT(api.count("FulfillmentEvents"), 0U);
    // No ids give no states.
    EXPECT_TRUE(live.fetch_orders({}).empty());
    expect_known_queries(api);
}

// A burst of signals for a thousand orders, ten each: every order is asked
// for once, in chunks whose cost the bucket holds, and once the bucket's
// state is known Shopify never has to refuse one.
TEST(AdminApiRecords, ChunksManyOrdersToTheBucket) {
    FakeStore store;
    constexpr std::size_t kOrders = 1000;
    for (std::size_t i = 0; i < kOrders; ++i) {
        // Appended: GCC 12 warns falsely on "#" + std::string.
        std::string name = "#";
        name += std::to_string(i);
        store.orders.push_back(Order{.gid = "gid://shopify/Order/" + std::to_string(100000 + i),
                                     .name = name,
                                     .customer_gid = std::nullopt,
                                     .fulfillments = {}});
    }
    std::vector<std::string> burst;
    // The rounds follow one another, so the repeats of an id lie 1000 places apart, far more than
    // a chunk holds. Removing duplicates within each chunk would not be enough; it has to happen
    // over the whole list.
    for (int round = 0; round < 10; ++round)
        for (const Order& order : store.orders) burst.push_back(order.gid);
    FakeAdminApi api(store);
    api.set_page_cap(250);
    // 200 points, refilling at 2000 a second (the burst takes about a
    // second); 2 points an id.
    api.enforce_bucket(200, 2000, 5);
    api.set_node_cost(2);
    AdminApiSettings settings = settings_for(api);
    settings.clock = nullptr;  // the fake's bucket refills in real time
    const AdminApiSource live(settings);
    // Some orders first, which leave the bucket low: the burst's first chunk
    // then asks for more than the last request did, and must wait for what it
    // asks, not for what that one asked.
    const std::vector<std::string> few(burst.begin(), burst.begin() + 60);
    EXPECT_EQ(live.fetch_orders(few).size(), 60U);
    const std::size_t before = api.node_requests().size();
    // The 60 ids went out as 1 and then 59. `before` marks where the burst's own requests begin.
    EXPECT_EQ(before, 2U);

    const std::vector<OrderState> states = live.fetch_orders(burst);
    ASSERT_EQ(states.size(), kOrders);
    // The last state belongs to the last order, so the order asked is kept across chunks.
    EXPECT_EQ(states.back().order.detail_list.at(1), "#999");
    EXPECT_EQ(api.throttled(), 0U);
    // `auto` makes this a copy, which the erase below can shorten.
    auto requests = api.node_requests();
    // The first chunk learned the cost of an id; then 200 / 2 - 1 = 99 ids a
    // chunk, the last one the rest.
    ASSERT_EQ(requests.front().size(), 1U);
    EXPECT_EQ(requests.at(1).size(), 59U);
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    std::set<std::string> asked;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(requests[i].size() * 2, 200U);
        // Only the last chunk may be short: 1000 = 10 * 99 + 10, so it holds 10 ids.
        if (i + 1 < requests.size()) {
            EXPECT_EQ(requests[i].size(), 99U);
        }
        // `insert` reports false for an id already in the set, so an order asked for twice in the
        // burst fails here.
        for (const std::string& id : requests[i]) EXPECT_TRUE(asked.insert(id).second) << id;
    }
    EXPECT_EQ(asked.size(), kOrders);
    // Rounds up in integers: (1000 + 98) / 99 = 11 requests.
    EXPECT_EQ(requests.size(), (kOrders + 98) / 99);
}

// Ids that cost more than the last chunk showed: the chunk Shopify cannot
// serve is halved until it fits, and the next ones are sized by the new cost.
TEST(AdminApiRecords, HalvesAChunkShopifyFindsTooDear) {
    FakeStore store;
    for (std::size_t i = 0; i < 200; ++i) {
        store.orders.push_back(Order{.gid = "gid://shopify/Order/" + std::to_string(100000 + i),
                                     .name = {},
                                     .customer_gid = std::nullopt,
                                     .fulfillments = {}});
    }
    FakeAdminApi api(store);
    api.set_page_cap(250);
    // At 100,000 points a second the 200 points are back within 2 ms, so a refusal here comes from
    // a chunk's size and not from an emptied bucket.
    api.enforce_bucket(200, 100'000, 5);
    api.set_node_cost(2);
    AdminApiSettings settings = settings_for(api);
    settings.clock = nullptr;
    const AdminApiSource live(settings);
    const std::vector<std::string> gids = order_gids(store);
    // Lets the source learn a cost of 2 points an id before the cost changes.
    EXPECT_EQ(live.fetch_orders(std::span(gids).first(2)).size(), 2U);
    // Raised only now, so that the next chunk is still sized by the old cost. At 8 points an id,
    // 48 ids still come to 384 of 200 points, and 23 come to 184.
    api.set_node_cost(8);
    EXPECT_EQ(live.fetch_orders(gids).size(), gids.size());
    std::vector<std::size_t> sizes;
    for (const auto& request : api.node_requests()) sizes.push_back(request.size());
    // 1 and 1 at 2 points an id; then 99 ids (792 points) and 48 refused;
    // 23 fit (184), then 200 / 8 - 1 = 24 a chunk.
    ASSERT_GE(sizes.size(), 6U);
    // Sizes after the sixth are not compared, as the sixth already shows the new cost in use.
    EXPECT_EQ(std::vector<std::size_t>(sizes.begin(), sizes.begin() + 6),
              (std::vector<std::size_t>{1, 1, 99, 48, 23, 24}));
    // One refusal each for the chunks of 99 and 48.
    EXPECT_EQ(api.throttled(), 2U);
}

TEST(AdminApiRecords, FindsWhatWasUpdatedSinceATime) {
    FakeStore store = fake_store();
    // The updates below index orders up to 3 and customers up to 2.
    ASSERT_GE(store.orders.size(), 4U);
    ASSERT_GE(store.customers.size(), 3U);
    // Updated: before, exactly at, and after the time asked (in another offset).
    store.updated_at[store.orders[0].gid] = "2026-01-02T03:04:04Z";
    // Lies 0.9 s before the time asked, yet is expected in the result, because the search starts
    // at the whole second.
    store.updated_at[store.orders[1].gid] = "2026-01-02T03:04:05Z";
    // This is 04:00:00Z, about an hour after the time asked.
    store.updated_at[store.orders[2].gid] = "2026-01-02T05:00:00+01:00";
    store.updated_at[store.orders[3].gid] = "2026-03-01T00:00:00Z";
    store.updated_at[store.customers[0].gid] = "2026-01-01T00:00:00Z";
    store.updated_at[store.customers[1].gid] = "2026-01-03T00:00:00Z";
    store.updated_at[store.customers[2].gid] = "2026-01-02T03:04:05Z";
    FakeAdminApi api(store);
    api.set_page_cap(1);
    const AdminApiSource live(settings_for(api));
    // 2026-01-02T03:04:05.9Z: asked for from its whole second.
    const auto since =
        std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3h + 4min + 5s + 900ms;

    // Orders 1, 2 and 3 qualify and order 0 is a second too early, hence the `i + 1` below.
    const std::vector<OrderState> orders = live.orders_updated_since(since);
    ASSERT_EQ(orders.size(), 3U);
    for (std::size_t i = 0; i < orders.size(); ++i)
        EXPECT_EQ(orders[i], live.fetch_order(store.orders[i + 1].gid)) << i;
    EXPECT_EQ(api.count("OrdersUpdated"), 3U);  // one order a page

    const std::vector<CustomerState> customers = live.customers_updated_since(since);
    ASSERT_EQ(customers.size(), 2U);
    // Customer 1 was updated a day after customer 2 and still comes first: results follow the
    // store's order, not the time of update.
    EXPECT_EQ(customers[0], live.fetch_customer(store.customers[1].gid));
    EXPECT_EQ(customers[1], live.fetch_customer(store.customers[2].gid));

    for (const std::string& query : api.searches())
        EXPECT_EQ(query, "updated_at:>='2026-01-02T03:04:05Z'");
    // Three pages of orders and two of customers, each sending the same search. This must be
    // checked before the next call, which searches from another time.
    EXPECT_EQ(api.searches().size(), 3U + 2U);
    // A year later is 2027-01-02, after every update set above.
    EXPECT_TRUE(live.orders_updated_since(since + 24h * 365).empty());
    expect_known_queries(api);
}

TEST(AdminApiRecords, CreatesAndListsWebhookSubscriptions) {
    FakeStore store;
    store.subscriptions.push_back(FakeSubscription{.id = "gid://shopify/WebhookSubscription/100",
                                                   .topic = "APP_UNINSTALLED",
                                                   .callback_url = "https://example.com/a"});
    FakeAdminApi api(store);
    api.set_page_cap(1);
    const AdminApiSource live(settings_for(api));
    const std::string address = "https://service.example/webhooks/shopify";
    const WebhookSubscription created =
        live.create_webhook_subscription("fulfillment_events/create", address);
    EXPECT_EQ(created.topic, "fulfillment_events/create");
    EXPECT_EQ(created.address, address);
    EXPECT_FALSE(created.id.empty());
    // The topic goes in as "fulfillment_events/create", is stored under Shopify's enum name, and
    // comes back in the first form.
    EXPECT_EQ(api.store().subscriptions.back().topic, "FULFILLMENT_EVENTS_CREATE");

    // Paged, one a page; a topic the connector does not subscribe to keeps
    // Shopify's name.
    EXPECT_EQ(live.webhook_subscriptions(),
              (std::vector<WebhookSubscription>{{"gid://shopify/WebhookSubscription/100",
                                                 "APP_UNINSTALLED", "https://example.com/a"},
                                                created}));
    EXPECT_EQ(api.count("WebhookSubscriptions"), 2U);

    // The same topic and address a second time: the fake answers with a user error, whose field
    // path is joined with dots and put before its message.
    try {
        (void)live.create_webhook_subscription("fulfillment_events/create", address);
        // Reached only if the call returns; without it a missing exception would pass unnoticed.
        ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.error_code(), "USER_ERRORS");
        EXPECT_EQ(error.message(),
                  "webhookSubscription.callbackUrl: Address for this topic has already been taken");
    }
    const std::size_t asked = api.requests();
    try {
        (void)live.create_webhook_subscription("orders/paid", address);
        ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.error_code(), "SETTINGS");
    }
    // The unknown topic was refused before anything was sent.
    EXPECT_EQ(api.requests(), asked);
    expect_known_queries(api);
}

// A create answered with userErrors is refused, also when the payload
// carries a subscription beside them, in either order.
TEST(AdminApiRecords, RefusesACreateAnsweredWithUserErrors) {
    const std::string subscription =
        R"("webhookSubscription":{"id":"gid://shopify/WebhookSubscription/7","topic":"ORDERS_CREATE","endpoint":{"__typename":"WebhookHttpEndpoint","callbackUrl":"https://service.example/webhooks/shopify"}})";
    const std::string errors =
        R"("userErrors":[{"field":["webhookSubscription","callbackUrl"],"message":"Address is not allowed"}])";
    // Wraps a payload in a complete answer, cost block included, so that the cases differ in
    // nothing but the payload.
    const auto answer = [](const std::string& payload) {
        return R"({"data":{"webhookSubscriptionCreate":{)" + payload +
               R"(}},"extensions":{"cost":{"requestedQueryCost":10,"actualQueryCost":10,"throttleStatus":{"maximumAvailable":2000.0,"currentlyAvailable":1990.0,"restoreRate":100.0}}}})";
    };
    struct Case {
        const char* name;
        std::string payload;
    };
    // In the last two cases the subscription is complete and looks like a success. Having it on
    // either side of the errors catches a reader that stops at the first field it knows.
    const Case cases[] = {
        {"userErrors alone", R"("webhookSubscription":null,)" + errors},
        {"userErrors after a subscription", subscription + "," + errors},
        {"userErrors before a subscription", errors + "," + subscription},
    };
    FakeAdminApi api(FakeStore{});
    const AdminApiSource live(settings_for(api));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Queued once per case for the one create that follows, so the store, which is empty, does
        // not answer it.
        api.push(CannedAnswer{200, answer(c.payload), std::nullopt});
        try {
            (void)live.create_webhook_subscription("orders/create",
                                                   "https://service.example/webhooks/shopify");
            ADD_FAILURE() << "no ApiError";
        } catch (const ApiError& error) {
            EXPECT_EQ(error.error_code(), "USER_ERRORS");
            EXPECT_EQ(error.message(), "webhookSubscription.callbackUrl: Address is not allowed");
        }
    }
}

// A refusal sent with HTTP 200: 10 points asked, 5 available, 50 a second, so a wait of (10 - 5) /
// 50 = 0.1 s. The actual cost is null because the query did not run.
std::string throttled_body() {
    return R"({"errors":[{"message":"Throttled","extensions":{"code":"THROTTLED"}}],"extensions":{"cost":{"requestedQueryCost":10,"actualQueryCost":null,"throttleStatus":{"maximumAvailable":1000.0,"currentlyAvailable":5.0,"restoreRate":50.0}}}})";
}

TEST(AdminApiRecords, CountsTheCostActuallySpent) {
    FakeAdminApi api(fake_store());
    // Each query asks for 40 points but is charged 3.5, so a counter that added up the requested
    // cost would be far off.
    api.enforce_bucket(1000, 50, 40);
    api.set_actual_cost(3.5);
    // A refused query costs nothing.
    api.push(CannedAnswer{200, throttled_body(), std::nullopt});
    const AdminApiSource live(settings_for(api));
    EXPECT_EQ(live.cost_spent(), 0);
    (void)live.fetch_order(std::string(kLongOrder));
    (void)live.fetch_customer("gid://shopify/Customer/1001");
    (void)live.webhook_subscriptions();
    // Counts refusals by the fake's own bucket; the canned one is not among them.
    EXPECT_EQ(api.throttled(), 0U);
    // Three calls make at least four requests, as the first is refused and sent again.
    EXPECT_GT(api.requests(), 3U);
    // One request is taken off for the refusal. Multiples of 3.5 are exact in a double, so
    // comparing with EXPECT_EQ is sound here.
    EXPECT_EQ(live.cost_spent(), 3.5 * static_cast<double>(api.requests() - 1));
    EXPECT_EQ(live.cost_spent(), api.charged());
}

}  // namespace
