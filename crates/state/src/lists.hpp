// Internal: a list of texts as one BLOB column, so a record's list is stored
// in its own row, in order, whatever bytes its entries hold. Each entry is
// its length (4 bytes, little-endian) followed by its bytes; the empty list
// is the empty blob. No escaping, so no entry can be misread as a separator.

#ifndef SERVICE_STATE_SRC_LISTS_HPP_
#define SERVICE_STATE_SRC_LISTS_HPP_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <service/records/packed_store.hpp>

namespace service::state::detail {

class Connection;
class Statement;

// Replaces `out` with the encoding of `list` (`out`'s capacity is reused).
void encode_list(std::span<const std::string> list, std::string& out);
void encode_list(const records::PackedTexts& list, std::string& out);

// The list that `bytes` encodes; absent when `bytes` is not such an encoding.
std::optional<std::vector<std::string>> decode_list(std::string_view bytes);

// The list in `column` of the current row of `statement`; throws
// `StateError` (`ErrorCode::corrupt`) when the column holds no encoding.
std::vector<std::string> read_list(const Statement& statement, int column,
                                   const Connection& connection);

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_LISTS_HPP_
