#include <array>
#include <cstddef>

#include <nlohmann/json.hpp>
#include <service/records/json_writer.hpp>
#include <simdjson.h>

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

// Fields of the shipment, after a comma, as status and report write them.
void append_shipment(std::string& out, const service::ShipmentTruth& truth,
                     const service::shopify::OrderFacts& order) {
    out += ",\"order_id\":";
    append_json_optional(out, truth.order_id);
    out += ",\"order_name\":";
    append_json_optional(out, order.order_name);
    out += ",\"fulfillment_status\":";
    append_json_optional(out, truth.fulfillment_status);
    out += ",\"tracking_status\":";
    append_json_optional(out, truth.tracking_status);
    out += ",\"tracking_url\":";
    append_json_optional(out, order.tracking_url);
    out += ",\"tracking_number\":";
    append_json_optional(out, order.tracking_number);
    out += '}';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        // Rare (the readers refuse such input): nlohmann's own replacement.
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!escape_table[c]) continue;
        out.append(text.data() + run, i - run);
        append_escape(out, c);
        run = i + 1;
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

void append_link_json(std::string& out, const service::LinkedRecipient& linked) {
    out += "{\"recipient_id\":";
    append_json_string(out, linked.recipient_id);
    out += ",\"user_id\":";
    append_json_string(out, linked.user_id);
    out += ",\"shopify_customer_id\":";
    append_json_optional(out, linked.shopify_customer_id);
    out += ",\"missing_fields\":";
    append_json_strings(out, linked.missing_fields);
    out += '}';
}

void append_status_json(std::string& out, std::string_view customer_id,
                        const service::ShipmentTruth& truth,
                        const service::shopify::OrderFacts& order) {
    out += "{\"customer_id\":";
    append_json_string(out, customer_id);
    append_shipment(out, truth, order);
}

void append_report_json(std::string& out, const service::LinkedRecipient& linked,
                        const std::optional<service::ShipmentTruth>& truth,
                        const service::shopify::OrderFacts& order) {
    append_link_json(out, linked);
    out.pop_back();  // the link's closing brace: the shipment follows
    append_shipment(out, truth ? *truth : service::ShipmentTruth{}, order);
}

void append_lookup_json(std::string& out, const Lookup& lookup) {
    out += "{\"discord_username\":";
    append_json_string(out, lookup.discord_username);
    out += ",\"customer_id\":";
    append_json_optional(out, lookup.customer_id);
    append_shipment(out, lookup.truth, lookup.order);
}

}  // namespace service::records
