// Sending one notification: an HTTP POST of one JSON body to one webhook URL
// over libcurl, and what its answer means for the caller (delivered, retry
// later, or give up).

#ifndef SERVICE_NOTIFY_DELIVERER_HPP_
#define SERVICE_NOTIFY_DELIVERER_HPP_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "service/notify/delivery_result.hpp"
#include "service/notify/webhook_url.hpp"

namespace service::http {
class Client;
}

namespace service::notify {

// A request header beside the ones the deliverer sets (Content-Type, Accept,
// User-Agent), e.g. `kSignatureHeader` with `sign_body`'s value.
struct Header {
    std::string name{};
    std::string value{};

    bool operator==(const Header&) const = default;
};

struct DeliverySettings {
    // To set up the connection (TLS included), and for the whole request;
    // each more than zero and at most one minute.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(15);
    // What is read of an answer's body; the rest is not read.
    std::size_t max_answer_bytes = std::size_t{64} * 1024;
    // Sent as `User-Agent`; no CR, LF or NUL.
    std::string user_agent = "shopify-sync-notify/0.1";

    bool operator==(const DeliverySettings&) const = default;
};

class Deliverer {
public:
    // Throws `NotifyError` for settings out of range.
    explicit Deliverer(DeliverySettings settings = {});
    ~Deliverer();
    Deliverer(const Deliverer&) = delete;
    Deliverer& operator=(const Deliverer&) = delete;
    Deliverer(Deliverer&&) = delete;
    Deliverer& operator=(Deliverer&&) = delete;

    // POSTs `body` as application/json to `url` with `headers`, once, and
    // classifies the answer:
    //   2xx                           delivered
    //   408, 429, 5xx                 retry (with the receiver's wait, if any)
    //   timeout, connection failure   retry
    //   anything else                 failed
    // Redirects are not followed; TLS peer and host are verified; proxies
    // from the environment are never used for loopback hosts. Rate-limit
    // headers are reported on any answer. Throws `NotifyError` only for a
    // header name or value that would break the request (CR, LF, NUL, or a
    // name with ':' or blanks). Safe to call from many threads at once;
    // connections are kept alive between calls.
    DeliveryResult post(const WebhookUrl& url, std::string_view body,
                        std::span<const Header> headers = {}) const;
    // For a stop: every request in flight ends within about 20 ms, and
    // every later one at once, each as `retry` with the detail "cancelled:
    // ..." (one whose 2xx status had come already as `delivered`: the
    // receiver took it). Safe from any thread; it cannot be undone.
    void cancel() const;

private:
    DeliverySettings settings_;
    mutable std::atomic<bool> cancelled_{false};
    // The connections, kept alive between posts.
    std::unique_ptr<const http::Client> client_;
};

}  // namespace service::notify

#endif  // SERVICE_NOTIFY_DELIVERER_HPP_
