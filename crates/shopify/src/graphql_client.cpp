#include "graphql_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "service/shopify/api_error.hpp"

namespace service::shopify::detail {
namespace {

namespace ondemand = simdjson::ondemand;

// Longest piece of a server's text quoted in an error.
constexpr std::size_t kMaxQuoted = 300;

std::string clip(std::string_view text) {
    if (text.size() <= kMaxQuoted) return std::string(text);
    return std::string(text.substr(0, kMaxQuoted)) + "...";
}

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
                if (std::string_view(extension.unescaped_key()) == "code" &&
                    extension.value().type() == ondemand::json_type::string) {
                    answer.error_code =
                        std::string(std::string_view(extension.value().get_string()));
                }
            }
        }
    }
}

QueryCost read_cost(ondemand::object cost_object) {
    QueryCost cost;
    for (auto field : cost_object) {
        const std::string_view key = field.unescaped_key();
        ondemand::value value = field.value();
        if (key == "requestedQueryCost") {
            cost.requested = value.get_double();
        } else if (key == "actualQueryCost") {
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

// Throws `simdjson_error` for text that is not a JSON object of the
// documented shape.
Answer read_answer(const simdjson::padded_string& body) {
    Answer answer;
    ondemand::parser parser;
    ondemand::document document = parser.iterate(body);
    for (auto field : document.get_object()) {
        const std::string_view key = field.unescaped_key();
        ondemand::value value = field.value();
        if (key == "data") {
            answer.has_data = !value.is_null();
        } else if (key == "errors") {
            if (value.type() == ondemand::json_type::array) {
                for (ondemand::value error : value.get_array()) {
                    if (!answer.has_errors) read_error(error, answer);
                    answer.has_errors = true;
                }
            } else if (!value.is_null()) {
                read_error(value, answer);
                answer.has_errors = true;
            }
        } else if (key == "extensions") {
            for (auto extension : value.get_object()) {
                if (std::string_view(extension.unescaped_key()) == "cost")
                    answer.cost = read_cost(extension.value().get_object());
            }
        }
    }
    return answer;
}

std::optional<Answer> try_read_answer(const simdjson::padded_string& body) {
    try {
        return read_answer(body);
    } catch (const simdjson::simdjson_error&) {
        return std::nullopt;
    }
}

// `Retry-After` as a delay, when it is a number of seconds.
std::optional<Clock::duration> retry_after(const std::optional<std::string>& header) {
    if (!header || header->empty()) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(header->c_str(), &end);
    if (end != header->c_str() + header->size() || !std::isfinite(seconds) || seconds < 0)
        return std::nullopt;
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

const char* failure_code(TransportFailure failure) {
    switch (failure) {
        case TransportFailure::timeout:
            return "TIMEOUT";
        case TransportFailure::connection:
            return "CONNECTION";
        case TransportFailure::tls:
            return "TLS";
        case TransportFailure::none:
        case TransportFailure::other:
            break;
    }
    return "HTTP";
}

bool retryable(TransportFailure failure) {
    return failure == TransportFailure::timeout || failure == TransportFailure::connection;
}

bool retryable_status(long status) { return status == 429 || status >= 500; }

}  // namespace

void malformed(std::string_view what, std::string_view detail) {
    throw ApiError(std::string(what), 200, "MALFORMED_RESPONSE", std::string(detail));
}

GraphqlClient::GraphqlClient(ClientSettings settings, const Clock& clock)
    : settings_(std::move(settings)),
      clock_(clock),
      transport_(settings_.connect_timeout, settings_.request_timeout),
      bucket_(clock),
      random_(std::random_device{}()) {}

std::string GraphqlClient::redact(std::string_view text) const {
    std::string out(text);
    const std::string& token = settings_.access_token;
    if (token.empty()) return out;
    for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + 1)) {
        out.replace(at, token.size(), "[redacted]");
    }
    return out;
}

void GraphqlClient::back_off(int attempt) const {
    const auto base = static_cast<double>(settings_.backoff_base.count());
    const auto cap = static_cast<double>(settings_.backoff_cap.count());
    const double ceiling = std::min(cap, base * std::exp2(std::min(attempt - 1, 30)));
    double factor = 1;
    {
        const std::lock_guard lock(random_mutex_);
        factor = std::uniform_real_distribution<double>(0.5, 1.0)(random_);
    }
    clock_.sleep_for(std::chrono::ceil<Clock::duration>(
        std::chrono::duration<double, std::milli>(ceiling * factor)));
}

void GraphqlClient::wait(const Verdict& verdict, int attempt) const {
    switch (verdict.retry) {
        case Retry::backoff:
            back_off(attempt);
            break;
        case Retry::pause:
            clock_.sleep_for(verdict.pause);
            break;
        case Retry::bucket:
        case Retry::none:
            // The bucket waits before the next request goes out.
            break;
    }
}

GraphqlClient::Verdict GraphqlClient::http_failure(std::string_view what, const HttpResult& result,
                                                   const std::optional<Answer>& answer,
                                                   bool last) const {
    const int status = static_cast<int>(result.status);
    if (retryable_status(status) && !last) {
        if (status == 429) {
            if (const auto pause = retry_after(result.retry_after))
                return Verdict{.answer = std::nullopt, .retry = Retry::pause, .pause = *pause};
            // Without Retry-After, a 429 that reports the bucket waits in it.
            if (answer && answer->cost)
                return Verdict{.answer = std::nullopt, .retry = Retry::bucket, .pause = {}};
        }
        return Verdict{.answer = std::nullopt, .retry = Retry::backoff, .pause = {}};
    }
    const bool told = answer && !answer->error_message.empty();
    const std::string message =
        told ? answer->error_message : "the request was not answered successfully";
    std::string code = status == 429 ? "THROTTLED" : "HTTP";
    if (answer && !answer->error_code.empty()) code = answer->error_code;
    throw ApiError(std::string(what), status, code, redact(clip(message)));
}

GraphqlClient::Verdict GraphqlClient::attempt(std::string_view what, const Operation& operation,
                                              const std::string& request_body, bool last) const {
    Clock::duration waited{};
    const CostBucket::Ticket ticket = bucket_.acquire(operation.name, &waited);
    HttpResult result;
    try {
        result = transport_.perform(HttpRequest{.url = settings_.endpoint,
                                                .json_body = request_body,
                                                .access_token = settings_.access_token,
                                                .sink = nullptr});
    } catch (...) {
        // A probe that never ends would keep every other thread waiting.
        bucket_.abandon(ticket);
        throw;
    }
    if (result.failure != TransportFailure::none) {
        bucket_.abandon(ticket);
        if (retryable(result.failure) && !last)
            return Verdict{.answer = std::nullopt, .retry = Retry::backoff, .pause = {}};
        throw ApiError(std::string(what), 0, failure_code(result.failure),
                       redact(result.failure_text));
    }
    const int status = static_cast<int>(result.status);
    simdjson::padded_string body(result.body);
    const std::optional<Answer> answer = try_read_answer(body);
    const bool refused = answer && (answer->error_code == "THROTTLED" || status == 429);
    if (answer && answer->cost && refused) {
        bucket_.refused(ticket, *answer->cost);
    } else if (answer && answer->cost) {
        bucket_.settle(ticket, *answer->cost);
    } else {
        bucket_.abandon(ticket);
    }

    if (status < 200 || status > 299) return http_failure(what, result, answer, last);
    if (!answer) {
        throw ApiError(std::string(what), status, "MALFORMED_RESPONSE",
                       "the answer is not a JSON object: " + redact(clip(result.body)));
    }
    if (answer->has_errors) {
        if (answer->error_code == "THROTTLED" && !last)
            return Verdict{.answer = std::nullopt, .retry = Retry::bucket, .pause = {}};
        const std::string code = answer->error_code.empty() ? "GRAPHQL" : answer->error_code;
        throw ApiError(std::string(what), status, code, redact(clip(answer->error_message)));
    }
    if (!answer->has_data) malformed(what, "the answer has no data");
    return Verdict{.answer = std::move(body), .retry = Retry::none, .pause = {}};
}

simdjson::padded_string GraphqlClient::execute(std::string_view what, const Operation& operation,
                                               const nlohmann::json& variables) const {
    const std::string request_body = nlohmann::json{
        {"query", operation.text},
        {"operationName", operation.name},
        {"variables", variables}}.dump();
    for (int attempt = 1;; ++attempt) {
        Verdict verdict =
            this->attempt(what, operation, request_body, attempt >= settings_.max_attempts);
        if (verdict.answer) return std::move(*verdict.answer);
        wait(verdict, attempt);
    }
}

GraphqlClient::Verdict GraphqlClient::download_attempt(std::string_view what, std::string_view url,
                                                       const std::filesystem::path& path,
                                                       bool last) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw ApiError(std::string(what), 0, "DOWNLOAD", "cannot write the temporary file");
    const HttpResult result = transport_.perform(HttpRequest{
        .url = url, .json_body = std::nullopt, .access_token = std::nullopt, .sink = &out});
    out.close();
    if (result.failure != TransportFailure::none) {
        if (retryable(result.failure) && !last)
            return Verdict{.answer = std::nullopt, .retry = Retry::backoff, .pause = {}};
        throw ApiError(std::string(what), 0, failure_code(result.failure),
                       redact(result.failure_text));
    }
    const int status = static_cast<int>(result.status);
    if (status < 200 || status > 299) {
        // The file's body is not JSON; only the status and Retry-After count.
        return http_failure(what, result, std::nullopt, last);
    }
    if (!out)
        throw ApiError(std::string(what), status, "DOWNLOAD", "cannot write the temporary file");
    return Verdict{.answer = simdjson::padded_string(), .retry = Retry::none, .pause = {}};
}

void GraphqlClient::download(std::string_view what, std::string_view url,
                             const std::filesystem::path& path) const {
    for (int attempt = 1;; ++attempt) {
        const Verdict verdict =
            download_attempt(what, url, path, attempt >= settings_.max_attempts);
        if (verdict.answer) return;
        wait(verdict, attempt);
    }
}

}  // namespace service::shopify::detail
