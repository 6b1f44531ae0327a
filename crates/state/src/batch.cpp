// Bulk inserts; see batch.hpp.

#include "batch.hpp"

#include <algorithm>
#include <utility>

#include <service/state/error.hpp>

namespace service::state::detail {

BatchInsert::BatchInsert(Connection& connection, std::string insert, int columns, std::size_t rows,
                         std::string_view doing)
    : connection_(connection),
      insert_(std::move(insert)),
      columns_(columns),
      doing_(doing),
      left_(rows) {
    // With zero rows no statement is prepared and `statement_` stays null, so nothing may be
    // bound; `finish` passes at once.
    if (rows > 0) prepare(std::min(rows, batch_rows));
}

void BatchInsert::prepare(std::size_t rows) {
    std::string row = "(?";
    for (int c = 1; c < columns_; ++c) row += ", ?";
    row += ")";
    std::string sql = insert_ + " VALUES " + row;
    // Two rows of three columns give "(?, ?, ?), (?, ?, ?)", whose parameters number 1 to 6
    // straight through.
    for (std::size_t r = 1; r < rows; ++r) sql.append(", ").append(row);
    statement_ = std::make_unique<Statement>(connection_, sql, doing_);
    batch_ = rows;
    in_batch_ = 0;
    base_ = 0;
}

void BatchInsert::finish() const {
    // Batch sizes add up to the announced rows, so a zero here also means that the last statement
    // has run.
    if (left_ != 0)
        throw StateError(ErrorCode::other,
                         connection_.name() + ": " + std::string(doing_) + ": rows missing");
}

void BatchInsert::end_row() {
    if (left_ == 0)
        throw StateError(ErrorCode::other,
                         connection_.name() + ": " + std::string(doing_) + ": too many rows");
    --left_;
    if (++in_batch_ < batch_) {
        // With three columns the second row starts at base 3, so its column 1 is parameter 4.
        base_ += columns_;
        return;
    }
    statement_->run();
    // The last, partial batch gets a statement of its own size.
    if (left_ > 0 && left_ < batch_) {
        // For 150 rows the 64-row statement runs twice, then 22 rows are left and get their own.
        prepare(left_);
    } else {
        in_batch_ = 0;
        base_ = 0;
    }
}

}  // namespace service::state::detail
