// The HTTP/JSON API over a catalog: an event-driven server (Boost.Beast on
// Asio) whose threads share one io_context.
//
// Connections are kept alive and sent without Nagle's delay. A connection
// waits at most `idle_timeout` for the first byte of a request and then at
// most `header_timeout` for the rest of its header, so a client that sends
// its header a byte at a time is cut off without holding up the others. A
// body over `max_body` gets 413 before it is read. Reads are answered on the
// connection's own thread from the catalog's view; writes go to one thread
// of their own. The routes and their answers are in docs/service.md.

#ifndef SERVICE_SERVER_SERVER_HPP_
#define SERVICE_SERVER_SERVER_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/server/catalog.hpp"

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
    std::size_t max_body = std::size_t{64} << 20;
    // Connections over this are closed as soon as they are accepted.
    std::size_t max_connections = 10'000;
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds header_timeout{10'000};
    // The longest a request body may take to arrive.
    std::chrono::milliseconds body_timeout{60'000};
    // How often to look for a write to the database by another process.
    std::chrono::milliseconds reload_interval{1'000};
    // The longest `run` waits for requests in flight after a stop.
    std::chrono::milliseconds stop_grace{4'000};
    // The bearer token every /v1/ request must carry; absent: none needed.
    std::optional<std::string> api_token{};
    // Whether SIGTERM and SIGINT stop the server.
    bool stop_on_signals = false;

    bool operator==(const ServerOptions&) const = default;
};

// Parses "HOST:PORT" or "[V6]:PORT" into `options.host` and `.port`. Throws
// `ServerError` naming what is wrong.
void parse_listen(std::string_view text, ServerOptions& options);

class Server {
public:
    // Binds and listens; throws `ServerError`. Without a token the address
    // must be a loopback one. `catalog` must outlive the server.
    Server(Catalog& catalog, ServerOptions options);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // "HOST:PORT" as bound ("[::1]:PORT" for IPv6), the real port for port 0.
    std::string local_address() const;
    // Serves until `stop`, then finishes the requests in flight (at most
    // `stop_grace`) and returns.
    void run();
    // Safe from any thread, also before `run`.
    void stop();

private:
    friend class Session;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_SERVER_HPP_
