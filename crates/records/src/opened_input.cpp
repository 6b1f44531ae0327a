// An input opened once (opened_input.hpp): its head read first, then the
// rest whole or as a stream over the same descriptor.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <streambuf>

#include <fcntl.h>
#include <service/records/opened_input.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace service::records {
namespace {

// Takes an input from a path or standard input, reads a bounded head at construction, then gives
// the content as one block or as a stream. Reading the head moves the descriptor, so `read_whole`
// seeks back on a regular file and otherwise puts the head in front of what follows, while
// `Buffer` serves the head before it reads on. Both ways share one file position, so what one
// takes from a pipe is gone for the other. A read that fails inside the stream is recorded there,
// and `check_stream` turns it into an `InputError` afterwards.
[[noreturn]] void fail_io(const std::string& name, std::string_view what, int error) {
    throw InputError(name + ": " + std::string(what) + ": " + std::strerror(error));
}

// Reads up to `size` bytes; 0 at the end, -1 with errno set on a failure.
ssize_t read_some(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Whether `head` holds a whole non-blank line.
bool has_first_line(std::string_view head) {
    // Leading blank lines do not count: in "\n\n  {\n" the line starts at index 4, and the newline
    // at index 5 ends it.
    const std::size_t start = head.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && head.find('\n', start) != std::string_view::npos;
}

}  // namespace

// Gives the head first, then what follows it in the file.
class OpenedInput::Buffer : public std::streambuf {
public:
    Buffer(int fd, std::string_view head) : fd_(fd), head_(head) {
        // streambuf's interface takes non-const pointers; nothing writes.
        char* begin =
            const_cast<char*>(head_.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        setg(begin, begin, begin + head_.size());
    }

    int error() const { return error_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // A failure sticks: later calls report the end without reading again, so the first `errno`
        // is the one kept.
        if (error_ != 0) return traits_type::eof();
        const ssize_t got = read_some(fd_, chunk_.data(), chunk_.size());
        if (got <= 0) {
            if (got < 0) error_ = errno;
            return traits_type::eof();
        }
        setg(chunk_.data(), chunk_.data(), chunk_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* data, std::streamsize count) override {
        std::streamsize done = 0;
        // What is buffered first, then large reads straight into `data`.
        const std::streamsize buffered = std::min<std::streamsize>(count, egptr() - gptr());
        std::memcpy(data, gptr(), static_cast<std::size_t>(buffered));
        gbump(static_cast<int>(buffered));
        done += buffered;
        // The buffered part is used up by now, so these reads follow it in the file and the next
        // `underflow` goes on where they stop. A short count means the end or a failure; `error_`
        // tells which.
        while (done < count && error_ == 0) {
            const ssize_t got = read_some(fd_, data + done, static_cast<std::size_t>(count - done));
            if (got < 0) error_ = errno;
            if (got <= 0) break;
            done += got;
        }
        return done;
    }

private:
    int fd_;
    std::string_view head_;
    std::array<char, std::size_t{1} << 16U> chunk_{};
    int error_ = 0;
};

OpenedInput::OpenedInput(const std::string& path, std::size_t head_limit) {
    if (path == "-") {
        name_ = "<stdin>";
        fd_ = STDIN_FILENO;
    } else {
        name_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail_io(path, "cannot open", errno);
        // Set after a successful open, so that the destructor leaves standard input open.
        owned_ = true;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail_io(name_, "cannot read", errno);
    if (S_ISDIR(info.st_mode)) throw InputError(name_ + ": cannot read: it is a directory");
    regular_ = S_ISREG(info.st_mode);
    if (regular_ && info.st_size > 0) size_ = static_cast<std::size_t>(info.st_size);

    constexpr std::size_t step = std::size_t{1} << 16U;
    // Grows by at most 64 KiB a turn: a limit of 100000 asks for 65536 bytes, then 34464. The head
    // may therefore run past its first line, or end before it when the limit or the input does.
    while (head_.size() < head_limit && !has_first_line(head_)) {
        const std::size_t used = head_.size();
        head_.resize(std::min(head_limit, used + step));
        const ssize_t got = read_some(fd_, head_.data() + used, head_.size() - used);
        if (got < 0) fail_io(name_, "cannot read", errno);
        head_.resize(used + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
}

OpenedInput::~OpenedInput() {
    // The stream holds a plain pointer to the buffer, and the buffer uses the descriptor, so they
    // go in this order.
    stream_.reset();
    buffer_.reset();
    if (owned_) ::close(fd_);
}

InputFile OpenedInput::read_whole() {
    // A regular file is read again from its start, straight into place.
    if (regular_ && ::lseek(fd_, 0, SEEK_SET) == 0) return load_input_from(fd_, name_);
    std::string bytes = std::move(head_);
    head_.clear();
    constexpr std::size_t step = std::size_t{1} << 16U;
    for (;;) {
        const std::size_t used = bytes.size();
        // Growing by half once that exceeds 64 KiB keeps the resizes few on a long pipe; the
        // surplus is cut off after the read.
        bytes.resize(used + std::max(step, used / 2));
        const ssize_t got = read_some(fd_, bytes.data() + used, bytes.size() - used);
        if (got < 0) fail_io(name_, "cannot read", errno);
        bytes.resize(used + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    return input_from_bytes(name_, bytes);
}

std::istream& OpenedInput::stream() {
    // The buffer views `head_` without copying it, so the head must stay unchanged while the
    // stream is in use.
    buffer_ = std::make_unique<Buffer>(fd_, head_);
    stream_ = std::make_unique<std::istream>(buffer_.get());
    return *stream_;
}

void OpenedInput::check_stream() const {
    if (buffer_ && buffer_->error() != 0) fail_io(name_, "cannot read", buffer_->error());
}

}  // namespace service::records
