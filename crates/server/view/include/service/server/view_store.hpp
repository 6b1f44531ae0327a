// How the view keeps its data compact: records as bytes in shared pages
// (`RecordPages`), found by handle, and flat open-addressing tables of
// those handles (`FlatIndex`). A new version of the records shares the
// pages of the one before and holds only what changed, so a change costs
// what it changes, and the pages go in a few frees.

#ifndef SERVICE_SERVER_VIEW_STORE_HPP_
#define SERVICE_SERVER_VIEW_STORE_HPP_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service::server {

// A number written in 7-bit groups, low first, the high bit set on all but
// the last byte: 1 byte below 128.
void put_number(std::string& out, std::uint64_t n);
// Reads what `put_number` wrote at the front of `bytes`, and drops it.
std::uint64_t take_number(std::string_view& bytes);
// A text as its size and bytes; an absent one as 0, a present one as its
// size + 1.
void put_text(std::string& out, std::string_view text);
std::string_view take_text(std::string_view& bytes);
void put_optional(std::string& out, const std::optional<std::string>& text);
std::optional<std::string_view> take_optional(std::string_view& bytes);

// A 64-bit hash of `text`.
std::uint64_t hash_of(std::string_view text);

// Open addressing with linear probing over a fixed number of slots (a third
// more than the keys it is sized for): each slot holds a 32-bit value + 1
// (0: empty) and the high 32 bits of its key's hash, so that most probes that
// fail read nothing else. The keys live elsewhere; the caller compares them.
class FlatIndex {
public:
    FlatIndex() = default;
    explicit FlatIndex(std::size_t keys);

    // The value of the first key with `hash` for which `equal(value)` holds.
    template <typename Equal>
    std::optional<std::uint32_t> find(std::uint64_t hash, const Equal& equal) const {
        if (slots_.empty()) return std::nullopt;
        const std::uint64_t tag = hash >> 32U;
        for (std::size_t at = home(hash);; at = next(at)) {
            const std::uint64_t slot = slots_[at];
            if (slot == 0) return std::nullopt;
            if ((slot >> 32U) == tag && equal(static_cast<std::uint32_t>(slot - 1))) {
                return static_cast<std::uint32_t>(slot - 1);
            }
        }
    }
    // Adds `value` under `hash` unless a key for which `equal` holds is there
    // already; whether it was added. Needs a free slot: never more keys than
    // the index was sized for.
    template <typename Equal>
    bool insert(std::uint64_t hash, std::uint32_t value, const Equal& equal) {
        const std::uint64_t tag = hash >> 32U;
        for (std::size_t at = home(hash);; at = next(at)) {
            const std::uint64_t slot = slots_[at];
            if (slot == 0) {
                slots_[at] = (tag << 32U) | (std::uint64_t{value} + 1);
                ++keys_;
                return true;
            }
            if ((slot >> 32U) == tag && equal(static_cast<std::uint32_t>(slot - 1))) return false;
        }
    }
    // The bytes the slots take.
    std::size_t bytes() const { return slots_.size() * sizeof(std::uint64_t); }
    // Whether one more key leaves it with free slots and short probes.
    bool has_room() const { return keys_ + 1 + (keys_ + 1) / 4 < slots_.size(); }

private:
    std::size_t home(std::uint64_t hash) const {
        return static_cast<std::size_t>(((hash & 0xFFFFFFFFU) * slots_.size()) >> 32U);
    }
    std::size_t next(std::size_t at) const { return at + 1 == slots_.size() ? 0 : at + 1; }

    std::vector<std::uint64_t> slots_;
    std::size_t keys_ = 0;
};

// Records of bytes by handle (0, 1, ...), each absent or present. Built
// once, then read only; `Builder(base)` makes the next version, which shares
// the pages of `base` and writes only the records it sets.
class RecordPages {
public:
    RecordPages() = default;

    // How many handles there are, absent ones included.
    std::size_t size() const { return where_.size(); }
    bool has(std::uint32_t handle) const { return where_[handle] != absent; }
    // The record's bytes; empty for an absent one.
    std::string_view at(std::uint32_t handle) const;
    // The bytes of the records present, and of all the pages held.
    std::size_t live_bytes() const { return live_bytes_; }
    std::size_t page_bytes() const;

    class Builder {
    public:
        Builder();
        // The next version of `base`: every record as it is there.
        explicit Builder(const RecordPages& base);

        // A new handle holding `record`.
        std::uint32_t add(std::string_view record);
        // Replaces a record; `remove` makes it absent.
        void set(std::uint32_t handle, std::string_view record);
        void remove(std::uint32_t handle);
        std::string_view at(std::uint32_t handle) const;
        std::size_t size() const { return where_.size(); }
        // Appends the records of `other` (built apart, on another thread)
        // after these, their handles moved up by this builder's size.
        void append(Builder&& other);
        RecordPages finish() &&;

    private:
        std::uint64_t write(std::string_view record);
        void seal();

        // Drops the pages no record is in, and moves the records of pages
        // mostly dead into new ones, so that versions do not keep dead
        // bytes for long.
        void compact();

        std::vector<std::uint64_t> where_;
        std::vector<std::shared_ptr<const std::string>> pages_;
        // The bytes of live records in each page, the open one last.
        std::vector<std::size_t> page_live_;
        std::string open_;
        std::size_t live_bytes_ = 0;
    };

private:
    static constexpr std::uint64_t absent = ~std::uint64_t{0};

    // Each record's page (high 32 bits) and offset in it, where its size and
    // then its bytes begin; `absent` for none.
    std::vector<std::uint64_t> where_;
    std::vector<std::shared_ptr<const std::string>> pages_;
    std::vector<std::size_t> page_live_;
    std::size_t live_bytes_ = 0;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_VIEW_STORE_HPP_
