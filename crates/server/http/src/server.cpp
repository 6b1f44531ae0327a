// The HTTP server: accepting, one session per connection reading requests
// one after the other (framing, admission, body, answer), the body budget,
// the writer thread and the stop with its grace.

#include "service/server/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <service/base/worker.hpp>

namespace service::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What a connection that must close may still send is read and dropped, up
// to this much and for at most this long in all, so that the client sees the
// answer rather than a reset.
constexpr std::size_t drain_limit = std::size_t{1} << 20;
constexpr std::chrono::milliseconds drain_timeout{2'000};
// The longest header, and the longest trailer of a chunked body. The read
// buffer holds at most twice that, so that a trailer too long for it ends
// the read instead of growing it.
constexpr std::size_t header_limit = std::size_t{16} * 1024;
constexpr std::size_t buffer_limit = 2 * header_limit;

// What RFC 9112 refuses in a request's framing, which a proxy in front may
// read otherwise: absent when the header may be read on.
std::optional<Answer> framing_fault(const http::request_header<>& header) {
    const auto hosts = header.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
        return problem(http::status::bad_request, "a request must carry exactly one Host header");
    }
    const auto codings = header.equal_range(http::field::transfer_encoding);
    if (codings.first == codings.second) return std::nullopt;
    if (std::next(codings.first) != codings.second ||
        !beast::iequals(ascii_trim(codings.first->value()), "chunked")) {
        const std::string_view value = ascii_trim(codings.first->value());
        const std::size_t comma = value.rfind(',');
        const bool chunked_last = beast::iequals(
            ascii_trim(value.substr(comma == std::string_view::npos ? 0 : comma + 1)), "chunked");
        return chunked_last ? problem(http::status::not_implemented,
                                      "the only transfer coding taken is chunked")
                            : problem(http::status::bad_request,
                                      "Transfer-Encoding must be chunked, and only chunked");
    }
    if (header.count(http::field::content_length) != 0) {
        return problem(http::status::bad_request,
                       "a request must not carry both Content-Length and Transfer-Encoding");
    }
    return std::nullopt;
}

// The path of an origin-form target ("/path?query"), as sent; absent for any
// other form.
std::optional<std::string_view> request_path(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    return parsed->encoded_path();
}

asio::ip::address listen_address(const std::string& host) {
    if (host == "localhost") return asio::ip::address_v4::loopback();
    boost::system::error_code error;
    asio::ip::address address = asio::ip::make_address(host, error);
    if (error) {
        throw ServerError("cannot listen on \"" + host +
                          "\": not a numeric IPv4 or IPv6 address (or localhost)");
    }
    return address;
}

// What `make` answers, or 500 when it throws: a fault in one answer must not
// end the process. The log has the cause; the answer does not.
template <typename Make>
Answer guarded(const Log& log, Make&& make) {
    try {
        return make();
    } catch (const std::exception& e) {
        log.message(std::string("shopify-sync: a request failed: ") + e.what());
    }
    return problem(http::status::internal_server_error, "the request failed; see the log");
}

std::string address_text(const tcp::endpoint& endpoint) {
    const std::string host = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

void parse_listen(std::string_view text, ServerOptions& options) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) {
        throw ServerError("--listen must be HOST:PORT, not \"" + std::string(text) + "\"");
    }
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9' || value > 65535) {
            throw ServerError("--listen: the port must be a number from 0 to 65535");
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535 || host.empty()) {
        throw ServerError("--listen must be HOST:PORT with a port from 0 to 65535");
    }
    options.host = std::string(host);
    options.port = static_cast<std::uint16_t>(value);
}

class Session;

struct Server::Impl {
    Impl(Router& router_, ServerOptions options_, Log log_)
        : router(router_),
          metrics(router_.metrics()),
          options(std::move(options_)),
          log(std::move(log_)),
          contexts(make_contexts(options.threads)) {}

    // One context per thread, each run by its thread alone, so that no lock
    // is shared between threads on the request path.
    static std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned threads) {
        if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
        std::vector<std::unique_ptr<asio::io_context>> made;
        for (unsigned i = 0; i < threads; ++i)
            made.push_back(std::make_unique<asio::io_context>(1));
        return made;
    }

    void accept();
    void schedule_chore();
    void session_closed(Session* session);
    // On the first context, at a stop: no more connections; the idle ones
    // close, the busy ones once their answers are written.
    void stop_accepting();

    // Runs `context` on this thread. A handler that throws ends only its
    // own connection, whose session the unwinding frees; the thread serves
    // on.
    void serve(asio::io_context& context) const {
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception& e) {
                log.message(std::string("shopify-sync: a connection failed: ") + e.what());
            } catch (...) {
                log.message("shopify-sync: a connection failed");
            }
        }
    }

    // Takes `bytes` of the body budget; false, and nothing taken, when that
    // would pass it.
    bool reserve_body(std::size_t bytes) {
        std::size_t used = body_bytes.load();
        do {
            if (bytes > options.body_budget - std::min(used, options.body_budget)) return false;
        } while (!body_bytes.compare_exchange_weak(used, used + bytes));
        return true;
    }
    void release_body(std::size_t bytes) { body_bytes.fetch_sub(bytes); }

    Router& router;
    Metrics& metrics;
    ServerOptions options;
    // The failures of a request or a connection.
    Log log;
    std::optional<Log> access_log;
    // What runs on the writer thread every `chore_interval`.
    std::function<void()> chore;
    std::chrono::milliseconds chore_interval{0};

    std::mutex sessions_mutex;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    std::atomic<std::size_t> open{0};
    std::atomic<bool> stopping{false};
    // The bytes of request bodies reserved by the connections reading or
    // answering them.
    std::atomic<std::size_t> body_bytes{0};

    // Set by `stop`, which `run` waits for on a condition variable rather
    // than an atomic's wait: ThreadSanitizer defers a signal that reaches a
    // thread in a bare futex wait, so SIGTERM could go unhandled.
    std::mutex stop_mutex;
    std::condition_variable stop_changed;
    bool stop_requested = false;

    // Declared after what sessions use, so that sessions left in the
    // contexts are destroyed first. The acceptor and the timers live in the
    // first context; sessions are dealt to all in turn.
    asio::thread_pool writer{1};
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    // One thread per context, each running it alone.
    std::unique_ptr<base::Worker[]> threads = std::make_unique<base::Worker[]>(contexts.size());
    std::size_t next_context = 0;
    tcp::acceptor acceptor{*contexts.front()};
    asio::steady_timer chore_timer{*contexts.front()};
    asio::steady_timer accept_retry{*contexts.front()};
    std::optional<asio::signal_set> signals;
};

// A response's body: bytes given whole (which the session keeps alive), or
// made piece by piece as it is written (`Answer::Pieces`).
struct AnswerBody {
    struct value_type {
        std::string_view whole{};
        std::optional<Answer::Pieces> pieces{};

        std::uint64_t size() const { return pieces ? pieces->size : whole.size(); }
    };

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>& /*header*/, const value_type& body)
            : body_(body) {}

        static void init(beast::error_code& error) { error = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& error) {
            error = {};
            if (done_) return boost::none;
            if (!body_.pieces) {
                done_ = true;
                return std::pair{const_buffers_type(body_.whole.data(), body_.whole.size()), false};
            }
            piece_.clear();
            const bool more = body_.pieces->next(piece_);
            done_ = !more;
            if (piece_.empty() && !more) return boost::none;
            return std::pair{const_buffers_type(piece_.data(), piece_.size()), more};
        }

    private:
        const value_type& body_;
        std::string piece_;
        bool done_ = false;
    };
};

// One connection: reads requests one after the other and answers each.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, Server::Impl& server)
        : stream_(std::move(socket)),
          server_(server),
          exchange_(server.router.open()),
          body_timer_(stream_.get_executor()) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        // The exchange goes first: a long poll the contexts dropped at a
        // stop must not be woken after the connection is gone.
        exchange_.reset();
        release_body();
        server_.session_closed(this);
    }

    void start() { wait_for_request(); }

    // On stop: a connection that is not in the middle of a request closes.
    void stop_if_idle() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->polling_) return self->end_poll(self->poll_round_);
            if (self->phase_ != Phase::busy) self->close_now();
        });
    }

private:
    enum class Phase : std::uint8_t { idle, header, busy };
    // What follows an answer: the next request, a close, or a close after
    // dropping what the client still sends (when the request was not read
    // to its end).
    enum class After : std::uint8_t { next, close, drain };
    using Response = http::response<AnswerBody>;

    // The idle timeout runs until a request's first byte arrives; then the
    // header must be complete within the header timeout.
    void wait_for_request() {
        phase_ = Phase::idle;
        if (server_.stopping.load()) return close_now();
        if (buffer_.size() > 0) return read_header();
        stream_.expires_after(server_.options.idle_timeout);
        stream_.async_read_some(
            buffer_.prepare(4096),
            [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                if (error) return self->close_now();
                self->buffer_.commit(bytes);
                self->read_header();
            });
    }

    void read_header() {
        phase_ = Phase::header;
        parser_.emplace();
        parser_->header_limit(header_limit);
        // The body's limit depends on the route: set once the header is in.
        parser_->body_limit(boost::none);
        stream_.expires_after(server_.options.header_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->on_header(error);
                                });
    }

    void on_header(beast::error_code error) {
        started_ = Clock::now();
        if (error == beast::error::timeout || error == http::error::end_of_stream ||
            error == asio::error::operation_aborted || error == asio::error::eof) {
            return close_now();
        }
        phase_ = Phase::busy;
        route_ = server_.metrics.no_route();
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            return respond(
                problem(http::status::request_header_fields_too_large, "the header is over 16 KiB"),
                After::drain);
        }
        if (error) {
            return respond(problem(http::status::bad_request, "malformed request"), After::drain);
        }
        const auto& header = parser_->get();
        route_ = exchange_->route(header);
        if (std::optional<Answer> fault = framing_fault(header)) {
            return respond(std::move(*fault), After::drain);
        }
        Admission admission = exchange_->admit(header);
        if (admission.refusal) {
            return respond(std::move(*admission.refusal),
                           parser_->is_done() ? After::close : After::drain);
        }
        reply_ = admission.reply;
        if (parser_->is_done()) return dispatch();
        const std::optional<std::size_t> limit = admission.body_limit;
        if (!limit) {
            return respond(problem(http::status::bad_request,
                                   std::string(header.method_string()) + " " +
                                       std::string(request_path(header.target()).value_or("")) +
                                       " takes no body"),
                           After::drain);
        }
        const boost::optional<std::uint64_t> length = parser_->content_length();
        if (length && *length > *limit) return respond(too_large(*limit), After::drain);
        // A chunked body may grow to the limit: it reserves all of it.
        const std::size_t reserve = length ? static_cast<std::size_t>(*length) : *limit;
        if (!server_.reserve_body(reserve)) {
            Answer busy = problem(http::status::service_unavailable,
                                  "too many request bodies are in flight; try again");
            busy.retry_after = true;
            return respond(std::move(busy), After::drain);
        }
        reserved_ = reserve;
        limit_ = *limit;
        parser_->body_limit(*limit);
        if (beast::iequals(header[http::field::expect], "100-continue")) {
            auto interim = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, header.version());
            return http::async_write(
                stream_, *interim,
                [self = shared_from_this(), interim](beast::error_code failure, std::size_t) {
                    if (failure) return self->close_now();
                    self->read_body();
                });
        }
        read_body();
    }

    // The body must be in within the body timeout, or it gets 408: the
    // deadline is a timer of its own, as the stream's own would close the
    // socket before the answer.
    void read_body() {
        stream_.expires_never();
        body_late_ = false;
        body_timer_.expires_after(server_.options.body_timeout);
        body_timer_.async_wait([weak = weak_from_this()](beast::error_code error) {
            if (error) return;
            if (auto self = weak.lock()) {
                self->body_late_ = true;
                self->stream_.cancel();
            }
        });
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->body_timer_.cancel();
                             self->on_body(error);
                         });
    }

    void on_body(beast::error_code error) {
        if (!error) return dispatch();
        if (error == http::error::body_limit) return respond(too_large(limit_), After::drain);
        if (body_late_ && error == asio::error::operation_aborted) {
            return respond(
                problem(http::status::request_timeout, "the body did not arrive in time"),
                After::close);
        }
        if (error == http::error::buffer_overflow) {
            return respond(problem(http::status::request_header_fields_too_large,
                                   "the trailer is over 16 KiB"),
                           After::drain);
        }
        if (error.category() == make_error_code(http::error::bad_chunk).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message) {
            return respond(problem(http::status::bad_request, "the body's framing is malformed"),
                           After::drain);
        }
        close_now();
    }

    // The answer, as the router said when it admitted the request.
    void dispatch() {
        const auto& request = parser_->get();
        switch (reply_) {
            case Reply::now:
                return respond(guarded(server_.log, [&] { return exchange_->answer(request); }),
                               After::next);
            case Reply::writer:
                // The request stays in the parser, untouched until the answer.
                asio::post(server_.writer, [self = shared_from_this(),
                                            work = asio::make_work_guard(stream_.get_executor())] {
                    Answer answer = guarded(self->server_.log, [&] {
                        return self->exchange_->answer(self->parser_->get());
                    });
                    self->post_answer(std::move(answer));
                });
                return;
            case Reply::deferred: {
                // Answered once the router is done, back on this connection's thread.
                std::optional<Answer> now = exchange_->defer(
                    request, [self = shared_from_this(),
                              work = asio::make_work_guard(stream_.get_executor())](Answer answer) {
                        self->post_answer(std::move(answer));
                    });
                if (now) respond(std::move(*now), After::next);
                return;
            }
            case Reply::long_poll:
                return start_poll();
        }
    }

    // Answers on this connection's thread, from any other.
    void post_answer(Answer answer) {
        asio::post(stream_.get_executor(),
                   [self = shared_from_this(), answer = std::move(answer)]() mutable {
                       self->respond(std::move(answer), After::next);
                   });
    }

    // A long poll: answered at once, or when the router wakes it, the wait
    // is over or the server stops, whichever comes first.
    void start_poll() {
        const std::uint64_t round = ++poll_round_;
        // On whatever thread wakes it, maybe under the router's lock: only a
        // post. The connection is kept by the posted handler, never released
        // here.
        Poll poll = exchange_->poll(
            parser_->get(),
            [weak = weak_from_this(), round] {
                if (auto self = weak.lock()) {
                    auto executor = self->stream_.get_executor();
                    asio::post(executor,
                               [self = std::move(self), round] { self->end_poll(round); });
                }
            },
            !server_.stopping.load());
        if (poll.now) return respond(std::move(*poll.now), After::next);
        polling_ = true;
        poll_timer_.emplace(stream_.get_executor());
        poll_timer_->expires_after(poll.wait);
        poll_timer_->async_wait(
            [self = shared_from_this(), round](beast::error_code) { self->end_poll(round); });
    }

    // Ends wait number `round` when it is the one in progress: a late wake
    // of an earlier wait on this connection must not end a later one.
    void end_poll(std::uint64_t round) {
        if (!polling_ || round != poll_round_) return;
        polling_ = false;
        poll_timer_->cancel();
        respond(exchange_->settle(), After::next);
    }

    // Writes `answer`, then goes on as `after` says; closes instead of
    // reading the next request when the client asked to or the server is
    // stopping.
    void respond(Answer answer, After after) {
        // The body has served its purpose once the answer is made.
        release_body();
        const bool keep_alive = after == After::next && parser_ && parser_->get().keep_alive() &&
                                !server_.stopping.load();
        if (after == After::drain && parser_ && parser_->is_done()) after = After::close;
        response_ = {};
        response_.version(parser_ && parser_->get().version() == 10 ? 10 : 11);
        response_.result(answer.status);
        response_.set(http::field::content_type, answer.content_type);
        if (!answer.allow.empty()) response_.set(http::field::allow, answer.allow);
        if (answer.www_authenticate) response_.set(http::field::www_authenticate, "Bearer");
        if (answer.retry_after) response_.set(http::field::retry_after, "1");
        for (const auto& [name, value] : answer.headers) response_.set(name, value);
        if (answer.pieces) {
            response_.body() = {.pieces = std::move(answer.pieces)};
        } else if (answer.shared) {
            response_.body() = {.whole = *answer.shared};
        } else {
            body_ = std::move(answer.body);
            response_.body() = {.whole = body_};
        }
        response_.keep_alive(keep_alive);
        response_.prepare_payload();
        status_ = static_cast<unsigned>(answer.status);
        stream_.expires_after(server_.options.body_timeout);
        std::optional<AccessLine> access;
        if (server_.access_log) access = access_line();
        http::async_write(stream_, response_,
                          [self = shared_from_this(), keep_alive, after,
                           access = std::move(access)](beast::error_code error, std::size_t) {
                              self->server_.metrics.record(self->route_, self->status_,
                                                           Clock::now() - self->started_);
                              if (access) self->log_access(*access, error);
                              if (error) return self->close_now();
                              if (after == After::drain) return self->drain();
                              if (!keep_alive) return self->close_gracefully();
                              self->wait_for_request();
                          });
    }

    // What the access log says of a request, taken while its header is held.
    struct AccessLine {
        std::string method;
        std::string path;
        std::size_t bytes = 0;
    };

    AccessLine access_line() const {
        AccessLine line;
        if (parser_ && parser_->is_header_done()) {
            const auto& header = parser_->get();
            line.method = std::string(header.method_string());
            // The path alone: a query may carry ids. Cut short, as a client
            // may send up to the header's limit.
            if (const auto path = request_path(header.target())) {
                line.path = std::string(path->substr(0, 256));
            }
        } else if (parser_) {
            line.method = std::string(parser_->get().method_string());
        }
        line.bytes = response_.body().size();
        return line;
    }

    void log_access(const AccessLine& line, beast::error_code error) const {
        server_.access_log->info(
            "access", {{"method", line.method.empty() ? std::string_view("-") : line.method},
                       {"path", line.path.empty() ? std::string_view("-") : line.path},
                       {"status", status_},
                       {"bytes", line.bytes},
                       {"took_us", std::chrono::duration_cast<std::chrono::microseconds>(
                                       Clock::now() - started_)
                                       .count()},
                       {"sent", !error}});
    }

    static Answer too_large(std::size_t limit) {
        return problem(http::status::payload_too_large,
                       "the body is over " + std::to_string(limit) + " bytes");
    }

    // Gives back the body's share of the budget, and its memory.
    void release_body() {
        if (reserved_ == 0) return;
        server_.release_body(std::exchange(reserved_, 0));
        if (parser_) std::string().swap(parser_->get().body());
    }

    void close_gracefully() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    // After answering a request whose body was not read: no more is sent,
    // and what the client still sends is dropped for a while.
    void drain() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain_deadline_ = Clock::now() + drain_timeout;
        drain_more();
    }

    // One deadline for the whole drain: a client trickling bytes cannot
    // keep the connection.
    void drain_more() {
        if (drained_ >= drain_limit || Clock::now() >= drain_deadline_) return close_now();
        stream_.expires_at(drain_deadline_);
        scratch_.resize(std::size_t{16} * 1024);
        stream_.async_read_some(
            asio::buffer(scratch_),
            [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                self->drained_ += bytes;
                if (error) return self->close_now();
                self->drain_more();
            });
    }

    void close_now() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    Server::Impl& server_;
    // The routes' side of this connection: the data its answers refer to
    // is kept there until the next request.
    std::unique_ptr<Exchange> exchange_;
    beast::flat_buffer buffer_{buffer_limit};
    std::optional<http::request_parser<http::string_body>> parser_;
    Phase phase_ = Phase::idle;
    Response response_;
    std::string body_;
    std::string scratch_;
    std::size_t drained_ = 0;
    Clock::time_point drain_deadline_{};
    // The body being read: its limit, its share of the budget, its deadline.
    std::size_t limit_ = 0;
    std::size_t reserved_ = 0;
    asio::steady_timer body_timer_;
    bool body_late_ = false;
    // The request's route (for the metrics) and how it is answered.
    std::size_t route_ = 0;
    Reply reply_ = Reply::now;
    unsigned status_ = 0;
    // A long poll in progress; on this connection's thread only.
    bool polling_ = false;
    std::uint64_t poll_round_ = 0;
    std::optional<asio::steady_timer> poll_timer_;
    Clock::time_point started_{};
};

void Server::Impl::session_closed(Session* session) {
    {
        const std::scoped_lock lock(sessions_mutex);
        sessions.erase(session);
    }
    metrics.connection_closed();
    open.fetch_sub(1);
}

void Server::Impl::accept() {
    asio::io_context& target = *contexts[next_context];
    next_context = (next_context + 1) % contexts.size();
    acceptor.async_accept(target, [this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (error) {
            // Out of descriptors, most likely: try again shortly.
            accept_retry.expires_after(std::chrono::milliseconds(20));
            accept_retry.async_wait([this](beast::error_code failure) {
                if (!failure) accept();
            });
            return;
        }
        if (open.load() >= options.max_connections || stopping.load()) {
            beast::error_code ignored;
            socket.close(ignored);
            return accept();
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        open.fetch_add(1);
        metrics.connection_opened();
        auto session = std::make_shared<Session>(std::move(socket), *this);
        {
            const std::scoped_lock lock(sessions_mutex);
            sessions.emplace(session.get(), session);
        }
        session->start();
        accept();
    });
}

void Server::Impl::stop_accepting() {
    beast::error_code ignored;
    acceptor.close(ignored);
    chore_timer.cancel();
    accept_retry.cancel();
    if (signals) signals->cancel(ignored);
    std::vector<std::shared_ptr<Session>> live;
    {
        const std::scoped_lock lock(sessions_mutex);
        for (const auto& [key, weak] : sessions) {
            if (auto session = weak.lock()) live.push_back(std::move(session));
        }
    }
    for (const auto& session : live) session->stop_if_idle();
}

void Server::Impl::schedule_chore() {
    chore_timer.expires_after(chore_interval);
    chore_timer.async_wait([this](beast::error_code error) {
        if (error) return;
        asio::post(writer, [this] {
            try {
                chore();
            } catch (const std::exception& e) {
                log.message(std::string("shopify-sync: a periodic task failed: ") + e.what());
            }
            asio::post(*contexts.front(), [this] {
                if (!stopping.load()) schedule_chore();
            });
        });
    });
}

Server::Server(Router& router, ServerOptions options, Log log)
    : impl_(std::make_unique<Impl>(router, std::move(options), std::move(log))) {
    Impl& impl = *impl_;
    const asio::ip::address address = listen_address(impl.options.host);
    if (impl.options.loopback_only && !address.is_loopback()) {
        throw ServerError("refusing to listen on " + impl.options.host +
                          " without an API token: set one, or listen on a loopback address");
    }
    const tcp::endpoint endpoint(address, impl.options.port);
    beast::error_code error;
    impl.acceptor.open(endpoint.protocol(), error);
    if (!error) impl.acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) impl.acceptor.bind(endpoint, error);
    if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        throw ServerError("cannot listen on " + address_text(endpoint) + ": " + error.message());
    }
    // Caught from here on, so that a signal during the load stops cleanly.
    if (impl.options.stop_on_signals) {
        impl.signals.emplace(*impl.contexts.front(), SIGTERM, SIGINT);
        impl.signals->async_wait([this](beast::error_code failure, int) {
            if (!failure) stop();
        });
    }
}

Server::~Server() = default;

std::string Server::local_address() const { return address_text(impl_->acceptor.local_endpoint()); }

void Server::set_access_log(Log log) { impl_->access_log = std::move(log); }

void Server::every(std::chrono::milliseconds interval, std::function<void()> chore) {
    impl_->chore_interval = interval;
    impl_->chore = std::move(chore);
}

void Server::stop() {
    {
        const std::scoped_lock lock(impl_->stop_mutex);
        impl_->stop_requested = true;
    }
    impl_->stop_changed.notify_all();
}

void Server::run() {
    Impl& impl = *impl_;
    // Keeps the threads running until the stop. After it, a context ends
    // once it has nothing left to do: a request on the writer thread or with
    // the router holds work of its own until it is answered.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (const auto& context : impl.contexts) work.push_back(asio::make_work_guard(*context));
    impl.accept();
    if (impl.chore) impl.schedule_chore();
    for (std::size_t i = 0; i < impl.contexts.size(); ++i) {
        impl.threads[i].start(
            [&impl, &context = *impl.contexts[i]](const std::stop_token&) { impl.serve(context); });
    }

    {
        std::unique_lock lock(impl.stop_mutex);
        impl.stop_changed.wait(lock, [&impl] { return impl.stop_requested; });
    }
    impl.stopping.store(true);
    asio::post(*impl.contexts.front(), [&impl] { impl.stop_accepting(); });
    work.clear();
    // The requests in flight get the grace; a thread still busy after it
    // is stopped with its context.
    const auto grace = base::Worker::Clock::now() + impl.options.stop_grace;
    for (std::size_t i = 0; i < impl.contexts.size(); ++i) impl.threads[i].stop_by(grace);
    impl.writer.join();
    for (const auto& context : impl.contexts) context->stop();
    for (std::size_t i = 0; i < impl.contexts.size(); ++i) impl.threads[i].stop();
}

}  // namespace service::server
