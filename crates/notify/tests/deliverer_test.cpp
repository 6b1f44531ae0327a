// The deliverer against a fake Discord receiver on 127.0.0.1: what each kind
// of answer means, the rate-limit headers, the body and headers the receiver
// got, and that no text the library gives back holds the URL's token.

#include "service/notify/deliverer.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/notify/notice.hpp"
#include "service/notify/notify_error.hpp"
#include "service/notify/rate_limiter.hpp"
#include "service/notify/signature.hpp"
#include "service/notify/webhook_url.hpp"
#include "support/fake_receiver.hpp"

namespace {

using namespace std::chrono_literals;
using service::notify::Deliverer;
using service::notify::DeliveryResult;
using service::notify::DeliverySettings;
using service::notify::Header;
using service::notify::Notice;
using service::notify::NotifyError;
using service::notify::Outcome;
using service::notify::RateLimiter;
using service::notify::WebhookUrl;
using service::notify::testing::FakeReceiver;
using service::notify::testing::Received;
using service::notify::testing::Reply;
using std::chrono::milliseconds;

// Shaped like a Discord webhook token; it must never show.
constexpr std::string_view kToken =
    "Xq3vT9kLmN2pR7sW4yZ8aB1cD6eF0gH5jK3lM9nP2qR7sT4uV8wX1yZ6aB0cD5eF";
constexpr std::string_view kWebhookPath = "/api/webhooks/112233445566778899/";

std::string webhook_path() { return std::string(kWebhookPath) + std::string(kToken); }

// An order moving from "Packing" to "In Transit". The fixed time, 1000 h after the epoch, keeps
// the sample the same in each run.
Notice sample_notice() {
    return Notice{.event_id = "evt-1",
                  .recipient_id = "r-1",
                  .user_id = "123456789012345678",
                  .before = {.order_id = "1", .order_name = "#1001", .tracking_label = "Packing"},
                  .after = {.order_id = "1",
                            .order_name = "#1001",
                            .fulfillment_label = "Shipped",
                            .tracking_label = "In Transit",
                            .tracking_url = "https://track.example.com/1Z999"},
                  .time = std::chrono::system_clock::time_point{} + 1000h};
}

// The receiver is local, so one second is plenty to connect and tests vary the total alone.
// RefusesSettingsOutOfRange shows that a total of 61 s is refused, so stay below that.
DeliverySettings quick(milliseconds total) {
    DeliverySettings settings;
    settings.connect_timeout = 1s;
    settings.total_timeout = total;
    return settings;
}

void expect_no_token(const std::string& text) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    // The first 12 characters are searched for as well, to catch a token cut short, for example by
    // the limit on the length of `detail`.
    EXPECT_EQ(text.find(kToken.substr(0, 12)), std::string::npos) << text;
}

// A scripted answer and what the deliverer should make of it.
struct AnswerCase {
    const char* name;
    // A default Reply answers 204, as the first row of ClassifiesEachKindOfAnswer relies on.
    Reply reply;
    Outcome outcome;
    int status;
    std::optional<milliseconds> retry_after;
    std::optional<milliseconds> rate_limit_reset;
    // A part of `detail`.
    std::string_view says;
};

void expect_result(const AnswerCase& c, const DeliveryResult& result) {
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_EQ(result.retry_after, c.retry_after);
    EXPECT_EQ(result.rate_limit_reset, c.rate_limit_reset);
    EXPECT_NE(result.detail.find(c.says), std::string::npos) << result.detail;
    // This bound matters for the row with a megabyte of body: `detail` may quote the answer but
    // not carry it whole, and the token check runs on what is quoted.
    EXPECT_LE(result.detail.size(), 1500U);
    expect_no_token(result.detail);
}

class DelivererTest : public ::testing::Test {
protected:
    // Posts `body` once against `c.reply`: one request reaches the receiver
    // (no redirect followed), carrying the body as built.
    void expect_answer(const AnswerCase& c, const std::string& body) {
        SCOPED_TRACE(c.name);
        // The receiver collects requests over all the rows, so the count is taken first and must
        // grow by exactly one; a followed redirect would add a second request.
        const std::size_t before = receiver.received().size();
        receiver.push(c.reply);
        expect_result(c, deliverer.post(url, body));
        const std::vector<Received> got = receiver.received();
        // ASSERT, not EXPECT: it leaves the function, so back() below is not called on an empty
        // vector.
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().path, webhook_path());
        EXPECT_EQ(got.back().body, body);
        EXPECT_EQ(got.back().header("Content-Type"), "application/json");
    }

    // Posts to a receiver that answers `status` at once and its body 5 s
    // later, and cancels the post once the status was sent.
    DeliveryResult post_cancelled_after_status(int status) {
        // Read before the reply is queued; the stopper waits for the count to move on from it,
        // which works however many replies were sent earlier.
        const std::size_t sent = receiver.headers_sent();
        // The status goes out at once and the body 5 s later, so a cancel about 200 ms after the
        // status falls between them.
        receiver.push({.status = status, .body = R"({"id":"1"})", .body_delay = 5s});
        // A deliverer of its own, since a cancel also ends later posts. The 30 s limit lies well
        // beyond the 5 s delay, so a timeout cannot be what ends the request.
        const Deliverer patient(quick(30s));
        std::thread stopper([&] {
            // At most 1000 waits of 10 ms, so about 10 s; the cancel then comes in any case and
            // post() does not have to run into its timeout.
            for (int i = 0; i < 1000 && receiver.headers_sent() == sent; ++i)
                std::this_thread::sleep_for(10ms);
            // A moment for the client to read the status the receiver sent.
            std::this_thread::sleep_for(200ms);
            patient.cancel();
        });
        DeliveryResult result = patient.post(url, "{}");
        // The thread uses `patient` and `sent` by reference, so it must end before they go out of
        // scope; destroying a joinable thread would also terminate the program.
        stopper.join();
        return result;
    }

    // Cancels `d` from another thread once a request has reached the
    // receiver (or after 10 s), and sets `at` to when: a cancel that came
    // before the request was sent would leave its reply queued for a later
    // post.
    std::thread cancel_once_received(const Deliverer& d,
                                     std::chrono::steady_clock::time_point& at) {
        // Holds `d` and `at` by reference: the caller keeps both alive and joins before it reads
        // `at`, since the join is what makes the write visible to it.
        return std::thread([this, &d, &at] {
            // Waits for the first request of the test, as it compares with 0; after an earlier
            // post it would cancel at once.
            for (int i = 0; i < 1000 && receiver.count() == 0; ++i)
                std::this_thread::sleep_for(10ms);
            at = std::chrono::steady_clock::now();
            d.cancel();
        });
    }

    // Declared first because `url` is initialised from receiver.base(); members are destroyed in
    // reverse, so the receiver also outlives the deliverer. GoogleTest builds a new fixture for
    // each test, so requests do not carry over from one to the next.
    FakeReceiver receiver;
    WebhookUrl url{receiver.base() + webhook_path()};
    Deliverer deliverer{quick(5s)};
};

TEST_F(DelivererTest, ClassifiesEachKindOfAnswer) {
    using Case = AnswerCase;
    // The body asks for 1.5 s and the Retry-After header of that row for 2 s; the expected 1500 ms
    // shows that the body wins.
    const std::string limited_body =
        R"({"message": "You are being rate limited.", "retry_after": 1.5, "global": false})";
    // Each row gives the name, the reply, and then the outcome, status, retry_after,
    // rate_limit_reset and part of `detail` expected. Statuses 408, 429, 500 and 503 are to be
    // retried, while 302, 400, 401 and 404 are final. A reset time counts when
    // X-RateLimit-Remaining is 0: "0.399" gives 399 ms, but with 4 remaining the "2" is ignored.
    // Waits are held within a day: 31536000 s, a year, becomes 24 h, and a date already passed
    // gives 0 ms rather than no wait. A garbled Retry-After gives none.
    const Case cases[] = {
        {"204", {}, Outcome::delivered, 204, {}, {}, "HTTP 204"},
        {"200 with the message (?wait=true)",
         {.status = 200, .body = R"({"id": "1"})"},
         Outcome::delivered,
         200,
         {},
         {},
         "HTTP 200"},
        {"204, the last request of the bucket",
         {.status = 204,
          .headers = {{"X-RateLimit-Limit", "5"},
                      {"X-RateLimit-Remaining", "0"},
                      {"X-RateLimit-Reset-After", "0.399"}}},
         Outcome::delivered,
         204,
         {},
         399ms,
         "HTTP 204"},
        {"204, the bucket still open",
         {.status = 204,
          .headers = {{"X-RateLimit-Remaining", "4"}, {"X-RateLimit-Reset-After", "2"}}},
         Outcome::delivered,
         204,
         {},
         {},
         "HTTP 204"},
        {"429: the body's retry_after before Retry-After",
         {.status = 429,
          .body = limited_body,
          .headers = {{"Retry-After", "2"},
                      {"X-RateLimit-Remaining", "0"},
                      {"X-RateLimit-Reset-After", "1.5"}}},
         Outcome::retry,
         429,
         1500ms,
         1500ms,
         "You are being rate limited."},
        {"429 with only Retry-After",
         {.status = 429, .body = "slow down", .headers = {{"Retry-After", "3"}}},
         Outcome::retry,
         429,
         3s,
         {},
         "HTTP 429: slow down"},
        {"429 with a malformed retry_after",
         {.status = 429, .body = R"({"retry_after": "soon"})", .headers = {{"Retry-After", "4"}}},
         Outcome::retry,
         429,
         4s,
         {},
         "HTTP 429"},
        {"429 asking for a year",
         {.status = 429, .body = R"({"retry_after": 31536000})"},
         Outcome::retry,
         429,
         24h,
         {},
         "HTTP 429"},
        {"429 with no wait", {.status = 429}, Outcome::retry, 429, {}, {}, "HTTP 429"},
        {"500", {.status = 500, .body = "boom"}, Outcome::retry, 500, {}, {}, "HTTP 500: boom"},
        {"503 with Retry-After",
         {.status = 503, .headers = {{"Retry-After", "7"}}},
         Outcome::retry,
         503,
         7s,
         {},
         "HTTP 503"},
        {"503 with an HTTP date passed",
         {.status = 503, .headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
         Outcome::retry,
         503,
         0ms,
         {},
         "HTTP 503"},
        {"503 with an HTTP date decades ahead: a day at most",
         {.status = 503, .headers = {{"Retry-After", "Fri, 01 Jan 2100 00:00:00 GMT"}}},
         Outcome::retry,
         503,
         24h,
         {},
         "HTTP 503"},
        {"503 with a garbled Retry-After",
         {.status = 503, .headers = {{"Retry-After", "soon"}}},
         Outcome::retry,
         503,
         {},
         {},
         "HTTP 503"},
        {"408 with Retry-After",
         {.status = 408, .headers = {{"Retry-After", "5"}}},
         Outcome::retry,
         408,
         5s,
         {},
         "HTTP 408"},
        {"400: Discord's reason is kept",
         {.status = 400, .body = R"({"message": "Invalid Form Body", "code": 50035})"},
         Outcome::failed,
         400,
         {},
         {},
         "Invalid Form Body"},
        {"401", {.status = 401}, Outcome::failed, 401, {}, {}, "HTTP 401"},
        {"404 (a deleted webhook)",
         {.status = 404, .body = R"({"message": "Unknown Webhook", "code": 10015})"},
         Outcome::failed,
         404,
         {},
         {},
         "Unknown Webhook"},
        {"302 is not followed",
         {.status = 302, .headers = {{"Location", "/api/webhooks/elsewhere"}}},
         Outcome::failed,
         302,
         {},
         {},
         "HTTP 302"},
        {"400 quoting the URL back",
         {.status = 400,
          .body = "no such webhook: " + receiver.base() + webhook_path() + " (" + webhook_path() +
                  ", token " + std::string(kToken) + ")"},
         Outcome::failed,
         400,
         {},
         {},
         "no such webhook: http://127.0.0.1:"},
        {"400 with a megabyte of body",
         {.status = 400, .body = std::string(1 << 20, 'x')},
         Outcome::failed,
         400,
         {},
         {},
         "HTTP 400: xxx"},
    };
    const std::string body = service::notify::discord_body(sample_notice());
    for (const Case& c : cases) expect_answer(c, body);
}

TEST_F(DelivererTest, SignsTheGenericEventWithTheHeaderGiven) {
    // A generic event as the service posts it (its outbox event).
    const std::string body =
        R"({"seq":1,"event_id":"evt-1","recipient_id":"r-7","user_id":"42","before":null,)"
        R"("after":{"recipient_id":"r-7","order_id":"o1"},"time":"2026-12-20T11:09:09.123Z"})";
    const std::string secret = "notify-secret-0123456789";
    // Signed over the same string that is posted. sign_body turns the 32-byte HMAC into 64
    // lower-case hex digits, so a changed byte, even a space, would give another value.
    const std::vector<Header> headers{
        {std::string(service::notify::kSignatureHeader), service::notify::sign_body(body, secret)},
        {"X-Shopify-Sync-Event-Id", "evt-1"}};
    EXPECT_EQ(deliverer.post(url, body, headers).outcome, Outcome::delivered);
    const Received got = receiver.received().at(0);
    EXPECT_EQ(got.body, body);
    // What a receiver does: recompute over the raw body it got.
    EXPECT_EQ(got.header(service::notify::kSignatureHeader),
              service::notify::sign_body(got.body, secret));
    EXPECT_EQ(got.header("X-Shopify-Sync-Event-Id"), "evt-1");
}

TEST_F(DelivererTest, RefusesHeadersThatWouldBreakTheRequest) {
    const std::string body = "{}";
    const auto refused = [&](const Header& bad) {
        try {
            deliverer.post(url, body, std::vector<Header>{bad});
        } catch (const NotifyError&) {
            return true;
        }
        return false;
    };
    // A line break in a value could start a header of its own, as in the first two; a space,
    // nothing at all or a colon cannot stand in a header name.
    for (const Header& bad : {Header{"X-Evil", "a\r\nX-Injected: 1"}, Header{"X-Evil", "a\nb"},
                              Header{"Bad Name", "v"}, Header{"", "v"}, Header{"X:Y", "v"}})
        EXPECT_TRUE(refused(bad)) << bad.name;
    EXPECT_TRUE(receiver.received().empty());
}

TEST_F(DelivererTest, AHangingReceiverIsATimeoutToRetry) {
    receiver.push({.hang = true});
    // Long enough that the answered post below fits in it under valgrind.
    constexpr milliseconds kTimeout = 2s;
    const Deliverer impatient(quick(kTimeout));
    const auto started = std::chrono::steady_clock::now();
    const DeliveryResult result = impatient.post(url, "{}");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.outcome, Outcome::retry);
    EXPECT_EQ(result.http_status, 0);
    EXPECT_TRUE(result.detail.starts_with("timeout: ")) << result.detail;
    expect_no_token(result.detail);
    // 50 ms are allowed for a timer that fires a little early, so at least 1950 ms; the 5 s on the
    // other side leave room for a slow machine and still show that the wait ended.
    EXPECT_GE(took, kTimeout - 50ms);
    EXPECT_LT(took, kTimeout + 5s);
    // The next post opens a new connection and is answered.
    EXPECT_EQ(impatient.post(url, "{}").outcome, Outcome::delivered);
}

TEST_F(DelivererTest, ACancelEndsTheRequestInFlightAndEveryLaterOne) {
    receiver.push({.hang = true});
    // 30 s is far above the 5 s allowed below, so a fast end can come from the cancel and not from
    // the timeout.
    const Deliverer patient(quick(30s));
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread stopper = cancel_once_received(patient, cancelled_at);
    const DeliveryResult result = patient.post(url, "{}");
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(ended - cancelled_at, 5s);
    EXPECT_EQ(result.outcome, Outcome::retry);
    EXPECT_TRUE(result.detail.starts_with("cancelled")) << result.detail;
    // The cancel stays in force: this post comes back as a retry, and the count of 1 shows that no
    // request went out for it.
    const DeliveryResult later = patient.post(url, "{}");
    EXPECT_EQ(later.outcome, Outcome::retry) << later.detail;
    EXPECT_EQ(receiver.count(), 1U);  // not sent at all
    // Another deliverer's posts go on.
    const DeliveryResult other = deliverer.post(url, "{}");
    EXPECT_EQ(other.outcome, Outcome::delivered) << other.detail;
}

// A cancel while the answer's body is still coming: a 2xx status that came
// before it means the receiver took the body (sending it again would repeat
// it); any other is cut short, to retry.
TEST_F(DelivererTest, ACancelAfterTheStatusCameKeepsA2xx) {
    struct Case {
        const char* name;
        int status;
        Outcome outcome;
        // What the result's detail begins with.
        std::string_view detail;
        // The status the result reports: the receiver's for a 2xx kept.
        int http_status;
    };
    // A 0 in http_status switches the status check below off, so the 503 row leaves the reported
    // status open.
    const Case cases[] = {
        {"200", 200, Outcome::delivered, "", 200},
        {"503", 503, Outcome::retry, "cancelled", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeliveryResult result = post_cancelled_after_status(c.status);
        EXPECT_EQ(result.outcome, c.outcome) << result.detail;
        EXPECT_TRUE(result.detail.starts_with(c.detail)) << result.detail;
        EXPECT_TRUE(c.http_status == 0 || result.http_status == c.http_status)
            << result.http_status;
    }
}

TEST(Deliverer, ARefusedConnectionIsToRetry) {
    // A port that was free a moment ago on 127.0.0.1, now closed.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The zeroed address leaves sin_port at 0, which asks the system for a free port; getsockname
    // then tells which one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The socket never listened and is closed now, so a connect to its port is refused rather than
    // left waiting.
    close(fd);
    // sin_port is in network byte order; without ntohs port 8080 would read as 36895 on a
    // little-endian machine.
    const WebhookUrl url("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                         webhook_path());
    const DeliveryResult result = Deliverer(quick(2s)).post(url, "{}");
    EXPECT_EQ(result.outcome, Outcome::retry);
    EXPECT_EQ(result.http_status, 0);
    EXPECT_TRUE(result.detail.starts_with("connection: ")) << result.detail;
    expect_no_token(result.detail);
}

TEST_F(DelivererTest, ALimiterFedWithTheAnswersHoldsTheUrl) {
    receiver.push({.status = 204,
                   .headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "2"}}});
    receiver.push({.status = 429, .body = R"({"retry_after": 5, "global": false})"});
    RateLimiter limiter;
    // One fixed time serves for both observe() and wait(), so the expected waits are exact however
    // long the posts take.
    const auto t0 = RateLimiter::Clock::now();
    limiter.observe(deliverer.post(url, "{}"), t0);
    EXPECT_EQ(limiter.wait(t0), 2s);
    // Sent although the limiter asks for 2 s: post() does not consult it, the caller has to wait.
    // The 429 then asks for 5 s from t0, later than 2 s, so the hold grows.
    limiter.observe(deliverer.post(url, "{}"), t0);
    EXPECT_EQ(limiter.wait(t0), 5s);
}

TEST_F(DelivererTest, ServesManyThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    // One counter for each thread, all created before the threads start: each thread writes its
    // own element, so no lock is needed.
    std::vector<int> delivered(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // t * kEach + i gives each post its own number, 0 to 39; the fifth post of thread
                // 2, for example, sends 2 * 10 + 4 = 24.
                const std::string body = R"({"n": )" + std::to_string(t * kEach + i) + "}";
                if (deliverer.post(url, body).outcome == Outcome::delivered)
                    ++delivered[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const int count : delivered) EXPECT_EQ(count, kEach);
    EXPECT_EQ(receiver.received().size(), static_cast<std::size_t>(kThreads * kEach));
}

bool refuses(const DeliverySettings& settings) {
    try {
        const Deliverer deliverer(settings);
    } catch (const NotifyError&) {
        return true;
    }
    return false;
}

TEST(Deliverer, RefusesSettingsOutOfRange) {
    // Each pair sets one value out of range and the other to 1 s: a connect timeout of 0 or 120 s,
    // a total of -1 ms or 61 s.
    for (const auto& [connect, total] :
         {std::pair{0ms, milliseconds(1s)}, std::pair{milliseconds(1s), -1ms},
          std::pair{milliseconds(2min), milliseconds(1s)},
          std::pair{milliseconds(1s), milliseconds(61s)}}) {
        DeliverySettings settings;
        settings.connect_timeout = connect;
        settings.total_timeout = total;
        EXPECT_TRUE(refuses(settings)) << connect.count() << " ms, " << total.count() << " ms";
    }
    DeliverySettings settings;
    settings.user_agent = "bot\r\nX-Injected: 1";
    EXPECT_TRUE(refuses(settings));
    // The user agent is put back to a plain one, so the zero limit is the reason left for a
    // refusal.
    settings.max_answer_bytes = 0;
    settings.user_agent = "bot";
    EXPECT_TRUE(refuses(settings));
}

// The redacted form of an accepted URL (whose `secret()` is all of it), or
// "refused" for one refused with a message free of the token.
std::string redacted_or_refusal(const std::string& text) {
    try {
        const WebhookUrl url(text);
        // The fallback text equals no expected value, so a URL stored differently from what was
        // given fails the test.
        return url.secret() == text ? url.redacted() : "secret() differs";
    } catch (const NotifyError& error) {
        expect_no_token(error.what());
        return "refused";
    }
}

TEST(WebhookUrl, AllowsHttpsAndLoopbackHttpAndShowsOnlySchemeAndHost) {
    const std::string token(kToken);
    struct Case {
        std::string url;
        // Empty: refused.
        std::string redacted;
    };
    const Case cases[] = {
        {"https://discord.com/api/webhooks/1122/" + token, "https://discord.com/\u2026"},
        {"https://discord.com/api/webhooks/1122/" + token + "?wait=true",
         "https://discord.com/\u2026"},
        {"https://hooks.example.com:8443/in/" + token, "https://hooks.example.com:8443/\u2026"},
        {"http://127.0.0.1:8080/api/webhooks/1/" + token, "http://127.0.0.1:8080/\u2026"},
        {"http://[::1]:8080/" + token, "http://[::1]:8080/\u2026"},
        {"http://localhost/" + token, "http://localhost/\u2026"},
        {"HTTPS://Discord.com/api/webhooks/1/" + token, "https://Discord.com/\u2026"},
        {"http://discord.com/api/webhooks/1/" + token, ""},
        {"http://127.0.0.2/" + token, ""},
        {"http://localhost.example.com/" + token, ""},
        {"http://10.0.0.1/" + token, ""},
        {"https://user:" + token + "@discord.com/api/webhooks/1", ""},
        {"https://" + token + "@discord.com/api/webhooks/1", ""},
        {"ftp://discord.com/" + token, ""},
        {"discord.com/api/webhooks/1/" + token, ""},
        {"/api/webhooks/1/" + token, ""},
        {"https://discord.com/api/webhooks/1/" + token + " x", ""},
        {"https:///" + token, ""},
        {"https:/discord.com/api/webhooks/1/" + token, ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The URL is the tests' own; shown here only when a case fails.
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redacted_or_refusal(c.url), c.redacted.empty() ? "refused" : c.redacted);
    }
}

TEST(WebhookUrl, ScrubsTheUrlAndItsPiecesFromForeignText) {
    const std::string token(kToken);
    // The ID and the thread number have 18 digits each, above the 8 bytes add_piece asks for, so
    // each is scrubbed on its own as well.
    const WebhookUrl url("https://discord.com/api/webhooks/112233445566778899/" + token +
                         "?thread_id=998877665544332211");
    const std::string scrubbed =
        url.scrub("failed: " + url.secret() + " | path /api/webhooks/112233445566778899/" + token +
                  " | token " + token + " | thread 998877665544332211 | host discord.com");
    expect_no_token(scrubbed);
    EXPECT_EQ(scrubbed.find("112233445566778899"), std::string::npos) << scrubbed;
    EXPECT_EQ(scrubbed.find("998877665544332211"), std::string::npos) << scrubbed;
    // The whole URL is replaced first and becomes the redacted form; had a shorter piece gone
    // first, it would no longer match.
    EXPECT_NE(scrubbed.find("failed: https://discord.com/\u2026 | "), std::string::npos)
        << scrubbed;
    // The host is not among the secret parts, as the redacted form shows it too.
    EXPECT_NE(scrubbed.find("host discord.com"), std::string::npos) << scrubbed;
}

}  // namespace
