// Internal: HTTP(S) requests through libcurl, one easy handle per request in
// flight, reused across requests for keep-alive.

#ifndef SERVICE_SHOPIFY_SRC_HTTP_TRANSPORT_HPP_
#define SERVICE_SHOPIFY_SRC_HTTP_TRANSPORT_HPP_

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace service::shopify::detail {

// How a request ended without an HTTP answer.
enum class TransportFailure { none, timeout, connection, tls, other };

struct HttpResult {
    TransportFailure failure = TransportFailure::none;
    // libcurl's description of the failure; empty without one.
    std::string failure_text{};
    long status = 0;
    // The body, unless it went to the request's sink.
    std::string body{};
    // The `Retry-After` header's value, when present.
    std::optional<std::string> retry_after{};
};

struct HttpRequest {
    std::string_view url{};
    // POSTed as application/json when present; GET otherwise.
    std::optional<std::string_view> json_body{};
    // Sent as `X-Shopify-Access-Token` when present.
    std::optional<std::string_view> access_token{};
    // When set, the body is written here instead of into `HttpResult::body`,
    // and the total timeout gives way to a stall timeout (a large download
    // may take long; it must not stall).
    std::ostream* sink = nullptr;
};

class HttpTransport {
public:
    HttpTransport(std::chrono::milliseconds connect_timeout,
                  std::chrono::milliseconds request_timeout);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;
    HttpTransport(HttpTransport&&) = delete;
    HttpTransport& operator=(HttpTransport&&) = delete;

    // Safe to call from many threads at once. TLS peer and host verification
    // are always on; redirects are not followed.
    HttpResult perform(const HttpRequest& request) const;

private:
    void* acquire_handle() const;
    void release_handle(void* handle) const;

    std::chrono::milliseconds connect_timeout_;
    std::chrono::milliseconds request_timeout_;
    mutable std::mutex mutex_;
    mutable std::vector<void*> idle_;
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_HTTP_TRANSPORT_HPP_
