// Internal: UTF-8 text cut to a number of characters (code points), as
// Discord counts its limits.

#ifndef SERVICE_NOTIFY_SRC_TEXT_HPP_
#define SERVICE_NOTIFY_SRC_TEXT_HPP_

#include <cstddef>
#include <string>
#include <string_view>

namespace service::notify::detail {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, so that it can
// be counted, cut and written as JSON.
std::string valid_utf8(std::string_view text);

// The number of code points in `text`, which must be valid UTF-8.
std::size_t char_count(std::string_view text);

// `text` (valid UTF-8) when it has at most `limit` code points; otherwise its
// first `limit - 1` code points and "…" (U+2026), `limit` in all. Cuts only
// between code points. `limit` 0 gives "".
std::string cut_to(std::string_view text, std::size_t limit);

}  // namespace service::notify::detail

#endif  // SERVICE_NOTIFY_SRC_TEXT_HPP_
