// The rows' JSON writer (json_writer.hpp): strings escaped and their UTF-8
// checked in one pass, then each row's fields in their order.

#include <array>
#include <cstddef>

#include <service/records/json_writer.hpp>

namespace service::records {
namespace {

// Whether byte `c` must be escaped in a JSON string.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

constexpr auto escape_table = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c)
        table[c] = needs_escape(static_cast<unsigned char>(c));
    return table;
}();

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    out += "\\u00";
    out += hex[c >> 4U];
    out += hex[c & 0xFU];
}

// A UTF-8 sequence read from its first byte: how many bytes a well-formed
// one spans (`length`, 0 when it is not), else how many of its bytes fit
// before the first that does not or the end of the text (`fitting`, 0 for a
// byte that starts none). Unicode's table 3-7 of well-formed sequences,
// which is the table nlohmann's decoder follows.
struct Sequence {
    std::size_t length = 0;
    std::size_t fitting = 0;
};

Sequence sequence_at(std::string_view text, std::size_t at) {
    const auto first = static_cast<unsigned char>(text[at]);
    std::size_t more = 0;
    // The range the second byte must be in; the others are 80..BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        more = 1;
    } else if (first >= 0xE0 && first <= 0xEF) {
        more = 2;
        if (first == 0xE0) low = 0xA0;   // no overlong forms
        if (first == 0xED) high = 0x9F;  // no surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
        more = 3;
        if (first == 0xF0) low = 0x90;   // no overlong forms
        if (first == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return {};
    }
    for (std::size_t k = 1; k <= more; ++k) {
        if (at + k == text.size()) return {.fitting = k};
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {.fitting = k};
    }
    return {.length = more + 1};
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The six fields of a shipment, after a comma, and the closing brace.
void append_shipment(std::string& out, const Shipment& shipment) {
    out += ",\"order_id\":";
    append_json_optional(out, shipment.order_id);
    out += ",\"order_name\":";
    append_json_optional(out, shipment.order_name);
    out += ",\"fulfillment_status\":";
    append_json_optional(out, shipment.fulfillment_status);
    out += ",\"tracking_status\":";
    append_json_optional(out, shipment.tracking_status);
    out += ",\"tracking_url\":";
    append_json_optional(out, shipment.tracking_url);
    out += ",\"tracking_number\":";
    append_json_optional(out, shipment.tracking_number);
    out += '}';
}

// The four fields of a link, without the closing brace.
void append_link_fields(std::string& out, const std::string& recipient_id,
                        const std::string& user_id,
                        const std::optional<std::string>& shopify_customer_id,
                        std::span<const std::string> missing_fields) {
    out += "{\"recipient_id\":";
    append_json_string(out, recipient_id);
    out += ",\"user_id\":";
    append_json_string(out, user_id);
    out += ",\"shopify_customer_id\":";
    append_json_optional(out, shopify_customer_id);
    out += ",\"missing_fields\":";
    append_json_strings(out, missing_fields);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Bytes from `run` on are copied as they are when the next escape or
    // replacement (or the end) is met.
    std::size_t run = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (escape_table[c]) {
                out.append(text.data() + run, at - run);
                append_escape(out, c);
                run = at + 1;
            }
            ++at;
            continue;
        }
        const Sequence sequence = sequence_at(text, at);
        if (sequence.length != 0) {
            at += sequence.length;
            continue;
        }
        out.append(text.data() + run, at - run);
        out += replacement;
        // The byte that broke the sequence may start one of its own.
        at += sequence.fitting == 0 ? 1 : sequence.fitting;
        run = at;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void append_json_optional(std::string& out, const std::optional<std::string>& text) {
    if (text)
        append_json_string(out, *text);
    else
        out += "null";
}

void append_json_strings(std::string& out, std::span<const std::string> texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ',';
        append_json_string(out, texts[i]);
    }
    out += ']';
}

void append_json(std::string& out, const LinkedRecipient& link) {
    append_link_fields(out, link.recipient_id, link.user_id, link.shopify_customer_id,
                       link.missing_fields);
    out += '}';
}

void append_json(std::string& out, const ReportRow& row) {
    append_link_fields(out, row.recipient_id, row.user_id, row.shopify_customer_id,
                       row.missing_fields);
    append_shipment(out, row.shipment);
}

void append_json(std::string& out, const StatusRow& row) {
    out += "{\"customer_id\":";
    append_json_string(out, row.customer_id);
    append_shipment(out, row.shipment);
}

void append_json(std::string& out, const LookupRow& row) {
    out += "{\"discord_username\":";
    append_json_string(out, row.discord_username);
    out += ",\"customer_id\":";
    append_json_optional(out, row.customer_id);
    append_shipment(out, row.shipment);
}

}  // namespace service::records
