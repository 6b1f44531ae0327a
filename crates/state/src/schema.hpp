// Internal: the schema of the store and the migrations that bring a file of
// any earlier version up to `Connection::schema_version`.

#ifndef SERVICE_STATE_SRC_SCHEMA_HPP_
#define SERVICE_STATE_SRC_SCHEMA_HPP_

#include "sqlite.hpp"

namespace service::state::detail {

// Sets the connection's pragmas (WAL, foreign keys, synchronous, ...) and
// migrates the file to the current version in one write transaction. Throws
// `StateError` for a file that is not a database, holds tables of something
// else, or has a newer version than this build writes.
void open_schema(Connection& connection);

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_SCHEMA_HPP_
