// Input files of the tool: loading them whole, and naming places in them.
//
// Every failure to read or understand an input is an `InputError` whose text
// already names the file (and, where there is one, the line and column), so
// that the tool prints it as it stands.

#ifndef SERVICE_RECORDS_INPUT_HPP_
#define SERVICE_RECORDS_INPUT_HPP_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <service/shopify/printable.hpp>
#include <simdjson.h>

namespace service::records {

// Bad input or an I/O failure; the text is the whole message, without the
// program's name.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes of one input, padded for simdjson.
struct InputFile {
    // How messages name the file: the path as given, or "<stdin>" for "-".
    std::string name{};
    simdjson::padded_string bytes{};
};

// The largest input read: simdjson's largest document (4 GiB - 1 bytes).
inline constexpr std::size_t kMaxInputBytes = simdjson::SIMDJSON_MAXSIZE_BYTES;

// Reads the whole of `path`, or of standard input when `path` is "-". Throws
// `InputError` when the file cannot be opened or read (missing, a directory,
// no permission) or holds more than `max_bytes`: a regular file is refused
// by its size before any byte is read, a pipe or a device (/dev/zero) as
// soon as more than `max_bytes` have arrived.
InputFile load_input(const std::string& path, std::size_t max_bytes = kMaxInputBytes);

// The same from an open descriptor, read from where it stands to its end;
// `name` names it in messages.
InputFile load_input_from(int fd, const std::string& name, std::size_t max_bytes = kMaxInputBytes);

// The same, for bytes already in memory (tests, fuzzers, other readers).
InputFile input_from_bytes(std::string name, std::string_view bytes);

// A place in a text: line and column, both counted from 1; the column counts
// bytes from the start of the line.
struct TextLocation {
    std::size_t line{};
    std::size_t column{};

    bool operator==(const TextLocation&) const = default;
};

// The location of byte `offset` of `text`; an offset past the end is the
// place just after the last byte.
TextLocation locate(std::string_view text, std::size_t offset);

// "name:line:column: message" for byte `offset` of `file`.
std::string message_at(const InputFile& file, std::size_t offset, std::string_view message);

// The offset of the first byte of `text` that is not valid UTF-8, or
// `text.size()`: the connector's check, which its escaping shares.
using service::shopify::first_invalid_utf8;

}  // namespace service::records

#endif  // SERVICE_RECORDS_INPUT_HPP_
