// Internal: what `link_recipients` and `CustomerIndex` share, so that both
// read a recipient's match key and build its result through the same code.

#ifndef SERVICE_SRC_LINKING_HPP_
#define SERVICE_SRC_LINKING_HPP_

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "ascii.hpp"
#include "service/customer_linker.hpp"

namespace service::detail {

// True when the three bytes encode a White_Space character: U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F or U+3000.
constexpr bool is_three_byte_white_space(unsigned char b0, unsigned char b1, unsigned char b2) {
    switch (b0) {
        case 0xE1:
            return b1 == 0x9A && b2 == 0x80;
        case 0xE2:
            if (b1 == 0x81) return b2 == 0x9F;
            return b1 == 0x80 &&
                   ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF);
        case 0xE3:
            return b1 == 0x80 && b2 == 0x80;
        default:
            return false;
    }
}

// Length in bytes of the White_Space character that `text` starts with, or 0.
// Each whitespace code point is recognised by its exact UTF-8 encoding, so an
// invalid, overlong or truncated sequence is never whitespace, and no byte past
// the end of `text` is read.
constexpr std::size_t leading_whitespace_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
    if (text.size() < 2) return 0;
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    if (text.size() < 3) return 0;
    return is_three_byte_white_space(b0, b1, static_cast<unsigned char>(text[2])) ? 3 : 0;
}

// Length in bytes of the White_Space character that `text` ends with, or 0.
// Every whitespace encoding starts with a byte that is never a continuation
// byte, so matching a whole encoding at the end is a correct backward decode.
constexpr std::size_t trailing_whitespace_length(std::string_view text) {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        if (leading_whitespace_length(text.substr(text.size() - n)) == n) return n;
    }
    return 0;
}

// `username` without its leading and trailing White_Space. The match key is
// this view read with A-Z lowered; it is never copied.
constexpr std::string_view trimmed(std::string_view username) {
    while (const std::size_t n = leading_whitespace_length(username)) username.remove_prefix(n);
    while (const std::size_t n = trailing_whitespace_length(username)) username.remove_suffix(n);
    return username;
}

// True when `stored` equals the match key read from `trimmed_username`.
constexpr bool equals_key(std::string_view stored, std::string_view trimmed_username) {
    return stored.size() == trimmed_username.size() &&
           std::equal(stored.begin(), stored.end(), trimmed_username.begin(),
                      [](char s, char t) { return s == ascii_lower(t); });
}

// Appends the result for `recipient`: linked to the customer with
// `customer_id` when there is one, otherwise marked as missing it.
inline void append_linked(std::vector<LinkedRecipient>& linked, const Recipient& recipient,
                          std::optional<std::string_view> customer_id) {
    LinkedRecipient& result = linked.emplace_back();
    if (customer_id) {
        result.shopify_customer_id.emplace(*customer_id);
    } else {
        result.missing_fields.emplace_back("shopify_customer_id");
    }
    result.recipient_id = recipient.recipient_id;
    result.user_id = recipient.user_id;
}

}  // namespace service::detail

#endif  // SERVICE_SRC_LINKING_HPP_
