// Building a view straight from the records, table by table, on several
// threads, holding nothing of them but the entries it writes:
//
// 1. the fulfillments and tracking, in key ranges at once, summed up per
//    order id (labels, tracking link and number), and the listed customers'
//    ids and usernames, in shares of the list at once;
// 2. the orders, in key ranges at once, each key's entry written as its list
//    arrives, merged in id order with the listed customers of that range who
//    have none; the usernames indexed beside, in parts by hash;
// 3. the entries put together, and the ids indexed per range.
//
// From the view before (a refresh after another process's import, say), an
// entry that comes out byte for byte the same keeps its bytes, and the
// usernames, the ids' indexes and the recipients are kept when they did not
// change, so that the new view holds only what changed beside the old one.

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <service/records/parallel.hpp>

#include "service/server/view.hpp"
#include "view_entries.hpp"

namespace service::server {

namespace {

// How many key ranges (and shares of the list) a build reads at most.
constexpr unsigned max_parts = 16;

// Runs every task, on up to `jobs` threads; the first exception is
// rethrown once all have ended.
void run_tasks(std::span<const std::function<void()>> tasks, unsigned jobs) {
    records::for_each_chunk(tasks.size(), std::max(1U, jobs), 1,
                            [&](std::size_t begin, std::size_t end) {
                                for (std::size_t i = begin; i < end; ++i) tasks[i]();
                            });
}

std::uint32_t checked_offset(std::size_t offset) {
    if (offset > 0xFFFFFFFFU) throw std::length_error("the view's records exceed 4 GiB");
    return static_cast<std::uint32_t>(offset);
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// SHA-256, fed piece by piece.
class Digest {
public:
    Digest() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context_);
            throw std::runtime_error("cannot start a SHA-256 digest");
        }
    }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    ~Digest() { EVP_MD_CTX_free(context_); }

    void add(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
    std::string finish() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
        unsigned size = 0;
        EVP_DigestFinal_ex(context_, out.data(), &size);
        return {reinterpret_cast<const char*>(out.data()), size};
    }

private:
    EVP_MD_CTX* context_;
};

// `key` as a number when it is all decimal digits (order ids mostly are,
// often zero-padded to 20 digits): its digit count in the top 5 bits, its
// value (below 2^59) in the others, so that each such key has its own
// number. A number takes less room than its text and finds faster.
std::optional<std::uint64_t> numbered(std::string_view key) {
    constexpr std::uint64_t most = (std::uint64_t{1} << 59U) - 1;
    if (key.empty() || key.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (most - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return (std::uint64_t{key.size()} << 59U) | n;
}

// The shipments of the order ids of one key range: the fulfillments' and
// the tracking's summaries, merged by id (both come in id order). A summary
// is its labels and tracking link and number; one of an id that is a
// decimal number is found by the number (`numbered`), another by its text.
class Shipments {
public:
    // Reads the range's fulfillments, then its tracking; the counts of
    // records read.
    std::pair<std::size_t, std::size_t> read(const ViewSource& source,
                                             const state::KeyRange& range) {
        std::string fulfilled;
        std::vector<std::uint32_t> at;
        const std::size_t fulfillments = source.fulfillments(
            [&](std::string_view key, std::span<const ShopifyFulfillment> list) {
                at.push_back(checked_offset(fulfilled.size()));
                put_text(fulfilled, key);
                const Shipment shipment = shipment_of(list, {});
                put_labels(fulfilled, shipment.fulfillment, std::nullopt);
                put_optional(fulfilled, shipment.tracking_url);
                put_optional(fulfilled, shipment.tracking_number);
            },
            range);
        std::size_t next = 0;
        std::vector<std::uint32_t> named;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> numbered_at;
        // The summary of `key`, with the fulfillments' `fulfilled_at` (if any).
        const auto put = [&](std::string_view key, const std::uint32_t* fulfilled_at,
                             const std::optional<std::string>& tracking) {
            std::optional<std::string_view> fulfillment;
            std::optional<std::string_view> url;
            std::optional<std::string_view> number;
            if (fulfilled_at != nullptr) {
                std::string_view record = std::string_view(fulfilled).substr(*fulfilled_at);
                take_text(record);
                std::optional<std::string_view> ignored;
                take_labels(record, fulfillment, ignored);
                url = take_optional(record);
                number = take_optional(record);
            }
            const auto offset = checked_offset(bytes_.size());
            if (const auto n = numbered(key)) {
                numbered_at.emplace_back(*n, offset);
            } else {
                named.push_back(offset);
                put_text(bytes_, key);
            }
            put_labels(bytes_, owned(fulfillment), tracking);
            put_optional(bytes_, owned(url));
            put_optional(bytes_, owned(number));
        };
        const auto key_at = [&](std::size_t i) {
            std::string_view record = std::string_view(fulfilled).substr(at[i]);
            return take_text(record);
        };
        const std::size_t tracking = source.tracking(
            [&](std::string_view key, std::span<const ShopifyTracking> list) {
                for (; next < at.size() && key_at(next) < key; ++next)
                    put(key_at(next), &at[next], std::nullopt);
                const std::optional<std::string> label = latest_tracking_status_label(list);
                if (next < at.size() && key_at(next) == key) {
                    put(key, &at[next], label);
                    ++next;
                    return;
                }
                put(key, nullptr, label);
            },
            range);
        for (; next < at.size(); ++next) put(key_at(next), &at[next], std::nullopt);
        fulfilled = {};
        at = {};
        bytes_.shrink_to_fit();
        // Numbers in text order are not in number order.
        std::sort(numbered_at.begin(), numbered_at.end());
        numbers_.reserve(numbered_at.size());
        summaries_.reserve(numbered_at.size());
        for (const auto& [n, offset] : numbered_at) {
            numbers_.push_back(n);
            summaries_.push_back(offset);
        }
        named_ = FlatIndex(named.size());
        for (const std::uint32_t offset : named) {
            std::string_view record = std::string_view(bytes_).substr(offset);
            named_.insert(hash_of(take_text(record)), offset, [](std::uint32_t) { return false; });
        }
        return {fulfillments, tracking};
    }

    // The shipment of `order_id` (none: no records under it).
    Shipment find(std::string_view order_id) const {
        std::optional<std::uint32_t> offset;
        const auto number = numbered(order_id);
        if (number) {
            offset = find_number(*number);
        } else {
            offset = named_.find(hash_of(order_id), [&](std::uint32_t at) {
                std::string_view record = std::string_view(bytes_).substr(at);
                return take_text(record) == order_id;
            });
        }
        if (!offset) return {};
        std::string_view record = std::string_view(bytes_).substr(*offset);
        if (!number) take_text(record);
        std::optional<std::string_view> fulfillment;
        std::optional<std::string_view> tracking;
        take_labels(record, fulfillment, tracking);
        Shipment shipment{.fulfillment = owned(fulfillment), .tracking = owned(tracking)};
        shipment.tracking_url = owned(take_optional(record));
        shipment.tracking_number = owned(take_optional(record));
        return shipment;
    }

private:
    // Where the summary of number `n` is. Ids are mostly spread evenly
    // between the least and the greatest, so a guess from where `n` lies
    // between them lands close and a few guesses end the search; one that
    // does not is ended by halving.
    std::optional<std::uint32_t> find_number(std::uint64_t n) const {
        std::size_t low = 0;
        std::size_t high = numbers_.size();
        for (int guesses = 0; low < high; ++guesses) {
            const std::uint64_t least = numbers_[low];
            const std::uint64_t most = numbers_[high - 1];
            if (n < least || n > most) return std::nullopt;
            std::size_t at = low + (high - low) / 2;
            if (guesses < 4 && most > least) {
                const long double share =
                    static_cast<long double>(n - least) / static_cast<long double>(most - least);
                at = low +
                     static_cast<std::size_t>(share * static_cast<long double>(high - 1 - low));
            }
            if (numbers_[at] == n) return summaries_[at];
            if (numbers_[at] < n) {
                low = at + 1;
            } else {
                high = at;
            }
        }
        return std::nullopt;
    }

    std::string bytes_;
    // The ids that are numbers, in order, and where each one's summary is.
    std::vector<std::uint64_t> numbers_;
    std::vector<std::uint32_t> summaries_;
    FlatIndex named_;
};

// The range of `starts` (where each begins; the first is "") that holds `key`.
std::size_t range_of(std::span<const state::KeyRange> ranges, std::string_view key) {
    const auto after = std::upper_bound(
        ranges.begin() + 1, ranges.end(), key,
        [](std::string_view k, const state::KeyRange& range) { return k < range.from; });
    return static_cast<std::size_t>(after - ranges.begin()) - 1;
}

// One share of the listed customers as read: each one's id and username,
// written as the digest reads them.
struct ListedShare {
    std::string bytes;
    std::vector<std::uint32_t> at;
    std::string digest;
};

// Every listed customer, by position across the shares.
class Listed {
public:
    explicit Listed(std::vector<ListedShare> shares) : shares_(std::move(shares)) {
        std::size_t count = 0;
        for (const ListedShare& share : shares_) {
            firsts_.push_back(count);
            count += share.at.size();
        }
        count_ = count;
    }
    std::size_t size() const { return count_; }
    state::CustomerKey key(std::size_t position) const {
        const auto after = std::upper_bound(firsts_.begin(), firsts_.end(), position);
        const auto share = static_cast<std::size_t>(after - firsts_.begin()) - 1;
        std::string_view rest = std::string_view(shares_[share].bytes)
                                    .substr(shares_[share].at[position - firsts_[share]]);
        state::CustomerKey key;
        key.id = take_text(rest);
        key.discord_username = take_optional(rest);
        return key;
    }

private:
    std::vector<ListedShare> shares_;
    std::vector<std::size_t> firsts_;
    std::size_t count_ = 0;
};

// Reads share `part` of `parts` of the listed customers: their bytes when
// `keep`, and their digest.
ListedShare read_listed(const ViewSource& source, unsigned part, unsigned parts, bool keep) {
    ListedShare share;
    Digest digest;
    std::string one;
    source.customers(
        [&](const state::CustomerKey& key) {
            one.clear();
            put_text(one, key.id);
            put_optional(one, owned(key.discord_username));
            digest.add(one);
            if (!keep) return;
            share.at.push_back(checked_offset(share.bytes.size()));
            share.bytes += one;
        },
        part, parts);
    share.bytes.shrink_to_fit();
    share.digest = digest.finish();
    return share;
}

// What one key range of the orders gives: its entries (all of them, or with
// a base those that differ from the base's) in id order.
struct RangeEntries {
    RecordPages::Builder built{};
    // With a base: for each entry built, the base's handle it replaces (or
    // `fresh` for an id new to the base).
    std::vector<std::uint32_t> replaces{};
    std::size_t orders = 0;
};

constexpr std::uint32_t fresh = 0xFFFFFFFFU;

// Where a listed customer's entry ends up: a base handle, or the entry a
// range built (its range in the high bits, its place in the low).
constexpr std::uint64_t built_flag = std::uint64_t{1} << 63U;

}  // namespace

namespace {

// Whether a stored username can be found: a match key never holds A-Z.
bool findable(const std::optional<std::string_view>& name) {
    return name &&
           std::none_of(name->begin(), name->end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Each findable name's hash (odd), 0 for the others.
std::vector<std::uint64_t> name_hashes(std::span<const std::optional<std::string_view>> usernames,
                                       unsigned jobs) {
    std::vector<std::uint64_t> hashes(usernames.size(), 0);
    records::for_each_chunk(usernames.size(), jobs, 16384, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (findable(usernames[i])) hashes[i] = hash_of(*usernames[i]) | 1U;
        }
    });
    return hashes;
}

}  // namespace

NameIndex::NameIndex(std::span<const std::optional<std::string_view>> usernames, unsigned jobs) {
    parts_.resize(std::clamp<std::size_t>(usernames.size() / 65536, 1, max_parts));
    const std::vector<std::uint64_t> hashes = name_hashes(usernames, jobs);
    // Each part's positions, in list order.
    std::vector<std::vector<std::uint32_t>> positions(parts_.size());
    for (std::uint32_t i = 0; i < hashes.size(); ++i) {
        if (hashes[i] != 0) positions[part_of(hashes[i])].push_back(i);
    }
    std::vector<std::function<void()>> tasks;
    for (std::size_t p = 0; p < parts_.size(); ++p) {
        tasks.emplace_back([&, p] {
            Part& part = parts_[p];
            part.index = FlatIndex(positions[p].size());
            for (const std::uint32_t i : positions[p]) add(part, hashes[i], *usernames[i], i);
            positions[p] = {};
            part.records.shrink_to_fit();
        });
    }
    run_tasks(tasks, jobs);
}

void NameIndex::add(Part& part, std::uint64_t hash, std::string_view name, std::size_t position) {
    const auto offset = checked_offset(part.records.size());
    // Of equal names, the first in list order.
    const bool added = part.index.insert(hash, offset, [&](std::uint32_t at) {
        std::string_view record = std::string_view(part.records).substr(at);
        return take_text(record) == name;
    });
    if (!added) return;
    put_text(part.records, name);
    for (std::size_t b = 0; b < 4; ++b)
        part.records += static_cast<char>((position >> (8 * b)) & 0xFFU);
}

ContentsSource::ContentsSource(std::span<const Recipient> recipients,
                               std::span<const ShopifyCustomer> customers,
                               const InMemoryShopifySource& store)
    : recipients_(recipients), customers_(customers), store_(store) {
    const auto sorted_keys = [](const auto& map, std::vector<std::string_view>& keys) {
        keys.reserve(map.size());
        for (const auto& [key, list] : map) keys.emplace_back(key);
        std::sort(keys.begin(), keys.end());
    };
    sorted_keys(store.orders_by_customer, order_keys_);
    sorted_keys(store.fulfillments_by_order, fulfillment_keys_);
    sorted_keys(store.tracking_by_order, tracking_keys_);
}

std::size_t ContentsSource::customers(const std::function<void(const state::CustomerKey&)>& each,
                                      unsigned part, unsigned parts) const {
    parts = std::max(parts, 1U);
    const std::size_t from = customers_.size() * part / parts;
    const std::size_t to = customers_.size() * (part + 1) / parts;
    for (std::size_t i = from; i < to; ++i) {
        const ShopifyCustomer& customer = customers_[i];
        std::optional<std::string_view> username;
        if (customer.discord_username) username = *customer.discord_username;
        each({.id = customer.id, .discord_username = username});
    }
    return to - from;
}

std::size_t ContentsSource::recipients(
    const std::function<void(const state::RecipientKey&)>& each) const {
    for (const Recipient& recipient : recipients_) {
        std::optional<std::string_view> username;
        if (recipient.discord_username) username = *recipient.discord_username;
        each({.recipient_id = recipient.recipient_id,
              .user_id = recipient.user_id,
              .discord_username = username});
    }
    return recipients_.size();
}

std::vector<state::KeyRange> ContentsSource::ranges(state::StoredMap map, unsigned parts) const {
    const std::vector<std::string_view>& keys = map == state::StoredMap::orders ? order_keys_
                                                : map == state::StoredMap::fulfillments
                                                    ? fulfillment_keys_
                                                    : tracking_keys_;
    std::vector<state::KeyRange> ranges{state::KeyRange{}};
    for (unsigned p = 1; p < parts; ++p) {
        const std::string_view start = keys.empty() ? "" : keys[keys.size() * p / parts];
        if (start <= ranges.back().from) continue;
        ranges.back().to = std::string(start);
        ranges.push_back({.from = std::string(start)});
    }
    return ranges;
}

namespace {

// Each key of `keys` in `range` with its list in `map`.
template <typename Map, typename Record>
std::size_t lists_in(const Map& map, const std::vector<std::string_view>& keys,
                     const state::KeyRange& range, const state::KeyedList<Record>& each) {
    std::size_t records = 0;
    auto key = std::lower_bound(keys.begin(), keys.end(), std::string_view(range.from));
    for (; key != keys.end() && (!range.to || *key < *range.to); ++key) {
        const auto& list = map.find(*key)->second;
        records += list.size();
        each(*key, list);
    }
    return records;
}

}  // namespace

std::size_t ContentsSource::orders(const state::KeyedList<ShopifyOrder>& each,
                                   const state::KeyRange& range) const {
    return lists_in(store_.orders_by_customer, order_keys_, range, each);
}

std::size_t ContentsSource::fulfillments(const state::KeyedList<ShopifyFulfillment>& each,
                                         const state::KeyRange& range) const {
    return lists_in(store_.fulfillments_by_order, fulfillment_keys_, range, each);
}

std::size_t ContentsSource::tracking(const state::KeyedList<ShopifyTracking>& each,
                                     const state::KeyRange& range) const {
    return lists_in(store_.tracking_by_order, tracking_keys_, range, each);
}

namespace {

// One build of a customers' part: its steps, and what they pass on.
class CustomerBuild {
public:
    CustomerBuild(const ViewSource& source, unsigned jobs, const CustomerData* base)
        : source_(source),
          base_(base),
          workers_(std::clamp(std::min(jobs, source.parallel()), 1U, max_parts)),
          data_(std::make_shared<CustomerData>()) {}

    std::shared_ptr<const CustomerData> run() {
        read_shipments_and_listed();
        read_orders();
        put_together();
        if (base_ != nullptr) drop_unmet();
        name_the_listed();
        data_->entries = std::make_shared<const RecordPages>(std::move(entries_).finish());
        index_ids();
        return data_;
    }

private:
    // 1. The shipments, and the listed customers (with a base, only their
    // digest first: read whole only when the list changed).
    void read_shipments_and_listed() {
        shipment_ranges_ = source_.ranges(state::StoredMap::fulfillments, workers_);
        shipments_.resize(shipment_ranges_.size());
        std::vector<std::pair<std::size_t, std::size_t>> counts(shipment_ranges_.size());
        std::vector<ListedShare> shares(workers_);
        std::vector<std::function<void()>> tasks;
        for (std::size_t r = 0; r < shipment_ranges_.size(); ++r) {
            tasks.emplace_back(
                [&, r] { counts[r] = shipments_[r].read(source_, shipment_ranges_[r]); });
        }
        for (unsigned part = 0; part < workers_; ++part) {
            tasks.emplace_back([&, part] {
                shares[part] = read_listed(source_, part, workers_, base_ == nullptr);
            });
        }
        run_tasks(tasks, workers_);
        for (const auto& [fulfillments, tracking] : counts) {
            data_->fulfillments += fulfillments;
            data_->tracking += tracking;
        }
        Digest digest;
        for (const ListedShare& share : shares) digest.add(share.digest);
        data_->listed_digest = digest.finish();
        same_list_ = base_ != nullptr && base_->listed_digest == data_->listed_digest;
        if (base_ != nullptr && !same_list_) {
            tasks.clear();
            for (unsigned part = 0; part < workers_; ++part) {
                tasks.emplace_back(
                    [&, part] { shares[part] = read_listed(source_, part, workers_, true); });
            }
            run_tasks(tasks, workers_);
        }
        if (!same_list_) listed_ = Listed(std::move(shares));
    }

    Shipment shipment(std::string_view order_id) const {
        return shipments_[range_of(shipment_ranges_, order_id)].find(order_id);
    }

    // 2. The orders in key ranges, each range's listed customers merged in
    // id order; the usernames indexed beside.
    void read_orders() {
        ranges_ = source_.ranges(state::StoredMap::orders, workers_);
        std::vector<std::vector<std::uint32_t>> members = members_by_range();
        built_.resize(ranges_.size());
        placed_.assign(listed_.size(), 0);
        seen_.assign(base_ != nullptr ? base_->entries->size() : 0, 0);
        std::vector<std::function<void()>> tasks;
        if (!same_list_) {
            tasks.emplace_back([&] {
                std::vector<std::optional<std::string_view>> usernames(listed_.size());
                for (std::size_t i = 0; i < usernames.size(); ++i)
                    usernames[i] = listed_.key(i).discord_username;
                names_ = std::make_shared<NameIndex>(usernames, workers_);
            });
        }
        for (std::size_t r = 0; r < ranges_.size(); ++r)
            tasks.emplace_back([&, r] { read_range(r, members[r]); });
        run_tasks(tasks, workers_);
        for (const RangeEntries& range : built_) data_->orders += range.orders;
    }

    // The positions of the listed customers whose ids fall in each range.
    std::vector<std::vector<std::uint32_t>> members_by_range() const {
        std::vector<std::uint8_t> range_at(listed_.size());
        records::for_each_chunk(
            listed_.size(), workers_, 16384, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    range_at[i] = static_cast<std::uint8_t>(range_of(ranges_, listed_.key(i).id));
                }
            });
        std::vector<std::vector<std::uint32_t>> members(ranges_.size());
        for (std::uint32_t i = 0; i < listed_.size(); ++i) members[range_at[i]].push_back(i);
        return members;
    }

    // The entry of `id` with `orders`, built in range `r`: where it ends up.
    std::uint64_t put(std::size_t r, std::string_view id, std::span<const ShopifyOrder> orders) {
        RangeEntries& out = built_[r];
        const std::string entry = customer_entry(
            id, orders, [&](std::string_view order_id) { return shipment(order_id); });
        if (base_ != nullptr) {
            if (const auto old = base_->handle_of(id)) {
                seen_[*old] = 1;
                if (base_->entries->at(*old) == entry) return std::uint64_t{*old};
                out.replaces.push_back(*old);
            } else {
                out.replaces.push_back(fresh);
            }
        }
        return built_flag | (std::uint64_t{r} << 32U) | out.built.add(entry);
    }

    void read_range(std::size_t r, std::vector<std::uint32_t>& positions) {
        // The range's listed customers by id (and list order).
        std::vector<std::pair<std::string_view, std::uint32_t>> mine;
        mine.reserve(positions.size());
        for (const std::uint32_t i : positions) mine.emplace_back(listed_.key(i).id, i);
        positions = {};
        std::sort(mine.begin(), mine.end());
        std::size_t next = 0;
        // The listed customers up to `key` (all when absent): those before it
        // have no orders; those with id `key` have its entry, `keyed`.
        const auto members_up_to = [&](std::optional<std::string_view> key, std::uint64_t keyed) {
            while (next < mine.size() && (!key || mine[next].first <= *key)) {
                const std::string_view id = mine[next].first;
                const std::uint64_t at = key && id == *key ? keyed : put(r, id, {});
                // Equal ids share the first's entry.
                for (; next < mine.size() && mine[next].first == id; ++next)
                    placed_[mine[next].second] = at;
            }
        };
        built_[r].orders = source_.orders(
            [&](std::string_view key, std::span<const ShopifyOrder> list) {
                members_up_to(key, put(r, key, list));
            },
            ranges_[r]);
        members_up_to(std::nullopt, 0);
    }

    // 3. The entries put together: appended, or set over the base's.
    void put_together() {
        handles_of_built_.resize(built_.size());
        entries_ =
            base_ != nullptr ? RecordPages::Builder(*base_->entries) : RecordPages::Builder();
        ids_moved_ = base_ == nullptr;
        for (std::size_t r = 0; r < built_.size(); ++r) {
            RangeEntries& range = built_[r];
            auto& handles = handles_of_built_[r];
            handles.reserve(range.built.size());
            if (base_ == nullptr) {
                const auto first = static_cast<std::uint32_t>(entries_.size());
                for (std::uint32_t i = 0; i < range.built.size(); ++i) handles.push_back(first + i);
                entries_.append(std::move(range.built));
                continue;
            }
            for (std::uint32_t i = 0; i < range.built.size(); ++i) {
                if (range.replaces[i] == fresh) {
                    handles.push_back(entries_.add(range.built.at(i)));
                    ids_moved_ = true;
                } else {
                    entries_.set(range.replaces[i], range.built.at(i));
                    handles.push_back(range.replaces[i]);
                }
            }
            range.built = RecordPages::Builder();
        }
    }

    // What the scan did not meet of the base: a listed customer of an
    // unchanged list without orders now, or an id no longer answered.
    void drop_unmet() {
        std::vector<bool> listed_before(base_->entries->size(), false);
        if (same_list_) {
            for (const std::uint32_t h : *base_->listed) listed_before[h] = true;
        }
        for (std::uint32_t h = 0; h < seen_.size(); ++h) {
            if (seen_[h] != 0 || !base_->entries->has(h)) continue;
            if (listed_before[h]) {
                const std::string entry = customer_entry(base_->id_at(h), {}, {});
                if (entries_.at(h) != entry) entries_.set(h, entry);
            } else {
                entries_.remove(h);
                ids_moved_ = true;
            }
        }
    }

    void name_the_listed() {
        if (same_list_) {
            data_->names = base_->names;
            data_->listed = base_->listed;
            return;
        }
        auto handles = std::make_shared<std::vector<std::uint32_t>>(listed_.size());
        for (std::size_t i = 0; i < listed_.size(); ++i) {
            const std::uint64_t at = placed_[i];
            (*handles)[i] = (at & built_flag) == 0
                                ? static_cast<std::uint32_t>(at)
                                : handles_of_built_[(at & ~built_flag) >> 32U][at & 0xFFFFFFFFU];
        }
        data_->names = std::move(names_);
        data_->listed = std::move(handles);
    }

    // The ids indexed per range (the ranges of this scan's orders), or the
    // base's index when no id came or went.
    void index_ids() {
        if (!ids_moved_) {
            data_->by_id = base_->by_id;
            return;
        }
        std::vector<std::string> starts;
        starts.reserve(ranges_.size());
        for (const state::KeyRange& range : ranges_) starts.push_back(range.from);
        auto by_id = std::make_shared<IdIndex>(std::move(starts));
        const RecordPages& all = *data_->entries;
        const auto id_at = [&](std::uint32_t h) { return EntryView(all.at(h)).id(); };
        std::vector<std::vector<std::uint32_t>> in_range(by_id->ranges());
        for (std::uint32_t h = 0; h < all.size(); ++h) {
            if (all.has(h)) in_range[by_id->range_of(id_at(h))].push_back(h);
        }
        std::vector<std::function<void()>> tasks;
        for (std::size_t r = 0; r < in_range.size(); ++r)
            tasks.emplace_back([&, r] { by_id->index_range(r, in_range[r], id_at); });
        run_tasks(tasks, workers_);
        data_->by_id = std::move(by_id);
    }

    const ViewSource& source_;
    const CustomerData* base_;
    unsigned workers_;
    std::shared_ptr<CustomerData> data_;
    std::vector<state::KeyRange> shipment_ranges_;
    std::vector<Shipments> shipments_;
    bool same_list_ = false;
    Listed listed_{{}};
    std::vector<state::KeyRange> ranges_;
    std::vector<RangeEntries> built_;
    // Per listed position: where its entry ends up (see `built_flag`).
    std::vector<std::uint64_t> placed_;
    // Per base handle: whether the scan met its id.
    std::vector<std::uint8_t> seen_;
    std::shared_ptr<NameIndex> names_;
    std::vector<std::vector<std::uint32_t>> handles_of_built_;
    RecordPages::Builder entries_;
    bool ids_moved_ = false;
};

}  // namespace

std::shared_ptr<const CustomerData> build_customer_data(const ViewSource& source, unsigned jobs,
                                                        const CustomerData* base) {
    return CustomerBuild(source, jobs, base).run();
}

namespace {

state::RecipientKey key_of(const Recipient& recipient) {
    std::optional<std::string_view> username;
    if (recipient.discord_username) username = *recipient.discord_username;
    return {.recipient_id = recipient.recipient_id,
            .user_id = recipient.user_id,
            .discord_username = username};
}

// The recipients' list of keys given in order by `each_key`.
std::shared_ptr<const RecipientList> list_of(
    const std::function<void(const std::function<void(const state::RecipientKey&)>&)>& each_key) {
    auto list = std::make_shared<RecipientList>();
    each_key([&](const state::RecipientKey& key) {
        list->at.push_back(list->bytes.size());
        put_text(list->bytes, key.recipient_id);
        put_text(list->bytes, key.user_id);
        put_optional(list->bytes, owned(key.discord_username));
    });
    list->bytes.shrink_to_fit();
    const std::size_t count = list->at.size();
    list->by_recipient_id = FlatIndex(count);
    list->by_user_id = FlatIndex(count);
    list->next_of_user.resize(count);
    // The last of each user's recipients so far, by the first's position.
    std::vector<std::uint32_t> last(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const state::RecipientKey key = list->key(i);
        list->by_recipient_id.insert(hash_of(key.recipient_id), i, [&](std::uint32_t other) {
            return list->key(other).recipient_id == key.recipient_id;
        });
        list->next_of_user[i] = i;
        const auto first = list->by_user_id.find(hash_of(key.user_id), [&](std::uint32_t other) {
            return list->key(other).user_id == key.user_id;
        });
        if (!first) {
            list->by_user_id.insert(hash_of(key.user_id), i, [](std::uint32_t) { return false; });
            last[i] = i;
        } else {
            list->next_of_user[last[*first]] = i;
            last[*first] = i;
        }
    }
    return list;
}

}  // namespace

std::shared_ptr<const RecipientList> build_recipient_list(const ViewSource& source) {
    return list_of([&](const auto& each) { source.recipients(each); });
}

std::shared_ptr<const RecipientList> recipient_list_of(std::span<const Recipient> recipients) {
    return list_of([&](const auto& each) {
        for (const Recipient& recipient : recipients) each(key_of(recipient));
    });
}

std::shared_ptr<const RecipientList> list_after_put(const RecipientList& list,
                                                    std::span<const Recipient> put) {
    std::vector<state::RecipientKey> keys;
    keys.reserve(list.size() + put.size());
    for (std::size_t i = 0; i < list.size(); ++i) keys.push_back(list.key(i));
    // Each put replaces the first with its id: one of the list, or one put
    // before it at the end.
    std::unordered_map<std::string_view, std::size_t> appended;
    for (const Recipient& recipient : put) {
        if (const auto at = list.find(recipient.recipient_id)) {
            keys[*at] = key_of(recipient);
        } else if (const auto added = appended.find(recipient.recipient_id);
                   added != appended.end()) {
            keys[added->second] = key_of(recipient);
        } else {
            appended.emplace(recipient.recipient_id, keys.size());
            keys.push_back(key_of(recipient));
        }
    }
    return list_of([&](const auto& each) {
        for (const state::RecipientKey& key : keys) each(key);
    });
}

std::shared_ptr<const RecipientList> list_after_delete(const RecipientList& list,
                                                       std::string_view recipient_id) {
    return list_of([&](const auto& each) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const state::RecipientKey key = list.key(i);
            if (key.recipient_id != recipient_id) each(key);
        }
    });
}

std::shared_ptr<const RecipientData> link_recipients(std::shared_ptr<const RecipientList> list,
                                                     const CustomerData& customers, unsigned jobs) {
    auto data = std::make_shared<RecipientData>();
    const std::size_t count = list->size();
    data->links.assign(count, 0);
    std::atomic<std::size_t> linked{0};
    std::atomic<std::uint64_t> row_bytes{0};
    records::for_each_chunk(count, jobs, 2048, [&](std::size_t begin, std::size_t end) {
        std::size_t found = 0;
        std::uint64_t bytes = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const state::RecipientKey key = list->key(i);
            if (key.discord_username) {
                if (const auto handle = customers.find(*key.discord_username)) {
                    data->links[i] = *handle + 1;
                    ++found;
                }
            }
            bytes += recipient_row(customers, *list, data->links[i], i).size() + 1;
        }
        linked += found;
        row_bytes += bytes;
    });
    data->linked = linked.load();
    data->row_bytes = row_bytes.load();
    data->list = std::move(list);
    return data;
}

namespace {

// Whether `source`'s recipients are those of `list`, in order.
bool same_recipients(const ViewSource& source, const RecipientList& list) {
    std::size_t i = 0;
    bool same = true;
    const std::size_t count = source.recipients([&](const state::RecipientKey& key) {
        same = same && i < list.size() && list.key(i) == key;
        ++i;
    });
    return same && count == list.size();
}

}  // namespace

View read_view(const ViewSource& source,
               std::optional<std::chrono::system_clock::time_point> updated_at, unsigned jobs,
               const View* base) {
    std::shared_ptr<const CustomerData> customers;
    std::shared_ptr<const RecipientList> list;
    const std::array<std::function<void()>, 2> parts = {
        [&] {
            customers =
                build_customer_data(source, jobs, base != nullptr ? &*base->customers : nullptr);
        },
        [&] {
            if (base != nullptr && same_recipients(source, *base->recipients->list)) {
                list = base->recipients->list;
            } else {
                list = build_recipient_list(source);
            }
        }};
    run_tasks(parts, 2);
    View view;
    view.recipients = link_recipients(std::move(list), *customers, jobs);
    view.customers = std::move(customers);
    view.updated_at = updated_at;
    return view;
}

View build_view(const state::Contents& contents,
                std::optional<std::chrono::system_clock::time_point> updated_at, unsigned jobs) {
    const ContentsSource source(contents.recipients, contents.customers, contents.store);
    return read_view(source, updated_at, jobs);
}

}  // namespace service::server
