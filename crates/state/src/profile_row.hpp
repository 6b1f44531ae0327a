// Internal: a customer profile as a row of the profiles table, and its match
// keys as rows of profile_keys, shared by the whole-store write (many rows
// per statement), the reads, the profile search and the one-record apply.

#ifndef SERVICE_STATE_SRC_PROFILE_ROW_HPP_
#define SERVICE_STATE_SRC_PROFILE_ROW_HPP_

#include <cstdint>
#include <string>
#include <string_view>

#include <service/shipment_truth.hpp>

#include "lists.hpp"
#include "sql_text.hpp"
#include "sqlite.hpp"

namespace service::state::detail {

struct ProfileRow {
    using Record = ShopifyCustomerProfile;
    static constexpr std::string_view table = "profiles";
    // The columns after `position` (the list position), in the order `bind`
    // binds them (from value 2) and `read` reads them.
    static constexpr std::string_view fields =
        "profile_detail_1, profile_detail_2, profile_detail_3, profile_detail_4, "
        "profile_detail_5, profile_detail_6, profile_detail_7, match_keys";
    static constexpr int field_count = 8;

    // Binds the row of profile `p` at `position` to `row`, a `Statement` or
    // a `BatchInsert`; the encoded match keys are built in `scratch` and
    // copied.
    template <typename Row>
    static void bind(Row& row, std::int64_t position, const ShopifyCustomerProfile& p,
                     std::string& scratch) {
        row.bind(1, position);
        row.bind(2, p.profile_detail_1);
        row.bind(3, p.profile_detail_2);
        row.bind(4, p.profile_detail_3);
        row.bind(5, p.profile_detail_4);
        row.bind(6, p.profile_detail_5);
        row.bind(7, p.profile_detail_6);
        row.bind(8, p.profile_detail_7);
        encode_list(p.match_keys, scratch);
        row.bind_blob_copy(9, scratch);
    }

    // The profile of the current row of a statement that selects `fields`
    // from column `first` on.
    static ShopifyCustomerProfile read(const Statement& s, int first,
                                       const Connection& connection) {
        return {.profile_detail_1 = std::string(s.text(first)),
                .profile_detail_2 = s.optional_text(first + 1),
                .profile_detail_3 = std::string(s.text(first + 2)),
                .profile_detail_4 = std::string(s.text(first + 3)),
                .profile_detail_5 = std::string(s.text(first + 4)),
                .profile_detail_6 = s.optional_text(first + 5),
                .profile_detail_7 = s.optional_text(first + 6),
                .match_keys = read_list(s, first + 7, connection)};
    }
};

// A profile's match key, A-Z folded (fold.hpp), and the profile's position:
// what the profile search looks up. A profile's keys that fold alike are one
// row, so that it is found once.
struct ProfileKeyRow {
    // The head of a row's insert (folded_key, profile), without its values.
    static constexpr std::string_view insert =
        "INSERT OR IGNORE INTO profile_keys (folded_key, profile)";
};

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_PROFILE_ROW_HPP_
