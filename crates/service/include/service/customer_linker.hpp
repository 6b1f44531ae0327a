// Customer linking: pairs each recipient with the Shopify customer that carries
// the same Discord username.
//
// `link_recipients` keeps every recipient in its result, in input order. A
// recipient's match key is its Discord username with Unicode whitespace trimmed
// from both ends and ASCII letters lower-cased; a customer matches when its
// stored username equals that key byte for byte. Results are fresh copies that
// share no storage with the inputs.

#ifndef SERVICE_CUSTOMER_LINKER_HPP_
#define SERVICE_CUSTOMER_LINKER_HPP_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// A recipient to tie to a Shopify customer. Only `user_id`,
// `discord_username` and `recipient_id` take part in linking; the other fields
// are carried data that the linker neither reads nor copies.
struct Recipient {
    // Copied unchanged into the result, as is `recipient_id`.
    std::string user_id{};
    // As recorded: untrimmed and in any case. Absent means "cannot be matched".
    std::optional<std::string> discord_username{};
    std::optional<std::string> user_detail_1{};
    std::optional<std::string> user_detail_2{};
    std::optional<std::string> user_detail_3{};
    std::string recipient_id{};
    std::optional<std::string> recipient_detail_1{};
    std::optional<std::string> recipient_detail_2{};
    std::optional<std::string> recipient_detail_3{};
    std::optional<std::string> recipient_detail_4{};
    std::optional<std::string> recipient_detail_5{};
    std::vector<std::string> detail_list_1{};
    std::vector<std::string> detail_list_2{};

    bool operator==(const Recipient&) const = default;
};

// A Shopify customer offered for matching.
struct ShopifyCustomer {
    // Copied into `LinkedRecipient::shopify_customer_id` on a match; any text,
    // the empty one included.
    std::string id{};
    // Carried data; the linker never reads it.
    std::optional<std::string> detail{};
    // Compared exactly as stored (never trimmed or case-folded); absent never
    // matches.
    std::optional<std::string> discord_username{};

    bool operator==(const ShopifyCustomer&) const = default;
};

// The linker's result for one recipient.
struct LinkedRecipient {
    // Copies of the recipient's fields of the same names.
    std::string recipient_id{};
    std::string user_id{};
    // The matched customer's `id`; absent when no customer matched.
    std::optional<std::string> shopify_customer_id{};
    // Empty when matched; otherwise exactly {"shopify_customer_id"}.
    std::vector<std::string> missing_fields{};

    bool operator==(const LinkedRecipient&) const = default;
};

// Returns one `LinkedRecipient` per recipient, in the order of `recipients`.
//
// The match key is the recipient's `discord_username` with the longest runs of
// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, decoded from UTF-8)
// removed from both ends, then `A`-`Z` lower-cased. Nothing else changes: inner
// whitespace, a leading '@', non-ASCII letters and bytes that are not valid
// UTF-8 stay as they are (invalid bytes are never whitespace). An empty or
// all-whitespace username gives the empty key, which matches a customer whose
// stored username is present and empty.
//
// Customers are scanned in order and the first whose `discord_username` is
// present and equal to the key wins; a customer may match any number of
// recipients. A recipient with an absent username, or without a match, gets an
// absent `shopify_customer_id` and `missing_fields` == {"shopify_customer_id"}.
// Never fails; cost is O(recipients x customers) comparisons, with no index.
std::vector<LinkedRecipient> link_recipients(std::span<const Recipient> recipients,
                                             std::span<const ShopifyCustomer> customers);

// `discord_username` without the White_Space around it, as `link_recipients`
// reads it: the match key is this text with A-Z lowered. For callers that
// keep an index of their own.
std::string_view trimmed_username(std::string_view discord_username);

}  // namespace service

#endif  // SERVICE_CUSTOMER_LINKER_HPP_
