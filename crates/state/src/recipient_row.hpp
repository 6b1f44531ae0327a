// Internal: a recipient as a row of the recipients table, for the whole-list
// write (many rows per statement), the upsert by id and the reads.

#ifndef SERVICE_STATE_SRC_RECIPIENT_ROW_HPP_
#define SERVICE_STATE_SRC_RECIPIENT_ROW_HPP_

#include <cstdint>
#include <string>

#include <service/customer_linker.hpp>

#include "lists.hpp"
#include "sql_text.hpp"
#include "sqlite.hpp"

namespace service::state::detail {

struct RecipientRow {
    using Record = Recipient;
    static constexpr std::string_view table = "recipients";
    // The columns after `position` (the list position), in the order `bind`
    // binds them (from value 2) and `read` reads them.
    static constexpr std::string_view fields =
        "recipient_id, user_id, discord_username, user_detail_1, user_detail_2, user_detail_3, "
        "recipient_detail_1, recipient_detail_2, recipient_detail_3, recipient_detail_4, "
        "recipient_detail_5, detail_list_1, detail_list_2";
    static constexpr int field_count = 13;

    // Binds `r` at `position` as values 1.. of a row of `row`, a `Statement`
    // or a `BatchInsert`; the encoded lists are built in `scratch` and
    // copied.
    template <typename Row>
    static void bind(Row& row, std::int64_t position, const Recipient& r, std::string& scratch) {
        row.bind(1, position);
        row.bind(2, r.recipient_id);
        row.bind(3, r.user_id);
        row.bind(4, r.discord_username);
        row.bind(5, r.user_detail_1);
        row.bind(6, r.user_detail_2);
        row.bind(7, r.user_detail_3);
        row.bind(8, r.recipient_detail_1);
        row.bind(9, r.recipient_detail_2);
        row.bind(10, r.recipient_detail_3);
        row.bind(11, r.recipient_detail_4);
        row.bind(12, r.recipient_detail_5);
        encode_list(r.detail_list_1, scratch);
        row.bind_blob_copy(13, scratch);
        encode_list(r.detail_list_2, scratch);
        row.bind_blob_copy(14, scratch);
    }

    // The recipient of the current row of a statement that selects `fields`
    // from column `first` on.
    static Recipient read(const Statement& s, int first, const Connection& connection) {
        return {
            .user_id = std::string(s.text(first + 1)),
            .discord_username = s.optional_text(first + 2),
            .user_detail_1 = s.optional_text(first + 3),
            .user_detail_2 = s.optional_text(first + 4),
            .user_detail_3 = s.optional_text(first + 5),
            .recipient_id = std::string(s.text(first)),
            .recipient_detail_1 = s.optional_text(first + 6),
            .recipient_detail_2 = s.optional_text(first + 7),
            .recipient_detail_3 = s.optional_text(first + 8),
            .recipient_detail_4 = s.optional_text(first + 9),
            .recipient_detail_5 = s.optional_text(first + 10),
            .detail_list_1 = read_list(s, first + 11, connection),
            .detail_list_2 = read_list(s, first + 12, connection),
        };
    }
};

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_RECIPIENT_ROW_HPP_
