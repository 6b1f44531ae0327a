#include "service/customer_linker.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ascii.hpp"
#include "linking.hpp"

namespace service {
namespace {

using detail::ascii_lower;
using detail::equals_key;
constexpr char as_stored(char c) { return c; }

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
            match = first_match(detail::trimmed(*recipient.discord_username), customers, summaries);
        }
        detail::append_linked(
            linked, recipient,
            match != nullptr ? std::optional<std::string_view>(match->id) : std::nullopt);
    }
    return linked;
}

}  // namespace service
