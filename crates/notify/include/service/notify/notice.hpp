// What a notification says: one recipient's report row before and after a
// change, as a Discord webhook message (`discord_body`) or a direct message
// (`discord_dm_body`). Both are complete request bodies. (The generic sink
// posts the outbox event itself, as the service writes it.)

#ifndef SERVICE_NOTIFY_NOTICE_HPP_
#define SERVICE_NOTIFY_NOTICE_HPP_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace service::notify {

// One recipient's row of the report, as far as a notice shows it. Absent
// fields are unknown or do not apply (no order yet, no fulfillment, no
// tracking link). Any text may be any bytes; invalid UTF-8 is shown as U+FFFD.
struct ReportRow {
    // The order's id in the library's records.
    std::optional<std::string> order_id{};
    // Shopify's name of the order, e.g. "#1001".
    std::optional<std::string> order_name{};
    // The normalizer's labels, e.g. "In Transit" and "Delivered".
    std::optional<std::string> fulfillment_label{};
    std::optional<std::string> tracking_label{};
    // The carrier's tracking page, when Shopify has one.
    std::optional<std::string> tracking_url{};

    bool operator==(const ReportRow&) const = default;
};

// One change of one recipient's row: what an event in the outbox holds.
struct Notice {
    // Stable across retries, so that a receiver can drop duplicates.
    std::string event_id{};
    std::string recipient_id{};
    // The recipient's Discord user id (a snowflake: decimal digits).
    std::string user_id{};
    ReportRow before{};
    ReportRow after{};
    // When the change was recorded.
    std::chrono::system_clock::time_point time{};

    bool operator==(const Notice&) const = default;
};

// Discord's limits on a webhook message, in characters (code points).
inline constexpr std::size_t kDiscordContentLimit = 2000;
inline constexpr std::size_t kDiscordEmbedTotalLimit = 6000;
inline constexpr std::size_t kDiscordTitleLimit = 256;
inline constexpr std::size_t kDiscordDescriptionLimit = 4096;
inline constexpr std::size_t kDiscordFieldNameLimit = 256;
inline constexpr std::size_t kDiscordFieldValueLimit = 1024;

// Whether `user_id` is a Discord snowflake: 1 to 20 ASCII digits whose value
// fits in 64 bits.
bool is_discord_snowflake(std::string_view user_id);

// The JSON body of a Discord webhook message for `notice`:
//   {"content": "<@ID> Order #1001 has a shipping update.",
//    "allowed_mentions": {"parse": [], "users": ["ID"]},
//    "embeds": [{"title": "Order #1001", "url": TRACKING_URL,
//                "description": (only when the order changed) "Replaces order #1000.",
//                "fields": [{"name": "Fulfillment", "value": "In Transit → Delivered", "inline":
//                true},
//                           {"name": "Tracking", "value": "Packing → Delivered", "inline": true},
//                           {"name": "Tracking link", "value": TRACKING_URL}],
//                "timestamp": "2026-12-20T11:09:09.000Z"}]}
// The mention pings only that user, and only when `user_id` is a snowflake;
// otherwise there is no mention and `allowed_mentions` is {"parse": []}, so
// that nothing in the text (an "@everyone" in an order name) pings anyone.
// A label that did not change is shown once; an unknown one as "—". The
// tracking link (`after.tracking_url`) is used only when it is an absolute
// http(s) URL of at most 1024 characters; otherwise it is left out, never
// cut. Every text is within Discord's limits above, cut on a code point
// boundary with "…".
std::string discord_body(const Notice& notice);

// The body of a direct message to the member for `notice`: what happened in
// its first words ("Order #1001 was delivered."), from the more advanced of
// the two labels; then the order with one "Status" when both labels agree,
// else each; a link button (style 5) to the tracking page; how to stop the
// messages. Mentions nobody; within Discord's limits (service::discord).
std::string discord_dm_body(const Notice& notice);

// RFC 3339 in UTC with milliseconds, as the notices write times:
// "2026-12-20T11:09:09.123Z".
std::string utc_text(std::chrono::system_clock::time_point time);

}  // namespace service::notify

#endif  // SERVICE_NOTIFY_NOTICE_HPP_
