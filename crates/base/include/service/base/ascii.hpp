// ASCII text helpers: case folding of A-Z alone (every other byte as it is,
// so UTF-8 passes through untouched) and the trim of HTTP's blanks. What
// protocol keys, header names and Shopify's values need; no locale.

#ifndef SERVICE_BASE_ASCII_HPP_
#define SERVICE_BASE_ASCII_HPP_

#include <string>
#include <string_view>

namespace service::base {

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z lower-cased.
inline std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Whether `a` and `b` are equal once A-Z are lower-cased.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Whether `text` starts with `prefix`, A-Z folded.
constexpr bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// `text` without the bytes of `blanks` at either end; by default spaces and
// tabs, the padding of an HTTP header's value.
constexpr std::string_view ascii_trim(std::string_view text,
                                      std::string_view blanks = " \t") noexcept {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace service::base

#endif  // SERVICE_BASE_ASCII_HPP_
