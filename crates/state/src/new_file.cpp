// `NewFile`: a database built under a temporary name and renamed into place
// once complete.

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <service/state/connection.hpp>
#include <service/state/error.hpp>
#include <unistd.h>

#include "impl.hpp"

namespace service::state {

namespace {

[[noreturn]] void fail_system(const std::filesystem::path& path, std::string_view doing,
                              int error) {
    throw StateError(ErrorCode::io, path.string() + ": " + std::string(doing) + ": " +
                                        std::generic_category().message(error));
}

void sync_path(const std::filesystem::path& path, const std::filesystem::path& named, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) fail_system(named, "cannot sync", errno);
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) fail_system(named, "cannot sync", error);
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    // A path that cannot be looked at is left to the shared open to report.
    return error ? error != std::errc::no_such_file_or_directory
                 : status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

bool NewFile::possible(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path sibling = path;
        sibling += suffix;
        if (entry_exists(sibling)) return false;
    }
    return !path.filename().empty();
}

NewFile::NewFile(const std::filesystem::path& path) : path_(path) {
    // A name of its own beside the path, made with O_EXCL; the mode is the
    // one SQLite creates files with (less the umask).
    std::random_device random;
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        temporary_ = path;
        temporary_ += ".new-" + std::to_string(random() % 1000000000U);
        fd = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && (errno != EEXIST || tries == 10)) fail_system(path_, "cannot open", errno);
    }
    ::close(fd);
    try {
        connection_.emplace(Connection(std::make_unique<detail::FileState>(
            path.string(), temporary_.string(), Connection::default_busy_timeout,
            detail::Sharing::alone)));
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        throw;
    }
}

NewFile::~NewFile() {
    if (published_) return;
    connection_.reset();
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
}

void NewFile::publish() {
    connection_->file_->connection.execute("PRAGMA journal_mode = WAL", "cannot write");
    // The last connection closing a WAL file removes its empty log.
    connection_.reset();
    sync_path(temporary_, path_, O_RDONLY);
    // Renamed only if nothing is at the path; where the file system cannot
    // tell rename so, a hard link, which never replaces, does the same.
    int renamed =
        ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {
        renamed = ::link(temporary_.c_str(), path_.c_str());
        if (renamed == 0) ::unlink(temporary_.c_str());
    }
    if (renamed != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        if (error == EEXIST) {
            throw StateError(ErrorCode::moved,
                             path_.string() +
                                 ": cannot write: a file appeared there while it was built; "
                                 "nothing was written to it; try again");
        }
        fail_system(path_, "cannot rename the file built", error);
    }
    published_ = true;
    std::filesystem::path directory = path_.parent_path();
    if (directory.empty()) directory = ".";
    sync_path(directory, path_, O_RDONLY | O_DIRECTORY);
}

}  // namespace service::state
