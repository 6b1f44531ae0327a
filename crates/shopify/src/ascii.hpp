// ASCII case folding, the only folding Shopify's values and our keys need:
// A-Z and a-z, every other byte as it is.

#ifndef SERVICE_SHOPIFY_SRC_ASCII_HPP_
#define SERVICE_SHOPIFY_SRC_ASCII_HPP_

#include <algorithm>
#include <string>
#include <string_view>

namespace service::shopify::detail {

inline constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z lower-cased.
inline std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Whether `a` and `b` are equal once A-Z are lower-cased.
inline bool equals_ascii_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Whether `text` starts with `prefix`, A-Z folded.
inline bool starts_with_ascii_folded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equals_ascii_folded(text.substr(0, prefix.size()), prefix);
}

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_ASCII_HPP_
