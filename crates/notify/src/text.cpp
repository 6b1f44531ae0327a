/*
 * Repairs, counts and cuts UTF-8 text. Text of unknown origin must go through valid_utf8() first,
 * since the other two use unchecked functions that trust each lead byte and could run past the
 * end.
 */
#include "text.hpp"

#include <iterator>

#include <utf8.h>

namespace service::notify::detail {

std::string valid_utf8(std::string_view text) {
    if (utf8::is_valid(text.begin(), text.end())) return std::string(text);
    std::string out;
    out.reserve(text.size());
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(utf8::unchecked::distance(text.begin(), text.end()));
}

std::string cut_to(std::string_view text, std::size_t limit) {
    if (char_count(text) <= limit) return std::string(text);
    // Without this, `limit - 1` would wrap around.
    if (limit == 0) return {};
    const char* end = text.data();
    // Leaves one place for the ellipsis: "abcdef" with limit 4 gives "abc…".
    utf8::unchecked::advance(end, limit - 1);
    std::string out(text.data(), end);
    out += "\u2026";
    return out;
}

}  // namespace service::notify::detail
