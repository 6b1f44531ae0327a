// What the store throws: `StateError`, with a code that says what kind of
// failure it was, so that a caller decides (retry, refuse, alert) without
// reading the message; and `GenerationMoved`, the write built from a
// generation the file has left.

#ifndef SERVICE_STATE_ERROR_HPP_
#define SERVICE_STATE_ERROR_HPP_

#include <stdexcept>
#include <string>

namespace service::state {

// The kind of a `StateError`.
enum class ErrorCode {
    // Another writer held the database past the busy timeout (or readers
    // kept a checkpoint from completing): worth trying again.
    busy,
    // The write was built from a generation the file has left
    // (`GenerationMoved`): build it again from the file and try again.
    moved,
    // A file of a newer schema version than this build's, or not this
    // program's database (tables but no version).
    schema,
    // Not a database, or one whose pages or rows are damaged (a stored list
    // that does not decode, a copy that fails its integrity check).
    corrupt,
    // The file cannot be opened, read or written: a missing or unwritable
    // directory, a read-only file, an I/O error, a full disk.
    io,
    // Anything else: a write the store refuses (derived rows that do not fit
    // the recipients, a constraint), or a failure of SQLite itself.
    other,
};

// A database that cannot be opened, read or written. `what()` names the file
// and what was being done ("state.db: cannot open: unable to open database
// file"); a database held by another writer past the busy timeout says so
// ("...: database is locked by another writer"). `code()` says what kind of
// failure it was.
class StateError : public std::runtime_error {
public:
    StateError(ErrorCode code, const std::string& what) : std::runtime_error(what), code_(code) {}

    ErrorCode code() const noexcept { return code_; }

private:
    ErrorCode code_;
};

// A write refused, with nothing written, because the file was no longer at
// the generation the caller built the write from: another connection wrote
// in between. Build it anew from what the file now holds and try again. Its
// code is `ErrorCode::moved`.
class GenerationMoved : public StateError {
public:
    explicit GenerationMoved(const std::string& what) : StateError(ErrorCode::moved, what) {}
};

}  // namespace service::state

#endif  // SERVICE_STATE_ERROR_HPP_
