// An input opened once, whose start is looked at to choose its reader, and
// which is then read either whole (the tool's JSON forms) or as a stream
// (bulk exports, whose reader holds only a few blocks of lines at a time).

#ifndef SERVICE_RECORDS_OPENED_INPUT_HPP_
#define SERVICE_RECORDS_OPENED_INPUT_HPP_

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include <service/records/input.hpp>

namespace service::records {

class OpenedInput {
public:
    // Opens `path`, or standard input for "-", and reads its start: at most
    // `head_limit` bytes, and no fewer than its first non-blank line whole
    // (or all of a shorter input). Throws `InputError` as `load_input` does.
    explicit OpenedInput(const std::string& path, std::size_t head_limit = std::size_t{1} << 20U);
    OpenedInput(const OpenedInput&) = delete;
    OpenedInput& operator=(const OpenedInput&) = delete;
    OpenedInput(OpenedInput&&) = delete;
    OpenedInput& operator=(OpenedInput&&) = delete;
    ~OpenedInput();

    // How messages name the input: the path, or "<stdin>".
    const std::string& name() const { return name_; }
    // The bytes read so far, from the first.
    std::string_view head() const { return head_; }
    // The size of a regular file; 0 when not known.
    std::size_t size() const { return size_; }

    // The whole input, from its first byte. Call once, and not with `stream`.
    InputFile read_whole();

    // The input as a stream from its first byte; a failure to read ends it
    // early, and `check_stream` then throws. Call once, and not with
    // `read_whole`.
    std::istream& stream();
    // Throws `InputError` naming the input when reading the stream failed.
    void check_stream() const;

private:
    class Buffer;

    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    bool regular_ = false;
    std::size_t size_ = 0;
    std::string head_;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::istream> stream_;
};

}  // namespace service::records

#endif  // SERVICE_RECORDS_OPENED_INPUT_HPP_
