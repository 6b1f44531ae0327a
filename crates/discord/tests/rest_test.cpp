// The REST client against a fake Discord API in-process on 127.0.0.1: the
// headers of every call, the 429 and bucket waits, the global limit, and
// that no token reaches a detail.

#include "service/discord/rest.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service/discord/discord_error.hpp"

namespace {

using namespace service::discord;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Seen {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    Clock::time_point at;
};

struct Reply {
    int status = 200;
    std::string body = "{}";
    httplib::Headers headers{};
};

// Answers every request with the next scripted reply (200 {} once none is
// left) and records it.
class FakeDiscord {
public:
    FakeDiscord() {
        const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            Reply reply;
            {
                const std::scoped_lock lock(mutex_);
                seen_.push_back(
                    {request.method, request.path, request.body, request.headers, Clock::now()});
                if (!replies_.empty()) {
                    reply = replies_.front();
                    replies_.pop_front();
                }
            }
            response.status = reply.status;
            for (const auto& [name, value] : reply.headers) response.set_header(name, value);
            response.set_content(reply.body, "application/json");
        };
        server_.Get(".*", handle);
        server_.Put(".*", handle);
        server_.Post(".*", handle);
        server_.Patch(".*", handle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FakeDiscord() {
        server_.stop();
        thread_.join();
    }
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v10"; }
    void push(Reply reply) {
        const std::scoped_lock lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    std::vector<Seen> seen() const {
        const std::scoped_lock lock(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::deque<Reply> replies_;
    std::vector<Seen> seen_;
};

RestSettings settings_for(const FakeDiscord& fake) {
    RestSettings settings;
    settings.api_base = fake.base();
    settings.bot_token = "BOT.SECRET.TOKEN";
    settings.agent_url = "https://example.test/app";
    settings.agent_version = "1.2.3";
    return settings;
}

TEST(ApiBase, IsHttpsOrPlainHttpToLoopback) {
    struct Case {
        const char* url;
        bool valid;
    };
    const Case cases[] = {
        {"https://discord.com/api/v10", true},
        {"https://discord.com/api/v10/", true},
        {"http://127.0.0.1:9/api/v10", true},
        {"http://127.8.9.10:9", true},
        {"http://[::1]:9/api", true},
        {"http://localhost:9/api", true},
        {"http://discord.com/api/v10", false},
        {"http://127.0.0.1.example.com/api", false},
        {"http://10.0.0.1/api", false},
        {"ftp://127.0.0.1/api", false},
        {"https://user:pass@discord.com/api", false},
        {"https://discord.com/api?x=1", false},
        {"discord.com/api", false},
        {"https://discord.com/\r\nX: y", false},
    };
    for (const Case& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(checked_api_base(c.url)) << c.url;
        } else {
            EXPECT_THROW(checked_api_base(c.url), DiscordError) << c.url;
        }
    }
    EXPECT_EQ(checked_api_base("https://discord.com/api/v10/"), "https://discord.com/api/v10");
}

TEST(RestClient, SendsTheBotsHeadersAndKeepsTokensOutOfDetails) {
    FakeDiscord fake;
    RestClient client(settings_for(fake));
    const RestResponse put = client.put_commands("42", "77", R"([{"name":"x"}])");
    EXPECT_EQ(put.status, 200);
    fake.push({.status = 401, .body = R"({"message":"401: Unauthorized","code":0})"});
    const RestResponse edit = client.edit_original("42", "INTERACTION-TOKEN", R"({"content":"x"})");
    EXPECT_EQ(edit.status, 401);
    fake.push(
        {.status = 403, .body = R"({"message":"Cannot send messages to this user","code":50007})"});
    const RestResponse send = client.send_message("555", R"({"content":"x"})");
    EXPECT_EQ(send.code, 50007);
    EXPECT_EQ(client.open_dm("1001").status, 200);

    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].path, "/api/v10/applications/42/guilds/77/commands");
    EXPECT_EQ(seen[2].path, "/api/v10/channels/555/messages");
    EXPECT_EQ(seen[3].path, "/api/v10/users/@me/channels");
    EXPECT_EQ(nlohmann::json::parse(seen[3].body),
              nlohmann::json::parse(R"({"recipient_id":"1001"})"));
    for (const Seen& request : seen) {
        const auto agent = request.headers.find("User-Agent");
        ASSERT_NE(agent, request.headers.end());
        EXPECT_EQ(agent->second, "DiscordBot (https://example.test/app, 1.2.3)");
        EXPECT_EQ(request.headers.find("Content-Type")->second, "application/json");
        const auto authorization = request.headers.find("Authorization");
        // The interaction webhook's credential is its token, in the path.
        if (request.method == "PATCH") {
            EXPECT_EQ(request.path, "/api/v10/webhooks/42/INTERACTION-TOKEN/messages/@original");
            EXPECT_EQ(authorization, request.headers.end());
        } else {
            ASSERT_NE(authorization, request.headers.end());
            EXPECT_EQ(authorization->second, "Bot BOT.SECRET.TOKEN");
        }
    }
    for (const RestResponse& response : {put, edit, send}) {
        EXPECT_EQ(response.detail.find("SECRET"), std::string::npos) << response.detail;
        EXPECT_EQ(response.detail.find("INTERACTION-TOKEN"), std::string::npos) << response.detail;
    }
    EXPECT_EQ(edit.detail.substr(0, 54), "PATCH /webhooks/{id}/{token}/messages/@original: HTTP ");
    EXPECT_EQ(RestClient::route_text("/applications/42/guilds/77/commands"),
              "/applications/{id}/guilds/{id}/commands");
}

TEST(RestClient, WaitsOutA429AndAnEmptyBucketThenTriesAgain) {
    FakeDiscord fake;
    RestClient client(settings_for(fake));
    fake.push(
        {.status = 429,
         .body = R"({"message":"You are being rate limited.","retry_after":0.3,"global":false})",
         .headers = {{"Retry-After", "1"}, {"X-RateLimit-Scope", "user"}}});
    fake.push({.status = 200,
               .body = "{}",
               .headers = {{"X-RateLimit-Bucket", "abcd"},
                           {"X-RateLimit-Limit", "5"},
                           {"X-RateLimit-Remaining", "0"},
                           {"X-RateLimit-Reset-After", "0.4"}}});
    EXPECT_EQ(client.send_message("555", "{}").status, 200);
    // The bucket of channel 555 is empty for 0.4 s; another channel's is not
    // that bucket.
    EXPECT_EQ(client.send_message("666", "{}").status, 200);
    EXPECT_EQ(client.send_message("555", "{}").status, 200);
    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_GE(seen[1].at - seen[0].at, 300ms);
    EXPECT_EQ(seen[2].path, "/api/v10/channels/666/messages");
    EXPECT_GE(seen[3].at - seen[1].at, 400ms);

    // A 429 asking longer than the client waits is returned, for the caller.
    RestSettings settings = settings_for(fake);
    settings.longest_wait = 1s;
    RestClient impatient(settings);
    fake.push(
        {.status = 429, .body = R"({"message":"slow down","retry_after":30.5,"global":true})"});
    const RestResponse response = impatient.open_dm("1");
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.retry_after, std::chrono::milliseconds(30'500));
}

TEST(RestClient, KeepsToTheGlobalLimitButNotForInteractionWebhooks) {
    FakeDiscord fake;
    RestSettings settings = settings_for(fake);
    settings.global_per_second = 4;
    RestClient client(settings);
    for (int i = 0; i < 6; ++i) client.send_message(std::to_string(100 + i), "{}");
    for (int i = 0; i < 6; ++i) client.edit_original("42", "tok" + std::to_string(i), "{}");
    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 12U);
    // The fifth global request waits for the first to leave the second
    // (counted from when each was sent, which may be well before the first
    // arrived on a slow machine: the margin is wide, a missing limit gives ms).
    EXPECT_GE(seen[4].at - seen[0].at, 800ms);
    EXPECT_LT(seen[3].at - seen[0].at, 1s);
    // The edits went out one after the other, held by no window.
    EXPECT_LT(seen[11].at - seen[6].at, 900ms);
}

TEST(RestClient, CancelEndsAWaitAtOnce) {
    FakeDiscord fake;
    RestClient client(settings_for(fake));
    fake.push({.status = 429, .body = R"({"message":"wait","retry_after":20,"global":false})"});
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        client.cancel();
    });
    const RestResponse response = client.send_message("555", "{}");
    canceller.join();
    EXPECT_EQ(response.status, 0);
    EXPECT_NE(response.detail.find("cancelled"), std::string::npos);
    EXPECT_EQ(fake.seen().size(), 1U);
}

}  // namespace
