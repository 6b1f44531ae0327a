// Reading the stored records without holding them: `RecordScan` gives every
// record once, table by table, as of one committed write, for building
// something of them all (the service's view) straight from the rows;
// `RecordLookup` gives the few records a targeted change touches.

#ifndef SERVICE_STATE_SCAN_HPP_
#define SERVICE_STATE_SCAN_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>
#include <service/state/record_store.hpp>

namespace service::state {

// A listed customer's id and username, as stored.
struct CustomerKey {
    std::string_view id{};
    std::optional<std::string_view> discord_username{};

    bool operator==(const CustomerKey&) const = default;
};

// A recipient's fields that linking reads, as stored.
struct RecipientKey {
    std::string_view recipient_id{};
    std::string_view user_id{};
    std::optional<std::string_view> discord_username{};

    bool operator==(const RecipientKey&) const = default;
};

// Keys from `from` (included) up to `to` (excluded; absent: to the end), in
// the byte order of the stored keys.
struct KeyRange {
    std::string from{};
    std::optional<std::string> to{};

    bool operator==(const KeyRange&) const = default;
};

// The maps of `InMemoryShopifySource`, as stored.
enum class StoredMap { orders, fulfillments, tracking };

// The records of one key of a map of `InMemoryShopifySource`, in list order.
template <typename Record>
using KeyedList = std::function<void(std::string_view key, std::span<const Record> list)>;

// Every stored record, read once as of one committed write. Each call reads
// one table through a connection of its own, so calls for different tables
// (or different key ranges) may run at once on the caller's threads; up to
// `parallel` of them. The texts and lists a callback gets are valid during
// that call only. Throws `StateError` when a read fails.
class RecordScan {
public:
    // Opens `parallel` (at least 1) read connections on `records`' file,
    // all seeing one committed write.
    RecordScan(const RecordStore& records, unsigned parallel);
    RecordScan(const RecordScan&) = delete;
    RecordScan& operator=(const RecordScan&) = delete;
    ~RecordScan();

    // What `Meta::loaded`, `RecordStore::updated_at` and `generation` said as of the
    // write this scan reads.
    bool loaded() const { return updated_at_.has_value(); }
    std::optional<std::chrono::system_clock::time_point> updated_at() const { return updated_at_; }
    std::int64_t generation() const { return generation_; }

    // Up to `parts` key ranges, in order, that together hold every key of
    // `map` and split them about evenly when the keys are spread evenly
    // between the first and the last (as numbers read from the first byte
    // where those two differ).
    std::vector<KeyRange> ranges(StoredMap map, unsigned parts) const;

    // The customers in list order; their count. `part` of `parts`: only
    // that share of the list, the shares in list order.
    std::size_t customers(const std::function<void(const CustomerKey&)>& each, unsigned part = 0,
                          unsigned parts = 1) const;
    // The recipients in list order; their count.
    std::size_t recipients(const std::function<void(const RecipientKey&)>& each) const;
    // Each key of the map in `range`, in ascending byte order, with its list
    // (a key stored with an empty list too); the count of records given.
    std::size_t orders(const KeyedList<ShopifyOrder>& each, const KeyRange& range = {}) const;
    std::size_t fulfillments(const KeyedList<ShopifyFulfillment>& each,
                             const KeyRange& range = {}) const;
    std::size_t tracking(const KeyedList<ShopifyTracking>& each, const KeyRange& range = {}) const;

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
    std::optional<std::chrono::system_clock::time_point> updated_at_{};
    std::int64_t generation_ = 0;
};

// Targeted reads of `records`' records, through its connection (so, like
// it, used from one thread at a time), each at the file's state when
// it runs: for working out what a change does before writing it.
class RecordLookup {
public:
    explicit RecordLookup(const RecordStore& records);

    // The keys under which an order with id `order_id` is filed, in
    // ascending byte order.
    std::vector<std::string> keys_of_order(std::string_view order_id) const;
    // The ids of the orders filed under `customer_id` or naming it as their
    // customer, in ascending byte order, each once.
    std::vector<std::string> orders_naming(std::string_view customer_id) const;
    // Whether the map of orders holds `key`, with records or an empty list.
    bool holds_orders_of(std::string_view key) const;
    // The usernames of the listed customers with id `customer_id`, in list
    // order (none when it is not listed).
    std::vector<std::optional<std::string>> usernames_of(std::string_view customer_id) const;

private:
    const RecordStore* records_;
};

}  // namespace service::state

#endif  // SERVICE_STATE_SCAN_HPP_
