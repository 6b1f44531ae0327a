// Internal: a customer as a row of the customers table, for the whole-list
// write (many rows per statement), the reads and the one-record apply.

#ifndef SERVICE_STATE_SRC_CUSTOMER_ROW_HPP_
#define SERVICE_STATE_SRC_CUSTOMER_ROW_HPP_

#include <cstdint>
#include <string>

#include <service/customer_linker.hpp>

#include "sql_text.hpp"
#include "sqlite.hpp"

namespace service::state::detail {

struct CustomerRow {
    using Record = ShopifyCustomer;
    static constexpr std::string_view table = "customers";
    // The columns after `position` (the list position), in the order `bind`
    // binds them (from value 2) and `read` reads them.
    static constexpr std::string_view fields = "id, detail, discord_username";
    static constexpr int field_count = 3;

    // Binds `c` at `position` as values 1.. of a row of `row`, a `Statement`
    // or a `BatchInsert`.
    template <typename Row>
    static void bind(Row& row, std::int64_t position, const ShopifyCustomer& c) {
        row.bind(1, position);
        row.bind(2, c.id);
        row.bind(3, c.detail);
        row.bind(4, c.discord_username);
    }

    // The customer of the current row of a statement that selects `fields`
    // from column `first` on.
    static ShopifyCustomer read(const Statement& s, int first, const Connection& /*connection*/) {
        return {.id = std::string(s.text(first)),
                .detail = s.optional_text(first + 1),
                .discord_username = s.optional_text(first + 2)};
    }
};

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_CUSTOMER_ROW_HPP_
