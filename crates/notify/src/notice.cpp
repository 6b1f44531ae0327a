// The Discord webhook message of a notice (notice.hpp), within Discord's
// limits, and the times the notices write.

#include "service/notify/notice.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "text.hpp"
#include "url_parts.hpp"

namespace service::notify {
namespace {

using detail::char_count;
using detail::cut_to;
using detail::valid_utf8;
using nlohmann::json;

constexpr std::string_view kUnknown = "\u2014";
constexpr std::string_view kArrow = " \u2192 ";

// `text` as shown: nothing when absent or blank (Discord refuses an empty
// field value, and trims blanks before it checks), else valid UTF-8.
std::optional<std::string> shown(const std::optional<std::string>& text) {
    // The search also finds nothing in an empty string, so absent, empty and all-blank texts end
    // alike as no value.
    if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return {};
    return valid_utf8(*text);
}

// "before → after", or one label when it did not change (or was not known
// before on the same order).
std::string change_text(const std::optional<std::string>& before,
                        const std::optional<std::string>& after, bool same_order) {
    // On the same order, "Packing" then "Delivered" gives "Packing → Delivered", and "Packing"
    // then nothing gives "Packing → —". On another order the old label describes something else,
    // so only the new one is shown. Both sides are compared after `shown`, in the form the reader
    // would see.
    const auto old_label = shown(before);
    std::string new_label = shown(after).value_or(std::string(kUnknown));
    if (!same_order || !old_label || *old_label == new_label) return new_label;
    return *old_label + std::string(kArrow) + new_label;
}

// The limit is that of a field value, so `field` never has to shorten a link accepted here; a cut
// link would lead elsewhere.
std::optional<std::string> tracking_link(const std::optional<std::string>& url) {
    // ASCII only, so that its length in bytes is its length in characters.
    if (!url || url->size() > kDiscordFieldValueLimit ||
        std::any_of(url->begin(), url->end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return {};
    if (!detail::parse_http_url(*url)) return {};
    return *url;
}

// A blank name falls back to the id. An empty result means that neither can be shown, and callers
// then choose wording without an order.
std::string order_label(const ReportRow& row) {
    if (auto name = shown(row.order_name)) return *name;
    return shown(row.order_id).value_or("");
}

json field(std::string_view name, const std::string& value, bool inline_field) {
    json out = {{"name", cut_to(name, kDiscordFieldNameLimit)},
                {"value", cut_to(value, kDiscordFieldValueLimit)}};
    if (inline_field) out["inline"] = true;
    return out;
}

std::string dump(const json& body) {
    // Every text was made valid UTF-8 above; `replace` is only a safeguard.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool is_discord_snowflake(std::string_view user_id) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Length alone is not enough:
    // 99999999999999999999 passes both this check and the digit loop, and is refused when
    // `from_chars` reports it out of range.
    constexpr std::size_t kMostDigits = 20;
    if (user_id.empty() || user_id.size() > kMostDigits) return false;
    for (const char c : user_id)
        if (c < '0' || c > '9') return false;
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(user_id.data(), user_id.data() + user_id.size(), value);
    return error == std::errc{} && end == user_id.data() + user_id.size();
}

std::string discord_body(const Notice& notice) {
    const ReportRow& before = notice.before;
    const ReportRow& after = notice.after;
    const bool mention = is_discord_snowflake(notice.user_id);
    // Two absent ids count as the same order. An id on one side only counts as a change, which
    // drops the old labels and allows the "Replaces order" line.
    const bool same_order = before.order_id == after.order_id;
    const std::string order = order_label(after);

    const std::string prefix = mention ? "<@" + notice.user_id + "> " : "";
    const std::string message =
        (order.empty() ? std::string("Your order") : "Order " + order) + " has a shipping update.";
    // The prefix is ASCII and at most 24 bytes (2 + 20 digits + 2), so its size is its length in
    // characters. Taking it off the limit leaves at least 1976 for the message, and the mention
    // itself is never cut.
    json body = {{"content", prefix + cut_to(message, kDiscordContentLimit - prefix.size())}};
    body["allowed_mentions"] = {{"parse", json::array()}};
    if (mention) body["allowed_mentions"]["users"] = json::array({notice.user_id});

    json embed = json::object();
    // Runs up the characters that count towards the embed's total limit: the title here, then the
    // field names and values.
    std::size_t used = 0;
    const std::string title =
        cut_to(order.empty() ? "Shipping update" : "Order " + order, kDiscordTitleLimit);
    used += char_count(title);
    embed["title"] = title;
    const auto link = tracking_link(after.tracking_url);
    if (link) embed["url"] = *link;

    json fields = json::array();
    fields.push_back(
        field("Fulfillment",
              change_text(before.fulfillment_label, after.fulfillment_label, same_order), true));
    fields.push_back(field(
        "Tracking", change_text(before.tracking_label, after.tracking_label, same_order), true));
    if (link) fields.push_back(field("Tracking link", *link, false));
    // Counted from the finished fields, after `field` has cut them, and before they are moved into
    // the embed.
    for (const json& item : fields) {
        used += char_count(item["name"].get_ref<const std::string&>()) +
                char_count(item["value"].get_ref<const std::string&>());
    }
    embed["fields"] = std::move(fields);

    const std::string previous = order_label(before);
    // `used` is unsigned, so this test keeps the subtraction below from wrapping round. At the
    // bound of 4096 used characters, 1904 remain for the description; with 300 used, its own limit
    // of 4096 applies.
    if (!same_order && !previous.empty() && used < kDiscordEmbedTotalLimit) {
        // The fields above stay within 256 + 3 * (256 + 1024) characters, so
        // the description always has room, if less than its own limit.
        embed["description"] =
            cut_to("Replaces order " + previous + ".",
                   std::min(kDiscordDescriptionLimit, kDiscordEmbedTotalLimit - used));
    }
    embed["timestamp"] = utc_text(notice.time);
    body["embeds"] = json::array({std::move(embed)});
    return dump(body);
}

std::string utc_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // `floor` rounds towards the past, unlike a plain cast, so the time of day is never negative:
    // one millisecond before 1970 becomes 23:59:59.999 on 1969-12-31.
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    // A four-digit year needs 24 characters and the closing NUL, at which the returned string
    // ends.
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    return text.data();
}

}  // namespace service::notify
