// Internal: SQL text joined from this program's own parts (table and column
// names, clauses, placeholders), never from input, so that each table's
// column list is written once, in its row mapper (the *_row.hpp headers),
// and every statement that names those columns is made from it.

#ifndef SERVICE_STATE_SRC_SQL_TEXT_HPP_
#define SERVICE_STATE_SRC_SQL_TEXT_HPP_

#include <string>
#include <string_view>

namespace service::state::detail {

// The parts one after the other.
template <typename... Parts>
std::string sql(const Parts&... parts) {
    std::string text;
    (text.append(std::string_view(parts)), ...);
    return text;
}

// The placeholders "?first, ..., ?last".
inline std::string parameters(int first, int last) {
    std::string text;
    for (int n = first; n <= last; ++n) {
        if (n != first) text.append(", ");
        text.append("?").append(std::to_string(n));
    }
    return text;
}

// A one-row insert: `insert`, the head "INSERT INTO t (a, b, ...)", with the
// values ?1 to ?`count`.
inline std::string values_of(std::string_view insert, int count) {
    return sql(insert, " VALUES (", parameters(1, count), ")");
}

// For the table of a row mapper whose rows stand at a list position: the
// head of a row's insert ("INSERT INTO t (position, fields...)"), without its
// values; the insert of one row, its values ?1 on; and the update of the row
// at position ?1 to the fields ?2 on.
template <typename Mapper>
std::string positioned_insert() {
    return sql("INSERT INTO ", Mapper::table, " (position, ", Mapper::fields, ")");
}
template <typename Mapper>
std::string positioned_values() {
    return values_of(positioned_insert<Mapper>(), Mapper::field_count + 1);
}
template <typename Mapper>
std::string positioned_update() {
    return sql("UPDATE ", Mapper::table, " SET (", Mapper::fields, ") = (",
               parameters(2, Mapper::field_count + 1), ") WHERE position = ?1");
}

// "a.x, a.y" for the alias "a" and the columns "x, y".
inline std::string qualified(std::string_view alias, std::string_view columns) {
    std::string text;
    while (!columns.empty()) {
        const std::size_t comma = columns.find(", ");
        text.append(alias).append(".").append(columns.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.append(", ");
        columns.remove_prefix(comma + 2);
    }
    return text;
}

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_SQL_TEXT_HPP_
