// The outbox events' JSON (event_json.hpp): written straight into a buffer
// with the rows' writer, so that each row is the report row's own text, in
// the layout nlohmann's dump() gives (no spaces, keys in this order).

#include "service/server/event_json.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <service/notify/notice.hpp>
#include <service/records/json_writer.hpp>

namespace service::server {
namespace {

using service::notify::utc_text;

// `"name":`, after a comma unless `first`.
void append_key(std::string& out, std::string_view name, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
}

// The event's fields, without the closing brace.
void append_event_fields(std::string& out, const state::Event& event) {
    append_key(out, "seq", true);
    out += std::to_string(event.seq);
    append_key(out, "event_id");
    records::append_json_string(out, event.event_id);
    append_key(out, "recipient_id");
    records::append_json_string(out, event.data.recipient_id);
    append_key(out, "user_id");
    records::append_json_string(out, event.data.user_id);
    append_key(out, "before");
    if (event.data.before_row)
        records::append_json(out, *event.data.before_row);
    else
        out += "null";
    append_key(out, "after");
    records::append_json(out, event.data.after_row);
    append_key(out, "time");
    records::append_json_string(out, utc_text(event.data.time));
}

}  // namespace

std::string event_json(const state::Event& event) {
    std::string out = "{";
    append_event_fields(out, event);
    out += '}';
    return out;
}

std::string events_page(std::span<const state::Event> events, std::int64_t cursor) {
    std::string out = "{\"events\":[";
    for (const state::Event& event : events) {
        if (&event != events.data()) out += ',';
        out += '{';
        append_event_fields(out, event);
        out += '}';
        cursor = event.seq;
    }
    out += "],\"next\":";
    out += std::to_string(cursor);
    out += "}\n";
    return out;
}

std::string failed_page(std::span<const state::EventDelivery> deliveries) {
    std::string out = "{\"events\":[";
    for (const state::EventDelivery& delivery : deliveries) {
        if (&delivery != deliveries.data()) out += ',';
        out += '{';
        append_event_fields(out, delivery.event);
        append_key(out, "sink");
        records::append_json_string(out, delivery.sink);
        append_key(out, "attempts");
        out += std::to_string(delivery.attempts);
        append_key(out, "first_attempt");
        records::append_json_string(out, utc_text(delivery.first_attempt));
        append_key(out, "last_error");
        records::append_json_string(out, delivery.last_error);
        out += '}';
    }
    out += "]}\n";
    return out;
}

}  // namespace service::server
