// Internal: a customer profile as a row of the profiles table, shared by the
// whole-store write (many rows per statement) and the one-record apply.

#ifndef SERVICE_STATE_SRC_PROFILE_ROW_HPP_
#define SERVICE_STATE_SRC_PROFILE_ROW_HPP_

#include <cstdint>
#include <string>

#include <service/shipment_truth.hpp>

#include "lists.hpp"

namespace service::state::detail {

// The head of a profile row's insert; its values are bound by
// `bind_profile_row`, in this order.
inline constexpr const char* profile_insert =
    "INSERT INTO profiles (position, profile_detail_1, profile_detail_2, profile_detail_3, "
    "profile_detail_4, profile_detail_5, profile_detail_6, profile_detail_7, match_keys)";
inline constexpr int profile_columns = 9;

// Binds the row of profile `p` at `position` to `row`, a `Statement` or a
// `BatchInsert`; the encoded match keys are built in `scratch` and copied.
template <typename Row>
void bind_profile_row(Row& row, std::int64_t position, const ShopifyCustomerProfile& p,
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

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_PROFILE_ROW_HPP_
