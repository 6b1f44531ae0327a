// `PackedStore`: the store's maps as sorted arrays of records whose texts
// live in one buffer per map.

#include <future>
#include <stdexcept>

#include <service/records/packed_store.hpp>

namespace service::records {

using packed_detail::FulfillmentForm;
using packed_detail::OrderForm;
using packed_detail::TrackingForm;

// Packs the records of a map into entries that refer to shared text by 32-bit offset and size, and
// answers look-ups by binary search. Filling comes first: `add` appends to the texts, lists and
// entries, and `append` joins maps filled apart by shifting their offsets. `seal` then sorts the
// entries by key, which `filed_under` and `find` rely on, so it has to come after the last
// addition and before the first look-up. `PackedStore` fills three such maps from an in-memory
// source and seals them side by side.
template <typename Form>
PackedText PackedMap<Form>::text(std::string_view value) {
    // Offsets are 32 bits: a map's texts stay under 4 GiB, as does any input
    // the tool reads whole.
    if (value.size() >= PackedText::absent ||
        texts_.size() > PackedText::absent - 1 - value.size()) {
        // The first test keeps the subtraction in the second from wrapping. A size equal to
        // `absent` marks a missing text, so real sizes have to stay below it.
        throw std::length_error("the store's records hold more than 4 GiB of text in one map");
    }
    const PackedText packed{.offset = static_cast<std::uint32_t>(texts_.size()),
                            .size = static_cast<std::uint32_t>(value.size())};
    texts_.append(value);
    return packed;
}

template <typename Form>
void PackedMap<Form>::add_list(Entry& entry, const std::vector<std::string>& list) {
    // The items of one list lie next to each other in `lists_`, so a start and a count describe
    // it; `text` adds to `texts_` alone and cannot come between them.
    entry.list_begin = static_cast<std::uint32_t>(lists_.size());
    entry.list_size = static_cast<std::uint32_t>(list.size());
    for (const std::string& item : list) lists_.push_back(text(item));
}

template <typename Form>
void PackedMap<Form>::add(std::string_view key, const Record& record) {
    if (entries_.size() >= PackedText::absent || lists_.size() >= PackedText::absent)
        throw std::length_error("the store's records hold more than 4 Gi records in one map");
    Entry entry;
    entry.key = text(key);
    // A record's own id, nearly always its key, is the key's text.
    const auto id_or_key = [&](const std::string& id) { return id == key ? entry.key : text(id); };
    // The slot numbers used here are the ones that `view` reads back for the same form, so the two
    // must change together.
    if constexpr (std::is_same_v<Form, OrderForm>) {
        entry.texts[0] = text(record.id);
        entry.texts[1] = id_or_key(record.customer_id);
        add_list(entry, record.detail_list);
    } else if constexpr (std::is_same_v<Form, FulfillmentForm>) {
        entry.texts[0] = id_or_key(record.order_id);
        entry.texts[1] = text(record.status);
        entry.texts[2] = optional_text(record.detail);
        add_list(entry, record.detail_list);
    } else {
        entry.texts[0] = id_or_key(record.order_id);
        entry.texts[1] = text(record.status);
    }
    entries_.push_back(entry);
}

template <typename Form>
typename PackedMap<Form>::View PackedMap<Form>::view(const Entry& entry) const {
    if constexpr (std::is_same_v<Form, OrderForm>) {
        return {.id = view_of(entry.texts[0]),
                .customer_id = view_of(entry.texts[1]),
                .detail_list = list_of(entry)};
    } else if constexpr (std::is_same_v<Form, FulfillmentForm>) {
        return {.order_id = view_of(entry.texts[0]),
                .status = view_of(entry.texts[1]),
                .detail = optional_view_of(entry.texts[2]),
                .detail_list = list_of(entry)};
    } else {
        return {.order_id = view_of(entry.texts[0]), .status = view_of(entry.texts[1])};
    }
}

template <typename Form>
void PackedMap<Form>::append(std::vector<PackedMap>& parts) {
    std::size_t texts = texts_.size();
    std::size_t entries = entries_.size();
    std::size_t lists = lists_.size();
    for (const PackedMap& part : parts) {
        texts += part.texts_.size();
        entries += part.entries_.size();
        lists += part.lists_.size();
    }
    // The totals are tested before anything is copied, so this refusal leaves the map and the
    // parts as they were.
    if (texts >= PackedText::absent || entries >= PackedText::absent ||
        lists >= PackedText::absent) {
        throw std::length_error("the store's records hold more than 4 GiB of text in one map");
    }
    texts_.reserve(texts);
    entries_.reserve(entries);
    lists_.reserve(lists);
    for (PackedMap& part : parts) {
        // Both bases are taken before the part is copied in. With 100 bytes and 4 list items
        // already here, a text at offset 7 moves to 107 and a list beginning at 2 moves to 6.
        // Parts are joined in the order given, which the stable sort in `seal` later keeps among
        // equal keys.
        const auto text_base = static_cast<std::uint32_t>(texts_.size());
        const auto list_base = static_cast<std::uint32_t>(lists_.size());
        const auto rebased = [text_base](PackedText t) {
            // An absent text has no place in the buffer, so its offset is left alone.
            if (t.size != PackedText::absent) t.offset += text_base;
            return t;
        };
        texts_.append(part.texts_);
        for (Entry entry : part.entries_) {
            entry.key = rebased(entry.key);
            for (PackedText& t : entry.texts) t = rebased(t);
            entry.list_begin += list_base;
            entries_.push_back(entry);
        }
        for (const PackedText t : part.lists_) lists_.push_back(rebased(t));
        for (const PackedText t : part.empty_keys_) empty_keys_.push_back(rebased(t));
        part = {};
    }
    parts.clear();
}

namespace {

// `std::stable_sort` of `items` by `less`, on up to 8 threads: the parts
// sorted side by side, then merged pairwise, so each key's records keep the
// order they were added in. A comparison reads two scattered texts, so the
// sort waits on memory more than it computes.
template <typename Item, typename Less>
void parallel_stable_sort(std::vector<Item>& items, Less less) {
    constexpr std::size_t smallest_part = 1U << 16U;
    // Below 131072 items there is a single part, 200000 items give three with bounds 0, 66666,
    // 133333 and 200000, and from 524288 on there are eight.
    const std::size_t parts = std::clamp<std::size_t>(items.size() / smallest_part, 1, 8);
    std::vector<std::size_t> bounds(parts + 1);
    for (std::size_t i = 0; i <= parts; ++i) bounds[i] = items.size() * i / parts;
    const auto at = [&](std::size_t i) {
        return items.begin() + static_cast<std::ptrdiff_t>(bounds[i]);
    };
    {
        std::vector<std::future<void>> sorting;
        for (std::size_t i = 0; i < parts; ++i) {
            sorting.push_back(std::async(std::launch::async,
                                         [&, i] { std::stable_sort(at(i), at(i + 1), less); }));
        }
        // `get` waits for the part and passes on its exception. The merges read across the bounds,
        // so none may start before all parts are sorted.
        for (auto& part : sorting) part.get();
    }
    // With three parts, width 1 merges parts 0 and 1 and leaves part 2 without a partner; width 2
    // then merges that pair with part 2.
    for (std::size_t width = 1; width < parts; width *= 2) {
        std::vector<std::future<void>> merging;
        for (std::size_t i = 0; i + width < parts; i += 2 * width) {
            const std::size_t last = std::min(i + 2 * width, parts);
            merging.push_back(std::async(std::launch::async, [&, i, width, last] {
                std::inplace_merge(at(i), at(i + width), at(last), less);
            }));
        }
        for (auto& merge : merging) merge.get();
    }
}

}  // namespace

template <typename Form>
void PackedMap<Form>::seal() {
    parallel_stable_sort(entries_, [this](const Entry& a, const Entry& b) {
        // Compares the texts, not their offsets, because `add` stores the key anew for each
        // record.
        return view_of(a.key) < view_of(b.key);
    });
    const auto key_less = [this](PackedText a, PackedText b) { return view_of(a) < view_of(b); };
    std::sort(empty_keys_.begin(), empty_keys_.end(), key_less);
    const auto same = [this](PackedText a, PackedText b) { return view_of(a) == view_of(b); };
    empty_keys_.erase(std::unique(empty_keys_.begin(), empty_keys_.end(), same), empty_keys_.end());
    // Needs the sorted entries, since `filed_under` searches them. A key may have had an empty
    // list in one place and records in another; such a key is dropped here.
    std::erase_if(empty_keys_, [&](PackedText key) { return !filed_under(view_of(key)).empty(); });
    texts_.shrink_to_fit();
    entries_.shrink_to_fit();
    lists_.shrink_to_fit();
}

template <typename Form>
std::span<const typename PackedMap<Form>::Entry> PackedMap<Form>::filed_under(
    std::string_view key) const {
    // For keys a, b, b, d the look-up of b gives entries 1 and 2. The look-up of c stops at d,
    // where the second search finds no equal key, and gives an empty span.
    const auto first = std::partition_point(entries_.begin(), entries_.end(),
                                            [&](const Entry& e) { return view_of(e.key) < key; });
    const auto last = std::partition_point(first, entries_.end(),
                                           [&](const Entry& e) { return view_of(e.key) == key; });
    return {first, last};
}

template <typename Form>
std::vector<typename PackedMap<Form>::Record> PackedMap<Form>::find(std::string_view key) const {
    // A key that was never added and a key added with an empty list both give an empty vector.
    const std::span<const Entry> filed = filed_under(key);
    std::vector<Record> found;
    found.reserve(filed.size());
    const auto owned_list = [](const PackedTexts& list) {
        return std::vector<std::string>(list.begin(), list.end());
    };
    for (const Entry& entry : filed) {
        const View v = view(entry);
        if constexpr (std::is_same_v<Form, OrderForm>) {
            found.push_back({.id = std::string(v.id),
                             .customer_id = std::string(v.customer_id),
                             .detail_list = owned_list(v.detail_list)});
        } else if constexpr (std::is_same_v<Form, FulfillmentForm>) {
            found.push_back(
                {.order_id = std::string(v.order_id),
                 .status = std::string(v.status),
                 .detail = v.detail ? std::optional<std::string>(*v.detail) : std::nullopt,
                 .detail_list = owned_list(v.detail_list)});
        } else {
            found.push_back({.order_id = std::string(v.order_id), .status = std::string(v.status)});
        }
    }
    return found;
}

// The member templates are defined in this file, so other sources link against these instances; a
// new form needs a line here.
template class PackedMap<OrderForm>;
template class PackedMap<FulfillmentForm>;
template class PackedMap<TrackingForm>;

namespace {

template <typename Packed, typename Map>
void add_map(Packed& packed, const Map& map) {
    for (const auto& [key, list] : map) {
        // The loop below adds nothing for an empty list, so the key is noted apart and a walk of
        // the map can still show it.
        if (list.empty()) packed.add_key(key);
        for (const auto& record : list) packed.add(key, record);
    }
}

}  // namespace

PackedStore::PackedStore(const InMemoryShopifySource& source) {
    add_map(orders, source.orders_by_customer);
    add_map(fulfillments, source.fulfillments_by_order);
    add_map(tracking, source.tracking_by_order);
    profiles_.customer_profiles = source.customer_profiles;
    seal();
}

void PackedStore::seal() {
    // The three maps share no data, so they can be sorted at once, with the orders on the calling
    // thread. If that throws, the destructors of the futures still wait for the other two.
    auto sealing_fulfillments = std::async(std::launch::async, [this] { fulfillments.seal(); });
    auto sealing_tracking = std::async(std::launch::async, [this] { tracking.seal(); });
    orders.seal();
    sealing_fulfillments.get();
    sealing_tracking.get();
}

}  // namespace service::records
