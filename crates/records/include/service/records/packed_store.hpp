// The store's records packed for a bulk write: `PackedStore`, the three maps
// of `InMemoryShopifySource` each as one array of records sorted by key, with
// every text in one buffer per map.
//
// The records are held in a handful of large blocks instead of a node, a
// vector and strings per key (so they are also freed at once), and come out
// in key order, as the store's tables are clustered, without sorting any
// map's nodes.

#ifndef SERVICE_RECORDS_PACKED_STORE_HPP_
#define SERVICE_RECORDS_PACKED_STORE_HPP_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <service/shipment_truth.hpp>

namespace service::records {

// A text of a packed map: where it starts in the map's buffer, and its size;
// `absent` as the size stands for an absent optional text.
struct PackedText {
    static constexpr std::uint32_t absent = UINT32_MAX;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

// A record's list of texts in a packed map, iterated as views.
class PackedTexts {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        iterator() = default;
        iterator(const PackedText* at, const char* texts) : at_(at), texts_(texts) {}
        std::string_view operator*() const { return {texts_ + at_->offset, at_->size}; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

    private:
        const PackedText* at_ = nullptr;
        const char* texts_ = nullptr;
    };

    PackedTexts() = default;
    PackedTexts(std::span<const PackedText> items, const char* texts)
        : items_(items), texts_(texts) {}
    iterator begin() const { return {items_.data(), texts_}; }
    iterator end() const { return {items_.data() + items_.size(), texts_}; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::span<const PackedText> items_{};
    const char* texts_ = nullptr;
};

// A packed record seen in place: its texts are views into the store, valid
// while it lives and is not changed.
struct OrderView {
    std::string_view id{};
    std::string_view customer_id{};
    PackedTexts detail_list{};
};
struct FulfillmentView {
    std::string_view order_id{};
    std::string_view status{};
    std::optional<std::string_view> detail{};
    PackedTexts detail_list{};
};
struct TrackingView {
    std::string_view order_id{};
    std::string_view status{};
};

namespace packed_detail {

// How each record type is packed: how many texts it has, and the id it is
// filed under when read from a file.
struct OrderForm {
    using Record = ShopifyOrder;
    using View = OrderView;
    static constexpr std::size_t texts = 2;
    static const std::string& own_key(const Record& r) { return r.customer_id; }
};
struct FulfillmentForm {
    using Record = ShopifyFulfillment;
    using View = FulfillmentView;
    static constexpr std::size_t texts = 3;
    static const std::string& own_key(const Record& r) { return r.order_id; }
};
struct TrackingForm {
    using Record = ShopifyTracking;
    using View = TrackingView;
    static constexpr std::size_t texts = 2;
    static const std::string& own_key(const Record& r) { return r.order_id; }
};

}  // namespace packed_detail

// One map of records by key. Records are added in list order, then
// `seal()` sorts them by key (bytewise), each key's records kept in the order
// added; look-ups and iteration need a sealed map.
template <typename Form>
class PackedMap {
public:
    using Record = typename Form::Record;
    using View = typename Form::View;

    // Files `record` under `key`, after the records filed there before.
    void add(std::string_view key, const Record& record);
    // Files `record` under its own customer (an order) or order id.
    void add(const Record& record) { add(Form::own_key(record), record); }
    // Files `key` with no record (a key filed with an empty list), unless
    // records are filed under it too.
    void add_key(std::string_view key) { empty_keys_.push_back(text(key)); }
    // Files the records and keys of each of `parts`, in order, after this
    // map's own, as adding them one by one would; empties `parts`.
    void append(std::vector<PackedMap>& parts);
    // Sorts the records by key; empty keys that have records are dropped.
    void seal();

    // The records, in key order.
    std::size_t size() const { return entries_.size(); }
    // Calls `each(key, view)` for every record in key order, then
    // `each_empty(key)` for every key filed with no record, in key order.
    template <typename Each, typename EachEmpty>
    void for_each(Each each, EachEmpty each_empty) const {
        for (const Entry& entry : entries_) each(view_of(entry.key), view(entry));
        for (const PackedText& key : empty_keys_) each_empty(view_of(key));
    }
    // Copies of the records filed under `key`, in list order.
    std::vector<Record> find(std::string_view key) const;

private:
    struct Entry {
        PackedText key{};
        PackedText texts[Form::texts]{};
        std::uint32_t list_begin = 0;
        std::uint32_t list_size = 0;
    };

    PackedText text(std::string_view value);
    PackedText optional_text(const std::optional<std::string>& value) {
        return value ? text(*value) : PackedText{.offset = 0, .size = PackedText::absent};
    }
    std::string_view view_of(PackedText t) const { return {texts_.data() + t.offset, t.size}; }
    std::optional<std::string_view> optional_view_of(PackedText t) const {
        if (t.size == PackedText::absent) return std::nullopt;
        return view_of(t);
    }
    PackedTexts list_of(const Entry& entry) const {
        return {std::span(lists_).subspan(entry.list_begin, entry.list_size), texts_.data()};
    }
    View view(const Entry& entry) const;
    // The records filed under `key`, of a sealed map.
    std::span<const Entry> filed_under(std::string_view key) const;
    void add_list(Entry& entry, const std::vector<std::string>& list);

    std::string texts_;
    std::vector<Entry> entries_;
    std::vector<PackedText> lists_;
    std::vector<PackedText> empty_keys_;
};

using PackedOrders = PackedMap<packed_detail::OrderForm>;
using PackedFulfillments = PackedMap<packed_detail::FulfillmentForm>;
using PackedTracking = PackedMap<packed_detail::TrackingForm>;

// A store's records packed: orders by customer, fulfillments and tracking by
// order, and the profiles as they are. Answers as `InMemoryShopifySource`
// does for the same records, once sealed.
class PackedStore final : public ShopifyDataSource {
public:
    PackedStore() = default;
    // The records of `source`, sealed. Implicit: a store given in either form
    // is the same records.
    PackedStore(const InMemoryShopifySource& source);  // NOLINT(google-explicit-constructor)

    // Files each record under its own customer or order id.
    void add(const ShopifyOrder& order) { orders.add(order); }
    void add(const ShopifyFulfillment& f) { fulfillments.add(f); }
    void add(const ShopifyTracking& t) { tracking.add(t); }
    void add(ShopifyCustomerProfile profile) {
        profiles_.customer_profiles.push_back(std::move(profile));
    }
    // Seals the three maps, each on a thread of its own.
    void seal();

    std::vector<ShopifyOrder> orders_for_customer(std::string_view customer_id) const override {
        return orders.find(customer_id);
    }
    std::vector<ShopifyFulfillment> fulfillments_for_order(
        std::string_view order_id) const override {
        return fulfillments.find(order_id);
    }
    std::vector<ShopifyTracking> tracking_for_order(std::string_view order_id) const override {
        return tracking.find(order_id);
    }
    // As `InMemoryShopifySource::find_customer_profiles`.
    std::vector<ShopifyCustomerProfile> find_customer_profiles(
        std::string_view key, std::string_view second) const override {
        return profiles_.find_customer_profiles(key, second);
    }
    // The profiles, in the order added.
    const std::vector<ShopifyCustomerProfile>& profiles() const {
        return profiles_.customer_profiles;
    }

    PackedOrders orders;
    PackedFulfillments fulfillments;
    PackedTracking tracking;

private:
    // Only its profiles are filled: their look-up is its.
    InMemoryShopifySource profiles_;
};

}  // namespace service::records

#endif  // SERVICE_RECORDS_PACKED_STORE_HPP_
