/*
 * Turns a Message into the JSON that Discord takes, both as the direct answer to an interaction
 * and as the body of a REST call. Titles, values and labels pass through cut_to, which repairs
 * their UTF-8 and then cuts them by code points. embeds_json and rows_json build the two nested
 * lists, and message_json joins them with the content. message_answer wraps the result in a type
 * and data envelope, while message_body gives it bare.
 */
#include "service/discord/answer.hpp"

#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>
#include <utf8.h>

namespace service::discord {
namespace {

using json = nlohmann::ordered_json;

// Invalid sequences become U+FFFD, so that the unchecked utf8 functions, which do not test their
// input, can walk the result.
std::string valid(const std::string& text) {
    if (utf8::is_valid(text.begin(), text.end())) return text;
    std::string out;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

// A URL that fails here costs only its button: rows_json leaves that one out and keeps the rest.
// The scheme must be in lower case, and the length counts code points.
bool usable_url(const std::string& url) {
    const std::string_view text(url);
    if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
    if (text.find_first_of(" \t\r\n\"<>") != std::string_view::npos) return false;
    return char_count(url) <= kButtonUrlLimit;
}

// Invalid UTF-8 is replaced, where the library's default would throw. A button's URL needs this,
// as it gets here without passing through valid().
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The embeds that fit, each text within its limit.
json embeds_json(const Message& message) {
    json embeds = json::array();
    std::size_t total = 0;
    for (const Embed& embed : message.embeds) {
        if (embeds.size() == kEmbedsLimit) break;
        json item = json::object();
        const std::string title = cut_to(embed.title, kTitleLimit);
        const std::string description = cut_to(embed.description, kDescriptionLimit);
        std::size_t size = char_count(title) + char_count(description);
        json fields = json::array();
        for (const EmbedField& field : embed.fields) {
            if (fields.size() == kFieldsLimit) break;
            std::string name = cut_to(field.name, kFieldNameLimit);
            std::string value = cut_to(field.value, kFieldValueLimit);
            // Both are required: an empty one would be refused.
            if (name.empty()) name = "…";
            if (value.empty()) value = "—";
            // Counted after the cuts and placeholders, so the total is that of the text really
            // sent.
            size += char_count(name) + char_count(value);
            fields.push_back({{"name", name}, {"value", value}, {"inline", field.inline_}});
        }
        // The first embed that would pass the shared total ends the list. Later ones are not tried
        // even if shorter, so what is sent is always a leading run of message.embeds.
        if (total + size > kEmbedTotalLimit) break;
        total += size;
        if (!title.empty()) item["title"] = title;
        if (!description.empty()) item["description"] = description;
        if (!fields.empty()) item["fields"] = std::move(fields);
        embeds.push_back(std::move(item));
    }
    return embeds;
}

// The link buttons that may go, in rows of 5.
json rows_json(const Message& message) {
    json rows = json::array();
    json row = json::array();
    std::size_t buttons = 0;
    for (const LinkButton& button : message.buttons) {
        if (buttons == kButtonsPerRow * kButtonRows) break;
        // Skipped before the count, so an unusable URL does not use up a button's place.
        if (!usable_url(button.url)) continue;
        std::string label = cut_to(button.label, kButtonLabelLimit);
        if (label.empty()) label = "Link";
        row.push_back({{"type", 2}, {"style", 5}, {"label", label}, {"url", button.url}});
        ++buttons;
        if (row.size() == kButtonsPerRow) {
            rows.push_back({{"type", 1}, {"components", std::move(row)}});
            // The move above took the array out of `row`; the next row needs a new one.
            row = json::array();
        }
    }
    // The last, partly filled row: 7 usable buttons give rows of 5 and 2, while exactly 5 leave
    // `row` empty here and add nothing.
    if (!row.empty()) rows.push_back({{"type", 1}, {"components", std::move(row)}});
    return rows;
}

json message_json(const Message& message) {
    json out = json::object();
    std::string content = cut_to(message.content, kContentLimit);
    json embeds = embeds_json(message);
    json rows = rows_json(message);
    // Discord refuses a message with nothing in it, so one gets a placeholder.
    if (content.empty() && embeds.empty() && rows.empty()) content = "…";
    out["content"] = content;
    if (message.ephemeral) out["flags"] = kEphemeral;
    // Nothing in the text (a name, an order's name) may ping anyone.
    out["allowed_mentions"] = {{"parse", json::array()}};
    if (!embeds.empty()) out["embeds"] = std::move(embeds);
    if (!rows.empty()) out["components"] = std::move(rows);
    return out;
}

}  // namespace

std::size_t char_count(const std::string& text) {
    const std::string checked = valid(text);
    return static_cast<std::size_t>(utf8::unchecked::distance(checked.begin(), checked.end()));
}

// The ellipsis counts towards `limit`: with 5, "abcde" comes back whole and "abcdefg" becomes
// "abcd…". A limit of 0 gives an empty string.
std::string cut_to(const std::string& text, std::size_t limit) {
    std::string checked = valid(text);
    if (limit == 0) return {};
    auto at = checked.begin();
    std::size_t count = 0;
    while (at != checked.end() && count < limit) {
        utf8::unchecked::next(at);
        ++count;
    }
    if (at == checked.end()) return checked;
    // One code point less, for the ellipsis.
    at = checked.begin();
    for (std::size_t i = 0; i + 1 < limit; ++i) utf8::unchecked::next(at);
    std::string out(checked.begin(), at);
    out += "…";
    return out;
}

std::string pong_answer() { return R"({"type":1})"; }

std::string message_answer(const Message& message) {
    json out = json::object();
    out["type"] = 4;
    out["data"] = message_json(message);
    return dump(out);
}

// Type 5 promises an answer that comes later as an edit of the original. Flag 64 makes it
// ephemeral, which must be chosen here because the edit cannot change it.
std::string deferred_answer() { return R"({"type":5,"data":{"flags":64}})"; }

std::string message_body(const Message& message) { return dump(message_json(message)); }

}  // namespace service::discord
