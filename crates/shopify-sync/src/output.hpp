// Where and how results are written: standard output or a file replaced only
// on success; a table, a JSON array or JSON Lines.

#ifndef SHOPIFY_SYNC_OUTPUT_HPP_
#define SHOPIFY_SYNC_OUTPUT_HPP_

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "table.hpp"

namespace shopify_sync {

enum class Format { table, json, jsonl };

// The destination of the results. With a path, bytes go to a new temporary
// file in the same directory, which `commit` renames over the path (over the
// file a symbolic link names, keeping the link); when the object is destroyed
// uncommitted, the temporary file is removed and the path is left as it was.
// A path that names something other than a file or directory (a device, a
// pipe) is written in place. Throws `InputError` on an I/O failure.
class Output {
public:
    explicit Output(const std::optional<std::string>& path);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    void write(std::string_view bytes);
    void commit();

private:
    void flush();

    int fd_ = 1;
    std::string path_;
    std::string temporary_;
    std::string replaced_;
    bool in_place_ = false;
    std::string buffer_;
    bool committed_ = false;
};

// Appends the JSON text of result i to a buffer.
using AppendRecord = std::function<void(std::string&, std::size_t)>;

// The cells of result i in a table, one per column; an absent one shows "-".
using TableCells = std::function<std::vector<std::optional<std::string>>(std::size_t)>;

// Writes `count` results in `format`. JSON and JSON Lines are serialised on
// up to `jobs` threads, `append` writing each result; a table shows `cells`
// of each, fits `width` (see `render_table`) and ends with `count_line`.
void write_results(Output& out, Format format, std::span<const Column> columns, std::size_t count,
                   const AppendRecord& append, const TableCells& cells, std::string_view count_line,
                   unsigned jobs, std::size_t width = static_cast<std::size_t>(-1));

// `value` as one line of compact JSON, invalid UTF-8 replaced by U+FFFD: for
// the results that are not rows (customers, webhook subscriptions).
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_OUTPUT_HPP_
