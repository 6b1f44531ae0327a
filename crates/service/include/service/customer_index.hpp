// Customer index: links recipients to Shopify customers by hashing, for
// callers that link large lists or answer many look-ups against one list.
//
// It gives exactly the answers of `link_recipients` (service/customer_linker.hpp)
// for the customers it was built from, at a cost that does not grow with the
// product of the two list sizes.

#ifndef SERVICE_CUSTOMER_INDEX_HPP_
#define SERVICE_CUSTOMER_INDEX_HPP_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/customer_linker.hpp"

namespace service {

// An index of the customers' Discord usernames, built once and then read.
//
// Ownership: the index keeps its own copies of the usernames and ids it can
// answer with, so it does not refer to the customers it was built from; they
// may change or be destroyed as soon as the constructor returns. It is an
// ordinary value: copying it copies the index.
//
// Threads: `link` and `find` only read the index, so any number of threads may
// call them on one index at once.
class CustomerIndex {
public:
    // Indexes `customers` in O(customers + total username length). A customer
    // whose username is absent is never found; one whose username is present
    // and empty is found by the empty key. Of customers with equal usernames
    // only the first in list order can be found, as with `link_recipients`.
    explicit CustomerIndex(std::span<const ShopifyCustomer> customers);

    // Exactly link_recipients(recipients, customers) for the customers it was
    // built from, in O(recipients + total username length).
    std::vector<LinkedRecipient> link(std::span<const Recipient> recipients) const;

    // Position in the customer list of the customer that link() would choose
    // for a recipient with this username (same trim and fold), or absent.
    // O(username length) on average.
    std::optional<std::size_t> find(std::string_view discord_username) const;

private:
    // Position of the customer whose username equals the match key read from
    // `trimmed_username`, or absent.
    std::optional<std::size_t> position_of(std::string_view trimmed_username) const;
    std::string_view username_at(std::size_t position) const;
    std::string_view id_at(std::size_t position) const;

    // The usernames and ids of the customers that can be found, in list order,
    // each username followed by its customer's id.
    std::string text_;
    // For customer i, its username is text_[bounds_[2i], bounds_[2i + 1]) and
    // its id text_[bounds_[2i + 1], bounds_[2i + 2]); both are empty for a
    // customer that can never be found.
    std::vector<std::size_t> bounds_;
    // Open addressing with linear probing. A slot is 0 when empty, otherwise
    // the customer's position + 1 in its low `position_bits_` bits and the
    // username's hash in the others, so most probes that fail are rejected
    // without reading any text.
    std::vector<std::uint64_t> slots_;
    unsigned position_bits_ = 0;
};

}  // namespace service

#endif  // SERVICE_CUSTOMER_INDEX_HPP_
