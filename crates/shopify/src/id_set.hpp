// Sets of the ids an export has shown so far, without an allocation per id.

#ifndef SERVICE_SHOPIFY_SRC_ID_SET_HPP_
#define SERVICE_SHOPIFY_SRC_ID_SET_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <service/shopify/mapping.hpp>
#include <service/shopify/store.hpp>

#include "gid.hpp"

namespace service::shopify::detail {

// A set of numbers below 2^64 - 1 in one array (open addressing, linear
// probing): no allocation per number, as the sets of ids hold one per record.
class NumberSet {
public:
    // Adds `n`; false when it was there already.
    bool insert(std::uint64_t n) {
        if ((size_ + 1) * 2 > slots_.size()) grow(slots_.size() * 2);
        std::uint64_t& slot = find(n);
        if (slot != empty) return false;
        slot = n + 1;
        ++size_;
        return true;
    }

    bool contains(std::uint64_t n) const {
        if (slots_.empty()) return false;
        return slots_[position(n)] != empty;
    }

    void reserve(std::size_t count) {
        if (count * 2 > slots_.size()) grow(count * 2);
    }

private:
    static constexpr std::uint64_t empty = 0;  // slots hold n + 1

    std::size_t position(std::uint64_t n) const {
        const std::size_t mask = slots_.size() - 1;
        // Fibonacci hashing: consecutive ids spread over the array.
        auto at = static_cast<std::size_t>((n * 0x9E3779B97F4A7C15ULL) >> 32U) & mask;
        while (slots_[at] != empty && slots_[at] != n + 1) at = (at + 1) & mask;
        return at;
    }

    std::uint64_t& find(std::uint64_t n) { return slots_[position(n)]; }

    void grow(std::size_t want) {
        std::size_t size = 16;
        while (size < want) size *= 2;
        std::vector<std::uint64_t> old(size, empty);
        old.swap(slots_);
        for (const std::uint64_t v : old)
            if (v != empty) find(v - 1) = v;
    }

    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
};

// The ids of the objects kept so far, of one type. A gid of the plain form
// "gid://shopify/<Type>/<number>" is held as its number, any other as text.
// For orders, ids are compared as `order_key`s (leading zeros do not count);
// for other types, as texts.
class IdSet {
public:
    explicit IdSet(bool by_order_key) : by_order_key_(by_order_key) {}

    // Adds `gid` of type `type`; false when it was there already.
    bool insert(std::string_view type, std::string_view gid) {
        if (const auto n = number(type, gid)) return numbers_.insert(*n);
        return texts_.insert(text(gid)).second;
    }

    void reserve(std::size_t count) { numbers_.reserve(count); }

    bool contains(std::string_view type, std::string_view gid) const {
        if (const auto n = number(type, gid)) return numbers_.contains(*n);
        return texts_.contains(text(gid));
    }

private:
    std::optional<std::uint64_t> number(std::string_view type, std::string_view gid) const {
        const std::size_t head = gid_prefix.size() + type.size() + 1;
        constexpr std::size_t max_digits = 19;  // always below 2^64
        if (gid.size() <= head || gid.size() - head > max_digits) return std::nullopt;
        const std::string_view digits = gid.substr(head);
        if (!by_order_key_ && digits.size() > 1 && digits[0] == '0') return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    }

    std::string text(std::string_view gid) const {
        return by_order_key_ ? order_key(gid) : std::string(gid);
    }

    bool by_order_key_;
    NumberSet numbers_;
    std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_ID_SET_HPP_
