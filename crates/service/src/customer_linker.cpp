#include "service/customer_linker.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ascii.hpp"

namespace service {
namespace {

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
std::size_t leading_whitespace_length(std::string_view text) {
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
std::size_t trailing_whitespace_length(std::string_view text) {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        if (leading_whitespace_length(text.substr(text.size() - n)) == n) return n;
    }
    return 0;
}

using detail::ascii_lower;
constexpr char as_stored(char c) { return c; }

// `username` without its leading and trailing White_Space. The match key is
// this view read with A-Z lowered; it is never copied.
std::string_view trimmed(std::string_view username) {
    while (const std::size_t n = leading_whitespace_length(username)) username.remove_prefix(n);
    while (const std::size_t n = trailing_whitespace_length(username)) username.remove_suffix(n);
    return username;
}

// True when `stored` equals the match key read from `trimmed_username`.
bool equals_key(std::string_view stored, std::string_view trimmed_username) {
    return stored.size() == trimmed_username.size() &&
           std::equal(stored.begin(), stored.end(), trimmed_username.begin(),
                      [](char s, char t) { return s == ascii_lower(t); });
}

// One word standing for a text: its length (capped at 255) and its first four
// and last three bytes, each passed through `fold` (all bytes when the text is
// shorter than eight). Texts that are equal after folding give equal words, so
// the scan compares words and reads the whole text only where they agree.
template <char (*fold)(char)>
std::uint64_t summary(std::string_view text) {
    const std::size_t n = text.size();
    std::uint64_t word = std::min<std::size_t>(n, 0xFF);
    const auto take = [&](std::size_t i) {
        word = word << 8 | static_cast<unsigned char>(fold(text[i]));
    };
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) take(i);
    for (std::size_t i = std::max<std::size_t>(n, 7) - 3; i < n; ++i) take(i);
    return word;
}

std::uint64_t summary_of(const ShopifyCustomer& customer) {
    const std::optional<std::string>& stored = customer.discord_username;
    return stored ? summary<as_stored>(*stored) : 0;
}

// Index of the first of `words[from..]` equal to `wanted`, or `words.size()`.
// Tests four words per step with a single branch, which is what makes the scan
// cheap; a step that holds an equal word is then searched word by word.
std::size_t find_word(std::span<const std::uint64_t> words, std::size_t from,
                      std::uint64_t wanted) {
    std::size_t i = from;
    const auto equal = [&](std::size_t at) { return static_cast<unsigned>(words[at] == wanted); };
    for (; i + 4 <= words.size(); i += 4) {
        if ((equal(i) | equal(i + 1) | equal(i + 2) | equal(i + 3)) != 0) break;
    }
    while (i < words.size() && words[i] != wanted) ++i;
    return i;
}

// The first customer whose username equals the key read from
// `trimmed_username`, or null. Scans the customers in order, comparing one
// word per customer; `summaries` holds the words of the customers that earlier
// scans of this call reached and grows as this scan goes further, so no call
// looks at more customer records than a scan of the records would.
const ShopifyCustomer* first_match(std::string_view trimmed_username,
                                   std::span<const ShopifyCustomer> customers,
                                   std::vector<std::uint64_t>& summaries) {
    const std::uint64_t wanted = summary<ascii_lower>(trimmed_username);
    // Equal words are not enough: different texts can share a word, and an
    // absent username has a word too.
    const auto matches = [&](std::size_t i) {
        const std::optional<std::string>& stored = customers[i].discord_username;
        return stored && equals_key(*stored, trimmed_username);
    };
    const std::span<const std::uint64_t> known(summaries);
    for (std::size_t i = find_word(known, 0, wanted); i < known.size();
         i = find_word(known, i + 1, wanted)) {
        if (matches(i)) return &customers[i];
    }
    for (std::size_t i = known.size(); i < customers.size(); ++i) {
        summaries.push_back(summary_of(customers[i]));
        if (summaries[i] == wanted && matches(i)) return &customers[i];
    }
    return nullptr;
}

}  // namespace

std::vector<LinkedRecipient> link_recipients(std::span<const Recipient> recipients,
                                             std::span<const ShopifyCustomer> customers) {
    std::vector<LinkedRecipient> linked;
    if (recipients.empty()) return linked;
    linked.reserve(recipients.size());
    // The call's one scratch buffer: a word per customer, so that the scans
    // read 8 bytes per customer instead of walking the customer records.
    std::vector<std::uint64_t> summaries;
    summaries.reserve(customers.size());

    for (const Recipient& recipient : recipients) {
        const ShopifyCustomer* match = nullptr;
        if (recipient.discord_username) {
            match = first_match(trimmed(*recipient.discord_username), customers, summaries);
        }
        LinkedRecipient& result = linked.emplace_back();
        if (match != nullptr) {
            result.shopify_customer_id = match->id;
        } else {
            result.missing_fields.emplace_back("shopify_customer_id");
        }
        result.recipient_id = recipient.recipient_id;
        result.user_id = recipient.user_id;
    }
    return linked;
}

}  // namespace service
