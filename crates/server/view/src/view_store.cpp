// The view's storage: numbers and texts as bytes, the flat index, and the
// record pages shared between versions.

#include "service/server/view_store.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace service::server {

namespace {

// The size a page is sealed at: large enough that a version holds few
// pages, small enough that one written for a few changed records is cheap.
constexpr std::size_t page_size = std::size_t{256} * 1024;

}  // namespace

// Writes seven bits a byte, lowest first, with the top bit set on each byte but the last. 300
// becomes 0xAC 0x02, and 0 still takes one byte.
void put_number(std::string& out, std::uint64_t n) {
    for (; n >= 0x80; n >>= 7U) out += static_cast<char>((n & 0x7FU) | 0x80U);
    out += static_cast<char>(n);
}

// Drops the bytes it reads from the front of `bytes`, so calls must follow the order of the
// writes. It also stops where the bytes end, so empty input gives 0.
std::uint64_t take_number(std::string_view& bytes) {
    std::uint64_t n = 0;
    for (unsigned shift = 0; !bytes.empty(); shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
        n |= static_cast<std::uint64_t>(byte & 0x7FU) << shift;
        if ((byte & 0x80U) == 0) break;
    }
    return n;
}

void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size());
    out += text;
}

std::string_view take_text(std::string_view& bytes) {
    const auto size = static_cast<std::size_t>(take_number(bytes));
    const std::string_view text = bytes.substr(0, size);
    // `substr` has cut the text to what is left, so the prefix goes by the text's own size, not
    // the size read.
    bytes.remove_prefix(text.size());
    return text;
}

void put_optional(std::string& out, const std::optional<std::string>& text) {
    if (!text) {
        put_number(out, 0);
        return;
    }
    // Sizes are stored one higher to keep 0 for no text: an empty text is written as 1, "abc" as
    // 4.
    put_number(out, text->size() + 1);
    out += *text;
}

std::optional<std::string_view> take_optional(std::string_view& bytes) {
    const auto size = static_cast<std::size_t>(take_number(bytes));
    if (size == 0) return std::nullopt;
    const std::string_view text = bytes.substr(0, size - 1);
    bytes.remove_prefix(text.size());
    return text;
}

std::uint64_t hash_of(std::string_view text) {
    // libstdc++'s byte hash, mixed so that both halves of the word are
    // spread (the index uses the low half for the slot, the high for tags).
    std::uint64_t h = std::hash<std::string_view>{}(text);
    // Each of these steps can be undone, so two different hashes stay different.
    h ^= h >> 33U;
    h *= 0xFF51AFD7ED558CCDU;
    h ^= h >> 33U;
    return h;
}

// Half as many slots again as keys, plus one, so at least one slot stays free: 10 keys get 16
// slots, no keys get 1.
FlatIndex::FlatIndex(std::size_t keys) : slots_(keys + keys / 2 + 1, 0) {}

// A position has the page's number in its high 32 bits and the offset of the record's size in the
// low 32. A removed record reads as empty, just like one of no bytes. The handle is not checked.
std::string_view RecordPages::at(std::uint32_t handle) const {
    const std::uint64_t where = where_[handle];
    if (where == absent) return {};
    const std::string& page = *pages_[where >> 32U];
    std::string_view bytes = std::string_view(page).substr(where & 0xFFFFFFFFU);
    const auto size = static_cast<std::size_t>(take_number(bytes));
    return bytes.substr(0, size);
}

std::size_t RecordPages::page_bytes() const {
    std::size_t bytes = 0;
    for (const auto& page : pages_) bytes += page->size();
    return bytes;
}

RecordPages::Builder::Builder() : page_live_{0} {}

// Shares the base's sealed pages and copies only their positions and counts. `page_live_` has one
// more count than there are pages, the last for the open page; `finish` dropped it, so it is added
// again here.
RecordPages::Builder::Builder(const RecordPages& base)
    : where_(base.where_),
      pages_(base.pages_),
      page_live_(base.page_live_),
      live_bytes_(base.live_bytes_) {
    page_live_.push_back(0);
}

namespace {

std::size_t page_of(std::uint64_t where) { return static_cast<std::size_t>(where >> 32U); }

// The size of a record with its size in front, as a page holds it.
std::size_t held_size(std::size_t record) {
    std::size_t head = 1;
    for (std::size_t n = record; n >= 0x80; n >>= 7U) ++head;
    return head + record;
}

}  // namespace

// The open page already goes by the number `pages_.size()`, which is the place it takes here, so
// positions written into it stay right.
void RecordPages::Builder::seal() {
    if (open_.empty()) return;
    open_.shrink_to_fit();
    pages_.push_back(std::make_shared<const std::string>(std::move(open_)));
    open_ = std::string();
    page_live_.push_back(0);
}

std::uint64_t RecordPages::Builder::write(std::string_view record) {
    const std::size_t held = held_size(record.size());
    // A record larger than a page still goes in whole, into an open page that is empty. Sealing
    // comes before `where` is made, as it changes the page number.
    if (!open_.empty() && open_.size() + held > page_size) seal();
    if (open_.capacity() == 0) open_.reserve(std::max(page_size, held));
    const std::uint64_t where = (std::uint64_t{pages_.size()} << 32U) | open_.size();
    put_number(open_, record.size());
    open_ += record;
    page_live_.back() += held;
    live_bytes_ += record.size();
    return where;
}

std::uint32_t RecordPages::Builder::add(std::string_view record) {
    where_.push_back(write(record));
    return static_cast<std::uint32_t>(where_.size() - 1);
}

// A view into the open page holds only until the next write or seal, which can move its bytes.
std::string_view RecordPages::Builder::at(std::uint32_t handle) const {
    const std::uint64_t where = where_[handle];
    if (where == absent) return {};
    const std::size_t page = page_of(where);
    const std::string& bytes = page < pages_.size() ? *pages_[page] : open_;
    std::string_view rest = std::string_view(bytes).substr(where & 0xFFFFFFFFU);
    const auto size = static_cast<std::size_t>(take_number(rest));
    return rest.substr(0, size);
}

void RecordPages::Builder::set(std::uint32_t handle, std::string_view record) {
    remove(handle);
    where_[handle] = write(record);
}

// Only the counts and the position change; the bytes stay in their page, which other versions may
// share. The size has to be read before the position is cleared. Removing twice does nothing.
void RecordPages::Builder::remove(std::uint32_t handle) {
    const std::uint64_t where = where_[handle];
    if (where == absent) return;
    const std::size_t size = at(handle).size();
    page_live_[page_of(where)] -= held_size(size);
    live_bytes_ -= size;
    where_[handle] = absent;
}

// The other's handles follow this builder's own: its handle 0 becomes the old `where_.size()`.
// Both are sealed first so that every position names a page in `pages_`; with 3 pages here, the
// other's page 0 becomes page 3.
void RecordPages::Builder::append(Builder&& other) {
    seal();
    other.seal();
    const std::uint64_t shift = std::uint64_t{pages_.size()} << 32U;
    where_.reserve(where_.size() + other.where_.size());
    for (const std::uint64_t where : other.where_)
        where_.push_back(where == absent ? absent : where + shift);
    pages_.insert(pages_.end(), std::make_move_iterator(other.pages_.begin()),
                  std::make_move_iterator(other.pages_.end()));
    // This builder's open count gives way to the other's, which comes last in the inserted counts.
    page_live_.pop_back();
    page_live_.insert(page_live_.end(), other.page_live_.begin(), other.page_live_.end());
    live_bytes_ += other.live_bytes_;
    other = Builder();
}

// Moves records out of pages less than half live, then drops pages with none. Handles stay the
// same; only positions change. Sealing first keeps the views read below out of the open page,
// which `write` changes.
void RecordPages::Builder::compact() {
    seal();
    const std::size_t sealed = pages_.size();
    std::vector<bool> sparse(sealed, false);
    bool any_sparse = false;
    for (std::size_t p = 0; p < sealed; ++p) {
        // With 400 of 1000 bytes live a page is rewritten, with 500 it stays. A page with nothing
        // live has no records to move and is dropped below.
        sparse[p] = page_live_[p] != 0 && page_live_[p] * 2 < pages_[p]->size();
        any_sparse = any_sparse || sparse[p];
    }
    if (any_sparse) {
        for (std::uint32_t h = 0; h < where_.size(); ++h) {
            if (where_[h] == absent || !sparse[page_of(where_[h])]) continue;
            const std::string_view record = at(h);
            // Taken off the old page while the position still names it; `write` counts the record
            // again in its new page.
            page_live_[page_of(where_[h])] -= held_size(record.size());
            live_bytes_ -= record.size();
            where_[h] = write(record);
        }
        seal();
    }
    // The pages left without a record go; the others close up.
    std::vector<std::uint64_t> moved(pages_.size(), 0);
    std::size_t kept = 0;
    for (std::size_t p = 0; p < pages_.size(); ++p) {
        // With live counts 5, 0, 7 the new numbers are 0, 1, 1. The dropped page's number is not
        // used, as no position names it.
        moved[p] = kept;
        if (page_live_[p] == 0) continue;
        pages_[kept] = std::move(pages_[p]);
        page_live_[kept] = page_live_[p];
        ++kept;
    }
    if (kept == pages_.size()) return;
    pages_.resize(kept);
    page_live_.resize(kept);
    page_live_.push_back(0);
    for (std::uint64_t& where : where_) {
        if (where != absent) where = (moved[page_of(where)] << 32U) | (where & 0xFFFFFFFFU);
    }
}

// Uses up the builder. After `compact` the open page is empty, so the last count dropped here is
// 0.
RecordPages RecordPages::Builder::finish() && {
    compact();
    RecordPages pages;
    where_.shrink_to_fit();
    pages.where_ = std::move(where_);
    pages.pages_ = std::move(pages_);
    page_live_.pop_back();
    pages.page_live_ = std::move(page_live_);
    pages.live_bytes_ = live_bytes_;
    return pages;
}

}  // namespace service::server
