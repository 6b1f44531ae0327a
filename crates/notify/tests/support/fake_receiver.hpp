// A fake webhook receiver (Discord's or a generic one) for tests: an
// in-process HTTP server on 127.0.0.1 (an ephemeral port) that records every
// POST and answers with scripted replies, including one that hangs.

#ifndef SERVICE_NOTIFY_TESTS_FAKE_RECEIVER_HPP_
#define SERVICE_NOTIFY_TESTS_FAKE_RECEIVER_HPP_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace service::notify::testing {

// One answer of the receiver.
struct Reply {
    int status = 204;
    std::string body{};
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Never answer: wait until the receiver is destroyed (at most 30 s).
    bool hang = false;
    // Answer only this long after the request came (sooner if the receiver
    // is destroyed): a receiver that is slow on purpose.
    std::chrono::milliseconds delay{0};
    // Send the status and the header at once and the body (`body`, which
    // must not be empty) only this long after: an answer under way.
    std::chrono::milliseconds body_delay{0};
};

// One request as the receiver got it.
struct Received {
    std::string path{};
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};

    // The first value of header `name` (any case).
    std::optional<std::string> header(std::string_view name) const;
};

class FakeReceiver {
public:
    FakeReceiver();
    ~FakeReceiver();
    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;
    FakeReceiver(FakeReceiver&&) = delete;
    FakeReceiver& operator=(FakeReceiver&&) = delete;

    // "http://127.0.0.1:PORT".
    std::string base() const;
    // Served in turn; a plain 204 once none is left.
    void push(Reply reply);
    std::vector<Received> received() const;
    // How many requests came, without copying them (for polling).
    std::size_t count() const;
    // How many answers with a `body_delay` have their status and header out.
    std::size_t headers_sent() const;

private:
    Reply next();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::deque<Reply> replies_;
    std::size_t headers_sent_ = 0;
    std::vector<Received> received_;
};

}  // namespace service::notify::testing

#endif  // SERVICE_NOTIFY_TESTS_FAKE_RECEIVER_HPP_
