// Internal: an event's report rows as columns of the events table. Each field
// of `records::ReportRow` has a column of its own, once for the row before
// (prefix "before_"; NULL throughout when there is none, told by
// `before_recipient_id`) and once for the row after ("after_"), in the
// fields' order; a list is a BLOB (lists.hpp). Shared by the outbox's writes
// and reads and by the migration that made rows columns.

#ifndef SERVICE_STATE_SRC_EVENT_ROW_HPP_
#define SERVICE_STATE_SRC_EVENT_ROW_HPP_

#include <optional>
#include <string>
#include <string_view>

#include <service/records/rows.hpp>

#include "impl.hpp"
#include "lists.hpp"
#include "sqlite.hpp"

namespace service::state::detail {

// The columns of the rows before and after, in the order `bind_row` and
// `read_row` take them.
inline constexpr std::string_view before_row_columns =
    "before_recipient_id, before_user_id, before_shopify_customer_id, before_missing_fields, "
    "before_order_id, before_order_name, before_fulfillment_status, before_tracking_status, "
    "before_tracking_url, before_tracking_number";
inline constexpr std::string_view after_row_columns =
    "after_recipient_id, after_user_id, after_shopify_customer_id, after_missing_fields, "
    "after_order_id, after_order_name, after_fulfillment_status, after_tracking_status, "
    "after_tracking_url, after_tracking_number";
inline constexpr int row_columns = 10;

// Binds `row` to the parameters from `first` on; the encoded list is built
// in `scratch` and copied.
inline void bind_row(Statement& s, int first, const records::ReportRow& row, std::string& scratch) {
    const records::Shipment& shipment = row.shipment;
    s.bind(first, row.recipient_id);
    s.bind(first + 1, row.user_id);
    s.bind(first + 2, row.shopify_customer_id);
    encode_list(row.missing_fields, scratch);
    s.bind_blob_copy(first + 3, scratch);
    s.bind(first + 4, shipment.order_id);
    s.bind(first + 5, shipment.order_name);
    s.bind(first + 6, shipment.fulfillment_status);
    s.bind(first + 7, shipment.tracking_status);
    s.bind(first + 8, shipment.tracking_url);
    s.bind(first + 9, shipment.tracking_number);
}

// As `bind_row`, or NULL to each parameter when there is no row.
inline void bind_optional_row(Statement& s, int first, const std::optional<records::ReportRow>& row,
                              std::string& scratch) {
    if (row) {
        bind_row(s, first, *row, scratch);
        return;
    }
    for (int i = 0; i < row_columns; ++i) s.bind_null(first + i);
}

// The row in the columns from `first` on of the current row of `s`.
inline records::ReportRow read_row(const Statement& s, int first, const Connection& connection) {
    return {.recipient_id = std::string(s.text(first)),
            .user_id = std::string(s.text(first + 1)),
            .shopify_customer_id = s.optional_text(first + 2),
            .missing_fields = read_list(s, first + 3, connection),
            .shipment = {.order_id = s.optional_text(first + 4),
                         .order_name = s.optional_text(first + 5),
                         .fulfillment_status = s.optional_text(first + 6),
                         .tracking_status = s.optional_text(first + 7),
                         .tracking_url = s.optional_text(first + 8),
                         .tracking_number = s.optional_text(first + 9)}};
}

// The row before: absent when its first column is NULL.
inline std::optional<records::ReportRow> read_optional_row(const Statement& s, int first,
                                                           const Connection& connection) {
    if (s.is_null(first)) return std::nullopt;
    return read_row(s, first, connection);
}

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_EVENT_ROW_HPP_
