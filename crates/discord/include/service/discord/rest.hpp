// Discord's REST API over libcurl, as a bot: command registration, DMs, the
// edit of a deferred answer. Paced by Discord's own rate limits: per-route
// buckets learnt from the X-RateLimit-* headers (keyed by the bucket and the
// route's top-level resource), the bot's global 50 requests per second
// (interaction webhooks are exempt), and a 429's `retry_after`.
//
// The bot token is a secret, and so is an interaction token in a webhook
// path: neither is ever part of a response's `detail`, an error or a log.

#ifndef SERVICE_DISCORD_REST_HPP_
#define SERVICE_DISCORD_REST_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace service::http {
class Client;
}

namespace service::discord {

inline constexpr std::string_view kDefaultApiBase = "https://discord.com/api/v10";

// Refuses (with `DiscordError`) an API base that is not an absolute https
// URL, or plain http to a loopback address (127.0.0.0/8, [::1], localhost),
// for tests and self-hosting; also one with a user, a query or a fragment.
// Returns it without a trailing '/'.
std::string checked_api_base(std::string_view url);

struct RestSettings {
    std::string api_base = std::string(kDefaultApiBase);
    // "Bot TOKEN" is sent on every route but the interaction webhooks. Empty:
    // no Authorization header.
    std::string bot_token{};
    // User-Agent: DiscordBot (URL, VERSION).
    std::string agent_url = "https://git.example.com/service";
    std::string agent_version = "0.1.0";
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(15);
    // Tries after a 429 before its answer is returned as it is.
    unsigned retries = 5;
    // A 429 asking for a longer wait is returned at once, for the caller to
    // schedule (the outbox keeps the event).
    std::chrono::milliseconds longest_wait = std::chrono::seconds(60);
    // The bot's global limit. A request counts for a second and this margin
    // from when it takes its turn, as it reaches Discord a little later. (A
    // new client knows nothing of the second before it: right after a
    // restart a few requests may meet a 429, which is waited out.)
    std::size_t global_per_second = 50;
    std::chrono::milliseconds global_margin{50};
};

struct RestResponse {
    // 0 when no answer came (a refused connection, a timeout, a cancel).
    int status = 0;
    std::string body{};
    // Discord's JSON error `code` (50007, 10062, ...); 0 when none.
    int code = 0;
    // On a 429: how long Discord asked to wait.
    std::optional<std::chrono::milliseconds> retry_after{};
    // One line for logs: "PUT /applications/{id}/commands: HTTP 200" and, on
    // an error, Discord's message. Ids and tokens of the path are not in it.
    std::string detail{};

    bool ok() const { return status >= 200 && status <= 299; }
};

class RestClient {
public:
    using Clock = std::chrono::steady_clock;

    // Throws `DiscordError` for an API base that `checked_api_base` refuses,
    // or a token or agent text with CR, LF or NUL.
    explicit RestClient(RestSettings settings);
    ~RestClient();
    RestClient(const RestClient&) = delete;
    RestClient& operator=(const RestClient&) = delete;

    // One call: `method` to `path` (under the API base, starting with '/'),
    // with `body` as application/json when not empty. Waits for the route's
    // bucket and the global limit first; on a 429 waits and tries again (up
    // to `retries`). Safe from many threads.
    RestResponse call(std::string_view method, std::string_view path, std::string_view body = {});

    // The calls the app makes.
    RestResponse put_commands(std::string_view application_id,
                              std::optional<std::string_view> guild_id, std::string_view body);
    RestResponse open_dm(std::string_view user_id);
    RestResponse send_message(std::string_view channel_id, std::string_view body);
    RestResponse edit_original(std::string_view application_id, std::string_view token,
                               std::string_view body);

    // Every wait and request in flight ends soon (a request within about 20
    // ms), and every later call at once, with status 0. Not undone.
    void cancel();

    // The route as shown: each id and token of `path` as "{id}" / "{token}".
    static std::string route_text(std::string_view path);

private:
    struct Bucket {
        long remaining = 1;
        Clock::time_point reset_at{};
    };
    // Sleeps until `until` or a cancel; false on a cancel.
    bool sleep_until(Clock::time_point until);
    // Waits for the route's bucket and the global limit and takes a place in
    // both; false on a cancel.
    bool take_turn(const std::string& route, const std::string& major, bool global);
    void observe(const std::string& route, const std::string& major,
                 const std::map<std::string, std::string>& headers, int status,
                 std::optional<std::chrono::milliseconds> retry_after, bool global_429);
    RestResponse perform(std::string_view method, std::string_view path, std::string_view body,
                         std::map<std::string, std::string>& headers);

    RestSettings settings_;
    std::string user_agent_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    // The same, read by a request in flight without the lock.
    std::atomic<bool> aborted_{false};
    // Route ("PUT /applications/{id}/commands") -> Discord's bucket hash.
    std::map<std::string, std::string, std::less<>> route_bucket_;
    // Bucket hash (or route, before one is known) + top-level resource.
    std::map<std::string, Bucket, std::less<>> buckets_;
    // When the last global requests went, oldest first; and a global hold.
    std::deque<Clock::time_point> global_sent_;
    Clock::time_point global_hold_{};
    // The connections, kept alive between calls.
    std::unique_ptr<const http::Client> client_;
};

}  // namespace service::discord

#endif  // SERVICE_DISCORD_REST_HPP_
