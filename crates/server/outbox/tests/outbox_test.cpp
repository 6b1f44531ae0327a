// The outbox workers against a fake webhook receiver on 127.0.0.1, over a
// real SQLite file: order per recipient, the receiver's waits, retries,
// giving up, and the webhook's token kept out of every text.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <service/notify/signature.hpp>
#include <service/server/event_feed.hpp>
#include <service/server/outbox_worker.hpp>
#include <service/state/database.hpp>

#include "support/fake_receiver.hpp"
#include "support/temp_dir.hpp"

namespace service::server {
namespace {

using namespace std::chrono_literals;
using notify::testing::FakeReceiver;
using notify::testing::Reply;
using SystemClock = std::chrono::system_clock;

constexpr std::string_view kToken = "tok3nSecretPartThatMustNeverShow";

// Waits (at most 10 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A report row as the catalog writes it into an event, with the chosen
// order's tracking link.
records::ReportRow row(std::string_view recipient, std::string_view order, std::string_view label) {
    // Appended, not "#" + text, which GCC 12 misreads at -O3 (-Wrestrict).
    std::string name = "#";
    name += order;
    std::string link = "https://track.example/";
    link += order;
    return {.recipient_id = std::string(recipient),
            .user_id = "80351110224678912",
            .shipment = {.order_id = std::string(order),
                         .order_name = std::move(name),
                         .fulfillment_status = std::string(label),
                         .tracking_status = std::string(label),
                         .tracking_url = std::move(link)}};
}

class OutboxTest : public ::testing::Test {
protected:
    OutboxTest() : path_(dir_ / "state.db"), database_(path_) {}

    // Appends one event per recipient given, for both sinks, and tells the feed.
    void append(const std::vector<std::string>& recipients, std::string_view label = "Shipped") {
        std::vector<state::NewEvent> events;
        for (const std::string& recipient : recipients) {
            events.push_back({.recipient_id = recipient,
                              .user_id = "80351110224678912",
                              .after_row = row(recipient, std::to_string(++orders_), label),
                              .time = SystemClock::now()});
        }
        const std::vector<std::string> sinks{"discord", "generic"};
        const auto written = database_.records.apply({}, {}, events, sinks, {});
        ASSERT_EQ(written.size(), events.size());
        feed_.published(written.back().seq);
    }

    OutboxSettings settings() {
        OutboxSettings settings;
        settings.backoff.base = 20ms;
        settings.backoff.cap = 80ms;
        settings.backoff.now = [this] { return SystemClock::now() + skew_.load(); };
        settings.delivery.total_timeout = 400ms;
        settings.delivery.connect_timeout = 400ms;
        settings.window_requests = 0;
        settings.log = [this](std::string_view line) {
            const std::scoped_lock lock(log_mutex_);
            log_.emplace_back(line);
        };
        return settings;
    }

    std::unique_ptr<OutboxWorker> discord(OutboxSettings options) {
        return std::make_unique<OutboxWorker>(
            path_,
            OutboxSink{.kind = SinkKind::discord,
                       .url = notify::discord_webhook_url(receiver_.base() + "/api/webhooks/123/" +
                                                          std::string(kToken))},
            feed_, std::move(options));
    }
    std::unique_ptr<OutboxWorker> discord() { return discord(settings()); }

    std::unique_ptr<OutboxWorker> generic() {
        return std::make_unique<OutboxWorker>(
            path_,
            OutboxSink{
                .kind = SinkKind::generic,
                .url = notify::WebhookUrl(receiver_.base() + "/hook?key=" + std::string(kToken)),
                .secret = "shared-secret"},
            feed_, settings());
    }

    std::size_t received() const { return receiver_.count(); }
    state::OutboxCounts counts() { return state::Database(path_).outbox.outbox_counts(); }

    // The log lines holding `part`.
    std::size_t logged(std::string_view part) {
        const std::scoped_lock lock(log_mutex_);
        return static_cast<std::size_t>(
            std::count_if(log_.begin(), log_.end(),
                          [&](const auto& line) { return line.find(part) != std::string::npos; }));
    }

    // Every text the workers wrote or stored holds no piece of the token.
    void expect_no_token() {
        const std::scoped_lock lock(log_mutex_);
        for (const std::string& line : log_) {
            EXPECT_EQ(line.find(kToken.substr(0, 8)), std::string::npos) << line;
        }
        for (const auto& failed : state::Database(path_).outbox.failed_deliveries(1000)) {
            EXPECT_EQ(failed.last_error.find(kToken.substr(0, 8)), std::string::npos)
                << failed.last_error;
        }
    }

    service::testing::TempDir dir_{"outbox-test"};
    std::filesystem::path path_;
    state::Database database_;
    EventFeed feed_;
    FakeReceiver receiver_;
    std::atomic<SystemClock::duration> skew_{SystemClock::duration::zero()};
    std::mutex log_mutex_;
    std::vector<std::string> log_;
    int orders_ = 1000;
};

TEST_F(OutboxTest, DiscordNoticeMentionsOnlyTheMemberAndNamesTheOrder) {
    auto worker = discord();
    append({"r1"}, "In Transit");
    ASSERT_TRUE(eventually([&] { return received() == 1; }));
    const auto got = receiver_.received().front();
    EXPECT_EQ(got.path, "/api/webhooks/123/" + std::string(kToken));
    const auto body = nlohmann::json::parse(got.body);
    EXPECT_EQ(body["content"].get<std::string>().rfind("<@80351110224678912>", 0), 0U);
    EXPECT_EQ(body["allowed_mentions"],
              nlohmann::json::parse(R"({"parse":[],"users":["80351110224678912"]})"));
    EXPECT_EQ(body["embeds"][0]["title"], "Order #1001");
    EXPECT_EQ(body["embeds"][0]["fields"][0]["value"], "In Transit");
    EXPECT_EQ(body["embeds"][0]["url"], "https://track.example/1001");
    ASSERT_TRUE(eventually([&] { return counts().delivered == 1; }));
    EXPECT_EQ(counts().pending, 1U);  // the generic sink's, with no worker
}

TEST_F(OutboxTest, EachRecipientsEventsGoInOrderAcrossRetries) {
    // The first answer fails: r1's first event is retried before its later
    // ones go, while r2's go meanwhile.
    receiver_.push({.status = 500, .body = "{}"});
    auto worker = generic();
    append({"r1", "r2"});
    append({"r1", "r2"});
    append({"r1"});
    ASSERT_TRUE(eventually([&] { return counts().delivered == 5; }));
    std::map<std::string, std::vector<std::int64_t>> seqs;
    for (const auto& got : receiver_.received()) {
        const auto body = nlohmann::json::parse(got.body);
        EXPECT_EQ(got.header(notify::kSignatureHeader),
                  notify::sign_body(got.body, "shared-secret"));
        seqs[body["recipient_id"]].push_back(body["seq"].get<std::int64_t>());
    }
    EXPECT_EQ(seqs["r1"], (std::vector<std::int64_t>{1, 1, 3, 5}));
    EXPECT_EQ(seqs["r2"], (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(worker->stats().retried, 1U);
    expect_no_token();
}

TEST_F(OutboxTest, TransientFailuresAreRetriedUntilDelivered) {
    struct Case {
        const char* name;
        Reply reply;
    };
    const std::vector<Case> cases{
        {"500", {.status = 500, .body = R"({"message":"boom"})"}},
        {"503 naming the token", {.status = 503, .body = "no route to " + std::string(kToken)}},
        {"hang past the timeout", {.hang = true}},
        {"404: the webhook refused", {.status = 404, .body = R"({"message":"Unknown Webhook"})"}},
    };
    auto worker = discord();
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receiver_.push(c.reply);
        append({std::string("r-") + c.name});
        expected += 2;
        ASSERT_TRUE(eventually([&] { return received() == expected; }));
        ASSERT_TRUE(eventually([&] { return counts().delivered == expected / 2; }));
        const auto got = receiver_.received();
        EXPECT_EQ(got[expected - 2].body, got[expected - 1].body);  // the same event, same id
    }
    EXPECT_EQ(worker->stats().retried, cases.size());
    // A notice line per try: each retry, then each delivery. The last line is
    // written just after its delivery is recorded, so it may still be coming.
    ASSERT_TRUE(eventually([&] { return logged("outcome=delivered") == cases.size(); }));
    EXPECT_EQ(logged("outcome=retry"), cases.size());
    EXPECT_EQ(logged(""), 2 * cases.size());
    expect_no_token();
}

TEST_F(OutboxTest, TheReceiversWaitsAreHonoured) {
    // A wait far past the worker's own backoff (at most 80 ms here): a 429's
    // holds the whole webhook, a 5xx's or a 408's the delivery it answered.
    struct Case {
        const char* name;
        Reply reply;
        std::chrono::milliseconds wait;
    };
    const std::vector<Case> cases{
        {"429 retry_after",
         {.status = 429, .body = R"({"message":"rate limited","retry_after":0.4,"global":false})"},
         400ms},
        {"bucket emptied",
         {.status = 204,
          .headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "0.4"}}},
         400ms},
        {"503 Retry-After", {.status = 503, .headers = {{"Retry-After", "1"}}}, 1s},
        {"408 Retry-After", {.status = 408, .headers = {{"Retry-After", "1"}}}, 1s},
    };
    auto worker = discord();
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receiver_.push(c.reply);
        const auto start = std::chrono::steady_clock::now();
        append({std::string("r-") + c.name, std::string("s-") + c.name});
        expected += c.reply.status == 204 ? 2 : 3;
        ASSERT_TRUE(eventually([&] { return received() == expected; }));
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.wait);
    }
    ASSERT_TRUE(eventually([&] { return counts().delivered == 2 * cases.size(); }));
}

TEST_F(OutboxTest, TheWindowSpacesABurst) {
    OutboxSettings options = settings();
    options.window_requests = 2;
    options.window = 300ms;
    auto worker = discord(options);
    const auto start = std::chrono::steady_clock::now();
    append({"a", "b", "c", "d", "e"});
    ASSERT_TRUE(eventually([&] { return received() == 5; }));
    // Two at once, two after one window, the fifth after the second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST_F(OutboxTest, ARefusedBodyFailsAtOnceAndTheNextEventGoes) {
    receiver_.push({.status = 400, .body = R"({"message":"Invalid Form Body"})"});
    auto worker = discord();
    append({"r1"});
    append({"r1"});
    ASSERT_TRUE(eventually([&] { return counts().delivered == 1 && counts().failed == 1; }));
    const auto failed = state::Database(path_).outbox.failed_deliveries(10);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].event.seq, 1);
    EXPECT_EQ(failed[0].attempts, 1);
    EXPECT_NE(failed[0].last_error.find("400"), std::string::npos);
    expect_no_token();
}

TEST_F(OutboxTest, ADeliveryStillFailing24HoursAfterItsFirstTryFails) {
    for (int i = 0; i < 50; ++i) receiver_.push({.status = 502, .body = "{}"});
    auto worker = discord();
    append({"r1"});
    ASSERT_TRUE(eventually([&] { return received() >= 2; }));
    EXPECT_EQ(counts().failed, 0U);
    skew_.store(std::chrono::duration_cast<SystemClock::duration>(24h + 1s));
    worker->wake();
    ASSERT_TRUE(eventually([&] { return counts().failed == 1; }));
    const auto failed = state::Database(path_).outbox.failed_deliveries(10);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_NE(failed[0].last_error.find("24 h"), std::string::npos);
    EXPECT_EQ(counts().pending, 1U);  // the generic sink's
    expect_no_token();
}

TEST_F(OutboxTest, AStopCutsARequestShortAndTheEventGoesOutAfterARestart) {
    receiver_.push({.hang = true});
    OutboxSettings patient = settings();
    patient.delivery.total_timeout = 30s;
    auto worker = discord(patient);
    append({"r1"});
    ASSERT_TRUE(eventually([&] { return received() == 1; }));
    const auto stopping = std::chrono::steady_clock::now();
    worker.reset();  // stopped with the request unanswered
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_EQ(counts().delivered, 0U);
    const auto left =
        state::Database(path_).outbox.due_deliveries("discord", SystemClock::now(), 10);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].attempts, 0);  // not counted as a try
    worker = discord();
    ASSERT_TRUE(eventually([&] { return counts().delivered == 1; }));
    const auto got = receiver_.received();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].body, got[1].body);
}

// A stop while a request is out, the receiver's answer under way: a 2xx is
// kept as delivered and not sent again after the restart; any other answer
// leaves the delivery as it was, to go after the restart.
TEST_F(OutboxTest, AnAnswerUnderWayAtAStopIsKeptAsItCame) {
    struct Case {
        const char* name;
        Reply reply;
        std::size_t delivered_at_stop;
        std::size_t sent_before_the_next;
    };
    const std::vector<Case> cases{
        {"200", {.status = 200, .body = R"({"id":"1"})", .body_delay = 2s}, 1, 1},
        {"500", {.status = 500, .body = R"({"message":"boom"})", .body_delay = 2s}, 0, 2},
    };
    OutboxSettings patient = settings();
    patient.delivery.total_timeout = 30s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t sent = received();
        const std::size_t answered = receiver_.headers_sent();
        const std::size_t delivered = counts().delivered;
        receiver_.push(c.reply);
        auto worker = discord(patient);
        append({std::string("r-") + c.name});
        ASSERT_TRUE(eventually([&] { return receiver_.headers_sent() == answered + 1; }));
        // A moment for the client to read the status the receiver sent.
        std::this_thread::sleep_for(200ms);
        worker.reset();  // stopped with the answer's body still to come
        EXPECT_EQ(counts().delivered, delivered + c.delivered_at_stop);
        // After the restart, the next event of another recipient goes after
        // whatever of this one was left: once it is in, nothing else comes.
        worker = discord();
        append({std::string("next-") + c.name});
        ASSERT_TRUE(eventually([&] { return counts().delivered == delivered + 2; }));
        const auto got = receiver_.received();
        ASSERT_EQ(got.size(), sent + c.sent_before_the_next + 1);
        for (std::size_t i = sent + 1; i + 1 < got.size(); ++i) {
            EXPECT_EQ(got[i].body, got[sent].body);  // sent again, as it was
        }
        EXPECT_NE(got.back().body, got[sent].body);
    }
}

TEST(EventFeed, WakesWaitersAndCallbacks) {
    EventFeed feed;
    feed.published(3);
    EXPECT_TRUE(feed.wait_after(2, std::chrono::steady_clock::now()));
    EXPECT_FALSE(feed.wait_after(3, std::chrono::steady_clock::now() + 20ms));

    int called = 0;
    feed.on_after(2, [&] { ++called; });  // known already: at once
    EXPECT_EQ(called, 1);
    const auto kept = feed.on_after(3, [&] { ++called; });
    const auto dropped = feed.on_after(3, [&] { called += 100; });
    feed.cancel(dropped);
    feed.published(2);  // older: ignored
    EXPECT_EQ(called, 1);
    EXPECT_EQ(feed.last(), 3);
    std::thread publisher([&] {
        std::this_thread::sleep_for(20ms);
        feed.published(4);
    });
    EXPECT_TRUE(feed.wait_after(3, std::chrono::steady_clock::now() + 10s));
    publisher.join();
    EXPECT_EQ(called, 2);
    feed.cancel(kept);  // called already: no effect

    feed.on_after(4, [&] { ++called; });
    feed.stop();
    EXPECT_EQ(called, 3);
    EXPECT_FALSE(feed.wait_after(4, std::chrono::steady_clock::now() + 10s));  // at once
}

}  // namespace
}  // namespace service::server
