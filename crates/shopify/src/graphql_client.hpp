// Internal: one GraphQL request to the Admin API with the connector's rules
// for rate limits, retries and errors.

#ifndef SERVICE_SHOPIFY_SRC_GRAPHQL_CLIENT_HPP_
#define SERVICE_SHOPIFY_SRC_GRAPHQL_CLIENT_HPP_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "cost_bucket.hpp"
#include "http_transport.hpp"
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

class GraphqlClient {
public:
    GraphqlClient(ClientSettings settings, const Clock& clock);

    // Sends `operation` with `variables` until it succeeds or the rules say
    // stop. Returns the answer, which has `data` and no `errors`; throws
    // `ApiError` naming `what` otherwise.
    simdjson::padded_string execute(std::string_view what, const Operation& operation,
                                    const nlohmann::json& variables) const;

    // Downloads `url` (no token is sent: it is a signed link to a file) into
    // `path`, retrying as `execute` does; throws `ApiError` naming `what`.
    void download(std::string_view what, std::string_view url,
                  const std::filesystem::path& path) const;

    // `text` with every occurrence of the access token replaced.
    std::string redact(std::string_view text) const;

    std::uint64_t rate_limit_waits() const { return bucket_.waits(); }

private:
    // What to do after one attempt that did not give up.
    enum class Retry { none, backoff, pause, bucket };
    struct Verdict {
        // The answer, when the attempt succeeded.
        std::optional<simdjson::padded_string> answer;
        Retry retry = Retry::none;
        Clock::duration pause{};
    };

    // One request; throws `ApiError` when the rules say stop (always, when
    // `last`).
    Verdict attempt(std::string_view what, const Operation& operation,
                    const std::string& request_body, bool last) const;
    Verdict download_attempt(std::string_view what, std::string_view url,
                             const std::filesystem::path& path, bool last) const;
    // An answer with an HTTP status other than 2xx.
    Verdict http_failure(std::string_view what, const HttpResult& result,
                         const std::optional<Answer>& answer, bool last) const;
    void wait(const Verdict& verdict, int attempt) const;
    // Waits before attempt `attempt + 1`: capped exponential backoff with
    // jitter.
    void back_off(int attempt) const;

    ClientSettings settings_;
    const Clock& clock_;
    HttpTransport transport_;
    mutable CostBucket bucket_;
    mutable std::mutex random_mutex_;
    mutable std::minstd_rand random_;
};

// Reading answers: what an answer that breaks the documented shape throws.
[[noreturn]] void malformed(std::string_view what, std::string_view detail);

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_GRAPHQL_CLIENT_HPP_
