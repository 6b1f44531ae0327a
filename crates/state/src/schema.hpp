// Internal: the schema of the store and the migrations that bring a file of
// any earlier version up to `Connection::schema_version`.

#ifndef SERVICE_STATE_SRC_SCHEMA_HPP_
#define SERVICE_STATE_SRC_SCHEMA_HPP_

#include "sqlite.hpp"

namespace service::state::detail {

// How a file is opened: shared (WAL, synced at checkpoints), or alone, for a
// new file that no other connection opens until it is complete: no log on
// disk (the rollback journal in memory) and no syncs, which its owner makes.
enum class Sharing { shared, alone };

// Sets the connection's pragmas (WAL, foreign keys, synchronous, ...) and
// migrates the file to the current version in one write transaction. Throws
// `StateError` for a file that is not a database, holds tables of something
// else, or has a newer version than this build writes.
void open_schema(Connection& connection, Sharing sharing = Sharing::shared);

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_SCHEMA_HPP_
