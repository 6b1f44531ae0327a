// Writing JSON text straight into a buffer, without building values first:
// the output records of json_records.hpp and lookup.hpp, byte for byte what
// `dump()` of their nlohmann forms gives (a test checks both agree and that
// every output parses back to what was written).

#ifndef SERVICE_RECORDS_JSON_WRITER_HPP_
#define SERVICE_RECORDS_JSON_WRITER_HPP_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <service/customer_linker.hpp>
#include <service/records/lookup.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>

namespace service::records {

// Appends `text` as a JSON string: '"' and '\' escaped, control characters
// as \b \f \n \r \t or \u00xx, every other byte as it is. Text that is not
// valid UTF-8 has its bad bytes replaced by U+FFFD, as nlohmann's
// error_handler_t::replace does.
void append_json_string(std::string& out, std::string_view text);

// A string, or null when absent.
void append_json_optional(std::string& out, const std::optional<std::string>& text);

// An array of strings.
void append_json_strings(std::string& out, std::span<const std::string> texts);

// The buffer forms of `link_json`, `status_json`, `report_json` and
// `lookup_json`: the same text as their `dump()`, appended to `out`.
void append_link_json(std::string& out, const service::LinkedRecipient& linked);
void append_status_json(std::string& out, std::string_view customer_id,
                        const service::ShipmentTruth& truth,
                        const service::shopify::OrderFacts& order);
void append_report_json(std::string& out, const service::LinkedRecipient& linked,
                        const std::optional<service::ShipmentTruth>& truth,
                        const service::shopify::OrderFacts& order);
void append_lookup_json(std::string& out, const Lookup& lookup);

}  // namespace service::records

#endif  // SERVICE_RECORDS_JSON_WRITER_HPP_
