// Making text from outside (a server's answer, a file, the command line) safe
// to show on a terminal.

#ifndef SERVICE_SHOPIFY_PRINTABLE_HPP_
#define SERVICE_SHOPIFY_PRINTABLE_HPP_

#include <cstddef>
#include <string>
#include <string_view>

namespace service::shopify {

// `text` with everything a terminal could act on made visible: C0 control
// characters (ESC, CR, LF, TAB and the rest) and DEL as `\xHH`, C1 controls
// and the bidirectional overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) as `\uHHHH`, and each byte that is not part of valid UTF-8
// as `\xHH`. Everything else, the backslash included, is kept, so the result
// is valid UTF-8 without controls, and applying it twice changes nothing.
std::string printable(std::string_view text);

// The offset of the first byte of `text` that is not valid UTF-8 (overlong
// forms, surrogates and code points above U+10FFFF are invalid), or
// `text.size()` when all of it is valid.
std::size_t first_invalid_utf8(std::string_view text);

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_PRINTABLE_HPP_
