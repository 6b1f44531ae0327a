// Reading the JSON Lines result of a bulk operation (see `bulk_queries`).
//
// One pass over blocks of whole lines: each line is one object; a node of a nested
// connection carries "__parentId", the gid of an object on an earlier line.
// Objects are told apart by the type in their gid
// ("gid://shopify/<Type>/<number>"): Customer and Order lines are kept, lines
// of any other type are skipped. Memory grows with the records kept, not with
// the file: the lines of a few blocks at a time are held, parsed on several
// threads and filed in the store in file order on the calling thread.

#ifndef SERVICE_SHOPIFY_BULK_EXPORT_HPP_
#define SERVICE_SHOPIFY_BULK_EXPORT_HPP_

#include <cstddef>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <service/shopify/mapping.hpp>
#include <service/shopify/store.hpp>

namespace service::shopify {

// A bulk export that cannot be read. `what()` reads "line N: column C:
// <reason>", "line N: <reason>" when the column is not known, or just the
// reason when the fault concerns no line ("<path>: cannot be opened").
class ExportError : public std::runtime_error {
public:
    ExportError(std::size_t line, std::size_t column, const std::string& reason);
    // The 1-based line of the fault; 0 when it concerns no line.
    std::size_t line() const noexcept { return line_; }
    // The 1-based byte column in that line; 0 when not known.
    std::size_t column() const noexcept { return column_; }
    // The fault without its place.
    const std::string& reason() const noexcept { return reason_; }

private:
    std::size_t line_;
    std::size_t column_;
    std::string reason_;
};

// How `read_bulk_export` shares out its work; the defaults suit any export.
struct ExportReadOptions {
    // Threads that parse lines, beside the calling thread, which reads the
    // stream and files the records in order; 0 for one per hardware thread
    // (at most 8). With 1, everything happens on the calling thread.
    std::size_t threads = 0;
    // The bytes of whole lines parsed at a time by one thread (a block holds
    // at least one line, however long). Some blocks of this size are held at
    // once, a few per thread.
    std::size_t block_bytes = std::size_t{1} << 20U;
    // The export's size in bytes when known (0 otherwise): the store's
    // tables are sized from it, so that they seldom grow. Reading from a
    // path finds it by itself.
    std::size_t size_hint = 0;

    bool operator==(const ExportReadOptions&) const = default;
};

// Reads a bulk export into a store snapshot: customers through
// `add_customer`, orders through `add_order(..., TrackingFrom::timestamps)`,
// in file order.
//
// An order's customer is its "__parentId" when that is a customer, otherwise
// its `customer { id }`. Blank lines are skipped. Throws `ExportError` for a
// line that is not one JSON object, an object without a text `id`, a
// "__parentId" that no earlier line had as `id`, a known field of the wrong
// type, or a `metafield` whose `namespace`/`key` (when selected) differ from
// `options`; and for a stream that fails while reading (on the line after
// the last one read whole). When several lines are at fault, the first in
// the file is reported, whatever `read` says.
Store read_bulk_export(std::istream& in, const MappingOptions& options = {},
                       const ExportReadOptions& read = {});

// The same, from a file; a file that cannot be opened is an `ExportError`.
Store read_bulk_export(const std::filesystem::path& path, const MappingOptions& options = {},
                       const ExportReadOptions& read = {});

// Whether `head`, the start of a file, looks like a bulk export: its first
// non-blank line is a JSON object whose `id` is a text starting with
// "gid://shopify/". Never throws.
bool looks_like_bulk_export(std::string_view head);

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_BULK_EXPORT_HPP_
