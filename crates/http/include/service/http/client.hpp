// The project's one HTTP(S) client, over libcurl: a request and its answer
// as plain values, and a client that keeps a pool of connections alive
// between requests and bounds every answer (its body, counted after
// decompression, and its header block), with cancellation and one
// classification of what can go wrong. The connector, the notifier and the
// Discord layer each map `Failure` to their own errors.
//
// Request headers often carry secrets (access tokens, bot tokens): no text
// the client gives back ever holds a header's value.

#ifndef SERVICE_HTTP_CLIENT_HPP_
#define SERVICE_HTTP_CLIENT_HPP_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service::http {

// How a request ended. Every kind but `none` means no complete answer: the
// status (when one came) and what arrived of the body are still reported.
enum class Failure {
    // A complete answer, whatever its status.
    none,
    // The request's `cancel` flag was set while it ran.
    cancelled,
    // The connect timeout, the whole transfer's, or a stall.
    timeout,
    // Unresolved, refused, reset, or closed before the answer ended.
    connect,
    // The TLS handshake or the verification of the peer failed.
    tls,
    // The body passed `max_body_bytes`; the transfer was stopped there.
    too_large,
    // The header block passed `max_header_bytes`, or libcurl's own limits.
    headers_too_large,
    // The request could not be made: a URL or header libcurl cannot send, a
    // protocol not built in, out of memory.
    unusable,
    // Anything else, e.g. a body sink that refused the data.
    other,
};

// One header line, "name: value".
struct Header {
    std::string name{};
    std::string value{};

    bool operator==(const Header&) const = default;
};

// What to send and how far to go for it. Views and a callback: valid for the
// call to `Client::perform` only.
struct Request {
    // GET, POST, PUT, PATCH or DELETE.
    std::string_view method = "GET";
    // http or https only; redirects are never followed.
    std::string_view url{};
    // Sent as given, after which the client adds only "Expect:" (no 100
    // Continue). A name must be an HTTP token; neither may hold CR, LF or NUL,
    // or the request is `unusable` and nothing is sent.
    std::span<const Header> headers{};
    // Sent as the body when present, even empty (Content-Length: 0).
    std::optional<std::string_view> body{};
    // When set, the body's pieces go here as they arrive instead of into
    // `Response::body`; false stops the transfer (`other`). An exception it
    // throws stops the transfer too, and is rethrown from `perform` once
    // libcurl has returned: it never crosses libcurl's C frames.
    std::function<bool(std::string_view)> on_body{};
    // The most body bytes taken, counted after decompression; the transfer
    // stops there with `too_large`, what came before the cap kept.
    std::size_t max_body_bytes = std::size_t{1} << 20;
    // Also refuse an answer at once when its Content-Length announces more
    // than `max_body_bytes` (nothing of its body is then read).
    bool refuse_announced_excess = false;
    // The most bytes of header lines taken (status lines included, over all
    // the answer's header blocks); past it, `headers_too_large`.
    std::size_t max_header_bytes = std::numeric_limits<std::size_t>::max();
    // To set up the connection, TLS included; zero or less: libcurl's own
    // (300 s).
    std::chrono::milliseconds connect_timeout{0};
    // The longest the whole transfer may take (at least 1 ms); none: no
    // limit but `stall_timeout`.
    std::optional<std::chrono::milliseconds> timeout{};
    // A transfer that moves less than a byte a second for this long (whole
    // seconds, at least one) ends as a `timeout`: for long downloads.
    std::optional<std::chrono::milliseconds> stall_timeout{};
    // Offer gzip as the only content encoding (the cap counts the output).
    bool accept_gzip = false;
    // When set, the transfer ends (`cancelled`) within about 20 ms of its
    // becoming true.
    const std::atomic<bool>* cancel = nullptr;
};

struct Response {
    Failure failure = Failure::none;
    // The status of the final answer, when its status line came, even if the
    // transfer failed after it (a cut body, a cancel); 0 otherwise.
    int status = 0;
    // What arrived of the body, at most `max_body_bytes`, unless `on_body`
    // took it.
    std::string body{};
    // The final answer's header lines in order (those of an interim or proxy
    // answer dropped), values without the blanks around them.
    std::vector<Header> headers{};
    // With a failure: libcurl's message for this transfer, or else its text
    // for the failure's kind; it may name the host and port, never a header.
    std::string failure_text{};
    // With a failure: libcurl's text for the failure's kind alone ("Timeout
    // was reached"), which names no host.
    std::string failure_summary{};

    // The value of the first header `name` (any case), if any.
    std::optional<std::string_view> header(std::string_view name) const;

    bool operator==(const Response&) const = default;
};

class Client {
public:
    // Takes a reference on libcurl's global state (curl_global_init, counted
    // by libcurl itself and thread-safe from 7.84 on); the destructor gives
    // it back.
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&&) = delete;
    Client& operator=(Client&&) = delete;

    // Sends `request` once and reads its answer. TLS peer and host are always
    // verified; proxies from the environment are never used for loopback
    // hosts (127.0.0.1, ::1, localhost). Every failure is in the `Response`;
    // throws only what `on_body` throws, or std::bad_alloc, each once libcurl
    // has returned. Safe to call from many threads at once; each idle
    // connection is kept for the next request to the same host.
    Response perform(const Request& request) const;

private:
    // An easy handle and the multi handle that runs it, which keeps its
    // connections.
    struct Handles {
        void* easy = nullptr;
        void* multi = nullptr;
    };
    class Lease;

    Handles acquire() const;
    void release(Handles handles) const noexcept;

    mutable std::mutex mutex_;
    mutable std::vector<Handles> idle_;
};

}  // namespace service::http

#endif  // SERVICE_HTTP_CLIENT_HPP_
