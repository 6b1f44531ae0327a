// `backup`: a consistent, checked copy of a store's file that may be in use.

#ifndef SERVICE_STATE_BACKUP_HPP_
#define SERVICE_STATE_BACKUP_HPP_

#include <cstdint>
#include <filesystem>

#include <service/state/error.hpp>

namespace service::state {

// What `backup` made.
struct BackupSummary {
    // The copy's size in bytes.
    std::uintmax_t bytes = 0;
    // The newest seq the copy's outbox has given out (the cursor of
    // GET /v1/events that follows it); 0 before any event.
    std::int64_t newest_seq = 0;
};

// Copies the database at `source` to `target` as of one committed write
// (VACUUM INTO: a reader, so the writers of a running service go on
// meanwhile), checks the copy with `PRAGMA integrity_check`, syncs it and
// renames it over `target`: an existing `target` is replaced only by a
// checked copy. The copy is one compact file, mode 0600, with no -wal or
// -shm beside it. Reads `source` without changing it. Throws `StateError`
// when `source` cannot be opened or is not a state database, or the copy
// cannot be written or fails its check (and then leaves nothing behind).
BackupSummary backup(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace service::state

#endif  // SERVICE_STATE_BACKUP_HPP_
