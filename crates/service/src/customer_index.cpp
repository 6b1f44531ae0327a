#include "service/customer_index.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "linking.hpp"

namespace service {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101U;
constexpr std::uint64_t kHighBits = 0x8080808080808080U;

std::uint64_t load(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The first `n` (< 8) bytes at `bytes`, zero-extended.
std::uint64_t load_partial(const char* bytes, std::size_t n) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, n);
    return word;
}

// `word` with every byte A-Z lowered, eight bytes at once: a byte is lowered
// when it is below 0x80 and its value lies in ['A', 'Z'].
constexpr std::uint64_t lower_word(std::uint64_t word) {
    const std::uint64_t low7 = word & ~kHighBits;
    const std::uint64_t above_z = low7 + (0x7F - 'Z') * kOnes;
    const std::uint64_t from_a = low7 + (0x80 - 'A') * kOnes;
    const std::uint64_t upper = (from_a ^ above_z) & ~word & kHighBits;
    return word | (upper >> 2);
}

constexpr std::uint64_t identity_word(std::uint64_t word) { return word; }

constexpr std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93U;
    h ^= h >> 32;
    return h;
}

// A hash of `text` read through `fold`, eight bytes per step. The stored
// usernames that can match contain no A-Z, so hashing them as stored and a
// key through `lower_word` gives equal hashes for equal keys.
template <std::uint64_t (*fold)(std::uint64_t)>
std::uint64_t hash(std::string_view text) {
    std::uint64_t h = 0x9E3779B97F4A7C15U ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        h = (h ^ fold(load(text.data() + i))) * 0xBF58476D1CE4E5B9U;
    }
    if (i < text.size()) {
        h = (h ^ fold(load_partial(text.data() + i, text.size() - i))) * 0x94D049BB133111EBU;
    }
    return mix(h);
}

// True when `stored` equals the match key read from `trimmed_username`.
bool equals_key(std::string_view stored, std::string_view trimmed_username) {
    const std::size_t n = stored.size();
    if (n != trimmed_username.size()) return false;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (load(stored.data() + i) != lower_word(load(trimmed_username.data() + i))) return false;
    }
    return i == n || load_partial(stored.data() + i, n - i) ==
                         lower_word(load_partial(trimmed_username.data() + i, n - i));
}

// True when no match key can equal `stored`: keys never hold A-Z.
bool has_upper(std::string_view stored) {
    return std::any_of(stored.begin(), stored.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Where the probe for `h` starts in a table of `size` (> 0) slots: the low
// half of the hash scaled to the table, the high half being left for the tags.
std::size_t home_of(std::uint64_t h, std::size_t size) {
    if (size <= 0xFFFFFFFFU) return static_cast<std::size_t>(((h & 0xFFFFFFFFU) * size) >> 32);
    return static_cast<std::size_t>(h % size);
}

constexpr std::size_t next_slot(std::size_t at, std::size_t size) {
    return at + 1 == size ? 0 : at + 1;
}

// Bytes that `put_number` writes for `n`.
constexpr std::size_t number_size(std::size_t n) {
    std::size_t bytes = 1;
    for (; n >= 0x80; n >>= 7) ++bytes;
    return bytes;
}

void put_number(std::string& out, std::size_t n) {
    for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7F) | 0x80);
    out += static_cast<char>(n);
}

// Reads a number that `put_number` wrote at `at`, and moves `at` past it.
std::size_t get_number(const char* text, std::size_t& at) {
    std::size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(text[at++]);
        n |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return n;
    }
}

}  // namespace

CustomerIndex::CustomerIndex(std::span<const ShopifyCustomer> customers)
    : slots_(customers.size() + customers.size() / 2 + 1, 0) {
    // Room for a record of every customer with a username, so that records
    // never move and the bits of an offset are known before the first.
    std::size_t capacity = 0;
    for (std::size_t i = 0; i < customers.size(); ++i) {
        const ShopifyCustomer& c = customers[i];
        if (!c.discord_username) continue;
        capacity += number_size(i) + number_size(c.discord_username->size()) +
                    number_size(c.id.size()) + c.discord_username->size() + c.id.size();
    }
    records_.reserve(capacity);
    offset_bits_ = static_cast<unsigned>(std::bit_width(capacity));
    const std::uint64_t offset_mask = (std::uint64_t{1} << offset_bits_) - 1;

    for (std::size_t i = 0; i < customers.size(); ++i) {
        const std::optional<std::string>& stored = customers[i].discord_username;
        if (!stored || has_upper(*stored)) continue;
        const std::uint64_t h = hash<identity_word>(*stored);
        const std::uint64_t tag = h & ~offset_mask;
        std::size_t at = home_of(h, slots_.size());
        bool duplicate = false;
        for (; slots_[at] != 0; at = next_slot(at, slots_.size())) {
            if ((slots_[at] & ~offset_mask) == tag &&
                entry_at((slots_[at] & offset_mask) - 1).username == *stored) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        slots_[at] = tag | (records_.size() + 1);
        put_number(records_, i);
        put_number(records_, stored->size());
        put_number(records_, customers[i].id.size());
        records_ += *stored;
        records_ += customers[i].id;
    }
}

CustomerIndex::Entry CustomerIndex::entry_at(std::size_t offset) const {
    const char* text = records_.data();
    const std::size_t position = get_number(text, offset);
    const std::size_t username_size = get_number(text, offset);
    const std::size_t id_size = get_number(text, offset);
    return {position, {text + offset, username_size}, {text + offset + username_size, id_size}};
}

std::optional<CustomerIndex::Entry> CustomerIndex::entry_for(
    std::string_view trimmed_username) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t offset_mask = (std::uint64_t{1} << offset_bits_) - 1;
    const std::uint64_t h = hash<lower_word>(trimmed_username);
    const std::uint64_t tag = h & ~offset_mask;
    for (std::size_t at = home_of(h, slots_.size()); slots_[at] != 0;
         at = next_slot(at, slots_.size())) {
        if ((slots_[at] & ~offset_mask) != tag) continue;
        const Entry entry = entry_at((slots_[at] & offset_mask) - 1);
        if (equals_key(entry.username, trimmed_username)) return entry;
    }
    return std::nullopt;
}

std::vector<LinkedRecipient> CustomerIndex::link(std::span<const Recipient> recipients) const {
    std::vector<LinkedRecipient> linked;
    linked.reserve(recipients.size());
    for (const Recipient& recipient : recipients) {
        std::optional<std::string_view> id;
        if (recipient.discord_username) {
            if (const auto entry = entry_for(detail::trimmed(*recipient.discord_username))) {
                id = entry->id;
            }
        }
        detail::append_linked(linked, recipient, id);
    }
    return linked;
}

std::optional<std::size_t> CustomerIndex::find(std::string_view discord_username) const {
    const auto entry = entry_for(detail::trimmed(discord_username));
    if (!entry) return std::nullopt;
    return entry->position;
}

}  // namespace service
