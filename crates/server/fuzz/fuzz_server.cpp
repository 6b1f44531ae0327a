// Fuzzes the server's request handling with raw bytes on one connection. A
// real server (a small catalog in a temporary SQLite file, the API token, the
// webhook endpoint with its intake, and GET /v1/events) listens on 127.0.0.1
// on a thread of its own for the whole run. Each input is written to a fresh
// connection, which is then shut for writing and read until the server closes
// it, or for at most a second.
//
// Findings: a crash or a sanitizer report anywhere in the process; answer
// bytes that are not a run of HTTP/1.x responses; bytes after a response
// that closes the connection; a response cut short by a clean close; a server
// that no longer answers GET /healthz after the input.
//
// In an input, "{pause}" ends one write and waits 2 ms before the next (at
// most 8 of them; later ones are sent as they are). In a write's header (up
// to its first blank line), "{length}" stands for the number of bytes after
// that blank line, and "{hmac}" for their X-Shopify-Hmac-SHA256 under the
// webhook secret, so that a signed delivery stays signed when its body is
// mutated.

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <service/server/api_router.hpp>
#include <service/server/catalog.hpp>
#include <service/server/event_feed.hpp>
#include <service/server/intake.hpp>
#include <service/server/server.hpp>
#include <service/state/database.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the seeds use: the bearer token, the webhook secret and the shop.
constexpr std::string_view kToken = "fuzz-token";
constexpr std::string_view kSecret = "fuzz-webhook-secret";
constexpr std::string_view kShop = "fuzz-shop.myshopify.com";

constexpr std::size_t kMaxPauses = 8;
constexpr auto kPause = 2ms;
constexpr auto kDeadline = 1s;
constexpr auto kConnectDeadline = 5s;
// More answer than this is not read: the rest is dropped unchecked.
constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;
// The probe after each input: far longer than GET /healthz takes, even on a
// loaded machine.
constexpr auto kProbeDeadline = 3s;
// Writes may grow the recipients; past this many the fixture's come back.
constexpr std::size_t kMaxRecipients = 64;

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_server: check failed: %.*s: %.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check(bool condition, std::string_view what, std::string_view detail = {}) {
    if (!condition) fail(what, detail);
}

// A fresh directory under the system's temporary one, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fuzz-server-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "a temporary directory");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::vector<service::Recipient> fixture_recipients() {
    return {{.user_id = "u1", .discord_username = "ANN", .recipient_id = "r1"},
            {.user_id = "u2", .discord_username = "bob", .recipient_id = "r2"},
            {.user_id = "u1", .discord_username = "nobody", .recipient_id = "r3"}};
}

service::state::Replacement fixture() {
    service::InMemoryShopifySource store;
    store.orders_by_customer["c1"] = {{.id = "o1", .customer_id = "c1"}};
    store.orders_by_customer["c2"] = {{.id = "o2", .customer_id = "c2"}};
    store.fulfillments_by_order["o1"] = {{.order_id = "o1", .status = "delivered"}};
    store.fulfillments_by_order["o2"] = {{.order_id = "o2", .status = "in_transit"}};
    return {
        .recipients = fixture_recipients(),
        .customers = std::vector<service::ShopifyCustomer>{{.id = "c1", .discord_username = "ann"},
                                                           {.id = "c2", .discord_username = "bob"}},
        .store = std::move(store)};
}

service::server::ServerOptions server_options() {
    service::server::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    // One thread: a request that wedges it shows in the probe after it.
    options.threads = 1;
    options.idle_timeout = 200ms;
    options.header_timeout = 200ms;
    options.body_timeout = 200ms;
    options.stop_grace = 500ms;
    return options;
}

service::server::RouteOptions route_options() {
    service::server::RouteOptions options;
    options.max_body = std::size_t{64} << 10;
    options.api_token = std::string(kToken);
    return options;
}

// The server and what it serves, for the whole run.
struct Harness {
    Harness() {
        // OpenSSL's cleanup at exit must come after the server's threads
        // have ended, which the destructor waits for: initialised before
        // this object is complete, OpenSSL is cleaned up after it.
        // (With no option asked for, the call does nothing.)
        check(OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1, "OpenSSL starts");
        // Two events in the outbox before the data, so that GET /v1/events
        // has a page to give; the load then replaces the records.
        {
            service::state::Database writer(path);
            const std::vector<service::state::NewEvent> events{
                {.recipient_id = "r1",
                 .user_id = "u1",
                 .after_row = {.recipient_id = "r1", .shipment = {.order_name = "#1001"}},
                 .time = std::chrono::system_clock::now()},
                {.recipient_id = "r2",
                 .user_id = "u2",
                 .before_row = service::records::ReportRow{.recipient_id = "r2"},
                 .after_row = {.recipient_id = "r2", .shipment = {.order_name = "#1002"}},
                 .time = std::chrono::system_clock::now()}};
            const std::vector<std::string> sinks{"discord"};
            feed.published(writer.records.apply({}, {}, events, sinks, {}).back().seq);
        }
        catalog.set_event_feed(&feed);
        catalog.load(fixture());
        router.serve_webhooks(
            {.secrets = {std::string(kSecret)}, .shop_domain = std::string(kShop)}, intake, {});
        router.serve_events(path, feed);
        server.every(1s, [this] { catalog.reload_if_changed(); });
        thread = std::thread([this] { server.run(); });
        const std::string address = server.local_address();
        port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ~Harness() {
        server.stop();
        thread.join();
        intake.stop();
        feed.stop();
    }

    // Keeps the recipients few, so that a run of writes does not slow the
    // inputs after it.
    void bound_state() {
        const auto view = catalog.view();
        if (view && view->recipients->size() > kMaxRecipients) {
            catalog.load({.recipients = fixture_recipients()});
        }
    }

    TempDir dir;
    std::filesystem::path path = dir.path() / "state.db";
    service::server::EventFeed feed;
    service::server::Catalog catalog{service::state::Connection(path), 1};
    // Recorded deliveries wait there: nothing processes them.
    service::server::Intake intake{service::state::Connection(path, 2000ms), [](std::size_t) {},
                                   &catalog.write_turn()};
    service::server::ApiRouter router{catalog, route_options()};
    service::server::Server server{router, server_options()};
    std::thread thread;
    std::uint16_t port = 0;
};

Harness& harness() {
    static Harness instance;
    return instance;
}

std::string sign(std::string_view body) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    check(HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
               reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data(),
               &length) != nullptr,
          "HMAC-SHA256");
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    return {reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written)};
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// One write with "{length}" and "{hmac}" in its header filled in.
std::string fill(std::string_view piece) {
    const std::size_t blank = piece.find("\r\n\r\n");
    if (blank == std::string_view::npos) return std::string(piece);
    const std::string_view body = piece.substr(blank + 4);
    std::string header(piece.substr(0, blank + 4));
    if (header.find('{') != std::string::npos) {
        replace_all(header, "{length}", std::to_string(body.size()));
        replace_all(header, "{hmac}", sign(body));
    }
    return header.append(body);
}

std::vector<std::string> writes_of(std::string_view input) {
    constexpr std::string_view marker = "{pause}";
    std::vector<std::string> writes;
    for (std::size_t cut = input.find(marker);
         cut != std::string_view::npos && writes.size() < kMaxPauses; cut = input.find(marker)) {
        writes.push_back(fill(input.substr(0, cut)));
        input.remove_prefix(cut + marker.size());
    }
    writes.push_back(fill(input));
    return writes;
}

enum class End { eof, reset, deadline, full };

struct Exchange {
    std::string answer;
    End end = End::deadline;
};

// A non-blocking connection to the server. On loopback a connect is mostly
// done at once, but one whose port was last used by a connection the server
// closed first waits for the SYN to be sent again (a second); signals (the
// timer of libFuzzer's -timeout) may come meanwhile.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(fd >= 0, "a socket", std::strerror(errno));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    check(errno == EINPROGRESS, "the server takes the connection", std::strerror(errno));
    const Clock::time_point end = Clock::now() + kConnectDeadline;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        // A server that takes no connection for this long has stopped serving.
        check(left > 0, "the server takes the connection within the deadline");
        pollfd polled{.fd = fd, .events = POLLOUT, .revents = 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) fail("poll", std::strerror(errno));
        if (ready > 0) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0,
          "the server takes the connection", std::strerror(error));
    return fd;
}

// Connects, sends `writes` (pausing between them) while reading, shuts the
// connection for writing, and reads until the server closes it or `deadline`.
Exchange exchange(std::uint16_t port, const std::vector<std::string>& writes,
                  Clock::duration deadline) {
    const int fd = connect_to(port);
    Exchange got;
    const Clock::time_point end = Clock::now() + deadline;
    Clock::time_point next_write = Clock::now();
    std::size_t piece = 0;
    std::size_t offset = 0;
    bool shut = false;
    std::array<char, std::size_t{64} << 10> buffer{};
    while (true) {
        Clock::time_point now = Clock::now();
        if (now >= end) break;
        bool want_write = false;
        if (!shut && now >= next_write) {
            while (piece < writes.size()) {
                const std::string& write = writes[piece];
                if (offset < write.size()) {
                    const ssize_t sent =
                        ::send(fd, write.data() + offset, write.size() - offset, MSG_NOSIGNAL);
                    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        want_write = true;
                        break;
                    }
                    if (sent < 0) {  // closed or reset by the server: nothing more to send
                        piece = writes.size();
                        break;
                    }
                    offset += static_cast<std::size_t>(sent);
                    if (offset < write.size()) continue;
                }
                ++piece;
                offset = 0;
                if (piece < writes.size()) {
                    next_write = now + kPause;
                    break;
                }
            }
            if (piece == writes.size()) {
                ::shutdown(fd, SHUT_WR);
                shut = true;
            }
        }
        now = Clock::now();
        Clock::time_point wake = end;
        if (!shut && !want_write && next_write > now && next_write < wake) wake = next_write;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        pollfd polled{.fd = fd,
                      .events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)),
                      .revents = 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(std::max<long>(wait, 0)));
        if (ready < 0 && errno != EINTR) fail("poll", std::strerror(errno));
        if (ready <= 0 || (polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received > 0) {
            got.answer.append(buffer.data(), static_cast<std::size_t>(received));
            if (got.answer.size() >= kMaxAnswer) {
                got.end = End::full;
                break;
            }
        } else if (received == 0) {
            got.end = End::eof;
            break;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            got.end = End::reset;
            break;
        }
    }
    ::close(fd);
    return got;
}

// The answer must be HTTP/1.x responses, one after the other, and nothing
// after one that closes the connection. Only a reset, the deadline or the
// cap may cut the last one short.
void check_answer(const Exchange& got) {
    std::string_view rest = got.answer;
    if (rest.empty()) return;
    check(rest.starts_with("HTTP/1."), "the answer starts with HTTP/1.", rest.substr(0, 64));
    // Each round takes at least one byte, or ends.
    while (!rest.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.header_limit(std::uint32_t{1} << 20);
        parser.body_limit(kMaxAnswer);
        while (!parser.is_done()) {
            boost::beast::error_code error;
            const std::size_t used =
                parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
            rest.remove_prefix(used);
            if (error == http::error::need_more && used > 0 && !rest.empty()) continue;
            if (error == http::error::need_more) {
                check(got.end != End::eof, "a response is complete before the server closes",
                      got.answer.substr(got.answer.size() - rest.size()).substr(0, 256));
                return;
            }
            if (error) fail("a well-formed HTTP/1.x response", error.message());
        }
        const unsigned status = parser.get().result_int();
        check(status >= 100 && status <= 599, "a status from 100 to 599");
        if (status >= 200 && !parser.get().keep_alive()) {
            check(rest.empty(), "nothing after a response that closes the connection",
                  rest.substr(0, 256));
        }
    }
}

// The server still answers a plain request, on a connection of its own.
void check_alive(std::uint16_t port) {
    const Exchange probe =
        exchange(port, {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
                 kProbeDeadline);
    check(probe.answer.starts_with("HTTP/1.1 200 "), "GET /healthz still answers 200",
          probe.answer.substr(0, 64));
}

}  // namespace

// The server's threads allocate and free beside each input, so that
// libFuzzer's leak check after every input with more allocations than frees
// would run (and stop the world) after most of them. Leaks are still looked
// for when the process exits. Given first, so that a -detect_leaks on the
// command line wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static char no_leak_check_per_input[] = "-detect_leaks=0";
    static std::vector<char*> arguments;
    if (*argc < 1) return 0;
    arguments.assign(*argv, *argv + *argc);
    arguments.insert(arguments.begin() + 1, no_leak_check_per_input);
    arguments.push_back(nullptr);
    *argc += 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& running = harness();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_answer(exchange(running.port, writes_of(input), kDeadline));
    check_alive(running.port);
    running.bound_state();
    return 0;
}
