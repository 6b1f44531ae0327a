// Internal: the derived rows, a link and (when present) a truth per
// recipient position, as rows of the links and truths tables, for the
// whole-list write, the write of the rows that changed and the read.

#ifndef SERVICE_STATE_SRC_DERIVED_ROWS_HPP_
#define SERVICE_STATE_SRC_DERIVED_ROWS_HPP_

#include <cstdint>
#include <string>
#include <string_view>

#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>

#include "lists.hpp"
#include "sql_text.hpp"
#include "sqlite.hpp"

namespace service::state::detail {

// Each mapper names its table and its columns after `position` (the
// recipient's), in the order `bind` binds them (from value 2) and `read`
// reads them.

struct LinkRow {
    static constexpr std::string_view table = "links";
    static constexpr std::string_view fields =
        "recipient_id, user_id, shopify_customer_id, missing_fields";
    static constexpr int field_count = 4;

    template <typename Row>
    static void bind(Row& row, std::int64_t position, const LinkedRecipient& l,
                     std::string& scratch) {
        row.bind(1, position);
        row.bind(2, l.recipient_id);
        row.bind(3, l.user_id);
        row.bind(4, l.shopify_customer_id);
        encode_list(l.missing_fields, scratch);
        row.bind_blob_copy(5, scratch);
    }
    static LinkedRecipient read(const Statement& s, int first, const Connection& connection) {
        return {.recipient_id = std::string(s.text(first)),
                .user_id = std::string(s.text(first + 1)),
                .shopify_customer_id = s.optional_text(first + 2),
                .missing_fields = read_list(s, first + 3, connection)};
    }
};

struct TruthRow {
    static constexpr std::string_view table = "truths";
    static constexpr std::string_view fields = "order_id, fulfillment_status, tracking_status";
    static constexpr int field_count = 3;

    template <typename Row>
    static void bind(Row& row, std::int64_t position, const ShipmentTruth& t,
                     std::string& /*scratch*/) {
        row.bind(1, position);
        row.bind(2, t.order_id);
        row.bind(3, t.fulfillment_status);
        row.bind(4, t.tracking_status);
    }
    static ShipmentTruth read(const Statement& s, int first) {
        return {.order_id = s.optional_text(first),
                .fulfillment_status = s.optional_text(first + 1),
                .tracking_status = s.optional_text(first + 2)};
    }
};

// The insert of one row that replaces the one at its position, if any.
template <typename Mapper>
std::string derived_upsert() {
    return sql(positioned_values<Mapper>(), " ON CONFLICT (position) DO UPDATE SET (",
               Mapper::fields, ") = (", parameters(2, Mapper::field_count + 1), ")");
}

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_DERIVED_ROWS_HPP_
