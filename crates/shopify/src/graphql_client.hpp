// Internal: one GraphQL request to the Admin API with the connector's rules
// for rate limits, retries and errors.

#ifndef SERVICE_SHOPIFY_SRC_GRAPHQL_CLIENT_HPP_
#define SERVICE_SHOPIFY_SRC_GRAPHQL_CLIENT_HPP_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "cost_bucket.hpp"
#include "service/http/client.hpp"
#include "service/shopify/clock.hpp"

namespace service::shopify::detail {

struct ClientSettings {
    std::string endpoint{};
    std::string access_token{};
    std::chrono::milliseconds connect_timeout{};
    std::chrono::milliseconds request_timeout{};
    int max_attempts = 1;
    std::chrono::milliseconds backoff_base{};
    std::chrono::milliseconds backoff_cap{};
    // Caps on one answer: its body (decompressed) and its header lines.
    std::size_t max_response_bytes = 0;
    std::size_t max_header_bytes = 0;
    // The longest single wait (rate limit, Retry-After, backoff).
    std::chrono::milliseconds max_wait{};
    // The longest one `execute` may take, its waits and retries included.
    std::chrono::milliseconds call_deadline{};
};

// A point in time after which an operation gives up, and the setting that
// chose it (named in the error).
struct Deadline {
    Clock::time_point at{};
    Clock::duration span{};
    std::string_view setting{};
};

// A byte cap and the setting that chose it.
struct ByteCap {
    std::size_t bytes = 0;
    std::string_view setting{};
};

// The top level of a GraphQL answer: whether it has data, its first error,
// and its cost.
struct Answer {
    bool has_data = false;
    bool has_errors = false;
    std::string error_message{};
    std::string error_code{};
    std::optional<QueryCost> cost{};
};

// A GraphQL operation: its name (the `operationName` sent and the key of its
// cost in the bucket) and its text.
struct Operation {
    std::string_view name;
    std::string_view text;
};

// What a caller that sizes its requests (chunks of ids) tells and learns of
// one call's cost.
struct CallCost {
    // The cost the request is expected to ask for; absent: the last cost its
    // operation asked for.
    std::optional<double> expected{};
    // Set to the requested cost of the answer that succeeded, when it had one.
    std::optional<double> requested{};
};

class GraphqlClient {
public:
    GraphqlClient(ClientSettings settings, const Clock& clock);

    // Sends `operation` with `variables` until it succeeds or the rules say
    // stop. Returns the answer, which has `data` and no `errors`; throws
    // `ApiError` naming `what` otherwise.
    simdjson::padded_string execute(std::string_view what, const Operation& operation,
                                    const nlohmann::json& variables,
                                    CallCost* cost = nullptr) const;

    // Downloads `url` (no token is sent: it is a signed link to a file) and
    // appends it to the file at `path`, retrying as `execute` does (a retry
    // first cuts the file back). Throws `ApiError` naming `what` when the
    // file would grow past `cap` or `deadline` passes.
    void download(std::string_view what, std::string_view url, const std::filesystem::path& path,
                  const ByteCap& cap, const Deadline& deadline) const;

    // An outside text as errors quote it (`quote_outside` with the token).
    std::string quoted(std::string_view text) const;

    // Aborts every request in flight and ends every wait at once; every
    // later call throws `ApiError` code "CANCELLED". Safe from any thread;
    // for good.
    void cancel() const { cancelled_ = true; }
    // Waits `span` unless cancelled first; throws "CANCELLED" once cancelled.
    void pause(std::string_view what, Clock::duration span) const;

    std::uint64_t rate_limit_waits() const { return bucket_.waits(); }
    double cost_spent() const { return bucket_.spent(); }
    // The store's bucket size, once an answer has told it.
    std::optional<double> bucket_maximum() const { return bucket_.maximum(); }

private:
    // What to do after one attempt that did not give up.
    enum class Retry { none, backoff, pause, bucket };
    struct Verdict {
        // The answer, when the attempt succeeded.
        std::optional<simdjson::padded_string> answer;
        Retry retry = Retry::none;
        Clock::duration pause{};
        // The cost of the answer that succeeded, when it had one.
        std::optional<QueryCost> cost{};
    };

    // One request; throws `ApiError` when the rules say stop (always, when
    // `last`).
    Verdict attempt(std::string_view what, const Operation& operation,
                    const std::string& request_body, bool last, const Deadline& deadline,
                    std::optional<double> expected_cost) const;
    Verdict download_attempt(std::string_view what, std::string_view url,
                             const std::filesystem::path& path, std::uintmax_t start,
                             const ByteCap& cap, bool last, const Deadline& deadline) const;
    // An answer with an HTTP status other than 2xx.
    Verdict http_failure(std::string_view what, const http::Response& result,
                         const std::optional<Answer>& answer, bool last) const;
    // A request that got no HTTP answer: a verdict to retry, or the error.
    Verdict transport_failure(std::string_view what, const http::Response& result,
                              const ByteCap& cap, bool last, const Deadline& deadline) const;
    // Waits before attempt `attempt + 1`, at most `max_wait`; throws when
    // the wait would end past `deadline`.
    void wait(std::string_view what, const Verdict& verdict, int attempt,
              const Deadline& deadline) const;
    // Capped exponential backoff with jitter before attempt `attempt + 1`.
    Clock::duration backoff(int attempt) const;
    // What is left of `deadline` for one request, at most `longest`; throws
    // when nothing is left.
    std::chrono::milliseconds time_left(std::string_view what, const Deadline& deadline,
                                        std::chrono::milliseconds longest) const;

    // Throws "CANCELLED" once the client is cancelled.
    void check_cancelled(std::string_view what) const;

    ClientSettings settings_;
    const Clock& clock_;
    mutable std::atomic<bool> cancelled_{false};
    // The GraphQL requests' headers, the token's among them.
    std::vector<http::Header> graphql_headers_;
    http::Client http_;
    mutable CostBucket bucket_;
    mutable std::mutex random_mutex_;
    mutable std::minstd_rand random_;
};

// Reading answers: what an answer that breaks the documented shape throws.
[[noreturn]] void malformed(std::string_view what, std::string_view detail);

// The error for `deadline`, which has passed, naming its setting.
[[noreturn]] void missed(std::string_view what, const Deadline& deadline);

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_GRAPHQL_CLIENT_HPP_
