// The query of GET /v1/events: its cursor, limit, wait and status read and
// checked.

#include "event_store.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include <boost/url/encoding_opts.hpp>

namespace service::server {
namespace {

// A whole number of at most 18 digits, nothing else.
std::optional<std::int64_t> number(std::string_view text) {
    // Any 18-digit number is below the 64-bit maximum, 9223372036854775807, which has 19 digits,
    // so the parse below cannot overflow.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot read, so "12x" gives 12 with `end` short
    // of the text's end and is refused here. It also takes a minus sign, hence the test for a
    // negative value.
    if (error != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::variant<EventsQuery, std::string> parse_events_query(const boost::urls::url_view& url) {
    EventsQuery query;
    // A repeated key is checked each time and the last one wins; an unknown key is passed over.
    for (const auto& param : url.params(boost::urls::encoding_opts(true, false, false))) {
        const std::string_view key = param.key;
        const std::string_view value = param.value;
        if (key == "status") {
            if (value != "failed") return std::string("status must be failed");
            query.failed = true;
        } else if (key == "after") {
            const auto cursor = number(value);
            if (!cursor) return std::string("after must be a cursor: a whole number from 0");
            query.after = *cursor;
        } else if (key == "limit") {
            const auto limit = number(value);
            if (!limit || *limit < 1 || *limit > static_cast<std::int64_t>(max_events_page)) {
                return "limit must be a whole number from 1 to " + std::to_string(max_events_page);
            }
            query.limit = static_cast<std::size_t>(*limit);
        } else if (key == "timeout") {
            const auto seconds = number(value);
            // The limit is compared in seconds; the assignment below then converts to
            // milliseconds, so timeout=30 is stored as 30000.
            if (!seconds || *seconds > max_events_wait.count()) {
                return "timeout must be a whole number of seconds from 0 to " +
                       std::to_string(max_events_wait.count());
            }
            query.timeout = std::chrono::seconds(*seconds);
        }
    }
    // Tested after the loop, so the order of the two parameters does not matter; timeout=0 is
    // accepted.
    if (query.failed && query.timeout.count() != 0) {
        return std::string("status=failed does not wait: leave out timeout");
    }
    return query;
}

}  // namespace service::server
