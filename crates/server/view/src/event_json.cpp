// The outbox's events as JSON: one event, a page after a cursor, the failed
// deliveries.

#include "service/server/event_json.hpp"

#include <string_view>

#include <nlohmann/json.hpp>
#include <service/notify/notice.hpp>

namespace service::server {
namespace {

using nlohmann::ordered_json;
using service::notify::utc_text;

// A stored row as JSON; a row that does not parse (never written so) is
// kept as its text rather than dropped.
ordered_json row_value(std::string_view row) {
    if (row.empty()) return nullptr;
    ordered_json parsed = ordered_json::parse(row, nullptr, false);
    if (parsed.is_discarded()) return std::string(row);
    return parsed;
}

ordered_json event_object(const state::Event& event) {
    return {{"seq", event.seq},
            {"event_id", event.event_id},
            {"recipient_id", event.data.recipient_id},
            {"user_id", event.data.user_id},
            {"before", row_value(event.data.before_row)},
            {"after", row_value(event.data.after_row)},
            {"time", utc_text(event.data.time)}};
}

std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string event_json(const state::Event& event) { return dump(event_object(event)); }

std::string events_page(std::span<const state::Event> events, std::int64_t cursor) {
    ordered_json list = ordered_json::array();
    for (const state::Event& event : events) {
        list.push_back(event_object(event));
        cursor = event.seq;
    }
    return dump({{"events", std::move(list)}, {"next", cursor}}) + "\n";
}

std::string failed_page(std::span<const state::EventDelivery> deliveries) {
    ordered_json list = ordered_json::array();
    for (const state::EventDelivery& delivery : deliveries) {
        ordered_json object = event_object(delivery.event);
        object["sink"] = delivery.sink;
        object["attempts"] = delivery.attempts;
        object["first_attempt"] = utc_text(delivery.first_attempt);
        object["last_error"] = delivery.last_error;
        list.push_back(std::move(object));
    }
    return dump({{"events", std::move(list)}}) + "\n";
}

}  // namespace service::server
