// A block of an export's lines, and the records parsing makes of it: what
// the block reader, the line parser and the filer pass along.

#ifndef SERVICE_SHOPIFY_SRC_EXPORT_BLOCK_HPP_
#define SERVICE_SHOPIFY_SRC_EXPORT_BLOCK_HPP_

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <service/shopify/mapping.hpp>
#include <service/shopify/store.hpp>

namespace service::shopify::detail {

inline bool is_blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A block of whole lines and, once parsed, what they hold.
//
// `text` keeps at least SIMDJSON_PADDING readable bytes after `size`, as
// simdjson requires; the records refer to `texts` for the gids the filing
// step checks.
struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
};

struct ParentRef {
    Span gid;
    std::size_t column = 0;
};

struct CustomerRecord {
    ShopifyCustomer customer;
    ShopifyCustomerProfile profile;
};

// The records `add_order` files, mapped already, each list in a map entry of
// its own (empty when the list is), so that filing it allocates nothing.
// `key` is set when one of the lists is empty, to erase that key.
struct OrderRecord {
    std::string key;
    FulfillmentsByOrder::node_type fulfillments;
    TrackingByOrder::node_type tracking;
    std::optional<ShopifyOrder> order;
};

// One non-blank line: its parents of a kept type, to be checked in order,
// and its record.
struct Record {
    std::size_t line = 0;  // in the block, from 1
    std::size_t parents_begin = 0;
    std::size_t parents_end = 0;
    Span gid;
    std::variant<std::monostate, CustomerRecord, OrderRecord> kept;
};

// A fault of the block's last record: `after_filing` when it is found only
// once the record would be filed (so a duplicate id comes first).
struct Fault {
    std::size_t line = 0;  // in the block, from 1
    std::size_t column = 0;
    std::string reason;
    bool after_filing = false;
};

struct Block {
    std::vector<char> text;
    std::size_t size = 0;
    // Set when reading failed after these lines: `error` is the stream's own
    // exception, or null for a stream gone bad.
    bool read_failed = false;
    std::exception_ptr read_error;

    // Filled by `parse_block`.
    std::size_t lines = 0;
    std::vector<Record> records;
    std::vector<ParentRef> parents;
    std::string texts;
    std::optional<Fault> fault;
    std::exception_ptr crash;  // anything else the parse threw
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_EXPORT_BLOCK_HPP_
