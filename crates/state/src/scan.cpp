// `RecordScan`: the tables read row by row through read connections that all
// see one committed write, the rows of a key gathered into reused records;
// `RecordLookup`: the targeted reads of a change.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <service/state/scan.hpp>

#include "impl.hpp"

namespace service::state {

// The SQLite connection of sqlite.hpp, not the public `state::Connection`.
using SqlConnection = detail::Connection;
using detail::Statement;
using detail::Transaction;

namespace {

constexpr std::string_view reading = "cannot read";

[[noreturn]] void damaged(const SqlConnection& connection) {
    throw StateError(ErrorCode::corrupt,
                     connection.name() + ": cannot read: a stored list is damaged");
}

// Decodes the list in `column` (lists.hpp) into `out`, reusing its texts.
void read_list_into(const Statement& statement, int column, const SqlConnection& connection,
                    std::vector<std::string>& out) {
    // The bytes are a run of entries, each a 4-byte length, lowest byte first, and then that many
    // bytes of text. For example 02 00 00 00 'a' 'b' is the one entry "ab", and a length of 02 01
    // 00 00 is 2 + 256 = 258. An empty blob is an empty list.
    std::string_view bytes = statement.blob(column);
    constexpr std::size_t length_bytes = 4;
    std::size_t count = 0;
    while (!bytes.empty()) {
        if (bytes.size() < length_bytes) damaged(connection);
        std::size_t size = 0;
        // Going through `unsigned char` matters: a plain `char` of 0x80 or more may be negative,
        // and its sign bits would fill the upper part of `size`.
        for (std::size_t i = 0; i < length_bytes; ++i)
            size |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
        bytes.remove_prefix(length_bytes);
        // The length comes from the stored bytes, so it is checked against what remains before it
        // is used; `substr` would silently cut a text short and `remove_prefix` must not go past
        // the end.
        if (bytes.size() < size) damaged(connection);
        // Entries left from the previous record are overwritten in place and keep their buffers;
        // the list grows only when this record has more entries than it holds.
        if (count == out.size()) out.emplace_back();
        out[count++].assign(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    // Drops what a longer previous list left behind. If decoding throws before this, `out` holds a
    // mix of new and old entries.
    out.resize(count);
}

// Assigning into a text that is already there reuses its buffer. A null column has to reset `out`,
// or the value of the record read before into the same object would remain.
void assign_optional(std::optional<std::string>& out, const Statement& statement, int column) {
    if (statement.is_null(column)) {
        out.reset();
    } else if (out) {
        out->assign(statement.text(column));
    } else {
        out.emplace(statement.text(column));
    }
}

// The view points into the statement's current row, so it must not be used after the next step or
// reset.
std::optional<std::string_view> optional_view(const Statement& statement, int column) {
    if (statement.is_null(column)) return std::nullopt;
    return statement.text(column);
}

// The WHERE clause of a key range over `column`.
std::string range_clause(std::string_view column, const KeyRange& range) {
    // The range is half-open, [from, to), so neighbouring ranges that share a bound neither
    // overlap nor leave a gap. ?2 appears only when there is an upper end, and `bind_range` must
    // bind by the same condition.
    std::string clause(" WHERE ");
    clause.append(column).append(" >= ?1");
    if (range.to) clause.append(" AND ").append(column).append(" < ?2");
    return clause;
}

void bind_range(Statement& statement, const KeyRange& range) {
    statement.bind(1, range.from);
    if (range.to) statement.bind(2, *range.to);
}

// Gives each key's run of rows of `statement` (key in column 0) as one list,
// merged in key order with the keys `empty` gives (column 0) that are stored
// without records. `fill(record, statement)` reads one row into a record.
template <typename Record, typename Fill>
std::size_t read_lists(const SqlConnection& connection, Statement& rows, Statement& empty,
                       const KeyedList<Record>& each, Fill fill) {
    // One list serves all keys and never shrinks, so records past `count` are leftovers of earlier
    // keys. For the same reason `fill` must overwrite each field that it is responsible for.
    std::vector<Record> list;
    std::size_t count = 0;
    std::size_t records = 0;
    std::string key;
    // Both statements stay one row ahead, and both must be ordered by key in byte order, as the
    // comparisons below are. With rows a, a, c and the empty key b, `each` gets a with two
    // records, b with none and c with one, and the result is 3.
    bool have_row = rows.step();
    bool have_empty = empty.step();
    while (have_row || have_empty) {
        if (have_empty && (!have_row || empty.text(0) < rows.text(0))) {
            each(empty.text(0), {});
            have_empty = empty.step();
            continue;
        }
        // Here the empty key is not below the row's key. Equality means that the key has records
        // and is also listed as having none, which contradicts itself.
        if (have_empty && empty.text(0) == rows.text(0)) {
            throw StateError(ErrorCode::corrupt,
                             connection.name() + ": cannot read: a key is stored twice");
        }
        // The key is copied because the steps in the loop below invalidate the row's text, while
        // the key is still needed to find the end of the run and for `each`.
        key.assign(rows.text(0));
        count = 0;
        do {
            if (count == list.size()) list.emplace_back();
            fill(list[count++], rows);
            have_row = rows.step();
        } while (have_row && rows.text(0) == key);
        // Records are counted, not keys, so keys without records add nothing. The span given to
        // `each` is valid only during the call, since the next key overwrites the list.
        records += count;
        each(key, std::span<const Record>(list.data(), count));
    }
    return records;
}

}  // namespace

// The scan's connections, each in a read transaction, and which are free.
struct RecordScan::Pool {
    // `transaction` must stay declared after `connection`: members are destroyed in reverse order,
    // so the transaction ends while its connection still exists.
    struct Reader {
        std::unique_ptr<SqlConnection> connection;
        std::unique_ptr<Transaction> transaction;
    };
    std::vector<Reader> readers;
    // Indexes into `readers`. `mutex` guards this list only; `readers` itself is filled by the
    // constructor and does not change while scans run, so a `Use` can reach its connection without
    // the lock.
    std::vector<std::size_t> free;
    std::mutex mutex;
    std::condition_variable freed;

    // A free reader, waiting for one; given back when the use ends.
    class Use {
    public:
        explicit Use(Pool& pool) : pool_(pool) {
            std::unique_lock lock(pool_.mutex);
            // The condition is tested under the lock and again after each wake-up, so a reader
            // that another thread took in the meantime is not taken twice. A scan holds its `Use`
            // while it calls `each`, so a callback that starts another scan needs a second free
            // reader, or it waits for good.
            pool_.freed.wait(lock, [&] { return !pool_.free.empty(); });
            index_ = pool_.free.back();
            pool_.free.pop_back();
        }
        // A copy would give the same index back twice, and two scans would then share one
        // connection.
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() {
            {
                const std::scoped_lock lock(pool_.mutex);
                pool_.free.push_back(index_);
            }
            // One reader came back, so one waiter is enough. The lock is already released, so the
            // woken thread does not run straight into it.
            pool_.freed.notify_one();
        }
        SqlConnection& connection() const { return *pool_.readers[index_].connection; }

    private:
        Pool& pool_;
        std::size_t index_ = 0;
    };
};

RecordScan::RecordScan(const RecordStore& records, unsigned parallel)
    : pool_(std::make_unique<Pool>()) {
    const detail::RecordState& impl = *records.impl_;
    // Each connection's read transaction takes its snapshot at its first
    // read; all must see the generation the first sees. A write in between
    // makes them start again, and after a few tries one connection reads
    // everything.
    constexpr int tries = 3;
    for (int attempt = 0;; ++attempt) {
        // Attempts 0 to 2 open the wanted number of readers, at least one even for a `parallel` of
        // 0. Attempt 3 opens a single one, whose generation can only equal itself, so the loop
        // ends there at the latest.
        const unsigned wanted = attempt < tries ? std::max(1U, parallel) : 1U;
        // Also ends the transactions of a failed attempt, whose snapshots may belong to different
        // writes.
        pool_->readers.clear();
        for (unsigned i = 0; i < wanted; ++i) {
            auto connection = std::make_unique<SqlConnection>(
                impl.connection.name(), impl.file.path, impl.file.busy_timeout);
            // A scan reads each page once: a small page cache will do.
            connection->execute("PRAGMA cache_size = -256", reading);
            pool_->readers.push_back({std::move(connection), nullptr});
        }
        bool same = true;
        // A second loop, so that all connections are open before the first snapshot is taken and
        // only these short reads lie between the first snapshot and the last. It stops at the
        // first mismatch: with generation 7 on reader 0 and 8 on reader 1, the others are not
        // asked.
        for (unsigned i = 0; i < wanted && same; ++i) {
            Pool::Reader& reader = pool_->readers[i];
            reader.transaction =
                std::make_unique<Transaction>(*reader.connection, Transaction::Kind::deferred);
            // This is the transaction's first read and so fixes its snapshot. A deferred
            // transaction sees no particular state before that, so nothing else may be read ahead
            // of it.
            const std::int64_t generation = detail::read_generation(*reader.connection);
            if (i == 0) {
                generation_ = generation;
                // Read in the same transaction as the generation, so the two describe the same
                // write.
                updated_at_ = detail::read_updated_at(*reader.connection);
            }
            same = generation == generation_;
        }
        if (same) break;
    }
    // Filled from the highest index down, because `Use` takes from the back: with three readers
    // the list is 2, 1, 0 and reader 0 goes out first.
    for (std::size_t i = pool_->readers.size(); i-- > 0;) pool_->free.push_back(i);
}

RecordScan::~RecordScan() = default;

std::size_t RecordScan::customers(const std::function<void(const CustomerKey&)>& each,
                                  unsigned part, unsigned parts) const {
    // Held until the method returns, so no other thread uses this connection while `each` runs.
    const Pool::Use use(*pool_);
    SqlConnection& connection = use.connection();
    // The first and last positions, each by its own look-up (one query of
    // both would read the whole table).
    const auto position = [&](const char* sql) -> std::optional<std::int64_t> {
        Statement bound(connection, sql, reading);
        const Statement::Reset reset(bound);
        if (!bound.step()) return std::nullopt;
        return bound.integer(0);
    };
    const auto first = position("SELECT position FROM customers ORDER BY position LIMIT 1");
    const auto last = position("SELECT position FROM customers ORDER BY position DESC LIMIT 1");
    const std::int64_t low = first.value_or(0);
    // An empty table gives low 0 and high -1, so the span is 0, `from` equals `to` and no row is
    // read.
    const std::int64_t high = last.value_or(-1);
    parts = std::max(parts, 1U);
    // Positions [from, to) of this part.
    const auto span = static_cast<double>(high - low + 1);
    // The start of a part uses the same formula as the end of the part before it, so both round
    // alike and each row falls in exactly one part. Positions 0 to 9 in 3 parts give [0, 3), [3,
    // 6) and [6, 10). Gaps between positions only make the parts uneven.
    const auto from = low + static_cast<std::int64_t>(span * part / parts);
    // The last part ends at `high + 1` outright, so rounding cannot drop the last row.
    const auto to =
        part + 1 == parts ? high + 1 : low + static_cast<std::int64_t>(span * (part + 1) / parts);
    Statement statement(connection,
                        "SELECT id, discord_username FROM customers "
                        "WHERE position >= ?1 AND position < ?2 ORDER BY position",
                        reading);
    const Statement::Reset reset(statement);
    statement.bind(1, from);
    statement.bind(2, to);
    std::size_t count = 0;
    while (statement.step()) {
        // The views are valid only during this call; a callback that keeps an id has to copy it.
        each({.id = statement.text(0), .discord_username = optional_view(statement, 1)});
        ++count;
    }
    return count;
}

std::vector<KeyRange> RecordScan::ranges(StoredMap map, unsigned parts) const {
    std::string_view table = "orders";
    std::string_view column = "customer_key";
    if (map != StoredMap::orders) {
        table = map == StoredMap::fulfillments ? "fulfillments" : "tracking";
        column = "order_key";
    }
    // The first and last keys, each by its own look-up down the key's index.
    const Pool::Use use(*pool_);
    const auto edge_key = [&](std::string_view order) {
        std::string sql("SELECT ");
        sql.append(column).append(" FROM ").append(table).append(" ORDER BY ").append(column);
        sql.append(order).append(" LIMIT 1");
        Statement bound(use.connection(), sql, reading);
        const Statement::Reset reset(bound);
        // The text is copied because the statement and its row are gone when the lambda returns.
        // An empty table gives an empty key at both ends, which the test below turns into a single
        // range.
        return bound.step() ? std::string(bound.text(0)) : std::string();
    };
    const std::string first = edge_key("");
    const std::string last = edge_key(" DESC");
    // Starts with one range over everything, which the loop at the end cuts up. The last range
    // keeps no upper end, so keys after `last`, such as those found only in `empty_lists`, still
    // belong to a range.
    std::vector<KeyRange> ranges{KeyRange{}};
    if (parts <= 1 || first >= last) return ranges;
    // The keys as numbers, from the first byte where they differ: digits in
    // the base of the bytes the two keys use there (base 10 for decimal
    // ids), so that keys spread evenly over those bytes split evenly.
    std::size_t common = 0;
    while (common < first.size() && first[common] == last[common]) ++common;
    // The number of bytes looked at after the common start. Keys that differ only further on are
    // not told apart here, which affects how evenly the keys are split but not which range holds a
    // key.
    constexpr std::size_t digits = 12;
    unsigned char lowest = 0xFF;
    unsigned char highest = 0;
    for (const std::string* key : {&first, &last}) {
        for (std::size_t i = common; i < key->size() && i < common + digits; ++i) {
            const auto c = static_cast<unsigned char>((*key)[i]);
            lowest = std::min(lowest, c);
            highest = std::max(highest, c);
        }
    }
    if (lowest > highest) lowest = highest = 0;
    const long double base = static_cast<long double>(highest - lowest) + 1;
    const auto number = [&](const std::string& key) {
        long double n = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const std::size_t at = common + i;
            // A key that ends early is filled up with the lowest byte, the digit 0, so that both
            // numbers have the same count of digits and compare as the texts do.
            const auto c = at < key.size() ? static_cast<unsigned char>(key[at]) : lowest;
            n = n * base + static_cast<long double>(std::clamp(c, lowest, highest) - lowest);
        }
        return n;
    };
    const long double low = number(first);
    const long double high = number(last);
    for (unsigned p = 1; p < parts; ++p) {
        // From "1000" to "1999" in 2 parts, the common start is "1", the base is 10 and the
        // numbers are 0 and 999000000000. The middle, 499500000000, becomes the tail, so the
        // second range starts at "1499500000000": "1499" sorts before it and "1500" after it.
        long double n = low + (high - low) * p / parts;
        std::string tail(digits, '\0');
        // Writes the digits from the last to the first, undoing `number`. Rounding in a large base
        // may shift a start a little; that is harmless to coverage, because the same text ends one
        // range and begins the next.
        for (std::size_t i = digits; i-- > 0;) {
            const long double digit = std::fmod(n, base);
            tail[i] = static_cast<char>(lowest + static_cast<unsigned>(digit));
            n = std::floor(n / base);
        }
        std::string start = first.substr(0, common) + tail;
        // Starts must strictly increase, or a range would be empty or run backwards. Close keys
        // can give the same start more than once: for "a" and "ab" the base is 1 and every start
        // is alike, so only the first is kept. The result may therefore have fewer ranges than
        // `parts`.
        if (start <= ranges.back().from) continue;
        ranges.back().to = start;
        ranges.push_back({.from = start});
    }
    return ranges;
}

// Reads the whole list on one reader, in list order. The views in each `RecipientKey` last only
// for the call.
std::size_t RecordScan::recipients(const std::function<void(const RecipientKey&)>& each) const {
    const Pool::Use use(*pool_);
    Statement statement(use.connection(),
                        "SELECT recipient_id, user_id, discord_username FROM recipients "
                        "ORDER BY position",
                        reading);
    const Statement::Reset reset(statement);
    std::size_t count = 0;
    while (statement.step()) {
        each({.recipient_id = statement.text(0),
              .user_id = statement.text(1),
              .discord_username = optional_view(statement, 2)});
        ++count;
    }
    return count;
}

namespace {

// The lists of map `map`, stored in `table` keyed by `key_column`, with the
// record columns `columns` read by `fill`.
template <typename Record, typename Fill>
std::size_t scan_map(SqlConnection& connection, std::string_view map, std::string_view table,
                     std::string_view key_column, std::string_view columns,
                     const KeyedList<Record>& each, const KeyRange& range, Fill fill) {
    std::string sql("SELECT ");
    sql.append(key_column).append(", ").append(columns).append(" FROM ").append(table);
    sql.append(range_clause(key_column, range)).append(" ORDER BY ");
    sql.append(key_column).append(", position");
    // The key is column 0, as `read_lists` expects, so `fill` finds the record's columns from 1
    // on.
    Statement rows(connection, sql, reading);
    const Statement::Reset reset_rows(rows);
    bind_range(rows, range);
    std::string empty_sql("SELECT key FROM empty_lists");
    // The same range limits both statements, so a key without records is given by exactly one of
    // the ranges that `ranges` returns. The map's name is part of the text and takes no parameter,
    // which lets `bind_range` serve both.
    empty_sql.append(range_clause("key", range)).append(" AND map = '");
    empty_sql.append(map).append("' ORDER BY key");
    Statement empty(connection, empty_sql, reading);
    const Statement::Reset reset_empty(empty);
    bind_range(empty, range);
    return read_lists<Record>(connection, rows, empty, each, fill);
}

// The first column of every row that `sql` selects with ?1 bound to `key`.
std::vector<std::string> texts_of(SqlConnection& connection, std::string_view sql,
                                  std::string_view key) {
    Statement statement(connection, sql, reading);
    const Statement::Reset reset(statement);
    statement.bind(1, key);
    // The texts are copied out of the rows, so the result outlives the statement.
    std::vector<std::string> texts;
    while (statement.step()) texts.emplace_back(statement.text(0));
    return texts;
}

}  // namespace

std::size_t RecordScan::orders(const KeyedList<ShopifyOrder>& each, const KeyRange& range) const {
    const Pool::Use use(*pool_);
    SqlConnection& connection = use.connection();
    // An order stored without a customer id of its own takes the key it is filed under, so
    // `customer_id` is filled either way.
    return scan_map<ShopifyOrder>(connection, "orders", "orders", "customer_key",
                                  "id, coalesce(customer_id, customer_key), detail_list", each,
                                  range, [&](ShopifyOrder& order, const Statement& s) {
                                      order.id.assign(s.text(1));
                                      order.customer_id.assign(s.text(2));
                                      read_list_into(s, 3, connection, order.detail_list);
                                  });
}

std::size_t RecordScan::fulfillments(const KeyedList<ShopifyFulfillment>& each,
                                     const KeyRange& range) const {
    const Pool::Use use(*pool_);
    SqlConnection& connection = use.connection();
    return scan_map<ShopifyFulfillment>(
        connection, "fulfillments", "fulfillments", "order_key",
        "coalesce(order_id, order_key), status, detail, detail_list", each, range,
        [&](ShopifyFulfillment& fulfillment, const Statement& s) {
            fulfillment.order_id.assign(s.text(1));
            fulfillment.status.assign(s.text(2));
            // `detail` may be null, unlike the texts around it, and must then be cleared of what
            // the reused record held before.
            assign_optional(fulfillment.detail, s, 3);
            read_list_into(s, 4, connection, fulfillment.detail_list);
        });
}

std::size_t RecordScan::tracking(const KeyedList<ShopifyTracking>& each,
                                 const KeyRange& range) const {
    const Pool::Use use(*pool_);
    return scan_map<ShopifyTracking>(use.connection(), "tracking", "tracking", "order_key",
                                     "coalesce(order_id, order_key), status", each, range,
                                     [](ShopifyTracking& tracking, const Statement& s) {
                                         tracking.order_id.assign(s.text(1));
                                         tracking.status.assign(s.text(2));
                                     });
}

// Keeps only a pointer, so the store must outlive the lookup. Unlike `RecordScan`, which opens
// connections of its own, the look-ups run on the store's connection and are not tied to one
// snapshot by anything here.
RecordLookup::RecordLookup(const RecordStore& records) : records_(&records) {}

std::vector<std::string> RecordLookup::keys_of_order(std::string_view order_id) const {
    // An order id may be stored under several customers, or several times under one; DISTINCT
    // gives each customer key once.
    return texts_of(records_->impl_->connection,
                    "SELECT DISTINCT customer_key FROM orders WHERE id = ?1 ORDER BY customer_key",
                    order_id);
}

std::vector<std::string> RecordLookup::orders_naming(std::string_view customer_id) const {
    // An order filed under key A with customer id B is found for A and for B. One without a
    // customer id is found by its key alone.
    return texts_of(records_->impl_->connection,
                    "SELECT DISTINCT id FROM orders WHERE customer_key = ?1 "
                    "OR coalesce(customer_id, customer_key) = ?1 ORDER BY id",
                    customer_id);
}

// A key stored with an empty list counts as held too, so the answer is whether the map has the
// key, not whether it has any order.
bool RecordLookup::holds_orders_of(std::string_view key) const {
    Statement statement(records_->impl_->connection,
                        "SELECT EXISTS (SELECT 1 FROM orders WHERE customer_key = ?1) OR "
                        "EXISTS (SELECT 1 FROM empty_lists WHERE map = 'orders' AND key = ?1)",
                        reading);
    const Statement::Reset reset(statement);
    statement.bind(1, key);
    return statement.step() && statement.integer(0) != 0;
}

// One entry for each customer row with this id, in list order: nullopt stands for a customer
// without a username, while an empty result means that no customer has the id.
std::vector<std::optional<std::string>> RecordLookup::usernames_of(
    std::string_view customer_id) const {
    Statement statement(records_->impl_->connection,
                        "SELECT discord_username FROM customers WHERE id = ?1 ORDER BY position",
                        reading);
    const Statement::Reset reset(statement);
    statement.bind(1, customer_id);
    std::vector<std::optional<std::string>> usernames;
    while (statement.step()) usernames.push_back(statement.optional_text(0));
    return usernames;
}

}  // namespace service::state
