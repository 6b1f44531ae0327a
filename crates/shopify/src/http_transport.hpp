// Internal: HTTP(S) requests through libcurl, one easy handle per request in
// flight, reused across requests for keep-alive. Answers are bounded: the
// body (after decompression) and the header block each have a cap, checked
// while they arrive.

#ifndef SERVICE_SHOPIFY_SRC_HTTP_TRANSPORT_HPP_
#define SERVICE_SHOPIFY_SRC_HTTP_TRANSPORT_HPP_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace service::shopify::detail {

// How a request ended without an HTTP answer. `body_too_large` and
// `header_too_large`: the answer passed the request's cap, and the transfer
// was stopped there.
enum class TransportFailure {
    none,
    cancelled,
    timeout,
    connection,
    tls,
    body_too_large,
    header_too_large,
    other
};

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
    // and the transport's request timeout gives way to a stall timeout (a
    // large download may take long; it must not stall).
    std::ostream* sink = nullptr;
    // The most body bytes accepted, counted after decompression; past it the
    // transfer is aborted with `body_too_large`.
    std::size_t max_body_bytes = std::size_t{64} << 20;
    // The most bytes of header lines accepted (`header_too_large` past it).
    std::size_t max_header_bytes = std::size_t{64} << 10;
    // When set, the longest the whole transfer may take, replacing the
    // transport's request timeout (and, with a sink, bounding the download).
    std::optional<std::chrono::milliseconds> timeout{};
    // When set, the transfer is aborted (`cancelled`) within about 20 ms of
    // its becoming true.
    const std::atomic<bool>* cancel = nullptr;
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
    // are always on; redirects are not followed; only gzip is offered as a
    // content encoding. An exception thrown while receiving (out of memory,
    // a sink that throws) stops the transfer and is rethrown from here, once
    // libcurl has returned.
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
