// The one writer of the rows' JSON: each row (rows.hpp) and each link as one
// JSON object, keys in the order of the fields, absent values as null, no
// spaces; byte for byte what nlohmann's `dump()` gives for the same object
// (a test compares them). Straight into a buffer, without building values.
//
// Needs only the standard library and the core library.

#ifndef SERVICE_RECORDS_JSON_WRITER_HPP_
#define SERVICE_RECORDS_JSON_WRITER_HPP_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <service/customer_linker.hpp>
#include <service/records/rows.hpp>

namespace service::records {

// Appends `text` as a JSON string: '"' and '\' escaped, control characters
// as \b \f \n \r \t or \u00xx, every other byte as it is. Bytes that are not
// valid UTF-8 are replaced by U+FFFD as nlohmann's error_handler_t::replace
// does: a byte that starts no sequence, each, and a sequence cut short by a
// byte that does not fit, once (that byte is then read again).
void append_json_string(std::string& out, std::string_view text);

// A string, or null when absent.
void append_json_optional(std::string& out, const std::optional<std::string>& text);

// An array of strings.
void append_json_strings(std::string& out, std::span<const std::string> texts);

// {"recipient_id","user_id","shopify_customer_id","missing_fields"}: the
// row of the tool's `link`.
void append_json(std::string& out, const LinkedRecipient& link);

// The link's four fields, then the six of the shipment.
void append_json(std::string& out, const ReportRow& row);

// "customer_id", then the shipment.
void append_json(std::string& out, const StatusRow& row);

// "discord_username" and "customer_id" (null when absent), then the shipment.
void append_json(std::string& out, const LookupRow& row);

// The JSON text of `row` (any of the above) on its own.
template <class Row>
std::string to_json(const Row& row) {
    std::string out;
    append_json(out, row);
    return out;
}

}  // namespace service::records

#endif  // SERVICE_RECORDS_JSON_WRITER_HPP_
