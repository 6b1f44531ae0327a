// AdminApiSource against servers on 127.0.0.1 that answer as an attacker or a
// broken proxy would: the token never leaks, no answer eats the machine, no
// number from the server decides how long the source waits or how often it
// asks, and every limit is named in its error.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "service/shopify/admin_api_source.hpp"
#include "support/fake_admin_api.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using service::shopify::AdminApiSettings;
using service::shopify::AdminApiSource;
using service::shopify::ApiError;
using service::shopify::testing::FakeClock;

// expect_no_token_piece looks for each run of six bytes of this, so no six neighbouring bytes may
// occur in an ordinary error text, or the tests would fail without a leak.
constexpr std::string_view kToken = "shpat_hostile0123456789abcdef01234567";

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// An HTTP server on 127.0.0.1 (an ephemeral port) that answers the GraphQL
// endpoint with `graphql` and GET /result with `result`, counting requests.
class HostileServer {
public:
    // Both handlers run on the server's threads. Whatever a handler captures by reference must be
    // declared before the server, so that it outlives the join in the destructor. Without
    // `result`, a GET of /result would call an empty std::function, which throws
    // std::bad_function_call; a test that gets as far as a download has to pass one.
    explicit HostileServer(Handler graphql, Handler result = {})
        : graphql_(std::move(graphql)), result_(std::move(result)) {
        server_.Post("/admin/api/2025-01/graphql.json",
                     [this](const httplib::Request& request, httplib::Response& response) {
                         // Counted before the handler runs, so a request counts even when the
                         // client breaks off in the middle of the answer.
                         ++requests_;
                         {
                             // The lock ends with this inner block: a handler that takes long
                             // holds up neither encodings() nor another request.
                             const std::lock_guard lock(mutex_);
                             encodings_.push_back(request.get_header_value("Accept-Encoding"));
                         }
                         graphql_(request, response);
                     });
        server_.Get("/result",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        ++downloads_;
                        result_(request, response);
                    });
        // The port is bound here, ahead of the thread, so that endpoint() has its number as soon
        // as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Thrown while thread_ is still empty; unwinding past a running, unjoined std::thread
        // would call std::terminate.
        if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop runs would be lost, and the join would hang.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!server_.is_running() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
    }
    // The order matters: listen_after_bind returns only once the server is stopped, so a join
    // before stop() would wait for ever, and leaving out the join would end the process when
    // thread_ is destroyed.
    ~HostileServer() {
        server_.stop();
        thread_.join();
    }
    // The routes and the thread hold `this`, so an object copied or moved elsewhere would leave
    // them pointing at the old one.
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;
    HostileServer(HostileServer&&) = delete;
    HostileServer& operator=(HostileServer&&) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }
    int downloads() const { return downloads_; }
    // Returns a copy made under the lock, so that the caller can walk through it while further
    // requests are being added.
    std::vector<std::string> encodings() const {
        const std::lock_guard lock(mutex_);
        return encodings_;
    }

private:
    Handler graphql_;
    Handler result_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Atomic because the server's threads raise the counters while the test's thread reads them.
    std::atomic<int> requests_{0};
    std::atomic<int> downloads_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> encodings_;
};

// Settings that reach `server` with short backoffs. Four attempts leave room for retries, so a
// test that then finds requests() equal to 1 shows that the source chose not to ask again, not
// that it had no attempt left. A test that wants to read the waits afterwards passes its own clock
// and keeps a pointer to it.
AdminApiSettings settings_for(const HostileServer& server,
                              std::shared_ptr<const FakeClock> clock = nullptr) {
    AdminApiSettings settings;
    settings.endpoint = server.endpoint();
    settings.access_token = std::string(kToken);
    settings.max_attempts = 4;
    settings.backoff_base = 10ms;
    settings.backoff_cap = 50ms;
    settings.request_timeout = 20s;
    settings.clock = clock ? std::move(clock) : std::make_shared<FakeClock>();
    return settings;
}

// The error `call` throws; fails the test when it throws none.
template <typename Call>
ApiError failure_of(Call call) {
    // Only ApiError is caught. Any other exception passes through and fails the test under its own
    // name, instead of being taken for the expected refusal.
    try {
        call();
    } catch (const ApiError& error) {
        return error;
    }
    ADD_FAILURE() << "no ApiError";
    // ADD_FAILURE does not leave the function, so something must be returned; the caller's checks
    // go on with this filler and may add failures of their own.
    return {"none", 0, "", ""};
}

// The source is built outside failure_of, so this suits settings that the constructor accepts. A
// test of refused settings has to build the source inside its own call, as the token test does.
ApiError fetch_failure(const AdminApiSettings& settings) {
    const AdminApiSource source(settings);
    return failure_of([&] { (void)source.fetch_customers(); });
}

// The `extensions` part of an answer, with the query's cost and the state of the bucket. For
// example cost(100, 1000, 0, 50) describes a query of 100 points facing an empty bucket that
// regains 50 a second, so it could run after 2 s.
json cost(double requested, double maximum, double available, double rate) {
    return json{{"cost",
                 {{"requestedQueryCost", requested},
                  {"actualQueryCost", nullptr},
                  {"throttleStatus",
                   {{"maximumAvailable", maximum},
                    {"currentlyAvailable", available},
                    {"restoreRate", rate}}}}}};
}

// A throttled answer as GraphQL gives it: the HTTP status stays 200 and only the error code in the
// body tells of it, unlike the 429 in the Retry-After test.
json throttled(double requested, double maximum, double available, double rate) {
    // The depth of the braces matters. nlohmann turns a list of pairs that each start with a
    // string into an object, and the additional pair of braces around it makes `errors` an array
    // holding that one object.
    return json{{"errors", {{{"message", "Throttled"}, {"extensions", {{"code", "THROTTLED"}}}}}},
                {"extensions", cost(requested, maximum, available, rate)}};
}

// One page of customers. The ids start at 1 again on each page, so pages differ only by their
// cursor, and the bucket is reported full, so the cost part gives no reason to wait.
json customers_page(int nodes, bool more, const std::string& cursor) {
    // Explicitly an array: a default json is null, and a page of 0 nodes would then carry
    // `"nodes": null` in place of an empty list.
    json list = json::array();
    for (int i = 0; i < nodes; ++i) {
        list.push_back({{"id", "gid://shopify/Customer/" + std::to_string(i + 1)},
                        {"displayName", "C"},
                        {"metafield", nullptr}});
    }
    return json{
        {"data",
         {{"customers",
           {{"nodes", list}, {"pageInfo", {{"hasNextPage", more}, {"endCursor", cursor}}}}}}},
        {"extensions", cost(10, 1000, 1000, 50)}};
}

// No piece of the token as long as `piece` is in `text`.
void expect_no_token_piece(std::string_view text, std::size_t piece = 6) {
    // Slides a window over the token. With 37 bytes and pieces of 6 it tries the starts 0 to 31,
    // so a leftover of five bytes or fewer passes and any longer one is found.
    for (std::size_t at = 0; at + piece <= kToken.size(); ++at) {
        EXPECT_EQ(text.find(kToken.substr(at, piece)), std::string_view::npos)
            << "token bytes " << at << ".." << at + piece << " in: " << text;
    }
}

// Nothing that a terminal acts on: no C0 control or DEL, valid UTF-8 (the
// ESC of an escape sequence shows as "\x1b").
void expect_printable(std::string_view text) {
    for (const char c : text) {
        // Plain char may be signed, and then a UTF-8 byte such as 0xe2 would be negative and count
        // as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "byte " << int{byte} << " in: " << text;
    }
}

TEST(HostileServer, NeverQuotesAPieceOfTheTokenWhereverTheCutFalls) {
    // The token at and around the 300-byte cut of quoted texts, in a GraphQL
    // error message, in a body that is not JSON and in an error code.
    for (const std::size_t offset : {0UL, 250UL, 263UL, 280UL, 295UL, 299UL, 300UL, 301UL}) {
        // The token has 37 bytes. At offset 263 it ends exactly at byte 300; at 280, cutting the
        // text before removing the token would leave its first 20 bytes, which no longer match the
        // whole token but still give it away; at 295 the cut falls after five bytes, at 300 just
        // before the first. The handlers refer to `text`, which lives until the end of this round.
        const std::string text = std::string(offset, 'x') + std::string(kToken) + " tail";
        const std::vector<std::pair<std::string, Handler>> servers = {
            {"message",
             [&](const httplib::Request&, httplib::Response& response) {
                 response.set_content(json{{"errors", {{{"message", text}}}}}.dump(),
                                      "application/json");
             }},
            {"body",
             [&](const httplib::Request&, httplib::Response& response) {
                 response.set_content(text, "text/plain");
             }},
            {"code",
             [&](const httplib::Request&, httplib::Response& response) {
                 response.set_content(
                     json{{"errors", {{{"message", "no"}, {"extensions", {{"code", text}}}}}}}
                         .dump(),
                     "application/json");
             }},
        };
        for (const auto& [where, handler] : servers) {
            SCOPED_TRACE(where + " at " + std::to_string(offset));
            const HostileServer server(handler);
            // The three accessors are checked separately, because a text cleaned in one of them
            // could still come through unchanged in another.
            const ApiError error = fetch_failure(settings_for(server));
            expect_no_token_piece(error.what());
            expect_no_token_piece(error.message());
            expect_no_token_piece(error.error_code());
        }
    }
}

// The literal is split after \x9b because a hex escape takes in every hex digit that follows, and
// would swallow the 31 as well.
TEST(HostileServer, MakesTheServersTextPrintable) {
    // An OSC title, a CR that would overwrite the line, a faked success line,
    // a bidirectional override and bytes that are not UTF-8.
    const std::string hostile =
        "\x1b]0;owned\x07\rshopify-sync: ok\n\x1b[2J\xe2\x80\xae\x9b"
        "31m\xff\xfe end";
    const HostileServer server([&](const httplib::Request&, httplib::Response& response) {
        // A strict dump throws on bytes that are not UTF-8. `ignore` drops \x9b, \xff and \xfe, so
        // this half tests the control characters and the override, and the plain-text server below
        // brings the invalid bytes.
        response.set_content(json{{"errors", {{{"message", hostile}}}}}.dump(
                                 -1, ' ', false, json::error_handler_t::ignore),
                             "application/json");
    });
    const ApiError error = fetch_failure(settings_for(server));
    expect_printable(error.what());
    // The doubled backslashes look for the visible four characters \x1b, not for the ESC byte
    // itself. The line feed must show as \x0a too, or the faked line would stand on a line of its
    // own.
    EXPECT_NE(
        std::string(error.what()).find("\\x1b]0;owned\\x07\\x0dshopify-sync: ok\\x0a\\x1b[2J"),
        std::string::npos)
        << error.what();
    // The override arrives as the three bytes e2 80 ae and must show as one code point, while the
    // invalid bytes further down show one by one.
    EXPECT_NE(std::string(error.what()).find("\\u202e"), std::string::npos) << error.what();

    const HostileServer raw([&](const httplib::Request&, httplib::Response& response) {
        response.set_content(hostile, "text/plain");
    });
    const ApiError raw_error = fetch_failure(settings_for(raw));
    expect_printable(raw_error.what());
    EXPECT_NE(std::string(raw_error.what()).find("\\xff\\xfe end"), std::string::npos)
        << raw_error.what();
}

TEST(HostileServer, RefusesATokenThatCouldAddHeadersBeforeAnyRequest) {
    // The server would give a valid, empty page, so a source that accepted a token would succeed
    // and the missing error would show.
    const HostileServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_content(customers_page(0, false, "c").dump(), "application/json");
    });
    const std::string base(kToken);
    for (const std::string& token :
         {base + "\r\nX-Injected: 1", base + "\n", base + " ", " " + base, base + "\t",
          base + std::string(1, '\0') + "x", base + "\x7f", base + "\xc3\xa9"}) {
        SCOPED_TRACE(testing::PrintToString(token));
        AdminApiSettings settings = settings_for(server);
        settings.access_token = token;
        // Built inside the call because the constructor itself has to refuse the token; no fetch
        // follows.
        const ApiError error = failure_of([&] { const AdminApiSource source(settings); });
        EXPECT_EQ(error.error_code(), "SETTINGS");
        expect_no_token_piece(error.what());
    }
    EXPECT_EQ(server.requests(), 0);
}

// Compresses `data` in one go. 15 is the largest window, and adding 16 to it makes zlib write a
// gzip header and trailer instead of its own format. The input's size has to fit in a uInt.
std::string gzip(std::string_view data) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the largest size the output can have, so a single deflate call with
    // Z_FINISH completes the stream and needs no loop.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));  // NOLINT
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());  // NOLINT
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Cuts the buffer from that upper bound to the bytes written; total_out belongs to the stream,
    // so it is read before deflateEnd.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A server answering with `handler` makes fetch_customers fail at once,
// naming the cap of `cap` bytes, having offered gzip alone.
void expect_capped(const Handler& handler, std::size_t cap) {
    // The text looked for below says 1 MiB, so `cap` has to be 1 << 20; another cap needs another
    // text.
    const HostileServer server(handler);
    AdminApiSettings settings = settings_for(server);
    settings.max_response_bytes = cap;
    const ApiError error = fetch_failure(settings);
    EXPECT_EQ(error.error_code(), "TOO_LARGE") << error.what();
    EXPECT_NE(std::string(error.what()).find("1 MiB (AdminApiSettings::max_response_bytes)"),
              std::string::npos)
        << error.what();
    // A cap is not a reason to ask again.
    EXPECT_EQ(server.requests(), 1);
    // The client must offer only the encoding whose growth it limits.
    for (const std::string& offered : server.encodings()) EXPECT_EQ(offered, "gzip");
}

TEST(HostileServer, CapsAnswersWhileTheyArriveAndAfterDecompression) {
    constexpr std::size_t cap = std::size_t{1} << 20;
    // 32 MiB of JSON-looking spaces that gzip to a few tens of KiB.
    const std::string bomb = gzip(std::string(std::size_t{32} << 20, ' '));
    // The compressed body must stay below the cap, or its size on the wire could trigger the error
    // and the growth to 32 times the cap would go untested.
    ASSERT_LT(bomb.size(), cap);
    struct Case {
        std::string name;
        Handler handler;
    };
    const std::vector<Case> cases = {
        {"a plain body over the cap",
         [](const httplib::Request&, httplib::Response& response) {
             response.set_content(std::string(4 * cap, ' '), "application/json");
         }},
        {"a gzip body that grows past the cap",
         [&](const httplib::Request&, httplib::Response& response) {
             response.set_header("Content-Encoding", "gzip");
             response.set_content(bomb, "application/json");
         }},
        {"an endless chunked body",
         [](const httplib::Request&, httplib::Response& response) {
             // Shared through a pointer because std::function copies its callable, and each copy
             // has to continue the same count.
             auto sent = std::make_shared<std::size_t>(0);
             response.set_chunked_content_provider(
                 "application/json", [sent](std::size_t, httplib::DataSink& sink) {
                     // Chunks of 64 KiB: sixteen make up the cap of 1 MiB and the seventeenth goes
                     // over it, long before the 256 MiB at which the provider stops.
                     const std::string chunk(64 << 10, ' ');
                     // Bounded, should the client never stop reading.
                     if (*sent > (std::size_t{256} << 20)) {
                         sink.done();
                         return true;
                     }
                     *sent += chunk.size();
                     // write returns false once the client has hung up, and returning that ends
                     // the answer.
                     return sink.write(chunk.data(), chunk.size());
                 });
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        expect_capped(test.handler, cap);
    }
}

// Whether sanitizers reserve the address space that a memory limit bounds.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
    // Clang reports its sanitizers through __has_feature. The question needs an #if of its own,
    // since a preprocessor that lacks __has_feature could not parse the call, even behind a
    // `defined` in the same condition.
    true;
#else
    false;
#endif
#else
    false;
#endif

// Its presence in the environment marks the child; the value is not looked at.
constexpr const char* kOutOfMemoryChild = "SHOPIFY_HOSTILE_OUT_OF_MEMORY_CHILD";

// Runs the current test alone in a new process of this executable, with
// `kOutOfMemoryChild` set; returns its exit status (-1 for a signal).
int run_alone_in_child() {
    // Set only while a test is running, so this function has to be called from inside one. The
    // filter becomes "Suite.Name", which selects that single test.
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string self = "/proc/self/exe";
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    // Placed ahead of the copied environment, so that a lookup meets this entry first.
    std::vector<std::string> environment{std::string(kOutOfMemoryChild) + "=1"};
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    // The pointers are taken only now that `environment` has stopped growing: a later emplace_back
    // could move the strings and leave these dangling. As with argv, a null pointer ends the list.
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // -2 stands for a child that could not be started or waited for, which keeps it apart from an
    // exit status and from the -1 of a signal.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -2;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostileServer, RunningOutOfMemoryWhileReceivingReachesTheCallerNotLibcurl) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve the address space a limit would bound";
    // The parent takes this branch and the child, which has the variable, goes past it, so there
    // is no further child. The limit set below covers the whole process, which is why it must not
    // be set in the one that runs the other tests.
    if (std::getenv(kOutOfMemoryChild) == nullptr) {
        // An exception through libcurl's C frames would end the child with
        // std::terminate, a signal.
        EXPECT_EQ(run_alone_in_child(), 0);
        return;
    }
    // An endless body, under a cap far above what memory allows.
    const HostileServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json",
                                              [](std::size_t, httplib::DataSink& sink) {
                                                  // Static, so that the sender allocates its 1 MiB
                                                  // once. It shares the process and the limit with the
                                                  // client, and the growth is meant to come from the
                                                  // received body.
                                                  static const std::string chunk(1 << 20, ' ');
                                                  return sink.write(chunk.data(), chunk.size());
                                              });
    });
    AdminApiSettings settings = settings_for(server);
    settings.max_response_bytes = std::size_t{16} << 30;
    // One attempt, so that the first failure is the one the caller sees.
    settings.max_attempts = 1;
    // Built before the limit is set, so that the shortage strikes while receiving and not during
    // construction.
    const AdminApiSource source(settings);
    // Room for 384 MiB more than is mapped now: the body's buffer runs out.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // The first field of statm is the mapped size in pages. With 50,000 pages of 4096 bytes this
    // gives 204,800,000 bytes, and the limit becomes 607,453,184.
    const auto bytes =
        static_cast<rlim_t>(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    // Only the soft limit is lowered. The hard one stays unlimited so that the soft one can be
    // raised again; a process whose hard limit is already lower needs privileges for this call,
    // and the ASSERT reports it if it fails.
    const rlimit room{bytes + (rlim_t{384} << 20), RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &room), 0);
    try {
        (void)source.fetch_customers();
        ADD_FAILURE() << "no exception";
    } catch (const std::bad_alloc&) {
        SUCCEED();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    // Lifted before the server is shut down and the result is reported, as both may need memory.
    const rlimit unbounded{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &unbounded);
}

TEST(HostileServer, RefusesAHugeResponseHeaderAtOnce) {
    const std::vector<std::pair<std::string, Handler>> cases = {
        {"one 200 KB header",
         [](const httplib::Request&, httplib::Response& response) {
             response.set_header("X-Big", std::string(200'000, 'h'));
             // A valid page, so the size of the header is the only reason to refuse the answer.
             response.set_content(customers_page(0, false, "c").dump(), "application/json");
         }},
        {"many headers, 1 KB each",
         [](const httplib::Request&, httplib::Response& response) {
             // 200 headers of 1000 bytes add up to the same 200,000 bytes as the single one above,
             // but each is small: only a limit on the total catches them.
             for (int i = 0; i < 200; ++i)
                 response.set_header("X-Many-" + std::to_string(i), std::string(1000, 'h'));
             response.set_content(customers_page(0, false, "c").dump(), "application/json");
         }},
    };
    for (const auto& [name, handler] : cases) {
        SCOPED_TRACE(name);
        const HostileServer server(handler);
        const ApiError error = fetch_failure(settings_for(server));
        EXPECT_EQ(error.error_code(), "TOO_LARGE") << error.what();
        EXPECT_NE(std::string(error.what()).find("response header too large"), std::string::npos)
            << error.what();
        EXPECT_EQ(server.requests(), 1);
    }
}

TEST(HostileServer, WaitsNoLongerThanMaxWaitForARetryAfterOfYears) {
    std::atomic<int> calls{0};
    const HostileServer server([&](const httplib::Request&, httplib::Response& response) {
        // The old value is compared, so only the first request gets the 429; the second one
        // succeeds and ends the call.
        if (calls++ == 0) {
            response.status = 429;
            response.set_header("Retry-After", "1000000000");
            return;
        }
        response.set_content(customers_page(1, false, "c").dump(), "application/json");
    });
    const auto clock = std::make_shared<FakeClock>();
    const AdminApiSource source(settings_for(server, clock));
    EXPECT_EQ(source.fetch_customers().size(), 1U);
    // Comparing the whole list shows a single wait, with no backoff added to it. settings_for
    // leaves max_wait alone, so the 60 s come from its default, in place of the roughly 31 years
    // asked for.
    EXPECT_EQ(clock->sleeps(), std::vector<FakeClock::duration>{60s});
}

// Some waits on `clock`, each more than nothing and at most `longest`, and
// `total` at most in all.
void expect_waits_within(const FakeClock& clock, FakeClock::duration longest,
                         FakeClock::duration total) {
    const std::vector<FakeClock::duration> sleeps = clock.sleeps();
    // Has to be an ASSERT: min_element of an empty list gives its end, which must not be
    // dereferenced. It leaves only this function, and the caller goes on.
    ASSERT_FALSE(sleeps.empty());
    EXPECT_GT(*std::min_element(sleeps.begin(), sleeps.end()), 0s);
    EXPECT_LE(*std::max_element(sleeps.begin(), sleeps.end()), longest);
    EXPECT_LE(clock.slept(), total);
}

// Against a server that always throttles with restore rate `rate`: each
// wait at most max_wait, and the call ends at its deadline.
void expect_deadline_with_restore_rate(double rate) {
    const HostileServer server([&](const httplib::Request&, httplib::Response& response) {
        response.set_content(throttled(100, 1000, 0, rate).dump(), "application/json");
    });
    const auto clock = std::make_shared<FakeClock>();
    AdminApiSettings settings = settings_for(server, clock);
    // Far more attempts than the deadline has room for, so that the deadline ends the call and not
    // the attempt count.
    settings.max_attempts = 1000;
    settings.max_wait = 10s;
    settings.call_deadline = 45s;
    const ApiError error = fetch_failure(settings);
    EXPECT_EQ(error.error_code(), "DEADLINE") << error.what();
    EXPECT_NE(std::string(error.what()).find("45 s (AdminApiSettings::call_deadline)"),
              std::string::npos)
        << error.what();
    expect_waits_within(*clock, 10s, 45s);
    // Four full waits of 10 s fit into 45 s, which makes five or six requests; the bound leaves
    // some slack but catches a source that asks in a tight loop.
    EXPECT_LE(server.requests(), 10);
}

TEST(HostileServer, EndsAtTheCallDeadlineWhateverTheRestoreRate) {
    // Waits of days, and rates whose waits overflowed a duration.
    for (const double rate : {1e-3, 1e-9, 1e-300}) {
        // With 100 points lacking, a rate of 1e-3 means 100,000 s, over a day. 1e-9 means 1e11 s,
        // more than 64-bit nanoseconds can hold (about 9.2e9 s), and 1e-300 goes beyond any
        // integer type, so the limit has to be applied before the conversion.
        SCOPED_TRACE(rate);
        expect_deadline_with_restore_rate(rate);
    }
}

TEST(HostileServer, SaysAtOnceWhenAQueryCostsMoreThanTheWholeBucket) {
    const HostileServer server([](const httplib::Request&, httplib::Response& response) {
        // The bucket is full, yet 1500 points never fit into 1000, so no wait could help and the
        // source must not treat this as ordinary throttling.
        response.set_content(throttled(1500, 1000, 1000, 50).dump(), "application/json");
    });
    const ApiError error = fetch_failure(settings_for(server));
    EXPECT_EQ(error.error_code(), "MAX_COST_EXCEEDED");
    EXPECT_EQ(error.message(), "query cost 1500 exceeds the bucket's maximum 1000");
    EXPECT_EQ(server.requests(), 1);
}

// Cursor "c<n>" for page n.
std::string numbered(int n) {
    std::string cursor = "c";
    cursor += std::to_string(n);
    return cursor;
}

TEST(HostileServer, StopsPagingAtARepeatedCursorAndAtThePageAndNodeCaps) {
    struct Case {
        std::string name;
        // The cursor of page `n` (counted from 0).
        std::function<std::string(int)> cursor;
        int nodes_per_page;
        int max_pages;
        std::size_t max_nodes;
        std::string code;
        std::string says;
        // The exact number of requests shows when paging stops. "same" is recognised when page two
        // ends with it again; a, b, a needs three pages and a memory of all earlier cursors, not
        // just the last; a limit of 5 pages stops before the sixth request; with 2 nodes a page,
        // the second page brings the total to 4, over the limit of 3.
        int requests;
    };
    const std::vector<Case> cases = {
        {"the same cursor for ever", [](int) { return std::string("same"); }, 1, 20'000, 5'000'000,
         "MALFORMED_RESPONSE", "the end cursor of an earlier page came again", 2},
        {"two cursors in turn", [](int n) { return std::string(n % 2 == 0 ? "a" : "b"); }, 1,
         20'000, 5'000'000, "MALFORMED_RESPONSE", "the end cursor of an earlier page came again",
         3},
        {"new cursors for ever", numbered, 1, 5, 5'000'000, "TOO_LARGE",
         "more than 5 pages in one call (AdminApiSettings::max_pages)", 5},
        {"too many nodes", numbered, 2, 20'000, 3, "TOO_LARGE",
         "more than 3 nodes in one call (AdminApiSettings::max_nodes)", 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Made anew for each case, so that the cursors start again at page 0.
        std::atomic<int> page{0};
        const HostileServer server([&](const httplib::Request&, httplib::Response& response) {
            const int n = page++;
            // Bounded, should the client never stop asking.
            const bool more = n < 200;
            response.set_content(customers_page(test.nodes_per_page, more, test.cursor(n)).dump(),
                                 "application/json");
        });
        AdminApiSettings settings = settings_for(server);
        settings.max_pages = test.max_pages;
        settings.max_nodes = test.max_nodes;
        const ApiError error = fetch_failure(settings);
        EXPECT_EQ(error.error_code(), test.code) << error.what();
        EXPECT_NE(error.message().find(test.says), std::string::npos) << error.what();
        EXPECT_EQ(server.requests(), test.requests);
    }
}

// A bulk operation that completes at once, whose result the same server
// serves at /result (named from the request's Host header).
void completed_bulk(const httplib::Request& request, httplib::Response& response) {
    // The json is const, and reading a missing key from it with [] is undefined, so each request
    // has to carry an operationName. Any name but BulkRun is answered as a poll.
    const json body = json::parse(request.body);
    json data;
    if (body["operationName"] == "BulkRun") {
        data = {
            {"bulkOperationRunQuery",
             {{"bulkOperation", {{"id", "gid://shopify/BulkOperation/1"}, {"status", "CREATED"}}},
              {"userErrors", json::array()}}}};
    } else {
        // A free function does not know the server's ephemeral port, so the address is taken from
        // the Host header, which is the one the client just used.
        data = {{"node",
                 {{"id", "gid://shopify/BulkOperation/1"},
                  {"status", "COMPLETED"},
                  {"errorCode", nullptr},
                  {"objectCount", "1"},
                  {"url", "http://" + request.get_header_value("Host") + "/result"}}}};
    }
    response.set_content(json{{"data", data}, {"extensions", cost(10, 1000, 1000, 50)}}.dump(),
                         "application/json");
}

// 130 bytes with the line feed. The even length matters to the trickling server below, which sends
// two bytes at a time without looking at what is left.
constexpr std::string_view kCustomerLine =
    R"({"id":"gid://shopify/Customer/1","displayName":"A","email":null,"phone":null,"createdAt":"2024-01-01T00:00:00Z","metafield":null})"
    "\n";

TEST(HostileServer, EndsABulkDownloadThatTricklesAtTheBulkDeadline) {
    // Two bytes at a time: the deadline (on the system clock) ends it,
    // without a retry.
    const HostileServer server(
        completed_bulk, [&](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/jsonl",
                [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                    // Bounded, should the client never give up.
                    if (sent >= kCustomerLine.size()) {
                        sink.done();
                        return true;
                    }
                    // 65 writes of 250 ms would take about 16 s, so the deadline of 2 s falls
                    // early in the body, and each pause is short enough that the connection never
                    // looks idle for long.
                    std::this_thread::sleep_for(250ms);
                    const bool written = sink.write(kCustomerLine.data() + sent, 2);
                    sent += 2;
                    return written;
                });
        });
    AdminApiSettings settings = settings_for(server);
    // Replaces the FakeClock of settings_for, because the server's pauses pass in real time.
    settings.clock = nullptr;
    settings.bulk_deadline = 2s;
    settings.request_timeout = 2s;
    const AdminApiSource source(settings);
    const auto started = std::chrono::steady_clock::now();
    const ApiError error = failure_of([&] { (void)source.run_bulk_export(); });
    EXPECT_EQ(error.error_code(), "DEADLINE") << error.what();
    EXPECT_NE(std::string(error.what()).find("2 s (AdminApiSettings::bulk_deadline)"),
              std::string::npos)
        << error.what();
    // Less than the 16 s of the whole body, so the source did not simply read to the end and then
    // look at the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(server.downloads(), 1);
}

TEST(HostileServer, RefusesABulkResultOverItsByteCap) {
    std::string big;
    while (big.size() < (std::size_t{3} << 20)) big += kCustomerLine;
    // `big` ends as 24,198 whole lines, 3,145,740 bytes, each line valid: only the size can be the
    // reason to refuse it.
    const HostileServer server(completed_bulk,
                               [&](const httplib::Request&, httplib::Response& response) {
                                   response.set_content(big, "application/jsonl");
                               });
    AdminApiSettings settings = settings_for(server);
    // A cap separate from max_response_bytes, which keeps its default here; the error has to name
    // this one.
    settings.max_bulk_result_bytes = std::size_t{1} << 20;
    const AdminApiSource source(settings);
    const ApiError error = failure_of([&] { (void)source.run_bulk_export(); });
    EXPECT_EQ(error.error_code(), "TOO_LARGE") << error.what();
    EXPECT_NE(std::string(error.what()).find("1 MiB (AdminApiSettings::max_bulk_result_bytes)"),
              std::string::npos)
        << error.what();
    EXPECT_EQ(server.downloads(), 1);
}

TEST(HostileServer, StopsPollingABulkOperationThatRunsForEver) {
    std::atomic<int> polls{0};
    const HostileServer server([&](const httplib::Request& request, httplib::Response& response) {
        // The start and the polls arrive at the same endpoint and differ by operationName. Because
        // || stops at a true left side, the start does not raise `polls`.
        const bool start = json::parse(request.body)["operationName"] == "BulkRun";
        // Bounded, should the client never give up.
        const bool running = start || polls++ < 500;
        const json operation{{"id", "gid://shopify/BulkOperation/1"},
                             {"status", running ? "RUNNING" : "FAILED"},
                             {"errorCode", nullptr},
                             {"objectCount", "0"},
                             {"url", nullptr}};
        const json data =
            start ? json{{"bulkOperationRunQuery",
                          {{"bulkOperation", operation}, {"userErrors", json::array()}}}}
                  : json{{"node", operation}};
        response.set_content(json{{"data", data}, {"extensions", cost(10, 1000, 1000, 50)}}.dump(),
                             "application/json");
    });
    AdminApiSettings settings = settings_for(server);
    settings.bulk_poll_interval = 1s;
    settings.bulk_deadline = 30s;
    const AdminApiSource source(settings);
    const ApiError error = failure_of([&] { (void)source.run_bulk_export(); });
    EXPECT_EQ(error.error_code(), "DEADLINE") << error.what();
    // 30 waits of 1 s fit into the deadline, and one poll may come before the first wait, hence
    // 31.
    EXPECT_LE(polls.load(), 31);
}

}  // namespace
