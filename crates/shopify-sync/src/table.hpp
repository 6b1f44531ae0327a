// Results as a table for people: columns of keys (ids), always whole, and of
// details, which a narrow table wraps or leaves out.

#ifndef SHOPIFY_SYNC_TABLE_HPP_
#define SHOPIFY_SYNC_TABLE_HPP_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shopify_sync {

// A column of the table: its header and whether it is a detail, which a
// narrow table may wrap or leave out. The other columns are keys (ids),
// always shown whole.
struct Column {
    std::string_view header;
    bool detail = false;
};

// The width a table written to `output` (standard output when absent) fits:
// $COLUMNS when it holds a positive number, else the terminal's width when
// standard output is a terminal, else no limit.
std::size_t table_width(const std::optional<std::string>& output);

// The table of `rows` (one cell per column each), with a trailing newline. Key cells are never cut.
// When the table is wider than `width` columns, detail columns are narrowed (their cells wrapped
// onto further lines, at spaces where they can be) down to the width of their header, and when that
// is not enough the rightmost detail columns are left out and named after the count line. Only keys
// that are wider than `width` themselves make a table wider.
std::string render_table(std::span<const Column> columns,
                         std::span<const std::vector<std::string>> rows,
                         std::string_view count_line, std::size_t width);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_TABLE_HPP_
