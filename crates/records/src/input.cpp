// Loading inputs whole, with a bound on their size, and placing a byte of
// one by line and column (input.hpp).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <service/records/input.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace service::records {
namespace {

// Closes a descriptor that this code opened.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail_io(const std::string& name, std::string_view what, int error) {
    throw InputError(name + ": " + std::string(what) + ": " + std::strerror(error));
}

[[noreturn]] void too_large(const std::string& name, std::size_t max_bytes) {
    std::string limit = std::to_string(max_bytes) + " bytes";
    if (max_bytes == kMaxInputBytes) limit += ", the JSON parser's largest document";
    throw InputError(name + ": cannot read: larger than the input limit of " + limit);
}

// Reads from `fd` into `buffer` from byte `used` on, growing it as needed,
// until the end or past `max_bytes`; returns the number of bytes held.
std::size_t read_into(int fd, const std::string& name, std::string& buffer, std::size_t used,
                      std::size_t max_bytes) {
    constexpr std::size_t chunk = std::size_t{1} << 16;
    // One byte beyond the limit tells that there is more.
    const std::size_t most = max_bytes + 1;
    for (;;) {
        if (used >= most) too_large(name, max_bytes);
        if (buffer.size() - used < chunk)
            buffer.resize(std::min(most, std::max(buffer.size() * 2, used + chunk)));
        const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (got == 0) return used;
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_io(name, "cannot read", errno);
        }
        used += static_cast<std::size_t>(got);
    }
}

// Reads a regular file straight into `bytes`, allocated at the size the file
// reported. When it reads back at another size (it changed meanwhile),
// returns false and leaves the bytes read so far in `collected`.
bool read_regular(int fd, const std::string& name, simdjson::padded_string& bytes,
                  std::string& collected) {
    if (bytes.data() == nullptr) throw InputError(name + ": cannot read: out of memory");
    const std::size_t size = bytes.size();
    std::size_t used = 0;
    while (used < size) {
        const ssize_t got = ::read(fd, bytes.data() + used, size - used);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_io(name, "cannot read", errno);
        used += static_cast<std::size_t>(got);
    }
    char probe = 0;
    ssize_t more = 0;
    do {
        more = ::read(fd, &probe, 1);
    } while (more < 0 && errno == EINTR);
    if (more < 0) fail_io(name, "cannot read", errno);
    if (used == size && more == 0) return true;
    collected.assign(bytes.data(), used);
    if (more == 1) collected.push_back(probe);
    return false;
}

InputFile read_all(int fd, const std::string& name, std::size_t max_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail_io(name, "cannot read", errno);
    if (S_ISDIR(info.st_mode)) throw InputError(name + ": cannot read: it is a directory");
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > max_bytes)
        too_large(name, max_bytes);

    // Anything but a regular file whose size holds is collected first.
    std::string collected;
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        InputFile file{.name = name,
                       .bytes = simdjson::padded_string(static_cast<std::size_t>(info.st_size))};
        if (read_regular(fd, name, file.bytes, collected)) return file;
    }
    collected.resize(read_into(fd, name, collected, collected.size(), max_bytes));
    return input_from_bytes(name, collected);
}

}  // namespace

InputFile load_input_from(int fd, const std::string& name, std::size_t max_bytes) {
    return read_all(fd, name, max_bytes);
}

InputFile load_input(const std::string& path, std::size_t max_bytes) {
    if (path == "-") return read_all(STDIN_FILENO, "<stdin>", max_bytes);
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_io(path, "cannot open", errno);
    return read_all(fd.get(), path, max_bytes);
}

InputFile input_from_bytes(std::string name, std::string_view bytes) {
    return InputFile{.name = std::move(name), .bytes = simdjson::padded_string(bytes)};
}

TextLocation locate(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column =
        line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return TextLocation{.line = line + 1, .column = column};
}

std::string message_at(const InputFile& file, std::size_t offset, std::string_view message) {
    const TextLocation where = locate(std::string_view(file.bytes), offset);
    return file.name + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) +
           ": " + std::string(message);
}

}  // namespace service::records
