// What the HTTP server asks of the routes above it: for each request, its
// route (for the metrics), whether it may go on and how large a body it
// takes, and its answer, given now, on the writer thread, later from another
// thread, or at the end of a long poll. The server knows no route by name.

#ifndef SERVICE_SERVER_ROUTER_HPP_
#define SERVICE_SERVER_ROUTER_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/server/answer.hpp"
#include "service/server/metrics.hpp"

namespace service::server {

using RequestHeader = http::request_header<>;
using Request = http::request<http::string_body>;

// How a request is answered once its body is in.
enum class Reply : std::uint8_t {
    // `Exchange::answer` on the connection's thread.
    now,
    // `Exchange::answer` on the server's one writer thread: a write that
    // blocks on the database, one at a time.
    writer,
    // `Exchange::defer`: the answer comes later, from another thread.
    deferred,
    // `Exchange::poll`: at once when there is something to say, else when
    // woken, when the wait is up or when the server stops (`Exchange::settle`).
    long_poll,
};

// What a request may do, decided from its header before its body is read.
struct Admission {
    // The answer to send instead, when the request must not go on.
    std::optional<Answer> refusal{};
    // The largest body the route takes; absent for one that takes none.
    std::optional<std::size_t> body_limit{};
    Reply reply = Reply::now;
};

// The start of a long poll: the answer now, or how long to wait for a wake.
struct Poll {
    std::optional<Answer> now{};
    std::chrono::milliseconds wait{0};
};

// The routes' side of one connection: what they keep between its requests
// (the target taken apart, the data its answers refer to). Used on the
// connection's thread, and on the writer thread while a `Reply::writer`
// answer is made (the connection waits meanwhile).
class Exchange {
public:
    virtual ~Exchange() = default;

    // The route of `header`'s target, as an index into the labels of the
    // router's `metrics`; kept for the calls below, until the next request.
    virtual std::size_t route(const RequestHeader& header) = 0;
    // After `route` and the server's own check of the framing.
    virtual Admission admit(const RequestHeader& header) = 0;
    // `Reply::now` and `Reply::writer`. May throw: the server answers 500.
    virtual Answer answer(const Request& request) = 0;
    // `Reply::deferred`: the answer now, or absent when `done` is to be
    // called with it once, on any thread.
    virtual std::optional<Answer> defer(const Request& request,
                                        std::function<void(Answer)> done) = 0;
    // `Reply::long_poll`: the answer now, or the wait, during which `wake`
    // may be called once, from any thread (it must only post). With
    // `may_wait` false (the server is stopping) the answer is always now.
    virtual Poll poll(const Request& request, std::function<void()> wake, bool may_wait) = 0;
    // Ends the wait `poll` began (woken, timed out or stopped) and answers.
    virtual Answer settle() = 0;
};

class Router {
public:
    virtual ~Router() = default;

    // A connection's exchange; called on its thread.
    virtual std::unique_ptr<Exchange> open() = 0;
    // Where the server counts requests (by the routes' labels) and connections.
    virtual Metrics& metrics() = 0;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_ROUTER_HPP_
