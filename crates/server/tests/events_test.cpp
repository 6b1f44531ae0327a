// GET /v1/events of a real server on 127.0.0.1 over a real SQLite file: the
// page after a cursor, the long-poll (at once, woken by a publish, timed
// out, ended by a stop, without holding the only thread), the failed ones,
// the query's bounds, the token, the outbox in /metrics, and the events'
// bytes (and the generic sink's body) against nlohmann's layout.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <service/notify/notice.hpp>
#include <service/records/json_writer.hpp>
#include <service/server/api_router.hpp>
#include <service/server/catalog.hpp>
#include <service/server/event_feed.hpp>
#include <service/server/outbox_worker.hpp>
#include <service/server/server.hpp>
#include <service/state/database.hpp>

#include "support/temp_dir.hpp"

namespace service::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApiToken = "events-test-token";

class EventsTest : public ::testing::Test {
protected:
    EventsTest()
        : path_(dir_ / "state.db"),
          writer_(path_),
          catalog_(state::Connection(path_), 1),
          router_(catalog_, RouteOptions{.api_token = std::string(kApiToken)}),
          server_(router_, options()) {
        router_.serve_events(path_, feed_);
        thread_ = std::thread([this] { server_.run(); });
        const std::string address = server_.local_address();
        port_ = std::stoi(address.substr(address.rfind(':') + 1));
        client_.emplace("127.0.0.1", port_);
        client_->set_read_timeout(20s);
        client_->set_bearer_token_auth(std::string(kApiToken));
    }
    ~EventsTest() override {
        server_.stop();
        thread_.join();
    }

    static ServerOptions options() {
        ServerOptions options;
        options.port = 0;
        options.threads = 1;  // a long-poll must not hold it
        return options;
    }

    // Appends one event per recipient and tells the feed; the seq of the last.
    std::int64_t append(const std::vector<std::string>& recipients) {
        std::vector<state::NewEvent> events;
        for (const std::string& recipient : recipients) {
            events.push_back(
                {.recipient_id = recipient,
                 .user_id = "42",
                 .after_row = {.recipient_id = recipient, .shipment = {.order_name = "#1001"}},
                 .time = std::chrono::system_clock::now()});
        }
        const std::vector<std::string> sinks{"discord"};
        const auto written = writer_.records.apply({}, {}, events, sinks, {});
        feed_.published(written.back().seq);
        return written.back().seq;
    }

    // GET `target`: the status and the body as JSON (null when not JSON).
    std::pair<int, nlohmann::json> get(const std::string& target) {
        const auto result = client_->Get(target);
        if (!result) return {0, nullptr};
        // The last argument turns off exceptions, so a body that is not JSON does not end the test
        // here.
        return {result->status, nlohmann::json::parse(result->body, nullptr, false)};
    }

    static std::vector<std::int64_t> seqs(const nlohmann::json& page) {
        std::vector<std::int64_t> found;
        for (const auto& event : page["events"]) found.push_back(event["seq"]);
        return found;
    }

    service::testing::TempDir dir_{"events-test"};
    std::filesystem::path path_;
    state::Database writer_;
    EventFeed feed_;
    Catalog catalog_;
    ApiRouter router_;
    // Declared after the feed and the catalog it works with, so it is destroyed before them.
    Server server_;
    std::thread thread_;
    int port_ = 0;
    std::optional<httplib::Client> client_;
};

// The oracle: an event as nlohmann lays it out, its rows parsed from their
// text (the rows' writer is checked against nlohmann in the records' tests).
nlohmann::ordered_json event_object(const state::Event& event) {
    const auto row = [](const records::ReportRow& written) {
        return nlohmann::ordered_json::parse(records::to_json(written));
    };
    return {{"seq", event.seq},
            {"event_id", event.event_id},
            {"recipient_id", event.data.recipient_id},
            {"user_id", event.data.user_id},
            {"before",
             event.data.before_row ? row(*event.data.before_row) : nlohmann::ordered_json(nullptr)},
            {"after", row(event.data.after_row)},
            {"time", notify::utc_text(event.data.time)}};
}

std::string dumped(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The page, the failed page and the generic sink's body are byte for byte
// what nlohmann writes for the same values: texts that need escaping or are
// not UTF-8, a row before and none.
TEST_F(EventsTest, WritesTheEventsAsNlohmannLaysThemOut) {
    const std::string odd = "q\"b\\\n\x01 caf\xc3\xa9 \xff end";
    const records::ReportRow row{
        .recipient_id = "r1",
        .user_id = odd,
        .shopify_customer_id = "gid://shopify/Customer/1",
        .missing_fields = {odd, ""},
        .shipment = {
            .order_id = "o1", .order_name = odd, .tracking_url = "https://track.example/1"}};
    const std::vector<state::NewEvent> events{
        {.recipient_id = "r1", .user_id = odd, .after_row = row, .time = {}},
        {.recipient_id = odd,
         .user_id = "42",
         .before_row = row,
         .after_row = {},
         .time = std::chrono::system_clock::now()}};
    const std::vector<std::string> sinks{"discord"};
    const auto written = writer_.records.apply({}, {}, events, sinks, {});
    ASSERT_EQ(written.size(), 2U);
    writer_.outbox.mark_failed(written[1].seq, "discord", odd);
    feed_.published(written.back().seq);

    nlohmann::ordered_json page = nlohmann::ordered_json::array();
    for (const state::Event& event : written) page.push_back(event_object(event));
    const auto events_page = client_->Get("/v1/events?after=0");
    ASSERT_TRUE(events_page);
    EXPECT_EQ(events_page->body, dumped({{"events", page}, {"next", written[1].seq}}) + "\n");

    const std::vector<state::EventDelivery> failed = writer_.outbox.failed_deliveries(10);
    ASSERT_EQ(failed.size(), 1U);
    nlohmann::ordered_json failed_event = event_object(failed[0].event);
    failed_event["sink"] = "discord";
    failed_event["attempts"] = 1;
    failed_event["first_attempt"] = notify::utc_text(failed[0].first_attempt);
    failed_event["last_error"] = odd;
    const auto failed_page = client_->Get("/v1/events?status=failed");
    ASSERT_TRUE(failed_page);
    EXPECT_EQ(failed_page->body,
              dumped({{"events", nlohmann::ordered_json::array({failed_event})}}) + "\n");

    for (const state::Event& event : written) {
        SCOPED_TRACE(event.seq);
        EXPECT_EQ(outbox_body(SinkKind::generic, event), dumped(event_object(event)));
    }
}

// Seqs run on across separate writes: two events and then one more give 1, 2, 3. `next` is the
// last seq on the page, ready to be sent as the following `after`.
TEST_F(EventsTest, PagesTheEventsAfterACursor) {
    append({"r1", "r2"});
    append({"r1"});
    const auto [status, page] = get("/v1/events?after=0&timeout=30");  // at once: events exist
    ASSERT_EQ(status, 200);
    EXPECT_EQ(seqs(page), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(page["next"], 3);
    const auto& first = page["events"][0];
    EXPECT_EQ(first["recipient_id"], "r1");
    EXPECT_EQ(first["user_id"], "42");
    // The event was written with an empty before_row, which the page shows as null.
    EXPECT_TRUE(first["before"].is_null());
    EXPECT_EQ(first["after"]["order_name"], "#1001");
    EXPECT_TRUE(first["event_id"].is_string());
    EXPECT_EQ(first["time"].get<std::string>().size(), 24U);  // 2026-12-20T11:09:09.123Z

    // The cursor is exclusive and the limit cuts the page: 1 is skipped, 2 is returned and 3 is
    // left for later.
    EXPECT_EQ(seqs(get("/v1/events?after=1&limit=1").second), (std::vector<std::int64_t>{2}));
    const auto [none_status, none] = get("/v1/events?after=3");
    EXPECT_EQ(none_status, 200);
    EXPECT_TRUE(none["events"].empty());
    EXPECT_EQ(none["next"], 3);  // the cursor given back
}

// A cursor the feed cannot continue from is refused, so that a consumer
// never skips events: ahead of the newest (a restored or new database) 409,
// behind what retention removed 410, each naming where to resume; `next`
// never passes the newest event.
TEST_F(EventsTest, RefusesACursorItCannotContinueFrom) {
    const auto [empty_status, empty] = get("/v1/events?after=0");
    EXPECT_EQ(empty_status, 200);
    EXPECT_EQ(empty["next"], 0);
    const auto [ahead_of_none, none] = get("/v1/events?after=1");
    EXPECT_EQ(ahead_of_none, 409);
    EXPECT_EQ(none["newest"], 0);

    append({"r1", "r2"});
    append({"r3", "r4"});
    struct Case {
        std::string target;
        int status;
        std::vector<std::int64_t> seqs;
    };
    const std::vector<Case> cases{
        {"/v1/events?after=4", 200, {}},
        {"/v1/events?after=3&limit=1000", 200, {4}},
        {"/v1/events?after=5", 409, {}},
        {"/v1/events?after=1000000", 409, {}},
        {"/v1/events?after=5&timeout=30", 409, {}},  // at once, not after the wait
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto [status, page] = get(c.target);
        EXPECT_EQ(status, c.status);
        if (status == 200) {
            EXPECT_EQ(seqs(page), c.seqs);
            EXPECT_EQ(page["next"], 4);
        } else {
            EXPECT_EQ(page["status"], 409);
            EXPECT_EQ(page["newest"], 4);
        }
    }

    // Retention forgets the first three (delivered) events; the fourth is
    // still pending and stays.
    for (const std::int64_t seq : {1, 2, 3}) writer_.outbox.mark_delivered(seq, "discord");
    EXPECT_EQ(writer_.outbox.forget_events(std::chrono::system_clock::now() + 1h), 3U);
    for (const std::string_view target : {"/v1/events?after=0", "/v1/events?after=2"}) {
        SCOPED_TRACE(target);
        const auto [status, gone] = get(std::string(target));
        EXPECT_EQ(status, 410);
        EXPECT_EQ(gone["oldest"], 4);
    }
    const auto [resumed_status, resumed] = get("/v1/events?after=3");
    EXPECT_EQ(resumed_status, 200);
    EXPECT_EQ(seqs(resumed), (std::vector<std::int64_t>{4}));
    // The newest stays the greatest seq given, also once it is forgotten.
    writer_.outbox.mark_delivered(4, "discord");
    writer_.outbox.forget_events(std::chrono::system_clock::now() + 1h);
    EXPECT_EQ(get("/v1/events?after=4").first, 200);
    EXPECT_EQ(get("/v1/events?after=5").first, 409);
    EXPECT_EQ(get("/v1/events?after=3").first, 410);
}

TEST_F(EventsTest, ALongPollWakesOnAPublishAndTimesOutEmpty) {
    append({"r1"});
    const auto start = Clock::now();
    // The poll has a client of its own, since the fixture's client is used for another request
    // while it waits.
    auto waiting = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", port_);
        client.set_bearer_token_auth(std::string(kApiToken));
        client.set_read_timeout(20s);
        const auto result = client.Get("/v1/events?after=1&timeout=20");
        return result ? nlohmann::json::parse(result->body) : nlohmann::json();
    });
    // Gives the poll time to reach the server and start waiting before the health check.
    std::this_thread::sleep_for(200ms);
    // The only thread is free while the poll waits.
    EXPECT_EQ(get("/healthz").first, 200);
    // Still unanswered: event 1 lies at the cursor and does not count as new.
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    append({"r2"});
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // The poll itself would last 20 seconds, so an answer within 10 means the publish ended it.
    EXPECT_LT(Clock::now() - start, 10s);
    const auto page = waiting.get();
    EXPECT_EQ(seqs(page), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(page["next"], 2);

    const auto before = Clock::now();
    const auto [status, empty] = get("/v1/events?after=2&timeout=1");
    EXPECT_EQ(status, 200);
    // The lower bound shows that the server really waited and did not answer an empty page at
    // once.
    EXPECT_GE(Clock::now() - before, 1s);
    EXPECT_TRUE(empty["events"].empty());
    EXPECT_EQ(empty["next"], 2);
}

// Two waits in a row on one connection must not share state. A wake or timer left over from the
// first would end the second early.
TEST_F(EventsTest, LongPollsFollowOneAnotherOnAKeptConnection) {
    client_->set_keep_alive(true);
    // Without `after` the poll starts from the beginning, so the first event appended ends it. The
    // main thread leaves client_ alone until this has finished.
    auto first = std::async(std::launch::async, [&] { return get("/v1/events?timeout=20"); });
    std::this_thread::sleep_for(200ms);
    append({"r1"});
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seqs(first.get().second), (std::vector<std::int64_t>{1}));
    // The next wait on the same connection is its own: only its time ends it.
    const auto before = Clock::now();
    const auto [status, page] = get("/v1/events?after=1&timeout=1");
    EXPECT_EQ(status, 200);
    EXPECT_GE(Clock::now() - before, 1s);
    EXPECT_TRUE(page["events"].empty());
    // The connection still serves new events after a wait that timed out.
    append({"r2"});
    EXPECT_EQ(seqs(get("/v1/events?after=1&timeout=5").second), (std::vector<std::int64_t>{2}));
}

TEST_F(EventsTest, AStopEndsALongPoll) {
    auto waiting = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", port_);
        client.set_bearer_token_auth(std::string(kApiToken));
        client.set_read_timeout(20s);
        const auto result = client.Get("/v1/events?timeout=60");
        // Zero stands for no response, which tells a dropped connection apart from an answer.
        return result ? result->status : 0;
    });
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    server_.stop();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // The stop answers the waiting poll with a normal 200 and does not just cut the connection.
    EXPECT_EQ(waiting.get(), 200);
    // Far below the 60 seconds asked for, so the poll's own timeout cannot have ended it.
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(EventsTest, ListsTheFailedOnes) {
    append({"r1", "r2"});
    writer_.outbox.mark_failed(2, "discord", "HTTP 400: Invalid Form Body");
    const auto [status, page] = get("/v1/events?status=failed");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(page["events"].size(), 1U);
    EXPECT_EQ(page["events"][0]["seq"], 2);
    EXPECT_EQ(page["events"][0]["recipient_id"], "r2");
    EXPECT_EQ(page["events"][0]["sink"], "discord");
    EXPECT_EQ(page["events"][0]["last_error"], "HTTP 400: Invalid Form Body");
}

// Each bound of the query at its limit (its next value is refused below).
TEST_F(EventsTest, TakesEachBoundOfTheQuery) {
    std::vector<std::string> recipients;
    // Appended, not "r" + text: GCC 12 misreports that at -O3 (-Wrestrict).
    for (int i = 0; i < 1001; ++i) recipients.push_back(std::string("r").append(std::to_string(i)));
    append(recipients);
    struct Case {
        const char* name;
        std::string target;
        std::size_t events;
        std::optional<std::int64_t> next;  // the failed have none
    };
    const std::vector<Case> cases{
        {"the most", "/v1/events?limit=1000", 1000, 1000},
        {"the least", "/v1/events?after=999&limit=1", 1, 1000},
        {"the default", "/v1/events?after=0", 100, 100},
        {"the longest wait, with events there", "/v1/events?after=1000&timeout=60&limit=1000", 1,
         1001},
        {"after the last", "/v1/events?after=1001&limit=1000", 0, 1001},
        {"the failed, the most", "/v1/events?status=failed&limit=1000", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, page] = get(c.target);
        EXPECT_EQ(status, 200);
        if (status != 200) continue;
        EXPECT_EQ(page["events"].size(), c.events);
        if (c.next) {
            EXPECT_EQ(page["next"], *c.next);
        }
    }
    // Counted under the events route.
    const auto metrics = client_->Get("/metrics");
    ASSERT_TRUE(metrics);
    const std::string line = R"(shopify_sync_http_requests_total{route="events",status="200"} )" +
                             std::to_string(cases.size());
    EXPECT_NE(metrics->body.find(line), std::string::npos) << metrics->body;
}

TEST_F(EventsTest, RefusesBadQueriesAndMissingTokens) {
    // Covers a negative and a non-numeric cursor, a timeout over 60 or with a fraction, limits
    // outside the range, an unknown status, and a timeout combined with the failed list, which
    // does not wait.
    for (const std::string_view target :
         {"/v1/events?after=-1", "/v1/events?after=x", "/v1/events?timeout=61",
          "/v1/events?timeout=1.5", "/v1/events?limit=0", "/v1/events?limit=1001",
          "/v1/events?status=pending", "/v1/events?status=failed&timeout=5"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get(std::string(target)).first, 400);
    }
    // This client sends no token, so it gets 401. The fixture's client does send one, so its POST
    // is refused for the method, with 405.
    httplib::Client anonymous("127.0.0.1", port_);
    EXPECT_EQ(anonymous.Get("/v1/events")->status, 401);
    EXPECT_EQ(client_->Post("/v1/events", "{}", "application/json")->status, 405);
}

TEST_F(EventsTest, MetricsShowTheOutbox) {
    append({"r1", "r2", "r3"});
    writer_.outbox.mark_delivered(1, "discord");
    writer_.outbox.mark_failed(2, "discord", "HTTP 400");
    const auto result = client_->Get("/metrics");
    ASSERT_TRUE(result);
    EXPECT_NE(result->body.find("shopify_sync_events{state=\"pending\"} 1"), std::string::npos);
    EXPECT_NE(result->body.find("shopify_sync_events{state=\"delivered\"} 1"), std::string::npos);
    EXPECT_NE(result->body.find("shopify_sync_events{state=\"failed\"} 1"), std::string::npos);
    EXPECT_NE(result->body.find("shopify_sync_events_oldest_pending_age_seconds "),
              std::string::npos);
}

}  // namespace
}  // namespace service::server
