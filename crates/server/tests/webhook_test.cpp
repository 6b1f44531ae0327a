// POST /webhooks/shopify through to the served rows: a real server on
// 127.0.0.1 with its intake, signal processor and reconciler over a SQLite
// file in a temporary directory, the connector's fake Admin API as the shop,
// and a loopback HTTP client.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "service/records/json_writer.hpp"
#include "service/server/api_router.hpp"
#include "service/server/catalog.hpp"
#include "service/server/intake.hpp"
#include "service/server/reconciler.hpp"
#include "service/server/server.hpp"
#include "service/server/signal_processor.hpp"
#include "service/shopify/admin_api_source.hpp"
#include "service/state/database.hpp"
#include "support/fake_admin_api.hpp"
#include "support/temp_dir.hpp"

namespace service::server {
namespace {

using shopify::testing::FakeAdminApi;
using shopify::testing::FakeStore;
using shopify::testing::store_from_export;
using namespace std::chrono_literals;

// An event's row as the service serves it ("" for none).
std::string text(const std::optional<records::ReportRow>& row) {
    return row ? records::to_json(*row) : std::string();
}

constexpr std::string_view kSecret = "app-secret-current";
// Deliveries signed with this one are accepted as well, so a change of secret need not lose those
// still under way.
constexpr std::string_view kPrevious = "app-secret-previous";
constexpr std::string_view kShop = "inbound-test.myshopify.com";
constexpr std::string_view kAliceGid = "gid://shopify/Customer/1001";
constexpr std::string_view kOrderGid = "gid://shopify/Order/9000000001";
// The customer id with its colon and slashes percent-encoded, so that it stays a single segment of
// the path.
constexpr std::string_view kAlicePath = "/v1/customers/gid%3A%2F%2Fshopify%2FCustomer%2F1001";

// Alice (Discord "alice") with one order, shipped and on its way.
std::string export_text(std::string_view fulfillment) {
    return std::string(
               R"({"id":"gid://shopify/Customer/1001","displayName":"Alice Liddell","email":"alice@example.com","phone":null,"createdAt":"2023-05-01T09:00:00Z","metafield":{"value":"alice"}})"
               "\n"
               R"({"id":"gid://shopify/Customer/1002","displayName":"Bob Stone","email":"bob@example.com","phone":null,"createdAt":"2023-06-01T09:00:00Z","metafield":{"value":"bob"}})"
               "\n"
               R"({"id":"gid://shopify/Order/9000000001","name":"#1001","fulfillments":[)") +
           std::string(fulfillment) +
           R"(],"__parentId":"gid://shopify/Customer/1001"})"
           "\n";
}

constexpr std::string_view kInTransit =
    R"({"id":"gid://shopify/Fulfillment/501","displayStatus":"IN_TRANSIT","createdAt":"2024-07-01T10:00:00Z","inTransitAt":"2024-07-02T10:00:00Z","deliveredAt":null,"trackingInfo":[{"number":"1Z001","url":"https://track.example/1Z001","company":"UPS"}]})";
// The same fulfillment id as kInTransit; only the status and the delivery time differ, so a change
// from one to the other is an update and not a second shipment.
constexpr std::string_view kDelivered =
    R"({"id":"gid://shopify/Fulfillment/501","displayStatus":"DELIVERED","createdAt":"2024-07-01T10:00:00Z","inTransitAt":"2024-07-02T10:00:00Z","deliveredAt":"2024-07-04T10:00:00Z","trackingInfo":[{"number":"1Z001","url":"https://track.example/1Z001","company":"UPS"}]})";

std::string base64_hmac(std::string_view body, std::string_view secret) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    // Base64 turns each three bytes, or part of three, into four characters: the 32 bytes of
    // SHA-256 give 4 * (34 / 3) = 44.
    std::string out(std::size_t{4} * ((length + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a closing NUL after the 44 characters, which lands on the
    // string's own terminator.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
    return out;
}

// The order's payload as of its `version`th change: distinct events carry
// distinct bodies, as Shopify's do (their updated_at differs).
std::string order_body(int version = 0) {
    return R"({"id":9000000001,"admin_graphql_api_id":"gid://shopify/Order/9000000001","name":"#1001",)"
           R"("updated_at":"2026-12-01T00:00:)" +
           std::to_string(10 + version) + R"(Z"})";
}

// Only the event's own id varies. The order and fulfillment stay the same, so several bodies can
// speak of one order.
std::string fulfillment_event_body(int id) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"fulfillment_id":501,"order_id":9000000001,"status":"delivered"})";
}

// One delivery as Shopify sends it: signed with `secret`, for `shop`.
struct Delivery {
    std::string topic;
    std::string body;
    std::string event_id;
    std::optional<std::string> signature{};  // default: the body signed with kSecret
    std::string shop{kShop};
    std::string triggered_at{};  // X-Shopify-Triggered-At, when not empty
    // X-Shopify-Webhook-Id; default "w-" + event_id. Empty: neither header
    // is sent for an empty id.
    std::optional<std::string> webhook_id{};
};

// The service as serve runs it with --shop, on a fresh database.
class Inbound : public ::testing::Test {
protected:
    void SetUp() override {
        api_ = std::make_unique<FakeAdminApi>(store_from_export(export_text(kInTransit)));
        api_->set_page_cap(250);
        source_ = std::make_unique<shopify::AdminApiSource>(shopify::AdminApiSettings{
            .shop = std::string(kShop),
            .access_token = std::string(shopify::testing::kFakeToken),
            .endpoint = api_->endpoint(),
            .max_attempts = 1,
            .bulk_poll_interval = std::chrono::milliseconds(10),
        });
        catalog_ = std::make_unique<Catalog>(state::Connection(db()), 1);
        shopify::Store store = source_->run_bulk_export();
        catalog_->load(
            {.recipients =
                 std::vector<Recipient>{
                     {.user_id = "u1", .discord_username = "alice", .recipient_id = "r1"},
                     {.user_id = "u2", .discord_username = "bob", .recipient_id = "r2"}},
             .customers = std::move(store.customers),
             .store = std::move(store.source)});
        signals_ = std::make_unique<SignalProcessor>(
            state::Connection(db()), *catalog_, *source_,
            SignalSettings{.gather = 0ms, .backoff_base = 20ms, .backoff_cap = 100ms});
        intake_ = std::make_unique<Intake>(
            state::Connection(db()), [this](std::size_t n) { signals_->wake(n); },
            &catalog_->write_turn());
        router_ = std::make_unique<ApiRouter>(*catalog_, RouteOptions{},
                                              Log([this](std::string_view line) {
                                                  const std::lock_guard lock(log_mutex_);
                                                  log_.emplace_back(line);
                                              }));
        router_->serve_webhooks(
            WebhookSettings{.secrets = {std::string(kSecret), std::string(kPrevious)},
                            .shop_domain = std::string(kShop),
                            .shop_id = shop_id_},
            *intake_, [this] {
                return InboundFigures{.signals_pending = static_cast<double>(signals_->pending()),
                                      .fetch_cost_spent = source_->cost_spent()};
            });
        server_ = std::make_unique<Server>(*router_, ServerOptions{.port = 0, .threads = 2});
        // As serve does: another process's writes are looked for every second.
        server_->every(1s, [this] { catalog_->reload_if_changed(); });
        runner_ = std::thread([this] { server_->run(); });
        const std::string address = server_->local_address();
        client_ = std::make_unique<httplib::Client>(
            "127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
        client_->set_read_timeout(10, 0);
    }

    void TearDown() override {
        // The server goes first and its thread is joined, so no request can reach the intake or
        // the processor while they stop. Without the join, destroying runner_ would end the whole
        // test program.
        server_->stop();
        runner_.join();
        intake_->stop();
        signals_->stop();
    }

    std::filesystem::path db() const { return dir_ / "state.db"; }

    // Shopify changes what it holds for the order, and the order's update
    // time to now.
    void shop_now_holds(std::string_view fulfillment) {
        const std::string now = rfc3339(std::chrono::system_clock::now());
        api_->edit([&](FakeStore& store) {
            store = store_from_export(export_text(fulfillment));
            store.updated_at[std::string(kOrderGid)] = now;
        });
    }

    static std::string rfc3339(std::chrono::system_clock::time_point at) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%FT%TZ", &utc);
        return text;
    }

    httplib::Result post(const Delivery& delivery) {
        httplib::Headers headers{{"X-Shopify-Topic", delivery.topic},
                                 {"X-Shopify-Shop-Domain", delivery.shop}};
        if (!delivery.event_id.empty()) headers.emplace("X-Shopify-Event-Id", delivery.event_id);
        const std::string webhook_id = delivery.webhook_id.value_or("w-" + delivery.event_id);
        if (!webhook_id.empty()) headers.emplace("X-Shopify-Webhook-Id", webhook_id);
        const std::string signature =
            delivery.signature ? *delivery.signature : base64_hmac(delivery.body, kSecret);
        if (!signature.empty()) headers.emplace("X-Shopify-Hmac-SHA256", signature);
        if (!delivery.triggered_at.empty()) {
            headers.emplace("X-Shopify-Triggered-At", delivery.triggered_at);
        }
        return client_->Post("/webhooks/shopify", headers, delivery.body, "application/json");
    }

    // Puts status and body into one text, such as "200 {...}", so tests can search it or cut off
    // the first characters. A failed connection gives "no answer", which matches none of them.
    std::string get(const std::string& path) {
        const httplib::Result answer = client_->Get(path);
        return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
    }

    // Starts processing and waits until nothing is pending.
    void process() {
        // Until this call deliveries only pile up in the table, which lets a test count what is
        // pending or send a burst first.
        signals_->start();
        ASSERT_TRUE(signals_->wait_idle(std::chrono::steady_clock::now() + 20s));
    }

    // Delivers change number `event` of the order, which Shopify saw at
    // `triggered_at`, and waits until it is processed.
    void deliver_order_change(int event, const std::string& triggered_at) {
        ASSERT_EQ(post({"orders/updated", order_body(event), "e" + std::to_string(event),
                        std::nullopt, std::string(kShop), triggered_at})
                      ->status,
                  200);
        process();
    }

    std::vector<state::Event> events() const {
        return state::Database(db()).outbox.events_after(0, 100);
    }

    std::vector<std::string> log() {
        const std::lock_guard lock(log_mutex_);
        return log_;
    }

    // The shop's id as the endpoint knows it (set before SetUp).
    std::optional<std::uint64_t> shop_id_{};
    std::mutex log_mutex_;
    std::vector<std::string> log_;
    testing::TempDir dir_{"server-webhook"};
    std::unique_ptr<FakeAdminApi> api_;
    std::unique_ptr<shopify::AdminApiSource> source_;
    std::unique_ptr<Catalog> catalog_;
    std::unique_ptr<SignalProcessor> signals_;
    std::unique_ptr<Intake> intake_;
    std::unique_ptr<ApiRouter> router_;
    std::unique_ptr<Server> server_;
    std::thread runner_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(Inbound, RefusesWhatShopifyDidNotSignForThisShop) {
    struct Case {
        const char* name;
        Delivery delivery;
        int status;
    };
    const std::string body = order_body();
    const std::vector<Case> cases{
        {"no signature", {"orders/updated", body, "e1", ""}, 401},
        {"garbled", {"orders/updated", body, "e2", "not base64 at all"}, 401},
        {"another secret", {"orders/updated", body, "e3", base64_hmac(body, "other")}, 401},
        {"another body", {"orders/updated", body, "e4", base64_hmac(body + " ", kSecret)}, 401},
        {"another shop",
         {"orders/updated", body, "e5", std::nullopt, "elsewhere.myshopify.com"},
         401},
        {"not the topic's payload", {"orders/updated", R"({"name":"#1"})", "e6"}, 400},
        {"not JSON", {"orders/updated", "<xml/>", "e7"}, 400},
        {"a topic not read", {"products/update", R"({"id":1})", "e8"}, 200},
        {"signed with the previous secret",
         {"orders/updated", body, "e9", base64_hmac(body, kPrevious)},
         200},
        {"the shop in capitals",
         {"orders/updated", order_body(1), "e10", std::nullopt, "INBOUND-test.myshopify.com"},
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const httplib::Result answer = post(c.delivery);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(answer->get_header_value("Content-Type"), "application/problem+json");
        }
    }
    // Only the two accepted order deliveries were recorded: nothing of the
    // refused ones, nor of the topic not read.
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 2U);
    const std::string metrics = get("/metrics");
    EXPECT_NE(metrics.find("shopify_sync_webhooks_received_total 10"), std::string::npos);
    EXPECT_NE(metrics.find("shopify_sync_webhooks_rejected_total 7"), std::string::npos);
    EXPECT_NE(metrics.find("shopify_sync_signals_pending 2"), std::string::npos);
    // Each answer under the webhook's own route. A request is counted once
    // its answer is written, which may be just after the client has read it:
    // asked again for up to a second.
    const std::vector<std::string_view> lines{
        R"(shopify_sync_http_requests_total{route="webhook",status="401"} 5)",
        R"(shopify_sync_http_requests_total{route="webhook",status="400"} 2)",
        R"(shopify_sync_http_requests_total{route="webhook",status="200"} 3)"};
    const auto counted = [&](const std::string& text) {
        return std::all_of(lines.begin(), lines.end(), [&](std::string_view line) {
            return text.find(line) != std::string::npos;
        });
    };
    std::string requests = metrics;
    for (int i = 0; i < 50 && !counted(requests); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        requests = get("/metrics");
    }
    for (const std::string_view line : lines) {
        EXPECT_NE(requests.find(line), std::string::npos) << line;
    }
}

TEST_F(Inbound, SignedDeliveryChangesTheServedRowAndWritesOneEvent) {
    EXPECT_NE(get("/v1/recipients/r1").find("In Transit"), std::string::npos);
    shop_now_holds(kDelivered);
    const httplib::Result answer =
        post({"fulfillment_events/create", fulfillment_event_body(1), "e1"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    process();
    const std::string row = get("/v1/recipients/r1");
    EXPECT_NE(row.find("\"Delivered\""), std::string::npos) << row;
    const std::vector<state::Event> written = events();
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(written[0].data.recipient_id, "r1");
    EXPECT_EQ(written[0].data.user_id, "u1");
    EXPECT_NE(text(written[0].data.before_row).find("In Transit"), std::string::npos);
    // The row served, which carries the order's tracking link for the notice.
    ASSERT_EQ(row.substr(0, 4), "200 ");
    EXPECT_EQ(text(written[0].data.after_row), row.substr(4));
    EXPECT_NE(
        row.find(R"("tracking_url":"https://track.example/1Z001","tracking_number":"1Z001"})"),
        std::string::npos)
        << row;
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
}

TEST_F(Inbound, DuplicatesAndBurstsForOneOrderCostOneFetch) {
    shop_now_holds(kDelivered);
    // Twenty deliveries of five events about one order, before processing.
    std::map<std::string, int> answers;
    for (int i = 0; i < 20; ++i) {
        const std::string event = "e" + std::to_string(i % 5);
        const std::string topic = i % 2 == 0 ? "orders/updated" : "fulfillment_events/create";
        const httplib::Result answer =
            post({topic, i % 2 == 0 ? order_body(i % 5) : fulfillment_event_body(i), event});
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        ++answers[answer->body];
    }
    EXPECT_EQ(answers["{\"status\":\"recorded\"}\n"], 5);
    EXPECT_EQ(answers["{\"status\":\"duplicate\"}\n"], 15);
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 5U);
    process();
    EXPECT_EQ(api_->node_requests(),
              std::vector<std::vector<std::string>>{{std::string(kOrderGid)}});
    EXPECT_EQ(events().size(), 1U);
    EXPECT_NE(get("/metrics").find("shopify_sync_webhooks_duplicate_total 15"), std::string::npos);
    // A copy after processing is still a duplicate.
    const httplib::Result again = post({"orders/updated", order_body(3), "e3"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "{\"status\":\"duplicate\"}\n");
}

// Only the body is signed: a captured delivery sent again under fresh
// event ids, or another topic, is a duplicate, and costs no fetch.
TEST_F(Inbound, ASignedBodyReplayedUnderFreshHeadersIsADuplicate) {
    shop_now_holds(kDelivered);
    ASSERT_EQ(post({"orders/updated", order_body(7), "captured"})->body,
              "{\"status\":\"recorded\"}\n");
    process();
    for (const Delivery& replay : {Delivery{"orders/updated", order_body(7), "fresh-1"},
                                   Delivery{"orders/updated", order_body(7), "fresh-2"},
                                   Delivery{"orders/create", order_body(7), "fresh-3"}}) {
        SCOPED_TRACE(replay.event_id);
        const httplib::Result answer = post(replay);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "{\"status\":\"duplicate\"}\n");
    }
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
    EXPECT_EQ(api_->node_requests().size(), 1U);
    // The order's next change is a new body: recorded.
    EXPECT_EQ(post({"orders/updated", order_body(8), "next"})->body, "{\"status\":\"recorded\"}\n");
}

// An event is one event however many deliveries carry it: the event id
// decides, each header of the pair varied on its own; the webhook id stands
// in only for a delivery without an event id.
TEST_F(Inbound, TheEventIdTellsDuplicatesApartNotTheWebhookId) {
    struct Case {
        const char* name;
        std::string event_id;
        std::string webhook_id;
        std::string answer;
    };
    const std::string recorded = "{\"status\":\"recorded\"}\n";
    const std::string duplicate = "{\"status\":\"duplicate\"}\n";
    const std::vector<Case> cases{
        {"an event", "e1", "w1", recorded},
        {"the same event under another webhook id", "e1", "w2", duplicate},
        {"another event under the same webhook id", "e2", "w1", recorded},
        {"the same event with no webhook id", "e2", "", duplicate},
        {"no event id: the webhook id stands in", "", "w3", recorded},
        {"no event id, the same webhook id", "", "w3", duplicate},
        {"no event id, another webhook id", "", "w4", recorded},
    };
    // Each event its own body, as Shopify's are; a copy of an event carries
    // its body again (a body seen before is a duplicate on its own).
    std::map<std::string, int> versions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string event = c.event_id.empty() ? c.webhook_id : c.event_id;
        const int version =
            versions.try_emplace(event, static_cast<int>(versions.size())).first->second;
        const httplib::Result answer = post({.topic = "orders/updated",
                                             .body = order_body(version),
                                             .event_id = c.event_id,
                                             .webhook_id = c.webhook_id});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, c.answer);
    }
    const httplib::Result neither =
        post({.topic = "orders/updated", .body = order_body(9), .event_id = "", .webhook_id = ""});
    ASSERT_TRUE(neither);
    EXPECT_EQ(neither->status, 400);
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 4U);
    EXPECT_NE(get("/metrics").find("shopify_sync_webhooks_duplicate_total 3"), std::string::npos);
}

TEST_F(Inbound, LateDeliveryCannotRollTheOrderBack) {
    shop_now_holds(kDelivered);
    ASSERT_EQ(post({"fulfillment_events/create", fulfillment_event_body(2), "delivered"})->status,
              200);
    process();
    // The in-transit event's delivery arrives a day late: Shopify holds
    // "delivered" still, and that is what is served.
    ASSERT_EQ(post({"fulfillment_events/create", fulfillment_event_body(1), "in-transit"})->status,
              200);
    ASSERT_TRUE(signals_->wait_idle(std::chrono::steady_clock::now() + 20s));
    EXPECT_NE(get("/v1/recipients/r1").find("\"Delivered\""), std::string::npos);
    EXPECT_EQ(events().size(), 1U);
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
    // The catalog's own writes are not taken for another process's.
    EXPECT_FALSE(catalog_->reload_if_changed());
}

TEST_F(Inbound, DataRequestIsRecordedAndChangesNothing) {
    const std::string body =
        R"({"shop_id":1,"shop_domain":"inbound-test.myshopify.com","customer":{"id":1001},"orders_requested":[9000000001],"data_request":{"id":77}})";
    const httplib::Result answer = post({"customers/data_request", body, "d1"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "{\"status\":\"recorded\"}\n");
    process();
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
    EXPECT_TRUE(api_->node_requests().empty());
    EXPECT_TRUE(events().empty());
    // Marking it processed is the catalog's own write, not another process's.
    EXPECT_FALSE(catalog_->reload_if_changed());
}

TEST_F(Inbound, DeliveryOfAnEventTriggeredBeforeAFetchCostsNoOtherFetch) {
    shop_now_holds(kDelivered);
    const auto now = std::chrono::system_clock::now();
    ASSERT_EQ(post({"orders/updated", order_body(), "e1"})->status, 200);
    process();
    ASSERT_EQ(api_->node_requests().size(), 1U);
    struct Case {
        const char* name;
        std::string triggered_at;
        std::size_t fetches;
    };
    const std::vector<Case> cases{
        // Triggered well before that fetch began: it saw the event.
        {"before", rfc3339(now - 60s), 1},
        {"before, with an offset", "2001-02-03T04:05:06.5+01:00", 1},
        // Within the allowance for clock skew, after it, or unreadable: fetched again.
        {"within a second", rfc3339(now + 1s), 2},
        {"after", rfc3339(now + 60s), 3},
        {"unreadable", "yesterday", 4},
    };
    int event = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliver_order_change(++event, c.triggered_at);
        EXPECT_EQ(api_->node_requests().size(), c.fetches);
        EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
    }
}

// The catalog knows every fetch it applied: a reconciliation's read of an
// order covers a delivery of an event Shopify saw before that read began,
// as a webhook's own fetch does.
TEST_F(Inbound, AReconciliationsReadCoversADeliveryOfAnEarlierEvent) {
    Reconciler reconciler(state::Connection(db()), *catalog_, *source_,
                          ReconcileSettings{.every = 0ms});
    ASSERT_FALSE(reconciler.reconcile().read);  // sets the cursor
    const auto now = std::chrono::system_clock::now();
    shop_now_holds(kDelivered);
    ASSERT_TRUE(reconciler.reconcile().read);
    ASSERT_NE(get("/v1/recipients/r1").find("\"Delivered\""), std::string::npos);
    const std::size_t fetches = api_->node_requests().size();
    struct Case {
        const char* name;
        std::string triggered_at;
        std::size_t fetched;
    };
    const std::vector<Case> cases{
        {"before the read", rfc3339(now - 60s), 0},
        {"after it", rfc3339(now + 60s), 1},
    };
    int event = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliver_order_change(++event, c.triggered_at);
        EXPECT_EQ(api_->node_requests().size(), fetches + c.fetched);
        EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
    }
}

// A record Shopify no longer has (null in the `nodes` answer) is removed
// from what is stored and served, and the rows that change are events: the
// order of a delivery, and a customer (whose orders are kept).
TEST_F(Inbound, ARecordShopifyNoLongerHasIsRemoved) {
    const std::string bob = "gid://shopify/Customer/1002";
    struct Case {
        const char* name;
        Delivery delivery;
        std::function<void(FakeStore&)> remove;
        std::string recipient;
        std::string gone;  // in the recipient's row before, not after
    };
    const std::vector<Case> cases{
        {"an order",
         {"orders/updated", order_body(), "e-order"},
         [](FakeStore& store) {
             std::erase_if(store.orders, [](const auto& o) { return o.gid == kOrderGid; });
         },
         "r1",
         "#1001"},
        {"a customer",
         {"customers/update", R"({"id":1002,"admin_graphql_api_id":")" + bob + R"("})",
          "e-customer"},
         [&](FakeStore& store) {
             std::erase_if(store.customers, [&](const auto& c) { return c.gid == bob; });
         },
         "r2",
         bob},
    };
    signals_->start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/v1/recipients/" + c.recipient;
        ASSERT_NE(get(path).find(c.gone), std::string::npos);
        const std::size_t written = events().size();
        api_->edit(c.remove);
        const httplib::Result answer = post(c.delivery);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        ASSERT_TRUE(signals_->wait_idle(std::chrono::steady_clock::now() + 20s));
        EXPECT_EQ(get(path).find(c.gone), std::string::npos) << get(path);
        const auto now = events();
        ASSERT_EQ(now.size(), written + 1);
        EXPECT_EQ(now.back().data.recipient_id, c.recipient);
        EXPECT_NE(text(now.back().data.before_row).find(c.gone), std::string::npos);
    }
    const state::Contents contents = state::Database(db()).records.contents();
    EXPECT_FALSE(contents.store.fulfillments_by_order.contains(kOrderGid));
    EXPECT_EQ(contents.customers.size(), 1U);
    EXPECT_EQ(
        get("/v1/customers/" + std::string("gid%3A%2F%2Fshopify%2FCustomer%2F1002")).substr(0, 3),
        "404");
}

// Deliveries past one pass's batch are processed by the next passes of the
// same wake, not left for the next delivery to wake them.
TEST_F(Inbound, EveryBatchOfAWakeIsProcessed) {
    signals_ = std::make_unique<SignalProcessor>(
        state::Connection(db()), *catalog_, *source_,
        SignalSettings{.batch = 2, .gather = 0ms, .backoff_base = 20ms, .backoff_cap = 100ms});
    shop_now_holds(kDelivered);
    // Five deliveries before the processor starts, which is one wake: three
    // batches.
    for (int i = 0; i < 5; ++i) {
        const std::string topic = i == 4 ? "orders/updated" : "customers/update";
        const std::string body =
            i == 4 ? order_body()
                   : R"({"id":100)" + std::to_string(i % 2 + 1) +
                         R"(,"admin_graphql_api_id":"gid://shopify/Customer/100)" +
                         std::to_string(i % 2 + 1) + R"("})";
        ASSERT_EQ(post({topic, body, "e" + std::to_string(i)})->status, 200);
    }
    signals_->start();
    ASSERT_TRUE(signals_->wait_idle(std::chrono::steady_clock::now() + 20s));
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
    EXPECT_NE(get("/v1/recipients/r1").find("\"Delivered\""), std::string::npos);
}

TEST_F(Inbound, FetchFailuresKeepTheDeliveryUntilItIsApplied) {
    shop_now_holds(kDelivered);
    for (int i = 0; i < 3; ++i) api_->push({.status = 500, .body = "{}"});
    ASSERT_EQ(post({"orders/updated", order_body(), "e1"})->status, 200);
    process();
    EXPECT_NE(get("/v1/recipients/r1").find("\"Delivered\""), std::string::npos);
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
}

TEST_F(Inbound, DeliveriesLeftPendingAreProcessedByTheNextRun) {
    shop_now_holds(kDelivered);
    ASSERT_EQ(post({"orders/updated", order_body(), "e1"})->status, 200);
    // The run ends before processing; the next one's processor reads the
    // table when it starts.
    signals_ = std::make_unique<SignalProcessor>(state::Connection(db()), *catalog_, *source_,
                                                 SignalSettings{.gather = 0ms});
    EXPECT_EQ(signals_->pending(), 1);
    process();
    EXPECT_NE(get("/v1/recipients/r1").find("\"Delivered\""), std::string::npos);
    EXPECT_EQ(signals_->pending(), 0);
}

TEST_F(Inbound, RedactRemovesTheCustomerAndUnlinksItsRecipients) {
    ASSERT_EQ(get(std::string(kAlicePath)).substr(0, 3), "200");
    const std::string body =
        R"({"shop_id":1,"shop_domain":"inbound-test.myshopify.com","customer":{"id":1001,"email":"alice@example.com"},"orders_to_redact":[9000000001]})";
    ASSERT_EQ(post({"customers/redact", body, "r1"})->status, 200);
    process();
    const std::string row = get("/v1/recipients/r1");
    EXPECT_EQ(row.find("1001"), std::string::npos) << row;
    EXPECT_EQ(row.find("#1001"), std::string::npos) << row;
    EXPECT_EQ(get(std::string(kAlicePath)).substr(0, 3), "404");
    // The recipient stays; no event keeps what was removed.
    EXPECT_NE(row.find("\"r1\""), std::string::npos);
    EXPECT_TRUE(events().empty());
    const state::Contents contents = state::Database(db()).records.contents();
    EXPECT_EQ(contents.customers.size(), 1U);
    EXPECT_FALSE(contents.store.orders_by_customer.contains(kAliceGid));
    EXPECT_FALSE(contents.store.fulfillments_by_order.contains(kOrderGid));
}

// A redact acts without fetching, so the shop its signed body names must be
// this one, not only the unsigned header's. Every delivery here carries this
// shop's header and the app's signature.
TEST_F(Inbound, RedactActsOnlyWhenItsSignedBodyNamesThisShop) {
    const auto customers_redact = [](std::string_view shop_fields) {
        return "{" + std::string(shop_fields) +
               R"(,"customer":{"id":1001},"orders_to_redact":[9000000001]})";
    };
    struct Case {
        const char* name;
        Delivery delivery;
        int status;
    };
    const std::vector<Case> refused{
        {"shop/redact for another shop",
         {"shop/redact", R"({"shop_id":1,"shop_domain":"elsewhere.myshopify.com"})", "s1"},
         401},
        {"customers/redact for another shop",
         {"customers/redact",
          customers_redact(R"("shop_id":1,"shop_domain":"elsewhere.myshopify.com")"), "c1"},
         401},
        {"a shop whose name ends with this one's",
         {"shop/redact", R"({"shop_domain":"xinbound-test.myshopify.com"})", "s1"},
         401},
        {"this shop's name and more",
         {"shop/redact", R"({"shop_domain":"inbound-test.myshopify.com.example"})", "s1"},
         401},
        {"an empty shop domain", {"shop/redact", R"({"shop_id":1,"shop_domain":""})", "s1"}, 401},
        {"no shop domain, only its id", {"shop/redact", R"({"shop_id":1})", "s1"}, 400},
        {"customers/redact with no shop domain",
         {"customers/redact", customers_redact(R"("shop_id":1)"), "c1"},
         400},
        {"a shop domain that is not a text",
         {"shop/redact", R"({"shop_domain":["inbound-test.myshopify.com"]})", "s1"},
         400},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const httplib::Result answer = post(c.delivery);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
    }
    // Nothing recorded, nothing removed.
    EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
    process();
    EXPECT_EQ(state::Database(db()).records.contents().customers.size(), 2U);
    EXPECT_EQ(get(std::string(kAlicePath)).substr(0, 3), "200");
    EXPECT_NE(get("/v1/recipients/r2").find("gid://shopify/Customer/1002"), std::string::npos);

    // This shop in other case and with blanks round it: applied. The event
    // ids are the refused ones', so a refused copy recorded would make these
    // duplicates.
    const httplib::Result customer =
        post({"customers/redact",
              customers_redact(R"("shop_id":1,"shop_domain":"INBOUND-Test.MyShopify.com")"), "c1"});
    ASSERT_TRUE(customer);
    EXPECT_EQ(customer->body, "{\"status\":\"recorded\"}\n");
    process();
    EXPECT_EQ(get(std::string(kAlicePath)).substr(0, 3), "404");
    EXPECT_EQ(state::Database(db()).records.contents().customers.size(), 1U);
    const httplib::Result shop = post(
        {"shop/redact", R"({"shop_id":1,"shop_domain":" inbound-test.MYSHOPIFY.com\t"})", "s1"});
    ASSERT_TRUE(shop);
    EXPECT_EQ(shop->body, "{\"status\":\"recorded\"}\n");
    ASSERT_TRUE(signals_->wait_idle(std::chrono::steady_clock::now() + 20s));
    EXPECT_TRUE(state::Database(db()).records.contents().customers.empty());
    EXPECT_EQ(get("/v1/recipients/r2").find("gid://shopify/Customer/1002"), std::string::npos);
}

// Where the service knows its shop's id, a redact's body must carry it too.
class InboundKnowingItsShopId : public Inbound {
protected:
    InboundKnowingItsShopId() { shop_id_ = 954889; }
};

TEST_F(InboundKnowingItsShopId, RedactMustCarryThisShopsId) {
    const auto shop_redact = [](std::string_view id_field) {
        return "{" + std::string(id_field) + R"("shop_domain":"inbound-test.myshopify.com"})";
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    const std::vector<Case> cases{
        {"another shop's id", shop_redact(R"("shop_id":954888,)"), 401},
        {"no id", shop_redact(""), 401},
        {"this shop's id", shop_redact(R"("shop_id":954889,)"), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const httplib::Result answer = post({"shop/redact", c.body, "s1"});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        if (c.status != 200) {
            EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
        }
    }
    process();
    EXPECT_TRUE(state::Database(db()).records.contents().customers.empty());
}

// X-Shopify-Triggered-At long past: the redact is logged in one line and
// applied all the same, when it names this shop.
TEST_F(Inbound, OldRedactIsLoggedAndStillApplied) {
    const auto now = std::chrono::system_clock::now();
    const auto redact = [](int customer, std::string_view shop) {
        return R"({"shop_id":1,"shop_domain":")" + std::string(shop) + R"(","customer":{"id":)" +
               std::to_string(customer) + R"(},"orders_to_redact":[]})";
    };
    // For another shop: refused, old or not, and not logged.
    EXPECT_EQ(post({"customers/redact", redact(1001, "elsewhere.myshopify.com"), "old-elsewhere",
                    std::nullopt, std::string(kShop), rfc3339(now - 24h * 40)})
                  ->status,
              401);
    // Within the bound (a day late), or of unreadable age: applied, not logged.
    EXPECT_EQ(post({"customers/redact", redact(1002, kShop), "recent", std::nullopt,
                    std::string(kShop), rfc3339(now - 24h * 29)})
                  ->status,
              200);
    // Times the clock cannot hold (nanoseconds past 2262 or before 1677) are
    // unreadable too, not an overflow.
    for (const std::string_view undated : {"last month", "4050-01-02T03:04:05.678Z",
                                           "1012-01-02T03:04:05Z", "8327-01-02T03:04:05.678X"}) {
        SCOPED_TRACE(undated);
        EXPECT_EQ(post({"customers/redact", redact(1002, kShop), "undated-" + std::string(undated),
                        std::nullopt, std::string(kShop), std::string(undated)})
                      ->status,
                  200);
    }
    EXPECT_TRUE(log().empty());
    // Forty days old, with an event id a log line must not carry as it is.
    const httplib::Result old = post({"customers/redact", redact(1001, kShop), "old\xffid",
                                      std::nullopt, std::string(kShop), rfc3339(now - 24h * 40)});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 200);
    process();
    EXPECT_TRUE(state::Database(db()).records.contents().customers.empty());
    const std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("customers/redact"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("40 days"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("old?id"), std::string::npos) << lines[0];
    for (const std::string_view secret : {kSecret, kPrevious}) {
        EXPECT_EQ(lines[0].find(secret), std::string::npos);
    }
    // A copy of it is a duplicate: not logged again.
    EXPECT_EQ(post({"customers/redact", redact(1001, kShop), "old\xffid", std::nullopt,
                    std::string(kShop), rfc3339(now - 24h * 40)})
                  ->body,
              "{\"status\":\"duplicate\"}\n");
    EXPECT_EQ(log().size(), 1U);
}

TEST_F(Inbound, ReconciliationPicksUpAChangeNoWebhookToldOf) {
    Reconciler reconciler(state::Connection(db()), *catalog_, *source_,
                          ReconcileSettings{.every = 0ms, .overlap = 2min});
    // Without a cursor a pass reads nothing: the load was a full export.
    EXPECT_FALSE(reconciler.reconcile().read);
    ASSERT_TRUE(state::Database(db()).meta.reconciled_at().has_value());
    shop_now_holds(kDelivered);
    const ReconcileSummary summary = reconciler.reconcile();
    EXPECT_TRUE(summary.read);
    EXPECT_GE(summary.orders, 1U);
    EXPECT_EQ(summary.events, 1U);
    EXPECT_NE(get("/v1/recipients/r1").find("\"Delivered\""), std::string::npos);
    // Nothing new: a second pass changes nothing and writes no event.
    EXPECT_EQ(reconciler.reconcile().events, 0U);
    EXPECT_EQ(events().size(), 1U);
}

// A pass reads from two minutes before its cursor, for clocks and commits
// that straddle it: a record updated within them is read, one updated just
// before them is not.
TEST_F(Inbound, ReconciliationReadsTwoMinutesBeforeItsCursor) {
    Reconciler reconciler(state::Connection(db()), *catalog_, *source_,
                          ReconcileSettings{.every = 0ms});
    ASSERT_FALSE(reconciler.reconcile().read);  // sets the cursor
    struct Case {
        const char* name;
        std::chrono::seconds before_the_cursor;
        bool read;
    };
    const std::vector<Case> cases{
        {"a minute before", 60s, true},
        {"just within the two minutes", 119s, true},
        {"just before them", 121s, false},
    };
    bool delivered = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cursor = state::Database(db()).meta.reconciled_at();
        ASSERT_TRUE(cursor.has_value());
        // Shopify holds the order on from what is served, updated then.
        api_->edit([&](FakeStore& store) {
            store = store_from_export(export_text(delivered ? kInTransit : kDelivered));
            store.updated_at[std::string(kOrderGid)] = rfc3339(*cursor - c.before_the_cursor);
        });
        const ReconcileSummary summary = reconciler.reconcile();
        EXPECT_EQ(summary.orders, c.read ? 1U : 0U);
        if (c.read) delivered = !delivered;
        EXPECT_NE(get("/v1/recipients/r1").find(delivered ? "\"Delivered\"" : "\"In Transit\""),
                  std::string::npos);
    }
}

// Two fetches of one order race, each order of them: the one that began
// later is what stays, whichever is applied first. The slower one's answer,
// older, is dropped: it never moves the served row back, nor writes an event.
TEST_F(Inbound, TheLaterOfTwoRacingFetchesStays) {
    Reconciler reconciler(state::Connection(db()), *catalog_, *source_,
                          ReconcileSettings{.every = 0ms});
    ASSERT_FALSE(reconciler.reconcile().read);  // sets the cursor
    signals_->start();
    const auto until_held = [&] {
        for (int i = 0; i < 2000 && api_->held() == 0; ++i) std::this_thread::sleep_for(5ms);
        return api_->held() == 1;
    };
    const auto served = [&](std::string_view label) {
        return get("/v1/recipients/r1").find("\"" + std::string(label) + "\"") != std::string::npos;
    };
    enum class Slow { reconciliation, webhook };
    struct Case {
        const char* name;
        Slow slow;
    };
    const std::vector<Case> cases{
        {"a reconciliation's read held while a webhook's fetch is applied", Slow::reconciliation},
        {"a webhook's fetch held while a reconciliation is applied", Slow::webhook},
    };
    int delivery = 0;
    const auto deliver = [&] {
        ++delivery;
        return post({"fulfillment_events/create", fulfillment_event_body(delivery),
                     "race-" + std::to_string(delivery)});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Served, and held by Shopify: in transit.
        shop_now_holds(kInTransit);
        reconciler.reconcile();
        ASSERT_TRUE(served("In Transit"));
        const std::size_t written = events().size();
        // The slow fetch begins: it reads the order in transit, and is held.
        api_->hold(c.slow == Slow::reconciliation ? "OrdersUpdated" : "OrderNodes");
        std::thread reconciling;
        if (c.slow == Slow::reconciliation) {
            reconciling = std::thread([&] { reconciler.reconcile(); });
        } else {
            ASSERT_EQ(deliver()->status, 200);
        }
        ASSERT_TRUE(until_held());
        // Shopify moves on; the quick fetch begins later, reads it and is applied.
        shop_now_holds(kDelivered);
        if (c.slow == Slow::reconciliation) {
            ASSERT_EQ(deliver()->status, 200);
            ASSERT_TRUE(signals_->wait_idle(std::chrono::steady_clock::now() + 20s));
        } else {
            reconciler.reconcile();
        }
        EXPECT_TRUE(served("Delivered"));
        EXPECT_EQ(events().size(), written + 1);
        // The slow one's answer comes and is applied: dropped.
        api_->release();
        if (reconciling.joinable()) reconciling.join();
        ASSERT_TRUE(signals_->wait_idle(std::chrono::steady_clock::now() + 20s));
        EXPECT_TRUE(served("Delivered")) << get("/v1/recipients/r1");
        EXPECT_EQ(events().size(), written + 1);
        EXPECT_EQ(state::Database(db()).deliveries.pending_delivery_count(), 0U);
    }
}

// A stored delivery is planned as the connector reads its topic: one of a
// topic it does not read (recorded by an older build, say) fetches nothing
// and is only marked processed.
TEST(PlanSignals, TopicsAreReadAsTheConnectorReadsThem) {
    struct Case {
        const char* topic;
        const char* resource;
        bool order;
        bool customer;
    };
    const std::vector<Case> cases{
        {"orders/updated", "gid://shopify/Order/1", true, false},
        {"fulfillments/create", "gid://shopify/Order/1", true, false},
        {"fulfillment_events/delete", "gid://shopify/Order/1", true, false},
        {"customers/update", "gid://shopify/Customer/2", false, true},
        {"customers/delete", "gid://shopify/Customer/2", false, true},
        {"customers/data_request", "gid://shopify/Customer/2", false, false},
        // Under a prefix the service reads, but not a topic it subscribes to.
        {"orders/paid", "gid://shopify/Order/1", false, false},
        {"fulfillments/cancelled", "gid://shopify/Order/1", false, false},
        {"app/uninstalled", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        const std::vector<state::StoredDelivery> stored{
            {.seq = 7, .delivery = {.event_id = "e7", .topic = c.topic, .resource = c.resource}}};
        const SignalPlan plan = plan_signals(stored);
        EXPECT_EQ(plan.done, std::vector<std::int64_t>{7});
        EXPECT_EQ(plan.orders,
                  c.order ? std::vector<std::string>{c.resource} : std::vector<std::string>{});
        EXPECT_EQ(plan.customers,
                  c.customer ? std::vector<std::string>{c.resource} : std::vector<std::string>{});
    }
}

TEST(ParseInterval, ReadsWholeUnitsAndRefusesTheRest) {
    // Zero is the one value that needs no unit; "10" without one is refused below.
    EXPECT_EQ(parse_interval("0"), 0ms);
    EXPECT_EQ(parse_interval("30s"), 30s);
    EXPECT_EQ(parse_interval("10m"), 10min);
    EXPECT_EQ(parse_interval("1h"), 1h);
    // The whole text must be digits and one known unit. Signs, fractions, days, a leading space
    // and anything after the unit are refused, even where the start alone would be valid, as in
    // "0s0".
    for (const char* bad : {"", "10", "m", "-1m", "1.5h", "10d", "0s0", " 5m"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_interval(bad), std::invalid_argument);
    }
}

}  // namespace
}  // namespace service::server
