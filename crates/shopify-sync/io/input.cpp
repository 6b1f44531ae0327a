/*
 * Loads a whole input, from a path, standard input or memory, into a named buffer with the padding
 * simdjson needs, and turns byte offsets in it into positions for error messages. `load_input`
 * opens the descriptor and `read_all` fills the buffer: directly when a regular file keeps its
 * reported size, otherwise through a growing string that `input_from_bytes` copies. Read and open
 * failures become an `InputError` that starts with the input's name. The UTF-8 check stands apart
 * and works on any text.
 */
#include "input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace shopify_sync {
namespace {

// Closes a descriptor that this code opened.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        // A negative value is a failed open, which leaves nothing to close.
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The caller passes `errno` by value, so building the message here cannot change the error being
// reported.
[[noreturn]] void fail_io(const std::string& name, std::string_view what, int error) {
    throw InputError(name + ": " + std::string(what) + ": " + std::strerror(error));
}

// Reads from `fd` into `buffer` from byte `used` on, growing it as needed;
// returns the number of bytes held.
std::size_t read_into(int fd, const std::string& name, std::string& buffer, std::size_t used) {
    constexpr std::size_t chunk = std::size_t{1} << 16;
    for (;;) {
        // At least 64 KiB is free before each read, and doubling keeps the copying linear in the
        // input's size. An empty buffer grows to 65536 bytes, and once those are full, to 131072.
        if (buffer.size() - used < chunk) buffer.resize(std::max(buffer.size() * 2, used + chunk));
        const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
        // End of input. The buffer is usually longer than `used`, so the caller must cut it to the
        // returned length.
        if (got == 0) return used;
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_io(name, "cannot read", errno);
        }
        used += static_cast<std::size_t>(got);
    }
}

InputFile read_all(int fd, const std::string& name) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail_io(name, "cannot read", errno);
    if (S_ISDIR(info.st_mode)) throw InputError(name + ": cannot read: it is a directory");

    // A regular file goes straight into the padded buffer when it reads back
    // at the size it reported; anything else is collected first.
    std::string collected;
    // A reported size of 0 proves nothing, since files under /proc report it and still have
    // content, so those take the growing path too.
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        const auto size = static_cast<std::size_t>(info.st_size);
        simdjson::padded_string bytes(size);
        if (bytes.data() == nullptr) throw InputError(name + ": cannot read: out of memory");
        std::size_t used = 0;
        while (used < size) {
            const ssize_t got = ::read(fd, bytes.data() + used, size - used);
            // The file ended before its reported size, so it shrank after the `fstat`.
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                fail_io(name, "cannot read", errno);
            }
            used += static_cast<std::size_t>(got);
        }
        // Reading one byte past the reported size shows whether the file has grown since.
        char probe = 0;
        ssize_t more = 0;
        do {
            more = ::read(fd, &probe, 1);
        } while (more < 0 && errno == EINTR);
        if (more < 0) fail_io(name, "cannot read", errno);
        if (used == size && more == 0) return InputFile{.name = name, .bytes = std::move(bytes)};
        // The descriptor has already moved past these bytes, so they must be kept, with the probe
        // byte after them, before reading on.
        collected.assign(bytes.data(), used);
        if (more == 1) collected.push_back(probe);
    }
    collected.resize(read_into(fd, name, collected, collected.size()));
    return input_from_bytes(name, collected);
}

}  // namespace

InputFile load_input(const std::string& path) {
    if (path == "-") return read_all(STDIN_FILENO, "<stdin>");
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_io(path, "cannot open", errno);
    return read_all(fd.get(), path);
}

InputFile input_from_bytes(std::string name, std::string_view bytes) {
    return InputFile{.name = std::move(name), .bytes = simdjson::padded_string(bytes)};
}

TextLocation locate(std::string_view text, std::size_t offset) {
    // An offset past the end counts as the end, so an error at the end of input still gets a
    // position.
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

// Returns the offset of the first byte of the bad sequence, or `text.size()` when all of the text
// is valid, so callers compare the result with the size.
std::size_t first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;  // bounds of the second byte
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the invalid case.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return i;
        }
        // The text ends inside a sequence. This check also keeps the loop below within the text.
        if (i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Only the second byte has a narrowed range: E0 80 80 fails here because 0x80 is below
            // 0xA0.
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (next < lo || next > hi) return i;
        }
        i += length;
    }
    return text.size();
}

}  // namespace shopify_sync
