// The JSON of outbox events, as GET /v1/events answers them and the generic
// sink posts them.

#ifndef SERVICE_SERVER_EVENT_JSON_HPP_
#define SERVICE_SERVER_EVENT_JSON_HPP_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <service/state/changes.hpp>

namespace service::server {

// {"seq":..,"event_id":..,"recipient_id":..,"user_id":..,"before":ROW|null,
//  "after":ROW,"time":"RFC 3339"}: the rows as stored (report rows).
std::string event_json(const state::Event& event);

// {"events":[EVENT,...],"next":N}: `next` is the cursor after the last
// event, or `cursor` itself when there is none.
std::string events_page(std::span<const state::Event> events, std::int64_t cursor);

// {"events":[EVENT + "sink","attempts","first_attempt","last_error"],...}
// for GET /v1/events?status=failed.
std::string failed_page(std::span<const state::EventDelivery> deliveries);

}  // namespace service::server

#endif  // SERVICE_SERVER_EVENT_JSON_HPP_
