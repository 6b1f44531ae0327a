// The HTTP server: an event-driven server (Boost.Beast on Asio) with one
// io_context per thread, each run by its own thread alone, connections dealt
// to them in turn. What each request means is the `Router`'s.
//
// Connections are kept alive and sent without Nagle's delay. A connection
// waits at most `idle_timeout` for the first byte of a request and then at
// most `header_timeout` for the rest of its header, so a client that sends
// its header a byte at a time is cut off without holding up the others.
//
// Everything is decided from the header before a body is read: its framing
// (one Host on HTTP/1.1; Transfer-Encoding exactly "chunked"), then what the
// router admits (the route, the token, the method), then the body: 400 on a
// route that takes none, 413 over the route's limit, 503 when the bodies in
// flight would pass `body_budget`. A body slower than `body_timeout` gets
// 408; a header or trailer over 16 KiB gets 431. After an answer sent
// without reading the body, what the client still sends is dropped for at
// most two seconds, then the connection closes.
//
// The router says how each request is answered (`Reply`): at once on the
// connection's thread; on the one writer thread, where writes wait for the
// database one at a time; later, from another thread (the webhook intake's
// commit); or by a long poll, which waits on a timer and the router's wake
// without holding a thread, and which a stop ends at once.

#ifndef SERVICE_SERVER_SERVER_HPP_
#define SERVICE_SERVER_SERVER_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/server/log.hpp"
#include "service/server/router.hpp"

namespace service::server {

// A server that cannot start: a bad or refused listen address, a port in use.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    // A numeric IPv4 or IPv6 address, or "localhost"; port 0 picks a free one.
    std::string host = "127.0.0.1";
    std::uint16_t port = 8080;
    // Threads answering requests; 0 means one per core.
    unsigned threads = 0;
    // The bytes of all request bodies being read or answered at once; a
    // request that would pass it gets 503 before its body is read.
    std::size_t body_budget = std::size_t{256} << 20;
    // Connections over this are closed as soon as they are accepted.
    std::size_t max_connections = 10'000;
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds header_timeout{10'000};
    // The longest a request body may take to arrive.
    std::chrono::milliseconds body_timeout{60'000};
    // The longest `run` waits for requests in flight after a stop.
    std::chrono::milliseconds stop_grace{4'000};
    // Refuse any address but a loopback one: the routes take no token.
    bool loopback_only = false;
    // Whether SIGTERM and SIGINT stop the server.
    bool stop_on_signals = false;

    bool operator==(const ServerOptions&) const = default;
};

// Parses "HOST:PORT" or "[V6]:PORT" into `options.host` and `.port`. Throws
// `ServerError` naming what is wrong.
void parse_listen(std::string_view text, ServerOptions& options);

class Server {
public:
    // Binds and listens; throws `ServerError`. `router` must outlive the
    // server. `log` takes the failures of a request, of a connection or of
    // a chore, each of which ends only itself.
    Server(Router& router, ServerOptions options, Log log = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // "HOST:PORT" as bound ("[::1]:PORT" for IPv6), the real port for port 0.
    std::string local_address() const;
    // Serves until `stop`, then finishes the requests in flight (at most
    // `stop_grace`) and returns.
    void run();
    // Writes one "access" line per answer through `log`: the method, the
    // path without its query (which may carry ids), the status, the body's
    // size and how long from the header to the answer written. Before `run`.
    void set_access_log(Log log);
    // Runs `chore` on the writer thread every `interval` (counted from the
    // end of the last run), between the writes, until the server stops.
    // Before `run`.
    void every(std::chrono::milliseconds interval, std::function<void()> chore);
    // Safe from any thread, also before `run`.
    void stop();

private:
    friend class Session;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_SERVER_HPP_
