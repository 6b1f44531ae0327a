// The client against a real HTTP server on 127.0.0.1 started by the test:
// what goes on the wire, the body and header caps, each kind of failure
// (with a secret header that must never show in its text), cancellation,
// an exception thrown by the caller's body sink, and kept-alive connections.

#include "service/http/client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using service::http::Client;
using service::http::Failure;
using service::http::Header;
using service::http::Request;
using service::http::Response;

constexpr std::string_view kSecret = "Bearer s3cr3t-t0ken-that-must-never-show";

// An HTTP server on 127.0.0.1 (an ephemeral port) with a route for each
// behaviour under test; it counts the requests that reach it.
class LoopbackServer {
public:
    LoopbackServer() {
        server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++requests_;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The request as it arrived, in the body and headers of the answer.
        const auto echo = [](const httplib::Request& request, httplib::Response& response) {
            const auto or_none = [&](const char* name) {
                return request.has_header(name) ? request.get_header_value(name) : "none";
            };
            response.set_header("X-Method", request.method);
            response.set_header("X-Length", or_none("Content-Length"));
            response.set_header("X-Authorization", request.get_header_value("Authorization"));
            response.set_header("X-Encoding", or_none("Accept-Encoding"));
            response.set_header("X-Port", std::to_string(request.remote_port));
            response.status = 201;
            response.set_content(request.body, "text/plain");
        };
        server_.Get("/echo", echo);
        server_.Post("/echo", echo);
        server_.Put("/echo", echo);
        server_.Patch("/echo", echo);
        server_.Delete("/echo", echo);
        // N bytes, announced in Content-Length.
        server_.Get(R"(/bytes/(\d+))", [](const httplib::Request& request,
                                          httplib::Response& response) {
            response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "text/plain");
        });
        // N bytes in chunks, their length not announced.
        server_.Get(R"(/chunked/(\d+))", [](const httplib::Request& request,
                                            httplib::Response& response) {
            const std::size_t total = std::stoul(request.matches[1]);
            response.set_chunked_content_provider(
                "text/plain", [total](std::size_t offset, httplib::DataSink& sink) {
                    const std::string chunk(std::min<std::size_t>(16 << 10, total - offset), 'y');
                    if (!chunk.empty()) sink.write(chunk.data(), chunk.size());
                    if (offset + chunk.size() >= total) sink.done();
                    return true;
                });
        });
        // N headers of a kilobyte each.
        server_.Get(
            R"(/headers/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
                for (unsigned long i = 0; i < std::stoul(request.matches[1]); ++i)
                    response.set_header("X-Many-" + std::to_string(i), std::string(1000, 'h'));
                response.set_content("{}", "application/json");
            });
        // Answers only when the server is destroyed, or after 10 s.
        server_.Get("/hang", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            released_cv_.wait_for(lock, 10s, [this] { return released_; });
            response.set_content("late", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("the test server cannot listen on 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing before the server runs: wait until it does.
        for (int i = 0; i < 10000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    }
    ~LoopbackServer() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    LoopbackServer(LoopbackServer&&) = delete;
    LoopbackServer& operator=(LoopbackServer&&) = delete;

    std::string url(std::string_view path, std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int requests() const { return requests_.load(); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

// A port on 127.0.0.1 that was free a moment ago, and is closed now.
std::string refused_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

// Texts a failure gives back: never the secret header's value, nor a piece of
// a header the request refused.
void expect_no_secret(const Response& response) {
    for (const std::string& text : {response.failure_text, response.failure_summary}) {
        EXPECT_EQ(text.find(kSecret.substr(7)), std::string::npos) << text;
        EXPECT_EQ(text.find("X-Injected"), std::string::npos) << text;
    }
}

class ClientTest : public ::testing::Test {
protected:
    // GET `path` with the secret header and a timeout.
    Response get(std::string_view path) const {
        return client.perform(
            {.url = server.url(path), .headers = secret, .connect_timeout = 5s, .timeout = 20s});
    }

    LoopbackServer server;
    Client client;
    std::vector<Header> secret{{.name = "Authorization", .value = std::string(kSecret)}};
};

struct SendCase {
    std::string_view method;
    std::optional<std::string_view> body;
    // What the server echoes: its status, the body, and the method,
    // Content-Length, Authorization and Accept-Encoding it saw.
    std::vector<std::string> echoed;
};

// The status and body of an echo, then its headers looked up by name in any
// case ("(none)" for a header that is not there, as the last always is).
std::vector<std::string> echoed(const Response& response) {
    std::vector<std::string> out{std::to_string(response.status), response.body};
    for (const std::string_view name : {"x-method", "X-LENGTH", "X-Authorization", "X-Encoding"})
        out.emplace_back(response.header(name).value_or("(none)"));
    EXPECT_EQ(response.header("X-Absent"), std::nullopt);
    return out;
}

TEST_F(ClientTest, SendsTheMethodBodyAndHeadersAsGiven) {
    const std::string auth(kSecret);
    const SendCase cases[] = {
        {"GET", std::nullopt, {"201", "", "GET", "none", auth, "gzip"}},
        {"POST", R"({"a": 1})", {"201", R"({"a": 1})", "POST", "8", auth, "none"}},
        {"PUT", "", {"201", "", "PUT", "0", auth, "none"}},
        {"PATCH", "x", {"201", "x", "PATCH", "1", auth, "none"}},
        {"DELETE", std::nullopt, {"201", "", "DELETE", "none", auth, "none"}},
    };
    const std::string url = server.url("/echo");
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.method);
        const Response response = client.perform({.method = c.method,
                                                  .url = url,
                                                  .headers = secret,
                                                  .body = c.body,
                                                  .timeout = 20s,
                                                  .accept_gzip = c.method == "GET"});
        EXPECT_EQ(response.failure, Failure::none) << response.failure_text;
        EXPECT_EQ(echoed(response), c.echoed);
    }
    EXPECT_EQ(server.requests(), 5);
}

constexpr std::size_t kCap = 64 << 10;

struct CapCase {
    const char* name;
    std::string path;
    bool refuse_announced;
    Failure failure;
    // Bytes of the body kept.
    std::size_t kept;
};

// The status had come whatever the cap did: the body is what was cut.
void expect_capped(const CapCase& c, const Response& response) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(response.failure, c.failure) << response.failure_text;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), c.kept);
}

TEST_F(ClientTest, StopsABodyAtItsCapKeepingWhatCameBefore) {
    const CapCase cases[] = {
        {"exactly the cap", "/bytes/" + std::to_string(kCap), false, Failure::none, kCap},
        {"announced, one byte over", "/bytes/" + std::to_string(kCap + 1), false,
         Failure::too_large, kCap},
        {"a megabyte in chunks", "/chunked/" + std::to_string(1 << 20), false, Failure::too_large,
         kCap},
        {"announced and refused at once", "/bytes/" + std::to_string(1 << 20), true,
         Failure::too_large, 0},
    };
    for (const CapCase& c : cases) {
        expect_capped(c, client.perform({.url = server.url(c.path),
                                         .max_body_bytes = kCap,
                                         .refuse_announced_excess = c.refuse_announced,
                                         .timeout = 20s}));
    }
}

TEST_F(ClientTest, StopsAHeaderBlockAtItsCap) {
    const std::string url = server.url("/headers/100");
    Request request{.url = url, .timeout = 20s};
    EXPECT_EQ(client.perform(request).failure, Failure::none);
    request.max_header_bytes = 64 << 10;
    const Response capped = client.perform(request);
    EXPECT_EQ(capped.failure, Failure::headers_too_large) << capped.failure_text;
}

struct NoAnswerCase {
    const char* name;
    std::string url;
    // Sent to `url`, with the secret header unless it names headers.
    Request request;
    Failure failure;
    // Whether the request reached the server.
    bool sent;
};

// Sends `c` through `client`, with `secret` unless it names headers of its
// own, and checks how it failed.
void expect_no_answer(const Client& client, const LoopbackServer& server,
                      std::span<const Header> secret, const NoAnswerCase& c) {
    SCOPED_TRACE(c.name);
    const int before = server.requests();
    Request request = c.request;
    request.url = c.url;
    if (request.headers.empty()) request.headers = secret;
    const Response response = client.perform(request);
    EXPECT_EQ(response.failure, c.failure) << response.failure_text;
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.failure_text.empty() || response.failure_summary.empty());
    EXPECT_EQ(server.requests() - before, c.sent ? 1 : 0);
    expect_no_secret(response);
}

TEST_F(ClientTest, ClassifiesRequestsThatGetNoAnswer) {
    const std::vector<Header> broken{{.name = "X-Evil", .value = "a\r\nX-Injected: 1"}};
    const std::vector<Header> bad_name{{.name = "Bad Name", .value = "v"}};
    const NoAnswerCase cases[] = {
        {"a refused connection", refused_url(), {.timeout = 5s}, Failure::connect, false},
        {"TLS to a plain HTTP port",
         server.url("/echo", "https"),
         {.timeout = 5s},
         Failure::tls,
         false},
        {"no answer within the timeout",
         server.url("/hang"),
         {.timeout = 300ms},
         Failure::timeout,
         true},
        {"a stalled answer", server.url("/hang"), {.stall_timeout = 1s}, Failure::timeout, true},
        {"a header that would add another",
         server.url("/echo"),
         {.headers = broken},
         Failure::unusable,
         false},
        {"a header name with a blank",
         server.url("/echo"),
         {.headers = bad_name},
         Failure::unusable,
         false},
        {"a method that is no token",
         server.url("/echo"),
         {.method = "GE T"},
         Failure::unusable,
         false},
        {"a protocol other than HTTP", "ftp://127.0.0.1:1/", {}, Failure::unusable, false},
    };
    for (const NoAnswerCase& c : cases) expect_no_answer(client, server, secret, c);
}

// Sets `cancel` once a request has reached `server` (or after 10 s).
std::thread cancel_once_received(const LoopbackServer& server, std::atomic<bool>& cancel) {
    return std::thread([&server, &cancel] {
        for (int i = 0; i < 1000 && server.requests() == 0; ++i) std::this_thread::sleep_for(10ms);
        cancel = true;
    });
}

TEST_F(ClientTest, ACancelEndsTheRequestInFlightAndOneNotYetSent) {
    std::atomic<bool> cancel{false};
    // No timeout: without the cancel the request would end with the answer
    // the server gives after 10 s.
    const std::string url = server.url("/hang");
    const Request request{.url = url, .headers = secret, .cancel = &cancel};
    std::thread canceller = cancel_once_received(server, cancel);
    const Response response = client.perform(request);
    canceller.join();
    EXPECT_EQ(response.failure, Failure::cancelled) << response.failure_text;
    EXPECT_EQ(response.status, 0);
    expect_no_secret(response);
    // Already cancelled: nothing is sent.
    EXPECT_EQ(client.perform(request).failure, Failure::cancelled);
    EXPECT_EQ(server.requests(), 1);
    // The client goes on with other requests.
    EXPECT_EQ(get("/echo").failure, Failure::none);
}

TEST_F(ClientTest, AnExceptionFromTheBodySinkReachesTheCallerNotLibcurl) {
    // Through libcurl's C frames an exception would end the process
    // (std::terminate); here it leaves `perform` once libcurl has returned.
    std::size_t pieces = 0;
    const std::string url = server.url("/chunked/262144");
    const Request throwing{.url = url,
                           .on_body = [&](std::string_view) -> bool {
                               ++pieces;
                               throw std::runtime_error("the sink is full");
                           },
                           .timeout = 20s};
    std::string message;
    try {
        (void)client.perform(throwing);
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "the sink is full");
    EXPECT_EQ(pieces, 1U);
    // The handles went back to the pool in a usable state.
    const Response after = get("/bytes/10");
    EXPECT_EQ(after.failure, Failure::none);
    EXPECT_EQ(after.body, "xxxxxxxxxx");
}

TEST_F(ClientTest, ABodySinkThatRefusesTheDataStopsTheTransfer) {
    std::string taken;
    const Response refused = client.perform({.url = server.url("/chunked/262144"),
                                             .on_body =
                                                 [&](std::string_view piece) {
                                                     taken.append(piece);
                                                     return false;
                                                 },
                                             .timeout = 20s});
    EXPECT_EQ(refused.failure, Failure::other) << refused.failure_text;
    EXPECT_EQ(refused.status, 200);
    EXPECT_FALSE(taken.empty());
    EXPECT_TRUE(refused.body.empty());
}

TEST_F(ClientTest, KeepsTheConnectionForTheNextRequest) {
    const Response first = get("/echo");
    const Response second = get("/echo");
    ASSERT_EQ(first.failure, Failure::none);
    ASSERT_EQ(second.failure, Failure::none);
    // The same client port: the same connection.
    EXPECT_EQ(first.header("X-Port"), second.header("X-Port"));
}

}  // namespace
