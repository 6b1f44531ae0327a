// Building a view straight from the records, table by table, on several
// threads: the fulfillments and tracking summed up per order id, then the
// orders read in key ranges at once, each customer's entry written as its
// orders arrive; the listed customers' usernames and the recipients indexed
// beside. Nothing of the records is kept but the entries.

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parallel.hpp"
#include "service/server/rows.hpp"
#include "service/server/view.hpp"
#include "view_entries.hpp"

namespace service::server {

namespace {

// How many key ranges the orders are read in at most.
constexpr unsigned max_ranges = 8;

// Runs the tasks at once, each on a thread of its own; the first exception
// is rethrown once all have ended.
void run_together(std::span<const std::function<void()>> tasks) {
    // One item to a chunk and as many threads as tasks, so no task waits behind another. Nothing
    // here locks, so the tasks given must not write the same objects.
    shopify_sync::for_each_chunk(tasks.size(), static_cast<unsigned>(tasks.size()), 1,
                                 [&](std::size_t begin, std::size_t end) {
                                     for (std::size_t i = begin; i < end; ++i) tasks[i]();
                                 });
}

// The indexes hold 32-bit offsets to save space, so a buffer that outgrows them has to fail here:
// a silent cast would wrap and point at some earlier record. Only a record's start is checked, and
// 0xFFFFFFFF itself still passes.
std::uint32_t checked_offset(std::size_t offset) {
    if (offset > 0xFFFFFFFFU) throw std::length_error("the view's records exceed 4 GiB");
    return static_cast<std::uint32_t>(offset);
}

// Records by key, each key once: the key (a text) and then what `write`
// puts, found by hash.
class KeyedRecords {
public:
    // Only appends the record and notes where it starts; `find` sees it once `index` has run. The
    // key is not checked against earlier ones, so the caller must give each key once.
    void add(std::string_view key, const std::function<void(std::string&)>& write) {
        offsets_.push_back(checked_offset(bytes_.size()));
        put_text(bytes_, key);
        write(bytes_);
    }
    void index() {
        // Sized once from the final count, which is why indexing waits until all records are in.
        index_ = FlatIndex(offsets_.size());
        for (const std::uint32_t offset : offsets_) {
            std::string_view record = std::string_view(bytes_).substr(offset);
            // The match function says no to everything, which skips comparing keys whose hashes
            // are equal. That holds only because each key was added once.
            index_.insert(hash_of(take_text(record)), offset, [](std::uint32_t) { return false; });
        }
        offsets_ = {};
    }
    // What follows `key`, or absent.
    std::optional<std::string_view> find(std::string_view key) const {
        // Different keys can share a hash, so the key stored at the offset is compared as well.
        const auto offset = index_.find(hash_of(key), [&](std::uint32_t at) {
            std::string_view record = std::string_view(bytes_).substr(at);
            return take_text(record) == key;
        });
        if (!offset) return std::nullopt;
        std::string_view record = std::string_view(bytes_).substr(*offset);
        // Taken only to step over the key; what is left begins with the bytes `write` put. It
        // views `bytes_`, so it ends with this object's contents, and it runs on into the next
        // records: the reader must take exactly the fields that were written.
        take_text(record);
        return record;
    }

private:
    std::string bytes_;
    std::vector<std::uint32_t> offsets_;
    FlatIndex index_;
};

// Absent stays absent, while a text that is present but empty stays present.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// The listed customers as read: each one's id and username.
struct Listed {
    std::string bytes;
    std::vector<std::uint64_t> at;

    // The texts are views into `bytes`, so they outlive the returned key but not a change to
    // `bytes`. The fields are taken in the order `build_customer_data` puts them: id, then
    // username.
    state::CustomerKey key(std::size_t i) const {
        std::string_view rest = std::string_view(bytes).substr(at[i]);
        state::CustomerKey key;
        key.id = take_text(rest);
        key.discord_username = take_optional(rest);
        return key;
    }
};

// Where the key ranges the orders are read in begin: quantiles of the
// listed customers' ids, which the orders are mostly filed under.
std::vector<std::string> range_starts(const Listed& listed, unsigned ranges) {
    std::vector<std::string> starts{""};
    if (ranges <= 1 || listed.at.empty()) return starts;
    // About 32 sampled ids per range are enough to balance the ranges without sorting the whole
    // list. With 10,000 customers and 8 ranges the step is 10,000 / 256 = 39, which gives 257
    // samples; the first quantile is then sample 257 * 1 / 8 = 32.
    const std::size_t step = std::max<std::size_t>(1, listed.at.size() / (std::size_t{ranges} * 32));
    std::vector<std::string_view> sample;
    for (std::size_t i = 0; i < listed.at.size(); i += step) sample.push_back(listed.key(i).id);
    std::sort(sample.begin(), sample.end());
    for (unsigned r = 1; r < ranges; ++r) {
        const std::string_view start = sample[sample.size() * r / ranges];
        // Only a start greater than the last is kept, so the ranges ascend and do not overlap, and
        // there may be fewer than asked for. Three ids a, b, c and 8 ranges pick a, a, b, b, b, c,
        // c, of which a, b and c are added once each.
        if (start > starts.back()) starts.emplace_back(start);
    }
    return starts;
}

// The labels and texts of a fulfillments summary, or of a tracking one.
void put_fulfillments(std::string& out, std::span<const ShopifyFulfillment> fulfillments) {
    // No tracking records are passed: they are summed up on another thread, and
    // `build_customer_data` joins the two per order.
    Shipment shipment = shipment_of(fulfillments, {});
    // The order of these three puts is the record's format; the `shipment` lambda in
    // `build_customer_data` must take them in the same order.
    put_labels(out, shipment.fulfillment, std::nullopt);
    put_optional(out, shipment.tracking_url);
    put_optional(out, shipment.tracking_number);
}

}  // namespace

ContentsSource::ContentsSource(std::span<const Recipient> recipients,
                               std::span<const ShopifyCustomer> customers,
                               const InMemoryShopifySource& store)
    : recipients_(recipients), customers_(customers), store_(store) {
    order_keys_.reserve(store.orders_by_customer.size());
    for (const auto& [key, list] : store.orders_by_customer) order_keys_.emplace_back(key);
    // Sorted so that `orders` can find where a range begins by binary search and walk on from
    // there.
    std::sort(order_keys_.begin(), order_keys_.end());
}

std::size_t ContentsSource::customers(
    const std::function<void(const state::CustomerKey&)>& each) const {
    for (const ShopifyCustomer& customer : customers_) {
        std::optional<std::string_view> username;
        if (customer.discord_username) username = *customer.discord_username;
        each({.id = customer.id, .discord_username = username});
    }
    return customers_.size();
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

std::size_t ContentsSource::orders(const state::KeyedList<ShopifyOrder>& each,
                                   const state::KeyRange& range) const {
    std::size_t records = 0;
    // The range includes `from` and excludes `to`, so two ranges that share a bound give each key
    // to exactly one of them. Without `to` it runs to the last key.
    auto key = std::lower_bound(order_keys_.begin(), order_keys_.end(),
                                std::string_view(range.from));
    for (; key != order_keys_.end() && (!range.to || *key < *range.to); ++key) {
        // Looked up without a check because the keys were taken from this same map; the store must
        // keep them for as long as the source is used.
        const auto& list = store_.orders_by_customer.find(*key)->second;
        // Counts orders, not customers: two keys with 3 and 2 orders add up to 5.
        records += list.size();
        each(*key, list);
    }
    return records;
}

std::size_t ContentsSource::fulfillments(const state::KeyedList<ShopifyFulfillment>& each) const {
    std::size_t records = 0;
    // A map's key comes once, with all its records in one list, as `KeyedRecords` needs.
    for (const auto& [key, list] : store_.fulfillments_by_order) {
        records += list.size();
        each(key, list);
    }
    return records;
}

std::size_t ContentsSource::tracking(const state::KeyedList<ShopifyTracking>& each) const {
    std::size_t records = 0;
    for (const auto& [key, list] : store_.tracking_by_order) {
        records += list.size();
        each(key, list);
    }
    return records;
}

NameIndex::NameIndex(std::span<const std::optional<std::string_view>> usernames,
                     std::span<const std::uint32_t> handles)
    : index_(usernames.size()) {
    for (std::size_t i = 0; i < usernames.size(); ++i) {
        const std::optional<std::string_view>& name = usernames[i];
        // A stored name with A-Z is never a match key: keys are lowered.
        if (!name || std::any_of(name->begin(), name->end(),
                                 [](char c) { return c >= 'A' && c <= 'Z'; })) {
            continue;
        }
        // The offset is taken and indexed before the record is written. The match function reads
        // only records indexed earlier, and a name refused as a duplicate leaves no bytes behind.
        const std::uint32_t offset = checked_offset(records_.size());
        const bool added = index_.insert(hash_of(*name), offset, [&](std::uint32_t at) {
            std::string_view record = std::string_view(records_).substr(at);
            return take_text(record) == *name;
        });
        // Of equal names, the first in list order.
        if (!added) continue;
        // The record is the name followed by its customer's handle in four bytes, lowest first:
        // handle 258 is stored as 2, 1, 0, 0. `usernames` and `handles` run in parallel, so
        // position i must mean the same customer in both.
        put_text(records_, *name);
        for (std::size_t b = 0; b < 4; ++b)
            records_ += static_cast<char>((handles[i] >> (8 * b)) & 0xFFU);
    }
    records_.shrink_to_fit();
}

std::shared_ptr<const CustomerData> build_customer_data(const ViewSource& source, unsigned jobs) {
    auto data = std::make_shared<CustomerData>();
    KeyedRecords fulfilled;
    KeyedRecords tracked;
    Listed listed;
    // Each task fills its own objects and its own count in `data`, so no lock is needed. The
    // source, however, is read from several threads at once and must allow that.
    const std::array<std::function<void()>, 3> first = {
        [&] {
            data->fulfillments = source.fulfillments(
                [&](std::string_view key, std::span<const ShopifyFulfillment> list) {
                    fulfilled.add(key, [&](std::string& out) { put_fulfillments(out, list); });
                });
            fulfilled.index();
        },
        [&] {
            data->tracking =
                source.tracking([&](std::string_view key, std::span<const ShopifyTracking> list) {
                    tracked.add(key, [&](std::string& out) {
                        put_labels(out, std::nullopt, latest_tracking_status_label(list));
                    });
                });
            tracked.index();
        },
        [&] {
            data->listed = source.customers([&](const state::CustomerKey& key) {
                listed.at.push_back(listed.bytes.size());
                put_text(listed.bytes, key.id);
                put_optional(listed.bytes, owned(key.discord_username));
            });
        }};
    // All three must have ended before going on: the ranges are cut from the listed ids, and each
    // order's entry looks up both summaries.
    run_together(first);

    // An order's shipment: the summaries of the records filed under its id.
    const auto shipment = [&](std::string_view order_id) {
        // An order with no record in one of the tables keeps that table's fields absent.
        Shipment found;
        std::optional<std::string_view> fulfillment;
        std::optional<std::string_view> tracking;
        if (auto bytes = fulfilled.find(order_id)) {
            take_labels(*bytes, fulfillment, tracking);
            // Copied before the second `take_labels` below, which writes both label variables
            // again.
            found.fulfillment = owned(fulfillment);
            found.tracking_url = owned(take_optional(*bytes));
            found.tracking_number = owned(take_optional(*bytes));
        }
        if (auto bytes = tracked.find(order_id)) {
            take_labels(*bytes, fulfillment, tracking);
            found.tracking = owned(tracking);
        }
        return found;
    };

    // The orders, in key ranges at once: each key's entry as its list arrives.
    const std::vector<std::string> starts =
        range_starts(listed, std::min({max_ranges, std::max(1U, jobs), source.parallel()}));
    // One builder and one count per range, so the threads write to separate elements and the parts
    // can be joined in range order afterwards.
    std::vector<RecordPages::Builder> parts(starts.size());
    std::vector<std::size_t> orders(starts.size(), 0);
    shopify_sync::for_each_chunk(
        starts.size(), static_cast<unsigned>(starts.size()), 1,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                state::KeyRange range{.from = starts[r]};
                // The last range has no end, so keys above every sampled id are still read. So are
                // keys of customers who are not listed, since the listed ids only decide where to
                // cut.
                if (r + 1 < starts.size()) range.to = starts[r + 1];
                orders[r] = source.orders(
                    [&](std::string_view key, std::span<const ShopifyOrder> list) {
                        parts[r].add(customer_entry(key, list, shipment));
                    },
                    range);
            }
        });
    // The summaries are needed only while orders are read; dropping them here lowers the memory
    // held during the indexing that follows.
    fulfilled = {};
    tracked = {};
    RecordPages::Builder entries;
    // Joined in range order, whichever thread finished first. An entry's position in the joined
    // pages is its handle, which the indexes and the recipients' links store, so the order must
    // not change from here on.
    for (RecordPages::Builder& part : parts) entries.append(std::move(part));
    for (const std::size_t count : orders) data->orders += count;

    // The ids: every key of the orders once; then each listed customer's,
    // found there or added with no orders.
    const std::size_t keyed = entries.size();
    // Room for the most there can be, as if no listed customer had orders. With 3 order keys and 4
    // listed customers, 2 of them among those keys, there is room for 7 and 5 are used.
    auto by_id = std::make_shared<FlatIndex>(keyed + listed.at.size());
    for (std::uint32_t h = 0; h < keyed; ++h) {
        // No comparison is needed, as the ranges do not overlap and a key is given once. A source
        // that gave one key twice would leave two entries with the same id.
        by_id->insert(hash_of(EntryView(entries.at(h)).id()), h,
                      [](std::uint32_t) { return false; });
    }
    std::vector<std::uint32_t> handles(listed.at.size(), 0);
    constexpr std::uint32_t none = 0xFFFFFFFFU;
    // Looking up only reads the index and the entries, and each thread writes its own
    // `handles[i]`, so this part can be split. Customers not found are only marked, because adding
    // them changes both structures.
    shopify_sync::for_each_chunk(listed.at.size(), jobs, 16384,
                                 [&](std::size_t begin, std::size_t end) {
                                     for (std::size_t i = begin; i < end; ++i) {
                                         const std::string_view id = listed.key(i).id;
                                         handles[i] = by_id
                                                          ->find(hash_of(id),
                                                                 [&](std::uint32_t h) {
                                                                     return EntryView(entries.at(h))
                                                                                .id() == id;
                                                                 })
                                                          .value_or(none);
                                     }
                                 });
    // On one thread, as each addition changes the index and the entries the next one is compared
    // with. If b has handle 1 among 3 entries, a list of b, x, x starts as 1, none, none and ends
    // as 1, 3, 3.
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (handles[i] != none) continue;
        const std::string_view id = listed.key(i).id;
        const auto h = static_cast<std::uint32_t>(entries.size());
        // Indexed under the position the entry is about to get, so the `add` below must follow
        // with nothing added in between.
        const bool added = by_id->insert(hash_of(id), h, [&](std::uint32_t other) {
            return EntryView(entries.at(other)).id() == id;
        });
        if (added) {
            entries.add(customer_entry(id, {}, {}));
            handles[i] = h;
        } else {
            // The insert was refused because an entry with this id exists, so this lookup finds
            // it: the customer is listed twice and both share one entry.
            handles[i] = *by_id->find(hash_of(id), [&](std::uint32_t other) {
                return EntryView(entries.at(other)).id() == id;
            });
        }
    }
    std::vector<std::optional<std::string_view>> usernames(listed.at.size());
    for (std::size_t i = 0; i < usernames.size(); ++i)
        usernames[i] = listed.key(i).discord_username;
    // The handles must be final here, as the index copies them. The usernames are views into
    // `listed`, which ends with this function, but the index copies those too.
    data->names = std::make_shared<const NameIndex>(usernames, handles);
    // This empties `entries`, so it comes after the last lookup that compares ids through it.
    data->entries = std::make_shared<const RecordPages>(std::move(entries).finish());
    data->by_id = std::move(by_id);
    return data;
}

namespace {

// The key only views the recipient's texts, so the recipient must outlive it.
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
    // This may move the bytes, so it comes before any key is read back: the keys used below are
    // views into them.
    list->bytes.shrink_to_fit();
    const std::size_t count = list->at.size();
    list->by_recipient_id = FlatIndex(count);
    list->by_user_id = FlatIndex(count);
    // Each position leads to the user's next recipient, and the last one leads to itself. For
    // users A, B, A, A the result is 2, 1, 3, 3: a reader starts at the position in `by_user_id`
    // and stops where a position names itself.
    list->next_of_user.resize(count);
    // The last of each user's recipients so far, by the first's position.
    std::vector<std::uint32_t> last(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const state::RecipientKey key = list->key(i);
        // When an id comes twice the first stays in the index; the later one is still in the list
        // and in its user's chain.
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
            // The user's former last recipient now leads to this one. Keeping the last position by
            // the chain's first avoids walking the chain for each recipient.
            list->next_of_user[last[*first]] = i;
            last[*first] = i;
        }
    }
    return list;
}

}  // namespace

// The source is read once, in its own order, and that order fixes the positions.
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
    // These are views into `list` and `put`; both must stay unchanged until `list_of` has copied
    // the texts.
    std::vector<state::RecipientKey> keys;
    keys.reserve(list.size() + put.size());
    for (std::size_t i = 0; i < list.size(); ++i) keys.push_back(list.key(i));
    // Each put replaces the first with its id: one of the list, or one put
    // before it at the end.
    std::unordered_map<std::string_view, std::size_t> appended;
    for (const Recipient& recipient : put) {
        if (const auto at = list.find(recipient.recipient_id)) {
            // Replaced in place, so the recipient keeps its position. A list of r1, r2 given r2,
            // r3 and r3 again becomes r1, the new r2 and the second r3.
            keys[*at] = key_of(recipient);
        } else if (const auto added = appended.find(recipient.recipient_id);
                   added != appended.end()) {
            keys[added->second] = key_of(recipient);
        } else {
            // The size is noted before the key is pushed, so it is the new key's position.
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
    // Copies all but the recipients with this id into a new list and leaves the old one as it was
    // for whoever still reads it. An id that is not there gives an equal copy. Positions after a
    // removed one shift, so the links have to be made again with `link_recipients`.
    return list_of([&](const auto& each) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const state::RecipientKey key = list.key(i);
            if (key.recipient_id != recipient_id) each(key);
        }
    });
}

std::shared_ptr<const RecipientData> link_recipients(std::shared_ptr<const RecipientList> list,
                                                     const CustomerData& customers,
                                                     unsigned jobs) {
    auto data = std::make_shared<RecipientData>();
    const std::size_t count = list->size();
    // Links run parallel to the list, with 0 for a recipient that has no customer.
    data->links.assign(count, 0);
    std::atomic<std::size_t> linked{0};
    std::atomic<std::uint64_t> row_bytes{0};
    shopify_sync::for_each_chunk(count, jobs, 2048, [&](std::size_t begin, std::size_t end) {
        // Summed up per chunk and added to the shared totals once, so the threads do not contend
        // for them at each recipient.
        std::size_t found = 0;
        std::uint64_t bytes = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const state::RecipientKey key = list->key(i);
            if (key.discord_username) {
                if (const auto handle = customers.names->find(*key.discord_username)) {
                    // Shifted by one because 0 means no link: the customer with handle 0 is stored
                    // as 1.
                    data->links[i] = *handle + 1;
                    ++found;
                }
            }
            // The row is made just to measure it, with one byte more counted for each. It depends
            // on the link, so it comes after the link is set.
            bytes += recipient_row(customers, *list, data->links[i], i).size() + 1;
        }
        linked += found;
        row_bytes += bytes;
    });
    data->linked = linked.load();
    data->row_bytes = row_bytes.load();
    // Moved last, since the loop above reads through `list`.
    data->list = std::move(list);
    return data;
}

View build_view(const ViewSource& source,
                std::optional<std::chrono::system_clock::time_point> updated_at, unsigned jobs) {
    std::shared_ptr<const CustomerData> customers;
    std::shared_ptr<const RecipientList> list;
    const std::array<std::function<void()>, 2> parts = {
        [&] { customers = build_customer_data(source, jobs); },
        [&] { list = build_recipient_list(source); }};
    // The linking below needs both halves, so it waits for them here. An exception from either one
    // leaves this function before a view is made.
    run_together(parts);
    View view;
    // Reads through `customers`, so it has to come before the line that moves it into the view.
    view.recipients = link_recipients(std::move(list), *customers, jobs);
    view.customers = std::move(customers);
    view.updated_at = updated_at;
    return view;
}

View build_view(const state::Contents& contents,
                std::optional<std::chrono::system_clock::time_point> updated_at, unsigned jobs) {
    // The source only refers to `contents` and lives for this call; the view is complete before it
    // ends.
    const ContentsSource source(contents.recipients, contents.customers, contents.store);
    return build_view(source, updated_at, jobs);
}

}  // namespace service::server
