// Notices as DMs: the outbox's discord_dm worker against a fake Discord REST
// API on 127.0.0.1 (cpp-httplib), over a real SQLite file. The channel is
// opened once and kept; a 429 is waited out; a member with closed DMs is
// recorded and their notice goes to the channel webhook; one who turned
// notices off gets nothing; a burst keeps to the bot's global limit and
// loses nothing across a restart of the worker.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <service/discord/rest.hpp>
#include <service/server/event_feed.hpp>
#include <service/server/outbox_worker.hpp>
#include <service/state/database.hpp>

#include "support/temp_dir.hpp"

namespace service::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;
using json = nlohmann::json;

// Polls `done` every 5 ms, testing it before the clock, so it is evaluated at least once. `limit`
// only bounds a failing run; a passing one returns as soon as the condition holds.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Call {
    std::string path;
    std::string body;
    // When the request reached the fake, on the steady clock, so that gaps between calls can be
    // compared.
    Clock::time_point at;
};

// Discord's REST API and one channel webhook: a DM channel "7" + user id for
// each member; messages to the members in `closed` are refused with 50007;
// the first message of all gets a 429.
class FakeDiscord {
public:
    explicit FakeDiscord(std::set<std::string> closed) : closed_(std::move(closed)) {
        server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            // Held for the whole handler, so `calls_` stays in the order of its times and exactly
            // one request can flip `limited_`. The call is recorded before it is answered, so
            // refused and rate limited ones count too.
            const std::scoped_lock lock(mutex_);
            calls_.push_back({request.path, request.body, Clock::now()});
            if (request.path == "/api/v10/users/@me/channels") {
                const json body = json::parse(request.body);
                const std::string id = "7" + body["recipient_id"].get<std::string>();
                response.set_content(json{{"id", id}, {"type", 1}}.dump(), "application/json");
            } else if (request.path.starts_with("/api/v10/channels/7")) {
                // The prefix "/api/v10/channels/7" is 19 characters long, so the user id starts at
                // index 19. For "/api/v10/channels/71001/messages" the next slash is at 23, which
                // leaves 23 - 19 = 4 characters: "1001".
                const std::string user = request.path.substr(19, request.path.find('/', 19) - 19);
                // Tested before `closed_`, so the first message meets the 429 even when its
                // member's DMs are closed.
                if (!limited_) {
                    limited_ = true;
                    response.status = 429;
                    response.set_content(
                        R"({"message":"You are being rate limited.","retry_after":0.2,"global":false})",
                        "application/json");
                } else if (closed_.contains(user)) {
                    response.status = 403;
                    response.set_content(
                        R"({"message":"Cannot send messages to this user","code":50007})",
                        "application/json");
                } else {
                    response.set_content(R"({"id":"5"})", "application/json");
                }
            } else {
                // Any other path, the channel webhook's among them, is answered as a success
                // without a body.
                response.status = 204;
            }
        });
        // Binding comes first so that the port is known before `base` is used; `listen_after_bind`
        // blocks until the server is stopped and so needs its own thread.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FakeDiscord() {
        // Makes `listen_after_bind` return; without it the join below would wait forever.
        server_.stop();
        thread_.join();
    }
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy, so a test can walk the calls while the server is still recording more.
    std::vector<Call> calls() const {
        const std::scoped_lock lock(mutex_);
        return calls_;
    }
    std::vector<Call> calls_to(std::string_view path) const {
        std::vector<Call> out;
        for (const Call& call : calls()) {
            if (call.path == path) out.push_back(call);
        }
        return out;
    }

private:
    std::set<std::string> closed_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool limited_ = false;
};

// A row whose order number determines its other shipment texts: order 5 is named "#5" and tracked
// at ".../5", which the tests look for in the sent bodies.
records::ReportRow row(std::string_view user, int order, std::string_view fulfillment,
                       std::string_view tracking) {
    return {.recipient_id = "r-" + std::string(user),
            .user_id = std::string(user),
            .shipment = {.order_id = std::to_string(order),
                         .order_name = "#" + std::to_string(order),
                         .fulfillment_status = std::string(fulfillment),
                         .tracking_status = std::string(tracking),
                         .tracking_url = "https://track.example/" + std::to_string(order)}};
}

class DmOutboxTest : public ::testing::Test {
protected:
    DmOutboxTest() : path_(dir_ / "state.db"), database_(path_) {}

    // Writes all `notices` in one `apply` with a delivery for the "discord_dm" sink, then tells
    // the feed the last seq, which wakes a waiting worker. `notices` must not be empty, as
    // `written.back()` is read.
    void append(const std::vector<std::pair<std::string, int>>& notices,
                std::string_view fulfillment = "Shipped", std::string_view tracking = "Packing") {
        std::vector<state::NewEvent> events;
        for (const auto& [user, order] : notices) {
            events.push_back({.recipient_id = "r-" + user,
                              .user_id = user,
                              .after_row = row(user, order, fulfillment, tracking),
                              .time = SystemClock::now()});
        }
        const auto written =
            database_.records.apply({}, {}, events, std::vector<std::string>{"discord_dm"}, {});
        feed_.published(written.back().seq);
    }

    // The caller owns the client and must keep it alive longer than the worker, which holds only a
    // pointer to it.
    static std::unique_ptr<discord::RestClient> bot(const FakeDiscord& fake,
                                                    std::size_t per_second = 50) {
        discord::RestSettings settings;
        settings.global_per_second = per_second;
        settings.api_base = fake.base() + "/api/v10";
        settings.bot_token = "bot-token-secret";
        // Well above the 0.2 s that the fake's 429 asks for.
        settings.longest_wait = 2s;
        return std::make_unique<discord::RestClient>(std::move(settings));
    }

    std::unique_ptr<OutboxWorker> worker(const FakeDiscord& fake, discord::RestClient& client,
                                         bool fallback) {
        OutboxSettings settings;
        // Waits of milliseconds keep any retry by the outbox short enough for a test.
        settings.backoff.base = 20ms;
        settings.backoff.cap = 80ms;
        settings.log = [](std::string_view) {};
        // With `fallback` the URL is one that members with closed DMs are really posted to;
        // otherwise it is the API's base, and nothing is posted to it.
        const std::string url =
            fallback ? fake.base() + "/api/webhooks/123/hooktoken" : fake.base() + "/api/v10";
        return std::make_unique<OutboxWorker>(
            path_,
            OutboxSink{.kind = SinkKind::discord_dm,
                       .url = fallback ? notify::discord_webhook_url(url) : notify::WebhookUrl(url),
                       .secret = {},
                       .bot = &client,
                       .fallback = fallback},
            feed_, std::move(settings));
    }

    // Opens the file afresh on each call, so it sees what the worker has written through its own
    // connection.
    state::OutboxCounts counts() { return state::Database(path_).outbox.outbox_counts(); }

    // Declared first, so it is destroyed last, after `database_` has closed its file inside it.
    service::testing::TempDir dir_{"dm-outbox-test"};
    std::filesystem::path path_;
    state::Database database_;
    EventFeed feed_;
};

TEST_F(DmOutboxTest, SendsEachMemberTheirNoticeOrTheChannelWhenTheirDmsAreClosed) {
    FakeDiscord fake({"1002"});
    // Set before any event exists, so the worker cannot send 1003 a notice first.
    database_.meta.set_notices("1003", false);
    const auto client = bot(fake);
    // Declared after `fake` and `client`, so it is destroyed, and its thread joined, while both
    // still exist.
    auto dms = worker(fake, *client, true);
    append({{"1001", 1}, {"1002", 2}, {"1003", 3}, {"u-4", 4}});
    append({{"1001", 5}}, "Delivered", "Delivered");
    ASSERT_TRUE(eventually([&] { return counts().pending == 0; }));
    // Two for 1001, one for 1002 through the channel, and one for 1003: a notice the member has
    // turned off is marked delivered without being sent.
    EXPECT_EQ(counts().delivered, 4U);
    EXPECT_EQ(counts().failed, 1U);  // u-4 is no Discord user

    // Member 1001: one channel, opened once; two DMs in order (after a 429).
    int opened = 0;
    for (const Call& call : fake.calls_to("/api/v10/users/@me/channels")) {
        if (json::parse(call.body)["recipient_id"] == "1001") ++opened;
    }
    EXPECT_EQ(opened, 1);
    const auto messages = fake.calls_to("/api/v10/channels/71001/messages");
    ASSERT_EQ(messages.size(), 3U);
    EXPECT_EQ(messages[0].body, messages[1].body);  // the 429, then the same again
    EXPECT_GE(messages[1].at - messages[0].at, 200ms);
    const json first = json::parse(messages[1].body);
    const json second = json::parse(messages[2].body);
    EXPECT_TRUE(first["content"].get<std::string>().starts_with("Order #1 was shipped."))
        << first["content"];
    EXPECT_EQ(first["embeds"][0]["fields"].size(), 2U);  // the labels differ: both
    EXPECT_TRUE(second["content"].get<std::string>().starts_with("Order #5 was delivered."))
        << second["content"];
    // Both labels agree: one.
    EXPECT_EQ(second["embeds"][0]["fields"],
              json::parse(R"([{"name":"Status","value":"Delivered","inline":true}])"));
    EXPECT_EQ(second["components"][0]["components"][0]["url"], "https://track.example/5");
    EXPECT_EQ(second["allowed_mentions"], json::parse(R"({"parse":[]})"));
    EXPECT_FALSE(second.contains("flags"));
    // The fake's id for the channel: "7" followed by "1001".
    EXPECT_EQ(database_.meta.member("1001").dm_channel, "71001");

    // Member 1002: refused once, recorded, and the channel told instead; a
    // later notice goes straight to the channel.
    EXPECT_TRUE(database_.meta.member("1002").dms_closed_at.has_value());
    // The single 429 went to 1001's first message, so 1002's one request got the 403 directly.
    // After that `dms_closed_at` keeps the worker from trying the DM again.
    EXPECT_EQ(fake.calls_to("/api/v10/channels/71002/messages").size(), 1U);
    ASSERT_EQ(fake.calls_to("/api/webhooks/123/hooktoken").size(), 1U);
    append({{"1002", 6}});
    ASSERT_TRUE(eventually([&] { return counts().delivered == 5; }));
    EXPECT_EQ(fake.calls_to("/api/v10/channels/71002/messages").size(), 1U);
    const auto hook = fake.calls_to("/api/webhooks/123/hooktoken");
    ASSERT_EQ(hook.size(), 2U);
    // The fallback uses the channel's body, which mentions the member, whereas the DMs above start
    // with the order.
    EXPECT_TRUE(json::parse(hook[1].body)["content"].get<std::string>().starts_with("<@1002>"));

    // Member 1003 turned notices off: nothing was sent about them.
    for (const Call& call : fake.calls()) {
        // Both are searched because opening a channel would carry the id in the body, and a
        // message to it in the path.
        EXPECT_EQ(call.path.find("1003"), std::string::npos) << call.path;
        EXPECT_EQ(call.body.find("1003"), std::string::npos) << call.body;
    }
}

TEST_F(DmOutboxTest, ClosedDmsWithoutAChannelFailOnlyThatMember) {
    FakeDiscord fake({"1002"});
    const auto client = bot(fake);
    auto dms = worker(fake, *client, false);
    // 1002 comes first, so a refusal that held the whole sink would delay 1001's notices as well.
    append({{"1002", 1}, {"1001", 2}});
    append({{"1001", 3}});
    ASSERT_TRUE(eventually([&] { return counts().pending == 0; }));
    EXPECT_EQ(counts().delivered, 2U);
    const auto failed = state::Database(path_).outbox.failed_deliveries(10);
    ASSERT_EQ(failed.size(), 1U);
    // The text that `attempt_dm` stores when there is no fallback.
    EXPECT_NE(failed[0].last_error.find("50007"), std::string::npos) << failed[0].last_error;
}

TEST_F(DmOutboxTest, ABurstKeepsToTheGlobalLimitAndSurvivesARestart) {
    FakeDiscord fake({});
    // The bot's global limit at 20 a second, below what the worker could send.
    constexpr std::size_t limit = 20;
    constexpr int members = 60;
    std::vector<std::pair<std::string, int>> notices;
    for (int i = 0; i < members; ++i) notices.emplace_back(std::to_string(2000 + i), i);
    append(notices);
    Clock::time_point stopped;
    {
        const auto client = bot(fake, limit);
        auto dms = worker(fake, *client, false);
        // Each of these members takes two requests, opening the channel and sending the message.
        // With the one 429, 25 deliveries make at least 51 requests, enough for the count of 50
        // needed below.
        ASSERT_TRUE(eventually([&] { return counts().delivered >= 25; }));
        // Joins the worker's thread, so requests recorded before `stopped` are the first worker's.
        dms.reset();
        stopped = Clock::now();
    }
    // Shows that the stop came in the middle of the burst, with deliveries left for the second
    // worker.
    EXPECT_LT(counts().delivered, static_cast<std::size_t>(members));
    const auto client = bot(fake, limit);
    auto dms = worker(fake, *client, false);
    // About 120 requests at 20 a second take some six seconds, so the limit is generous.
    ASSERT_TRUE(eventually([&] { return counts().delivered == members; }, 60s));

    const auto calls = fake.calls();
    std::set<std::string> reached;
    for (const Call& call : calls) {
        // A set of paths, so a message repeated after the restart does not count as another
        // member.
        if (call.path.starts_with("/api/v10/channels/")) reached.insert(call.path);
    }
    EXPECT_EQ(reached.size(), static_cast<std::size_t>(members));  // nobody lost
    // The first worker's requests: at most `limit` in any second (counted as
    // they arrived, one more for the moments between sending and arriving).
    std::size_t most = 0;
    std::size_t first = 0;
    for (std::size_t i = 0, j = 0; i < calls.size() && calls[i].at < stopped; ++i) {
        while (calls[i].at - calls[j].at >= 1s) ++j;
        // `j` is the oldest call less than a second before call `i`, so the window holds i - j + 1
        // calls. With calls at 0, 0.4 and 1.0 s, the third moves `j` to 1 and counts 2. `j` cannot
        // pass `i`, whose distance to itself is zero.
        most = std::max(most, i - j + 1);
        first = i + 1;
    }
    EXPECT_LE(most, limit + 1);
    // So 50 or more of them took at least two seconds.
    ASSERT_GE(first, 2 * limit + 10);
    // At 20 a second the 41st request comes no sooner than two seconds after the first; the 100 ms
    // less allows for uneven arrival.
    EXPECT_GE(calls[first - 1].at - calls[0].at, 1900ms);
}

}  // namespace
}  // namespace service::server
