// One GraphQL request to the Admin API, and one download of a bulk result,
// with the connector's rules: the cost bucket, retries with backoff, the
// answer's caps and deadlines, and errors that never quote the token.

#include "graphql_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "outside_text.hpp"
#include "service/base/ascii.hpp"
#include "service/base/backoff.hpp"
#include "service/shopify/api_error.hpp"

namespace service::shopify::detail {
namespace {

namespace ondemand = simdjson::ondemand;

// "64 MiB", "64 KiB" or "1000 bytes".
std::string describe_bytes(std::size_t bytes) {
    // Only exact multiples are shortened, so a cap is never rounded: 1572864 gives "1536 KiB" and
    // 1500 stays "1500 bytes". The lower bounds keep 0 as "0 bytes", since 0 divides evenly by
    // everything.
    constexpr std::size_t kib = 1024;
    if (bytes >= kib * kib && bytes % (kib * kib) == 0)
        return std::to_string(bytes / (kib * kib)) + " MiB";
    if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// "300 s", "0.25 s".
std::string describe_seconds(Clock::duration span) {
    // `to_string` writes six decimals, "300.000000" or "0.250000". Trimming zeros stops at the
    // point, so the zeros of 300 itself survive, and a point left at the end goes next.
    std::string text = std::to_string(std::chrono::duration<double>(span).count());
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
    return text + " s";
}

bool usable(double value) { return std::isfinite(value) && value >= 0; }

// A missing actual cost is accepted; the other numbers must be finite and not negative. One bad
// number discards the whole cost, so the bucket is never fed half of it.
bool usable(const QueryCost& cost) {
    return usable(cost.requested) && (!cost.actual || usable(*cost.actual)) &&
           usable(cost.throttle.maximum_available) && usable(cost.throttle.currently_available) &&
           usable(cost.throttle.restore_rate);
}

// Takes an error given as a plain string or as an object with `message` and `extensions.code`. Any
// other shape makes simdjson throw, which `try_read_answer` turns into an unreadable answer.
void read_error(ondemand::value error, Answer& answer) {
    if (error.type() == ondemand::json_type::string) {
        answer.error_message = std::string(std::string_view(error.get_string()));
        return;
    }
    for (auto field : error.get_object()) {
        const std::string_view key = field.unescaped_key();
        if (key == "message") {
            answer.error_message = std::string(std::string_view(field.value().get_string()));
        } else if (key == "extensions") {
            for (auto extension : field.value().get_object()) {
                // The type is tested first, so a code that is not a string is skipped. A message
                // that is not a string throws instead.
                if (std::string_view(extension.unescaped_key()) == "code" &&
                    extension.value().type() == ondemand::json_type::string) {
                    answer.error_code =
                        std::string(std::string_view(extension.value().get_string()));
                }
            }
        }
    }
}

// Reads the fields in whatever order they come and passes over unknown keys. Fields that are
// absent keep the defaults of `QueryCost`, and a value of the wrong type throws.
QueryCost read_cost(ondemand::object cost_object) {
    QueryCost cost;
    for (auto field : cost_object) {
        const std::string_view key = field.unescaped_key();
        ondemand::value value = field.value();
        if (key == "requestedQueryCost") {
            cost.requested = value.get_double();
        } else if (key == "actualQueryCost") {
            // A null actual cost stays unset instead of failing the number conversion.
            if (!value.is_null()) cost.actual = value.get_double();
        } else if (key == "throttleStatus") {
            for (auto status : value.get_object()) {
                const std::string_view name = status.unescaped_key();
                if (name == "maximumAvailable") {
                    cost.throttle.maximum_available = status.value().get_double();
                } else if (name == "currentlyAvailable") {
                    cost.throttle.currently_available = status.value().get_double();
                } else if (name == "restoreRate") {
                    cost.throttle.restore_rate = status.value().get_double();
                }
            }
        }
    }
    return cost;
}

// `extensions.cost`, when it is there with usable numbers: negative or
// non-finite ones tell the bucket nothing.
std::optional<QueryCost> read_extensions(ondemand::value extensions) {
    // If `cost` is repeated, the last one decides: an unusable last one clears an earlier usable
    // one.
    std::optional<QueryCost> found;
    for (auto extension : extensions.get_object()) {
        if (std::string_view(extension.unescaped_key()) != "cost") continue;
        const QueryCost cost = read_cost(extension.value().get_object());
        found = usable(cost) ? std::optional<QueryCost>(cost) : std::nullopt;
    }
    return found;
}

// Throws `simdjson_error` for text that is not a JSON object of the
// documented shape.
Answer read_answer(const simdjson::padded_string& body) {
    // simdjson's on-demand values point into the parser and `body`, so the strings kept are copied
    // into `answer`, which can then outlive both.
    Answer answer;
    ondemand::parser parser;
    ondemand::document document = parser.iterate(body);
    for (auto field : document.get_object()) {
        const std::string_view key = field.unescaped_key();
        ondemand::value value = field.value();
        if (key == "data") {
            // Only null or not null matters here; the contents of `data` are left for whoever
            // parses the returned body.
            answer.has_data = !value.is_null();
        } else if (key == "errors") {
            // An empty array and a null both count as no error. A lone string or object is read as
            // if it were the single element of an array.
            if (value.type() == ondemand::json_type::array) {
                for (ondemand::value error : value.get_array()) {
                    // `has_errors` is still false at the first element, so the message and code
                    // come from the first error and later ones change nothing.
                    if (!answer.has_errors) read_error(error, answer);
                    answer.has_errors = true;
                }
            } else if (!value.is_null()) {
                read_error(value, answer);
                answer.has_errors = true;
            }
        } else if (key == "extensions") {
            answer.cost = read_extensions(value);
        }
    }
    return answer;
}

// An HTML page from a proxy, for example, ends up as no answer here, and the caller then judges by
// the HTTP status. Exceptions other than simdjson's pass through.
std::optional<Answer> try_read_answer(const simdjson::padded_string& body) {
    try {
        return read_answer(body);
    } catch (const simdjson::simdjson_error&) {
        return std::nullopt;
    }
}

// `Retry-After` as a delay of at most `longest`, when it is a number of
// seconds (digits and an optional fraction; no sign, exponent or hex).
std::optional<Clock::duration> retry_after(const std::optional<std::string>& header,
                                           Clock::duration longest) {
    if (!header || header->empty()) return std::nullopt;
    // `strtod` alone would also take "-1", "1e9", "0x10" and "inf". An HTTP date fails this test
    // as well, and the caller then picks another wait.
    const bool decimal = std::all_of(header->begin(), header->end(),
                                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (!decimal) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(header->c_str(), &end);
    // The filter lets "1.2.3" and "." through, but `strtod` stops before their end, so the
    // comparison with the end of the text rejects them.
    if (end != header->c_str() + header->size() || !std::isfinite(seconds) || seconds < 0)
        return std::nullopt;
    return bounded_wait(seconds, longest);
}

// The last `Retry-After` of an answer, when it has one.
std::optional<std::string> retry_after_header(const http::Response& response) {
    std::optional<std::string> value;
    for (const http::Header& header : response.headers)
        if (base::iequals(header.name, "Retry-After")) value = header.value;
    return value;
}

// Gives the code that an `ApiError` carries when no usable HTTP answer came. Failures without a
// code of their own share "HTTP".
const char* failure_code(http::Failure failure) {
    switch (failure) {
        case http::Failure::timeout:
            return "TIMEOUT";
        case http::Failure::connect:
            return "CONNECTION";
        case http::Failure::tls:
            return "TLS";
        case http::Failure::too_large:
        case http::Failure::headers_too_large:
            return "TOO_LARGE";
        case http::Failure::none:
        case http::Failure::cancelled:
        case http::Failure::unusable:
        case http::Failure::other:
            break;
    }
    return "HTTP";
}

// Only failures that may pass by themselves are tried again; a TLS or size failure ends the call
// at the first attempt.
bool retryable(http::Failure failure) {
    return failure == http::Failure::timeout || failure == http::Failure::connect;
}

// Other statuses outside 200 to 299, such as 404, are not repeated, since the same request would
// most likely get the same answer.
bool retryable_status(long status) { return status == 429 || status >= 500; }

// The cast truncates: 0.9 ms becomes 0. `time_left` allows for that with its lower bound.
std::chrono::milliseconds milliseconds(Clock::duration span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span);
}

}  // namespace

// Always throws, and callers count on it: `attempt` uses the ticket right after this check. Status
// 0 stands for no HTTP answer, and the message names the setting to raise.
void missed(std::string_view what, const Deadline& deadline) {
    throw ApiError(std::string(what), 0, "DEADLINE",
                   "not done within its deadline of " + describe_seconds(deadline.span) +
                       " (AdminApiSettings::" + std::string(deadline.setting) + ")");
}

void malformed(std::string_view what, std::string_view detail) {
    throw ApiError(std::string(what), 200, "MALFORMED_RESPONSE", std::string(detail));
}

// `settings` has been moved from by the time the headers are built, so they read the token from
// `settings_`. Members are initialised in order of declaration, so `settings_` must be declared
// before `graphql_headers_`.
GraphqlClient::GraphqlClient(ClientSettings settings, const Clock& clock)
    : settings_(std::move(settings)),
      clock_(clock),
      graphql_headers_{{.name = "Accept", .value = "application/json"},
                       {.name = "Content-Type", .value = "application/json"},
                       {.name = "X-Shopify-Access-Token", .value = settings_.access_token}},
      bucket_(clock, cancelled_),
      random_(std::random_device{}()) {}

// Called around waits and after transfers, because a cancelled wait or transfer merely ends early;
// this turns that into a CANCELLED error.
void GraphqlClient::check_cancelled(std::string_view what) const {
    if (cancelled_) throw ApiError(std::string(what), 0, "CANCELLED", "the source was cancelled");
}

// The sleep can end early on cancellation. Without the second check, the caller would go on to
// another attempt.
void GraphqlClient::pause(std::string_view what, Clock::duration span) const {
    check_cancelled(what);
    clock_.sleep_unless(span, cancelled_);
    check_cancelled(what);
}

// Text from an answer or from libcurl goes through here before it enters an error message; the
// token is passed along so that it can be kept out.
std::string GraphqlClient::quoted(std::string_view text) const {
    return quote_outside(text, settings_.access_token);
}

// Gives the smaller of `longest` and the time left: 30 s allowed with 12 s left gives 12 s. The
// lower bound of 1 ms matters because less than a millisecond left truncates to 0, which libcurl
// takes as no timeout at all.
std::chrono::milliseconds GraphqlClient::time_left(std::string_view what, const Deadline& deadline,
                                                   std::chrono::milliseconds longest) const {
    const Clock::time_point now = clock_.now();
    if (now >= deadline.at) missed(what, deadline);
    return std::max(std::chrono::milliseconds(1),
                    std::min(longest, milliseconds(deadline.at - now)));
}

Clock::duration GraphqlClient::backoff(int attempt) const {
    double draw = 0;
    {
        // Drawing changes the engine, and threads may share this client through its const methods,
        // so the lock covers the draw and nothing more.
        const std::lock_guard lock(random_mutex_);
        draw = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    }
    // Half of the ceiling left to chance: 1/2 to 1 times it.
    const base::Backoff policy{
        .base = settings_.backoff_base, .cap = settings_.backoff_cap, .jitter = 0.5};
    // `max_wait` bounds the result even when `backoff_cap` is set higher.
    return std::min<Clock::duration>(policy.wait(static_cast<unsigned>(attempt), draw),
                                     settings_.max_wait);
}

void GraphqlClient::wait(std::string_view what, const Verdict& verdict, int attempt,
                         const Deadline& deadline) const {
    // Waits between two attempts as the verdict asks. `Retry::none` comes with an answer, and the
    // callers return before they get here with one.
    Clock::duration pause{};
    switch (verdict.retry) {
        case Retry::backoff:
            pause = backoff(attempt);
            break;
        case Retry::pause:
            pause = std::min(verdict.pause, Clock::duration(settings_.max_wait));
            break;
        case Retry::bucket:
        case Retry::none:
            // The bucket waits before the next request goes out.
            return;
    }
    // A pause that would reach the deadline leaves no time for another attempt, so the call fails
    // now: with 5 s left and an 8 s pause, nothing is slept.
    if (clock_.now() + pause >= deadline.at) missed(what, deadline);
    // The local `pause` hides the method of that name, hence `this->`.
    this->pause(what, pause);
}

GraphqlClient::Verdict GraphqlClient::transport_failure(std::string_view what,
                                                        const http::Response& result,
                                                        const ByteCap& cap, bool last,
                                                        const Deadline& deadline) const {
    // Expects a failure other than `none`. Returns a verdict to back off when a retry may help and
    // attempts remain, and throws otherwise. Both size failures throw even with attempts left.
    switch (result.failure) {
        case http::Failure::too_large:
            throw ApiError(std::string(what), 0, "TOO_LARGE",
                           "the answer is larger than its cap of " + describe_bytes(cap.bytes) +
                               " (AdminApiSettings::" + std::string(cap.setting) + ")");
        case http::Failure::headers_too_large:
            throw ApiError(std::string(what), 0, "TOO_LARGE",
                           "response header too large (the cap is " +
                               describe_bytes(settings_.max_header_bytes) +
                               ", AdminApiSettings::max_header_bytes; libcurl: " +
                               quoted(result.failure_text) + ")");
        case http::Failure::timeout:
            // `time_left` shortens a request's timeout to what the deadline leaves, so a timeout
            // may really be the deadline running out. It is then reported as DEADLINE, not as
            // TIMEOUT or a retry.
            if (clock_.now() >= deadline.at) missed(what, deadline);
            break;
        default:
            break;
    }
    if (retryable(result.failure) && !last)
        return Verdict{.answer = std::nullopt, .retry = Retry::backoff, .pause = {}};
    throw ApiError(std::string(what), 0, failure_code(result.failure), quoted(result.failure_text));
}

GraphqlClient::Verdict GraphqlClient::http_failure(std::string_view what,
                                                   const http::Response& result,
                                                   const std::optional<Answer>& answer,
                                                   bool last) const {
    // For a status outside 200 to 299. A 429 prefers the server's `Retry-After`, then the bucket,
    // then backoff; a status of 500 or more goes straight to backoff. Anything else, or a last
    // attempt, throws.
    const int status = result.status;
    if (retryable_status(status) && !last) {
        if (status == 429) {
            if (const auto pause = retry_after(retry_after_header(result), settings_.max_wait))
                return Verdict{.answer = std::nullopt, .retry = Retry::pause, .pause = *pause};
            // Without Retry-After, a 429 that reports the bucket waits in it.
            if (answer && answer->cost)
                return Verdict{.answer = std::nullopt, .retry = Retry::bucket, .pause = {}};
        }
        return Verdict{.answer = std::nullopt, .retry = Retry::backoff, .pause = {}};
    }
    // Downloads pass no answer, and an unreadable body gives none, so both get the general
    // message.
    const bool told = answer && !answer->error_message.empty();
    const std::string message =
        told ? quoted(answer->error_message) : "the request was not answered successfully";
    std::string code = status == 429 ? "THROTTLED" : "HTTP";
    // A code in the body is more exact than the one derived from the status, so it takes
    // precedence.
    if (answer && !answer->error_code.empty())
        code = quote_outside(answer->error_code, settings_.access_token, 64);
    throw ApiError(std::string(what), status, code, message);
}

GraphqlClient::Verdict GraphqlClient::attempt(std::string_view what, const Operation& operation,
                                              const std::string& request_body, bool last,
                                              const Deadline& deadline,
                                              std::optional<double> expected_cost) const {
    // Makes one attempt: takes a ticket from the bucket, sends, reports the cost back, then judges
    // the answer. It returns a body or a way to wait, and throws for what cannot be retried. With
    // `last` set it never asks for a retry.
    check_cancelled(what);
    Clock::duration waited{};
    const std::optional<CostBucket::Ticket> ticket =
        bucket_.acquire(operation.name, deadline.at, settings_.max_wait, &waited, expected_cost);
    // Checked before the ticket, so that a wait ended by cancellation is not reported as a missed
    // deadline.
    check_cancelled(what);
    if (!ticket) missed(what, deadline);
    http::Response result;
    const ByteCap cap{.bytes = settings_.max_response_bytes, .setting = "max_response_bytes"};
    // `time_left` throws when the deadline has passed, so it is called inside the `try`, where the
    // ticket is given back too.
    try {
        result = http_.perform({.method = "POST",
                                .url = settings_.endpoint,
                                .headers = graphql_headers_,
                                .body = request_body,
                                .max_body_bytes = cap.bytes,
                                .refuse_announced_excess = true,
                                .max_header_bytes = settings_.max_header_bytes,
                                .connect_timeout = settings_.connect_timeout,
                                .timeout = time_left(what, deadline, settings_.request_timeout),
                                .accept_gzip = true,
                                .cancel = &cancelled_});
    } catch (...) {
        // A probe that never ends would keep every other thread waiting.
        bucket_.abandon(*ticket);
        throw;
    }
    if (result.failure != http::Failure::none) {
        // The ticket goes back first because both calls below may throw. Cancellation is then
        // checked before the failure is judged, so that a cancelled transfer is reported as
        // CANCELLED.
        bucket_.abandon(*ticket);
        check_cancelled(what);
        return transport_failure(what, result, cap, last, deadline);
    }
    const int status = result.status;
    // simdjson reads past the end of the text, so the body is copied into a padded buffer. The
    // swap below frees the original at once, where `clear` could keep its memory, so a large
    // answer is not held twice while it is parsed.
    simdjson::padded_string body(result.body);
    std::string().swap(result.body);
    // Parsed before the status is looked at, because a refusal can carry the cost that the bucket
    // needs.
    const std::optional<Answer> answer = try_read_answer(body);
    // A refusal may come as a THROTTLED error under status 200 or as a 429. `refused` implies a
    // readable answer, which the tests below rely on when they dereference it.
    const bool refused = answer && (answer->error_code == "THROTTLED" || status == 429);
    // The bucket learns from the numbers whether the query was refused or charged; without usable
    // numbers the ticket is just given back. This precedes every throw below, so a failing answer
    // updates the bucket too.
    if (answer && answer->cost && refused) {
        bucket_.refused(*ticket, *answer->cost);
    } else if (answer && answer->cost) {
        bucket_.settle(*ticket, *answer->cost);
    } else {
        bucket_.abandon(*ticket);
    }
    // A query dearer than the whole bucket would be refused for ever.
    if (refused && answer->cost &&
        answer->cost->requested > answer->cost->throttle.maximum_available) {
        // Waiting cannot help here, so this throws even with attempts left: a cost of 1200 against
        // a maximum of 1000. Rounding prints "1200" instead of "1200.000000".
        const auto whole = [](double value) { return std::to_string(std::llround(value)); };
        throw ApiError(std::string(what), status, "MAX_COST_EXCEEDED",
                       "query cost " + whole(answer->cost->requested) +
                           " exceeds the bucket's maximum " +
                           whole(answer->cost->throttle.maximum_available));
    }

    if (status < 200 || status > 299) return http_failure(what, result, answer, last);
    if (!answer) {
        // A 2xx answer that cannot be read is not retried: the operation may already have been
        // carried out.
        throw ApiError(std::string(what), status, "MALFORMED_RESPONSE",
                       "the answer is not a JSON object: " + quoted(std::string_view(body)));
    }
    // Errors fail the call even when `data` came beside them, so partial data is never returned.
    // Only THROTTLED leads to another attempt.
    if (answer->has_errors) {
        // Without usable numbers the bucket cannot tell the wait: back off.
        if (answer->error_code == "THROTTLED" && !last) {
            return Verdict{.answer = std::nullopt,
                           .retry = answer->cost ? Retry::bucket : Retry::backoff,
                           .pause = {}};
        }
        const std::string code =
            answer->error_code.empty()
                ? "GRAPHQL"
                : quote_outside(answer->error_code, settings_.access_token, 64);
        throw ApiError(std::string(what), status, code, quoted(answer->error_message));
    }
    // Reached when `data` is absent or null and no error explains it.
    if (!answer->has_data) malformed(what, "the answer has no data");
    // The body can be moved out because `answer` holds copies, not views into it.
    return Verdict{
        .answer = std::move(body), .retry = Retry::none, .pause = {}, .cost = answer->cost};
}

simdjson::padded_string GraphqlClient::execute(std::string_view what, const Operation& operation,
                                               const nlohmann::json& variables,
                                               CallCost* cost) const {
    // Built once, since each attempt sends the same bytes.
    const std::string request_body = nlohmann::json{
        {"query", operation.text},
        {"operationName", operation.name},
        {"variables", variables}}.dump();
    // Fixed before the loop, so that all attempts, bucket waits and pauses share one deadline
    // instead of each getting a new one.
    const Deadline deadline{.at = clock_.now() + settings_.call_deadline,
                            .span = settings_.call_deadline,
                            .setting = "call_deadline"};
    // `cost` is optional and works both ways: its estimate goes to the bucket on each attempt, and
    // the requested cost is written back on success.
    const std::optional<double> expected =
        cost != nullptr ? cost->expected : std::optional<double>();
    for (int attempt = 1;; ++attempt) {
        // The attempt numbered `max_attempts` runs as the last one and either answers or throws,
        // which ends the loop. A setting of 0 still makes one attempt.
        Verdict verdict = this->attempt(what, operation, request_body,
                                        attempt >= settings_.max_attempts, deadline, expected);
        if (verdict.answer) {
            if (cost != nullptr && verdict.cost) cost->requested = verdict.cost->requested;
            // `padded_string` cannot be copied, so the body is moved out of the verdict.
            return std::move(*verdict.answer);
        }
        wait(what, verdict, attempt, deadline);
    }
}

GraphqlClient::Verdict GraphqlClient::download_attempt(std::string_view what, std::string_view url,
                                                       const std::filesystem::path& path,
                                                       std::uintmax_t start, const ByteCap& cap,
                                                       bool last, const Deadline& deadline) const {
    // Always throws; the code after each call relies on the file being usable.
    const auto cannot_write = [&] {
        throw ApiError(std::string(what), 0, "DOWNLOAD", "cannot write the temporary file");
    };
    std::error_code error;
    // Drops what an earlier attempt appended and keeps what was there before the download. With a
    // `start` of 100 and 4000 bytes from a broken attempt, the file goes back to 100 bytes, and
    // the new attempt fetches the whole result again.
    std::filesystem::resize_file(path, start, error);
    if (error) cannot_write();
    // Append mode keeps the first `start` bytes; opening for output alone would empty the file.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) cannot_write();
    // The cap covers the whole file, bytes already there included: a cap of 1000 with 300 present
    // leaves 700. Comparing first keeps the unsigned subtraction from wrapping, and shows that
    // `start` fits the cast.
    const std::size_t room = cap.bytes > start ? cap.bytes - static_cast<std::size_t>(start) : 0;
    // The download's own timeout is what is left of the deadline.
    const std::vector<http::Header> headers{{.name = "Accept", .value = "application/json"}};
    // Sends only `Accept`, not `graphql_headers_`, so the access token does not go to the
    // download's URL. No ticket is taken, so the bucket is not involved.
    const http::Response result =
        http_.perform({.method = "GET",
                       .url = url,
                       .headers = headers,
                       .on_body =
                           [&out](std::string_view piece) {
                               // Pieces go straight to the file, so the result need not fit in
                               // memory. The return value tells the transfer whether the write
                               // worked.
                               out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                               return out.good();
                           },
                       .max_body_bytes = room,
                       .refuse_announced_excess = true,
                       .max_header_bytes = settings_.max_header_bytes,
                       .connect_timeout = settings_.connect_timeout,
                       .timeout = time_left(what, deadline, milliseconds(deadline.span)),
                       // A large download may take long; it must not stall.
                       .stall_timeout = settings_.request_timeout,
                       .accept_gzip = true,
                       .cancel = &cancelled_});
    // Closing flushes the last buffered bytes, and a failure to do so shows only in the stream's
    // state, which is tested before success is reported.
    out.close();
    check_cancelled(what);
    if (result.failure != http::Failure::none)
        return transport_failure(what, result, cap, last, deadline);
    const int status = result.status;
    // The body of an error answer was appended as well; a retry cuts it off again when it resizes
    // the file.
    if (status < 200 || status > 299) {
        // The file's body is not JSON; only the status and Retry-After count.
        return http_failure(what, result, std::nullopt, last);
    }
    if (!out) cannot_write();
    // An empty body still counts as an answer, which is how `download` recognises success.
    return Verdict{.answer = simdjson::padded_string(), .retry = Retry::none, .pause = {}};
}

void GraphqlClient::download(std::string_view what, std::string_view url,
                             const std::filesystem::path& path, const ByteCap& cap,
                             const Deadline& deadline) const {
    // Measured once, before any attempt writes, so that each retry cuts back to the same place.
    // The file must already exist, as `file_size` reports an error for a missing one.
    std::error_code error;
    const std::uintmax_t start = std::filesystem::file_size(path, error);
    if (error) throw ApiError(std::string(what), 0, "DOWNLOAD", "cannot read the temporary file");
    for (int attempt = 1;; ++attempt) {
        const Verdict verdict = download_attempt(what, url, path, start, cap,
                                                 attempt >= settings_.max_attempts, deadline);
        if (verdict.answer) return;
        wait(what, verdict, attempt, deadline);
    }
}

}  // namespace service::shopify::detail
