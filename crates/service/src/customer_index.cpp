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
    for (; i + 8 <= text.size(); i += 8)
        h = (h ^ fold(load(text.data() + i))) * 0xBF58476D1CE4E5B9U;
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

}  // namespace

CustomerIndex::CustomerIndex(std::span<const ShopifyCustomer> customers)
    : bounds_(2 * customers.size() + 1, 0),
      slots_(customers.size() + customers.size() / 2 + 1, 0),
      position_bits_(static_cast<unsigned>(std::bit_width(customers.size()))) {
    const std::uint64_t position_mask = (std::uint64_t{1} << position_bits_) - 1;
    // First pass: insert every customer that can match and is the first with
    // its username, marking it with bounds_[2i + 1] = 1.
    std::size_t text_size = 0;
    for (std::size_t i = 0; i < customers.size(); ++i) {
        const std::optional<std::string>& stored = customers[i].discord_username;
        if (!stored || has_upper(*stored)) continue;
        const std::uint64_t h = hash<identity_word>(*stored);
        const std::uint64_t tag = h & ~position_mask;
        std::size_t at = home_of(h, slots_.size());
        bool duplicate = false;
        for (; slots_[at] != 0; at = at + 1 == slots_.size() ? 0 : at + 1) {
            if ((slots_[at] & ~position_mask) != tag) continue;
            const std::size_t earlier = (slots_[at] & position_mask) - 1;
            if (*customers[earlier].discord_username == *stored) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        slots_[at] = tag | (i + 1);
        bounds_[2 * i + 1] = 1;
        text_size += stored->size() + customers[i].id.size();
    }
    // Second pass: copy the texts of the marked customers.
    text_.reserve(text_size);
    for (std::size_t i = 0; i < customers.size(); ++i) {
        bounds_[2 * i] = text_.size();
        if (bounds_[2 * i + 1] == 1) {
            text_ += *customers[i].discord_username;
            bounds_[2 * i + 1] = text_.size();
            text_ += customers[i].id;
        } else {
            bounds_[2 * i + 1] = text_.size();
        }
    }
    bounds_.back() = text_.size();
}

std::string_view CustomerIndex::username_at(std::size_t position) const {
    return std::string_view(text_).substr(bounds_[2 * position],
                                          bounds_[2 * position + 1] - bounds_[2 * position]);
}

std::string_view CustomerIndex::id_at(std::size_t position) const {
    return std::string_view(text_).substr(bounds_[2 * position + 1],
                                          bounds_[2 * position + 2] - bounds_[2 * position + 1]);
}

std::optional<std::size_t> CustomerIndex::position_of(std::string_view trimmed_username) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t position_mask = (std::uint64_t{1} << position_bits_) - 1;
    const std::uint64_t h = hash<lower_word>(trimmed_username);
    const std::uint64_t tag = h & ~position_mask;
    for (std::size_t at = home_of(h, slots_.size()); slots_[at] != 0;
         at = at + 1 == slots_.size() ? 0 : at + 1) {
        if ((slots_[at] & ~position_mask) != tag) continue;
        const std::size_t position = (slots_[at] & position_mask) - 1;
        if (equals_key(username_at(position), trimmed_username)) return position;
    }
    return std::nullopt;
}

std::vector<LinkedRecipient> CustomerIndex::link(std::span<const Recipient> recipients) const {
    std::vector<LinkedRecipient> linked;
    linked.reserve(recipients.size());
    for (const Recipient& recipient : recipients) {
        std::optional<std::string_view> id;
        if (recipient.discord_username) {
            if (const auto position = position_of(detail::trimmed(*recipient.discord_username))) {
                id = id_at(*position);
            }
        }
        detail::append_linked(linked, recipient, id);
    }
    return linked;
}

std::optional<std::size_t> CustomerIndex::find(std::string_view discord_username) const {
    return position_of(detail::trimmed(discord_username));
}

}  // namespace service
