#include "support/fake_receiver.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace service::notify::testing {

std::optional<std::string> Received::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Header names are compared without regard to case. With both ends given, std::equal also
        // refuses names of different length, so a prefix does not match.
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return value;
    }
    return std::nullopt;
}

FakeReceiver::FakeReceiver() : server_(std::make_unique<httplib::Server>()) {
    server_->Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        Received got{.path = request.path, .body = request.body, .headers = {}};
        for (const auto& [key, value] : request.headers) got.headers.emplace_back(key, value);
        Reply reply;
        {
            std::unique_lock lock(mutex_);
            // The request is recorded before any waiting, so a test can see it while its reply is
            // still held back.
            received_.push_back(std::move(got));
            if (!replies_.empty()) {
                reply = std::move(replies_.front());
                replies_.pop_front();
            }
            if (reply.hang) {
                // Waiting gives up the mutex, so other requests and the test's own calls go on
                // meanwhile.
                released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
                return;
            }
            if (reply.delay.count() > 0)
                released_cv_.wait_for(lock, reply.delay, [this] { return released_; });
        }
        response.status = reply.status;
        for (const auto& [key, value] : reply.headers) response.set_header(key, value);
        if (reply.body_delay.count() > 0) {
            // The provider runs once the status and header are written.
            response.set_content_provider(
                reply.body.size(), reply.content_type,
                [this, reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    std::unique_lock lock(mutex_);
                    if (offset == 0) {
                        ++headers_sent_;
                        released_cv_.wait_for(lock, reply.body_delay, [this] { return released_; });
                    }
                    // The write may block on a slow client, so it must not hold the mutex.
                    lock.unlock();
                    sink.write(reply.body.data() + offset, reply.body.size() - offset);
                    return true;
                });
        } else if (!reply.body.empty()) {
            response.set_content(reply.body, reply.content_type);
        }
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake receiver cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing before the server runs, and the listening thread
    // would then never end: wait until it runs (at most 10 s).
    for (int i = 0; i < 10000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeReceiver::~FakeReceiver() {
    {
        // The order matters: the waiting handlers are released first, as otherwise the join could
        // last until their time runs out. Setting the flag under the mutex keeps a handler from
        // missing the wake-up between its test and its wait.
        const std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_cv_.notify_all();
    server_->stop();
    thread_.join();
}

std::string FakeReceiver::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeReceiver::push(Reply reply) {
    const std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

std::vector<Received> FakeReceiver::received() const {
    const std::lock_guard lock(mutex_);
    return received_;
}

std::size_t FakeReceiver::count() const {
    const std::lock_guard lock(mutex_);
    return received_.size();
}

std::size_t FakeReceiver::headers_sent() const {
    const std::lock_guard lock(mutex_);
    return headers_sent_;
}

}  // namespace service::notify::testing
