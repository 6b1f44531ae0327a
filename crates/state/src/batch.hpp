// Internal: bulk inserts of a known number of rows, many rows per statement
// ("INSERT ... VALUES (?, ?), (?, ?), ..."), so that the cost of running a
// statement is paid once per batch rather than once per row. The SQL is made
// of the table's own column list and placeholders only, never of values.

#ifndef SERVICE_STATE_SRC_BATCH_HPP_
#define SERVICE_STATE_SRC_BATCH_HPP_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sqlite.hpp"

namespace service::state::detail {

class BatchInsert {
public:
    // Rows per statement; 64 rows of up to 16 columns stay far below
    // SQLite's limit on parameters.
    static constexpr std::size_t batch_rows = 64;

    // Inserts `rows` rows of `columns` values each with `insert`, the head
    // of the statement without its values: "INSERT INTO t (a, b)".
    BatchInsert(Connection& connection, std::string insert, int columns, std::size_t rows,
                std::string_view doing);

    // Binds value `column` (from 1) of the row being filled, as the
    // functions of `Statement` of the same names do. Texts bound with `bind`
    // must live until `end_row` of the batch's last row.
    template <typename Value>
    void bind(int column, const Value& value) {
        statement_->bind(base_ + column, value);
    }
    void bind_null(int column) { statement_->bind_null(base_ + column); }
    void bind_copy(int column, std::string_view text) {
        statement_->bind_copy(base_ + column, text);
    }
    void bind_blob_copy(int column, std::string_view bytes) {
        statement_->bind_blob_copy(base_ + column, bytes);
    }

    // Ends the row; runs the statement when its batch is full. More rows
    // than announced are refused with `StateError`.
    void end_row();
    // Throws `StateError` unless every announced row was inserted.
    void finish() const;

private:
    void prepare(std::size_t rows);

    Connection& connection_;
    std::string insert_;
    int columns_;
    std::string_view doing_;
    std::size_t left_;          // rows not yet bound
    std::size_t in_batch_ = 0;  // rows bound to the current statement
    std::size_t batch_ = 0;     // rows the current statement takes
    int base_ = 0;              // parameter before the current row's first
    std::unique_ptr<Statement> statement_;
};

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_BATCH_HPP_
