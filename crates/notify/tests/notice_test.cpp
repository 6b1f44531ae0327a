// The Discord message and the generic event built for a notice: their JSON,
// who may be pinged, and Discord's limits (counted here independently, as
// the bytes of the UTF-8 text that do not continue a character).

#include "service/notify/notice.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using service::notify::discord_body;
using service::notify::is_discord_snowflake;
using service::notify::Notice;
using service::notify::ReportRow;
using service::notify::utc_text;

constexpr std::string_view kUser = "123456789012345678";
constexpr std::string_view kEllipsis = "\u2026";

// 2026-12-20T11:09:09.123Z
std::chrono::system_clock::time_point event_time() {
    using namespace std::chrono;
    // The sum is a time_point in milliseconds, which converts implicitly to system_clock's type; a
    // unit finer than that clock's own would need an explicit cast.
    return sys_days{year{2026} / December / 20} + hours{11} + minutes{9} + seconds{9} +
           milliseconds{123};
}

// The starting point for the tests below, which overwrite one part of it and compare the result.
// Both rows carry the same order_id and both labels differ, so each label is expected as "old →
// new". Only the after row has a link. Changing a value here also changes what the exact
// comparisons below must expect.
Notice delivered_notice() {
    return Notice{.event_id = "evt-42",
                  .recipient_id = "r-7",
                  .user_id = std::string(kUser),
                  .before = {.order_id = "00000005123456789012",
                             .order_name = "#1001",
                             .fulfillment_label = "In Transit",
                             .tracking_label = "Packing",
                             .tracking_url = std::nullopt},
                  .after = {.order_id = "00000005123456789012",
                            .order_name = "#1001",
                            .fulfillment_label = "Delivered",
                            .tracking_label = "Delivered",
                            .tracking_url = "https://track.example.com/p?n=1Z999&lang=en"},
                  .time = event_time()};
}

// Counts code points, not bytes. For "é", bytes C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and
// does not, so the result is 1.
std::size_t chars(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    return count;
}

// get_ref throws when the value is not a string, so a field of the wrong type ends the test
// instead of passing as empty text. The reference points into the json, which must outlive it.
const std::string& text(const json& value) { return value.get_ref<const std::string&>(); }

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(DiscordBody, MentionsTheMemberAndShowsBothChangesAndTheLink) {
    // Parsing also proves the body is valid JSON in valid UTF-8.
    const json body = json::parse(discord_body(delivered_notice()));
    const json expected = json::parse(R"({
        "content": "<@123456789012345678> Order #1001 has a shipping update.",
        "allowed_mentions": {"parse": [], "users": ["123456789012345678"]},
        "embeds": [{
            "title": "Order #1001",
            "url": "https://track.example.com/p?n=1Z999&lang=en",
            "fields": [
                {"name": "Fulfillment", "value": "In Transit \u2192 Delivered", "inline": true},
                {"name": "Tracking", "value": "Packing \u2192 Delivered", "inline": true},
                {"name": "Tracking link", "value": "https://track.example.com/p?n=1Z999&lang=en"}
            ],
            "timestamp": "2026-12-20T11:09:09.123Z"
        }]
    })");
    EXPECT_EQ(body, expected) << body.dump(2);
}

// A message for a user id that is not a snowflake: no mention, nobody
// allowed.
void expect_no_mention(const char* id) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_discord_snowflake(id));
    Notice notice = delivered_notice();
    notice.user_id = id;
    const json body = json::parse(discord_body(notice));
    // The comparison is exact: "users" must be absent altogether, not present as an empty list.
    // The content must likewise open with "Order", without a blank left where the mention would
    // stand.
    EXPECT_EQ(body["allowed_mentions"], json::parse(R"({"parse": []})"));
    EXPECT_EQ(text(body["content"]), "Order #1001 has a shipping update.");
}

TEST(DiscordBody, PingsNobodyUnlessTheUserIdIsASnowflake) {
    // Each entry breaks a check that the others might slip past. The signs and the inner blank are
    // what a lenient number parser may accept, and "12345abc" starts with a valid number. 2^64 has
    // 20 digits, as many as the largest accepted id, so counting digits is not enough to refuse
    // it.
    const char* const not_snowflakes[] = {
        "",
        "abc",
        "12345abc",
        "@everyone",
        "<@123>",
        "123 456",
        "-123",
        "+123",
        "１２３",                 // full-width digits
        "123456789012345678901",  // 21 digits
        "18446744073709551616",   // 2^64
    };
    for (const char* id : not_snowflakes) expect_no_mention(id);
    // The accepted range runs from 0 to 2^64 - 1, that is 18446744073709551615, with no minimum
    // length.
    for (const char* id : {"0", "1", "18446744073709551615", "80351110224678912"})
        EXPECT_TRUE(is_discord_snowflake(id)) << id;
    // Names that look like mentions ping nobody else: only the member is
    // allowed.
    Notice notice = delivered_notice();
    // The order name goes into the message text, where it may still read like a mention. What
    // decides who is pinged is allowed_mentions, so that is what is compared: "parse" stays empty
    // and "users" holds the one id.
    notice.after.order_name = "@everyone <@999999999999999999> @here";
    const json body = json::parse(discord_body(notice));
    EXPECT_EQ(body["allowed_mentions"],
              json::parse(R"({"parse": [], "users": ["123456789012345678"]})"));
}

// One change of rows and the texts it must produce. A description of nullopt means that the embed
// must not have that key at all.
struct LabelCase {
    const char* name;
    ReportRow before;
    ReportRow after;
    const char* fulfillment;
    const char* tracking;
    std::optional<std::string> description;
};

void expect_labels(const LabelCase& c) {
    SCOPED_TRACE(c.name);
    Notice notice = delivered_notice();
    notice.before = c.before;
    notice.after = c.after;
    // The first embed is copied out of a temporary document, so it can be trimmed below. at(0)
    // throws if there is none.
    json embed = json::parse(discord_body(notice))["embeds"].at(0);
    // The fields and the description; no link, as neither row has one.
    json expected = {{"fields",
                      {{{"name", "Fulfillment"}, {"value", c.fulfillment}, {"inline", true}},
                       {{"name", "Tracking"}, {"value", c.tracking}, {"inline", true}}}}};
    if (c.description) expected["description"] = *c.description;
    // The title and the timestamp are not what these cases are about, so they are dropped before
    // the exact comparison. A "url" is deliberately left in: if one appeared for rows without a
    // link, the comparison would fail.
    embed.erase("title");
    embed.erase("timestamp");
    EXPECT_EQ(embed, expected);
}

TEST(DiscordBody, ShowsEachLabelOnceUnlessItChangedOnTheSameOrder) {
    using Case = LabelCase;
    // Members that are not named keep their defaults, so this row has no link, and the rows below
    // that leave out a label have none.
    const ReportRow shipped{.order_id = "1",
                            .order_name = "#1001",
                            .fulfillment_label = "Shipped",
                            .tracking_label = "Packing"};
    // An arrow needs the same order_id on both sides, a known old label and a different new one.
    // "tracking moved" therefore gives "Packing → In Transit" but plain "Shipped". With no old
    // label the new one stands alone; with no new label a dash takes its place. When order 1 gives
    // way to order 2, the labels belong to different orders, so only the new ones are shown and
    // the description names the old order.
    const Case cases[] = {
        {"tracking moved",
         shipped,
         {.order_id = "1",
          .order_name = "#1001",
          .fulfillment_label = "Shipped",
          .tracking_label = "In Transit"},
         "Shipped",
         "Packing \u2192 In Transit",
         std::nullopt},
        {"first fulfillment",
         {.order_id = "1", .order_name = "#1001"},
         shipped,
         "Shipped",
         "Packing",
         std::nullopt},
        {"tracking gone",
         shipped,
         {.order_id = "1", .order_name = "#1001", .fulfillment_label = "Shipped"},
         "Shipped",
         "Packing \u2192 \u2014",
         std::nullopt},
        {"a new order",
         shipped,
         {.order_id = "2", .order_name = "#1002", .fulfillment_label = "Pending"},
         "Pending",
         "\u2014",
         "Replaces order #1001."},
        {"the first order", {}, shipped, "Shipped", "Packing", std::nullopt},
        {"no order any more", shipped, {}, "\u2014", "\u2014", "Replaces order #1001."},
        // Discord refuses an empty or blank field value.
        {"blank labels are unknown",
         shipped,
         {.order_id = "1", .order_name = "#1001", .fulfillment_label = "", .tracking_label = " \t"},
         "Shipped \u2192 \u2014",
         "Packing \u2192 \u2014",
         std::nullopt},
        {"blank labels before",
         {.order_id = "1", .fulfillment_label = "", .tracking_label = "\n"},
         shipped,
         "Shipped",
         "Packing",
         std::nullopt},
        {"a blank order name: the id instead",
         {.order_id = "7", .order_name = " "},
         {.order_id = "8", .order_name = "#1008"},
         "\u2014",
         "\u2014",
         "Replaces order 7."},
    };
    for (const Case& c : cases) expect_labels(c);
}

// A linked case must carry a url, because expect_link dereferences it.
struct LinkCase {
    const char* name;
    std::optional<std::string> url;
    bool linked;
};

void expect_link(const LinkCase& c) {
    SCOPED_TRACE(c.name);
    Notice notice = delivered_notice();
    notice.after.tracking_url = c.url;
    const json embed = json::parse(discord_body(notice))["embeds"].at(0);
    EXPECT_EQ(embed.contains("url"), c.linked);
    // Two fields are the labels, the third is the link. ASSERT_EQ leaves the function on a
    // mismatch, so fields[2] is not read when it does not exist.
    ASSERT_EQ(embed["fields"].size(), c.linked ? 3U : 2U);
    if (!c.linked) return;
    EXPECT_EQ(text(embed["url"]), *c.url);
    EXPECT_EQ(text(embed["fields"][2]["value"]), *c.url);
}

TEST(DiscordBody, LinksOnlyAWellFormedHttpUrlAndNeverCutsOne) {
    using Case = LinkCase;
    const Case cases[] = {
        {"https", "https://tools.usps.com/go/TrackConfirmAction?tLabels=9400111", true},
        {"http", "http://www.carrier.example/track/1Z999", true},
        {"1024 characters", "https://t.example/" + std::string(1024 - 18, 'a'), true},
        {"1025 characters", "https://t.example/" + std::string(1025 - 18, 'a'), false},
        {"none", std::nullopt, false},
        {"empty", "", false},
        {"javascript", "javascript:alert(1)", false},
        {"relative", "/track/1Z999", false},
        {"no scheme", "www.ups.com/track?num=1Z999", false},
        {"a space", "https://t.example/a b", false},
        {"a newline", "https://t.example/a\nb", false},
        {"non-ASCII", "https://t.example/caf\u00e9", false},
        {"ftp", "ftp://t.example/x", false},
    };
    for (const Case& c : cases) expect_link(c);
}

// The characters Discord counts towards an embed's 6000.
std::size_t embed_total(const json& embed) {
    // Both the title and the description must be present as strings. The embed's url and timestamp
    // are left out of the sum, while a link shown as a field value counts like other text.
    std::size_t total = chars(text(embed["title"])) + chars(text(embed["description"]));
    for (const json& field : embed["fields"])
        total += chars(text(field["name"])) + chars(text(field["value"]));
    return total;
}

void expect_content_within_limits(const std::string& content) {
    EXPECT_LE(chars(content), 2000U);
    // Shortening has to happen at the end: the mention in front must survive whole, or the member
    // would not be pinged. The ellipsis shows that the oversized name really was cut.
    EXPECT_TRUE(content.starts_with("<@123456789012345678> Order "));
    EXPECT_TRUE(content.ends_with(kEllipsis));
}

void expect_fields_within_limits(const json& fields) {
    for (const json& field : fields) {
        EXPECT_LE(chars(text(field["name"])), 256U);
        EXPECT_LE(chars(text(field["value"])), 1024U);
    }
    // The oversized label must fill the value exactly; a limit applied to bytes would stop well
    // short of 1024 for the longer characters.
    EXPECT_EQ(chars(text(fields[0]["value"])), 1024U);
}

// The sum needs its own check because the single limits do not imply it: 256 for the title, 4096
// for the description and twice 1024 for the labels already make 6400, above 6000.
void expect_embed_within_limits(const json& embed) {
    EXPECT_EQ(chars(text(embed["title"])), 256U);
    EXPECT_TRUE(text(embed["title"]).ends_with(kEllipsis));
    EXPECT_LE(chars(text(embed["description"])), 4096U);
    expect_fields_within_limits(embed["fields"]);
    EXPECT_LE(embed_total(embed), 6000U);
}

// A message whose every text is `piece` 7000 times over.
void expect_within_limits(const std::string& piece) {
    // 7000 exceeds every limit checked here, even when the piece is a single character, so each
    // text has to be cut.
    const std::string huge = repeat(piece, 7000);
    Notice notice = delivered_notice();
    // A different id makes this a replacement of one order by another. That brings in the
    // description, which the checks read, and puts the huge old name into it.
    notice.before.order_id = "another";
    notice.before.order_name = huge;
    notice.after.order_name = huge;
    notice.after.fulfillment_label = huge;
    notice.after.tracking_label = huge;
    const json body = json::parse(discord_body(notice));  // throws on invalid UTF-8

    expect_content_within_limits(text(body["content"]));
    expect_embed_within_limits(body["embeds"].at(0));
}

TEST(DiscordBody, StaysWithinDiscordsLimitsCuttingBetweenCharacters) {
    // One, two, three and four bytes a character; and bytes that are not
    // UTF-8 (each shown as U+FFFD).
    const std::pair<const char*, std::string> cases[] = {
        {"ASCII", "x"},
        {"two bytes", "\u00e9"},
        {"three bytes", "\u20ac"},
        {"four bytes", "\U0001F4E6"},
        {"invalid UTF-8", "\xff\xc3("},
    };
    // The last piece yields three characters: FF cannot start one, C3 needs a continuation byte
    // that "(" is not, and "(" itself is kept.
    for (const auto& [name, piece] : cases) {
        SCOPED_TRACE(name);
        expect_within_limits(piece);
    }
}

// The notices' times: UTC with milliseconds, the Unix epoch written in full.
TEST(UtcText, WritesMillisecondsInUtc) {
    EXPECT_EQ(utc_text(event_time()), "2026-12-20T11:09:09.123Z");
    // An empty brace gives the default time_point, which is the epoch. The zero milliseconds must
    // still be written as three digits.
    EXPECT_EQ(utc_text({}), "1970-01-01T00:00:00.000Z");
}

}  // namespace
