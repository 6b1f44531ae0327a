#include "service/customer_linker.hpp"

#include <cstddef>
#include <string_view>

namespace service {
namespace {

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
    const auto b2 = static_cast<unsigned char>(text[2]);
    switch (b0) {
        case 0xE1:  // U+1680
            return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
        case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F; U+205F
            if (b1 == 0x80) {
                return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
            }
            return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
        case 0xE3:  // U+3000
            return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
        default:
            return 0;
    }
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

// The recipient's match key: `username` trimmed of White_Space, A-Z lowered.
std::string match_key(std::string_view username) {
    while (const std::size_t n = leading_whitespace_length(username)) username.remove_prefix(n);
    while (const std::size_t n = trailing_whitespace_length(username)) username.remove_suffix(n);
    std::string key(username);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

const ShopifyCustomer* first_match(std::string_view key,
                                   std::span<const ShopifyCustomer> customers) {
    for (const ShopifyCustomer& customer : customers) {
        if (customer.discord_username && *customer.discord_username == key) return &customer;
    }
    return nullptr;
}

}  // namespace

std::vector<LinkedRecipient> link_recipients(std::span<const Recipient> recipients,
                                             std::span<const ShopifyCustomer> customers) {
    std::vector<LinkedRecipient> linked;
    linked.reserve(recipients.size());
    for (const Recipient& recipient : recipients) {
        const ShopifyCustomer* match = nullptr;
        if (recipient.discord_username) {
            match = first_match(match_key(*recipient.discord_username), customers);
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
