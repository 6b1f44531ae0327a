// Internal: the records of the store's three maps (orders by customer,
// fulfillments and tracking by order) as rows of their tables, for the
// whole-map write (many rows per statement), the reads, the look-ups of
// `StoredSource` and the one-record apply. Each row holds the key its record
// is filed under and its position in that list; the record's own customer or
// order id, nearly always the key, is stored as NULL when equal to it and
// read back as the key.

#ifndef SERVICE_STATE_SRC_ORDER_ROWS_HPP_
#define SERVICE_STATE_SRC_ORDER_ROWS_HPP_

#include <cstdint>
#include <string>
#include <string_view>

#include <service/shipment_truth.hpp>

#include "lists.hpp"
#include "sql_text.hpp"
#include "sqlite.hpp"

namespace service::state::detail {

// Binds `id` as value `column` of `row`, or NULL when it equals the key its
// record is filed under.
template <typename Row>
void bind_unless_key(Row& row, int column, std::string_view id, std::string_view key) {
    if (id == key)
        row.bind_null(column);
    else
        row.bind(column, id);
}

// Each mapper names its table, the key column, the record's columns after
// the key and position as stored (`fields`, bound by `bind` from value 3,
// from a record or its packed view) and as read (`select`, read by `read`).

struct OrderRow {
    using Record = ShopifyOrder;
    static constexpr std::string_view table = "orders";
    static constexpr std::string_view key = "customer_key";
    static constexpr std::string_view fields = "id, customer_id, detail_list";
    static constexpr std::string_view select =
        "id, coalesce(customer_id, customer_key), detail_list";
    static constexpr int field_count = 3;

    template <typename Row, typename Order>
    static void bind(Row& row, std::string_view filed_under, std::int64_t position, const Order& o,
                     std::string& scratch) {
        row.bind(1, filed_under);
        row.bind(2, position);
        row.bind(3, o.id);
        bind_unless_key(row, 4, o.customer_id, filed_under);
        encode_list(o.detail_list, scratch);
        row.bind_blob_copy(5, scratch);
    }
    static ShopifyOrder read(const Statement& s, int first, const Connection& connection) {
        return {.id = std::string(s.text(first)),
                .customer_id = std::string(s.text(first + 1)),
                .detail_list = read_list(s, first + 2, connection)};
    }
};

struct FulfillmentRow {
    using Record = ShopifyFulfillment;
    static constexpr std::string_view table = "fulfillments";
    static constexpr std::string_view key = "order_key";
    static constexpr std::string_view fields = "order_id, status, detail, detail_list";
    static constexpr std::string_view select =
        "coalesce(order_id, order_key), status, detail, detail_list";
    static constexpr int field_count = 4;

    template <typename Row, typename Fulfillment>
    static void bind(Row& row, std::string_view filed_under, std::int64_t position,
                     const Fulfillment& f, std::string& scratch) {
        row.bind(1, filed_under);
        row.bind(2, position);
        bind_unless_key(row, 3, f.order_id, filed_under);
        row.bind(4, f.status);
        row.bind(5, f.detail);
        encode_list(f.detail_list, scratch);
        row.bind_blob_copy(6, scratch);
    }
    static ShopifyFulfillment read(const Statement& s, int first, const Connection& connection) {
        return {.order_id = std::string(s.text(first)),
                .status = std::string(s.text(first + 1)),
                .detail = s.optional_text(first + 2),
                .detail_list = read_list(s, first + 3, connection)};
    }
};

struct TrackingRow {
    using Record = ShopifyTracking;
    static constexpr std::string_view table = "tracking";
    static constexpr std::string_view key = "order_key";
    static constexpr std::string_view fields = "order_id, status";
    static constexpr std::string_view select = "coalesce(order_id, order_key), status";
    static constexpr int field_count = 2;

    template <typename Row, typename Tracking>
    static void bind(Row& row, std::string_view filed_under, std::int64_t position,
                     const Tracking& t, std::string& /*scratch*/) {
        row.bind(1, filed_under);
        row.bind(2, position);
        bind_unless_key(row, 3, t.order_id, filed_under);
        row.bind(4, t.status);
    }
    static ShopifyTracking read(const Statement& s, int first, const Connection& /*connection*/) {
        return {.order_id = std::string(s.text(first)), .status = std::string(s.text(first + 1))};
    }
};

// The head of a row's insert into the table of `Mapper` (one of the above),
// without its values: the key, the position, then the fields.
template <typename Mapper>
std::string keyed_insert() {
    return sql("INSERT INTO ", Mapper::table, " (", Mapper::key, ", position, ", Mapper::fields,
               ")");
}

// The insert of one row into `Mapper`'s table, its values ?1 on.
template <typename Mapper>
std::string keyed_values() {
    return values_of(keyed_insert<Mapper>(), Mapper::field_count + 2);
}

// The update of the row of `Mapper`'s table filed under the key ?1 at
// position ?2 to the fields ?3 on.
template <typename Mapper>
std::string keyed_update() {
    return sql("UPDATE ", Mapper::table, " SET (", Mapper::fields, ") = (",
               parameters(3, Mapper::field_count + 2), ") WHERE ", Mapper::key,
               " = ?1 AND position = ?2");
}

// The records of `Mapper`'s table filed under the key ?1, in list order.
template <typename Mapper>
std::string keyed_lookup() {
    return sql("SELECT ", Mapper::select, " FROM ", Mapper::table, " WHERE ", Mapper::key,
               " = ?1 ORDER BY position");
}

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_ORDER_ROWS_HPP_
