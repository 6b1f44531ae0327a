// Problem answers (RFC 9457), written with nlohmann::json so that any detail
// is escaped, and the trim of a header value's padding.

#include "service/server/answer.hpp"

#include <nlohmann/json.hpp>

namespace service::server {

Answer problem(http::status status, std::string_view detail,
               std::initializer_list<std::pair<std::string_view, std::int64_t>> extra) {
    nlohmann::ordered_json body;
    body["type"] = "about:blank";
    body["title"] = std::string(http::obsolete_reason(status));
    body["status"] = static_cast<unsigned>(status);
    body["detail"] = detail;
    for (const auto& [name, value] : extra) body[std::string(name)] = value;
    Answer answer;
    answer.status = status;
    answer.content_type = "application/problem+json";
    answer.body =
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    return answer;
}

}  // namespace service::server
