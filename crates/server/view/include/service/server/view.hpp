// The service's in-memory view: an immutable snapshot of what the read
// routes answer, kept compact and built straight from the stored records.
//
// The records themselves stay in the database. The view keeps, per
// customer answered, its id and its orders as bytes (each order's id, name,
// labels and tracking: what every answer is made of), the listed customers'
// usernames in a flat index, and per recipient its ids, name and link. Each
// answer's JSON is written when it is asked for, as the records' typed row
// and its one writer (records' json_writer.hpp), so it is byte for byte the
// row the tool writes.
//
// A view is built once and never changed, so any number of threads read it
// without locks; a committed write builds a new view and swaps it in (see
// catalog.hpp). The customers' part and the recipients' part are built and
// shared separately, and within each the parts a change leaves as they were
// are shared with the view before: a write to the recipients keeps the
// customers' part, a change to some customers keeps the others' bytes.

#ifndef SERVICE_SERVER_VIEW_HPP_
#define SERVICE_SERVER_VIEW_HPP_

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
#include <service/records/rows.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>
#include <service/state/record_store.hpp>
#include <service/state/scan.hpp>

#include "service/server/view_store.hpp"

namespace service::server {

// What the service answers for one customer: the shipment truth of its
// chosen order (`normalize_shipment_truth`) and that order's facts
// (`records::order_facts_of`).
struct CustomerAnswer {
    ShipmentTruth truth{};
    shopify::OrderFacts order{};

    bool operator==(const CustomerAnswer&) const = default;
};

// One of a customer's orders as the view holds it: its id, its name
// (`shopify::order_name`), its truth (`shipment_truth_for_order`) and the
// tracking link and number of its fulfillments (as in `shopify::OrderFacts`).
struct HeldOrder {
    std::string id{};
    std::optional<std::string> name{};
    ShipmentTruth truth{};
    std::optional<std::string> tracking_url{};
    std::optional<std::string> tracking_number{};

    bool operator==(const HeldOrder&) const = default;
};

// The records a view is built from, table by table: the database's
// (`state::RecordScan`) or records in memory. Calls may run at once, up to
// `parallel()` of them.
class ViewSource {
public:
    ViewSource() = default;
    ViewSource(const ViewSource&) = delete;
    ViewSource& operator=(const ViewSource&) = delete;
    virtual ~ViewSource() = default;
    virtual unsigned parallel() const = 0;
    // Share `part` of `parts` of the listed customers, the shares in list
    // order; the count given.
    virtual std::size_t customers(const std::function<void(const state::CustomerKey&)>& each,
                                  unsigned part, unsigned parts) const = 0;
    virtual std::size_t recipients(
        const std::function<void(const state::RecipientKey&)>& each) const = 0;
    // Up to `parts` key ranges, in order, covering every key of `map`.
    virtual std::vector<state::KeyRange> ranges(state::StoredMap map, unsigned parts) const = 0;
    // The map's keys in `range` in ascending byte order, each once, with
    // their lists (empty ones too); the count of records given.
    virtual std::size_t orders(const state::KeyedList<ShopifyOrder>& each,
                               const state::KeyRange& range) const = 0;
    virtual std::size_t fulfillments(const state::KeyedList<ShopifyFulfillment>& each,
                                     const state::KeyRange& range) const = 0;
    virtual std::size_t tracking(const state::KeyedList<ShopifyTracking>& each,
                                 const state::KeyRange& range) const = 0;
};

// `ViewSource` over records in memory (which it borrows).
class ContentsSource final : public ViewSource {
public:
    ContentsSource(std::span<const Recipient> recipients,
                   std::span<const ShopifyCustomer> customers, const InMemoryShopifySource& store);

    unsigned parallel() const override { return 16; }
    std::size_t customers(const std::function<void(const state::CustomerKey&)>& each, unsigned part,
                          unsigned parts) const override;
    std::size_t recipients(
        const std::function<void(const state::RecipientKey&)>& each) const override;
    std::vector<state::KeyRange> ranges(state::StoredMap map, unsigned parts) const override;
    std::size_t orders(const state::KeyedList<ShopifyOrder>& each,
                       const state::KeyRange& range) const override;
    std::size_t fulfillments(const state::KeyedList<ShopifyFulfillment>& each,
                             const state::KeyRange& range) const override;
    std::size_t tracking(const state::KeyedList<ShopifyTracking>& each,
                         const state::KeyRange& range) const override;

private:
    std::span<const Recipient> recipients_;
    std::span<const ShopifyCustomer> customers_;
    const InMemoryShopifySource& store_;
    // Each map's keys, sorted.
    std::vector<std::string_view> order_keys_;
    std::vector<std::string_view> fulfillment_keys_;
    std::vector<std::string_view> tracking_keys_;
};

// `ViewSource` over a database scan (which it borrows).
class ScanSource final : public ViewSource {
public:
    ScanSource(const state::RecordScan& scan, unsigned parallel)
        : scan_(scan), parallel_(parallel) {}

    unsigned parallel() const override { return parallel_; }
    std::size_t customers(const std::function<void(const state::CustomerKey&)>& each, unsigned part,
                          unsigned parts) const override {
        return scan_.customers(each, part, parts);
    }
    std::size_t recipients(
        const std::function<void(const state::RecipientKey&)>& each) const override {
        return scan_.recipients(each);
    }
    std::vector<state::KeyRange> ranges(state::StoredMap map, unsigned parts) const override {
        return scan_.ranges(map, parts);
    }
    std::size_t orders(const state::KeyedList<ShopifyOrder>& each,
                       const state::KeyRange& range) const override {
        return scan_.orders(each, range);
    }
    std::size_t fulfillments(const state::KeyedList<ShopifyFulfillment>& each,
                             const state::KeyRange& range) const override {
        return scan_.fulfillments(each, range);
    }
    std::size_t tracking(const state::KeyedList<ShopifyTracking>& each,
                         const state::KeyRange& range) const override {
        return scan_.tracking(each, range);
    }

private:
    const state::RecordScan& scan_;
    unsigned parallel_;
};

// The listed customers' usernames, each found as `link_recipients` would
// match it (trimmed, A-Z lowered, the first customer in list order with
// that username): for each, the customer's position in the list. Split in
// parts by hash, built at once.
class NameIndex {
public:
    NameIndex() = default;
    // `usernames[i]`: the username of the customer at position i.
    NameIndex(std::span<const std::optional<std::string_view>> usernames, unsigned jobs);

    // The position of the customer a recipient named `discord_username`
    // links to.
    std::optional<std::uint32_t> find(std::string_view discord_username) const;
    std::size_t bytes() const;

private:
    struct Part {
        // Per username found: its size, its bytes, then the position (4 bytes).
        std::string records{};
        FlatIndex index{};
    };
    std::size_t part_of(std::uint64_t hash) const { return (hash >> 40U) % parts_.size(); }
    static void add(Part& part, std::uint64_t hash, std::string_view name, std::size_t position);

    std::vector<Part> parts_;
};

// Customer ids by handle: a flat index for each key range of the ids, so
// that a change of some ids copies only their ranges' indexes.
class IdIndex {
public:
    IdIndex() = default;
    // `starts`: where each range begins (the first is "").
    explicit IdIndex(std::vector<std::string> starts);

    std::size_t range_of(std::string_view id) const;
    // The handle of `id`, whose entries' ids `id_at` gives.
    template <typename IdAt>
    std::optional<std::uint32_t> find(std::string_view id, const IdAt& id_at) const {
        const auto& part = parts_[range_of(id)];
        if (!part) return std::nullopt;
        return part->find(hash_of(id), [&](std::uint32_t h) { return id_at(h) == id; });
    }
    std::size_t ranges() const { return starts_.size(); }
    // Replaces range `r`'s index with one of `handles`, whose ids `id_at`
    // gives (each once).
    template <typename IdAt>
    void index_range(std::size_t r, std::span<const std::uint32_t> handles, const IdAt& id_at) {
        auto part = std::make_shared<FlatIndex>(handles.size() + handles.size() / 8 + 8);
        for (const std::uint32_t h : handles)
            part->insert(hash_of(id_at(h)), h, [](std::uint32_t) { return false; });
        parts_[r] = std::move(part);
    }
    // Adds a handle to its range's index (a copy of it); false when the id
    // is there already or the index has no room for it, which is then to be
    // made anew with `index_range`.
    template <typename IdAt>
    bool insert(std::string_view id, std::uint32_t handle, const IdAt& id_at) {
        const std::size_t r = range_of(id);
        if (!parts_[r] || !parts_[r]->has_room()) return false;
        auto part = std::make_shared<FlatIndex>(*parts_[r]);
        const bool added =
            part->insert(hash_of(id), handle, [&](std::uint32_t h) { return id_at(h) == id; });
        parts_[r] = std::move(part);
        return added;
    }
    std::size_t bytes() const;

private:
    std::vector<std::string> starts_{std::string()};
    std::vector<std::shared_ptr<const FlatIndex>> parts_{nullptr};
};

// The customers' part: every customer answered (the listed ones and those
// the store files orders under), by handle, with its orders; the usernames
// of the listed ones. Handles stay with their ids from one version to the
// next; the parts are shared between versions where they did not change.
struct CustomerData {
    // Per handle: the customer's id, then its orders (see view.cpp).
    std::shared_ptr<const RecordPages> entries{};
    std::shared_ptr<const IdIndex> by_id{};
    std::shared_ptr<const NameIndex> names{};
    // The handle of each listed customer, in list order.
    std::shared_ptr<const std::vector<std::uint32_t>> listed{};
    // A digest of the listed customers' ids and usernames in order, to tell
    // whether a new scan lists the same.
    std::string listed_digest{};
    std::size_t orders = 0;
    std::size_t fulfillments = 0;
    std::size_t tracking = 0;

    std::size_t listed_count() const { return listed ? listed->size() : 0; }
    std::optional<std::uint32_t> handle_of(std::string_view customer_id) const;
    std::string_view id_at(std::uint32_t handle) const;
    CustomerAnswer answer_at(std::uint32_t handle) const;
    std::vector<HeldOrder> orders_at(std::uint32_t handle) const;
    // The handle of the listed customer a recipient named `discord_username`
    // links to.
    std::optional<std::uint32_t> find(std::string_view discord_username) const;
    // The answer for `customer_id`, absent for one not answered.
    std::optional<CustomerAnswer> answer(std::string_view customer_id) const;
};

// The recipients' list: per recipient its ids and username, indexed.
struct RecipientList {
    // Per recipient, where its recipient id, user id and username begin.
    std::vector<std::uint64_t> at{};
    std::string bytes{};
    // The first recipient with each recipient id, and with each user id;
    // `next_of_user[i]`: the next after i with its user id (or i itself).
    FlatIndex by_recipient_id{};
    FlatIndex by_user_id{};
    std::vector<std::uint32_t> next_of_user{};

    std::size_t size() const { return at.size(); }
    state::RecipientKey key(std::size_t i) const;
    std::optional<std::size_t> find(std::string_view recipient_id) const;
    // The recipients with `user_id`, in list order.
    std::vector<std::size_t> of_user(std::string_view user_id) const;
};

// The recipients, each with its link.
struct RecipientData {
    std::shared_ptr<const RecipientList> list{};
    // Per recipient: the handle of its customer + 1; 0 when not linked.
    std::vector<std::uint32_t> links{};
    std::size_t linked = 0;
    // The bytes of the report's rows, each with its newline.
    std::uint64_t row_bytes = 0;

    std::size_t size() const { return links.size(); }
};

// Builds the customers' part of `source`, on up to `jobs` threads. With
// `base` (the part of an earlier view), what comes out the same is shared
// with it: the entries of customers whose orders did not change, the
// usernames when the list did not, the ids' indexes when no id came or went.
std::shared_ptr<const CustomerData> build_customer_data(const ViewSource& source, unsigned jobs,
                                                        const CustomerData* base = nullptr);
// The recipients' list of `source`.
std::shared_ptr<const RecipientList> build_recipient_list(const ViewSource& source);
// The same from recipients in memory.
std::shared_ptr<const RecipientList> recipient_list_of(std::span<const Recipient> recipients);
// The list `state::recipients_after_put(list, put)` leaves, and the one
// `state::recipients_after_delete(list, recipient_id)` leaves.
std::shared_ptr<const RecipientList> list_after_put(const RecipientList& list,
                                                    std::span<const Recipient> put);
std::shared_ptr<const RecipientList> list_after_delete(const RecipientList& list,
                                                       std::string_view recipient_id);
// Links `list` through `customers`, on up to `jobs` threads.
std::shared_ptr<const RecipientData> link_recipients(std::shared_ptr<const RecipientList> list,
                                                     const CustomerData& customers, unsigned jobs);

// A JSON array of `rows` laid out as the tool writes one ("[\n  row,\n  row\n]\n").
std::string json_array(std::span<const std::string_view> rows);

// One snapshot: both parts and when the data was last written.
struct View {
    std::shared_ptr<const CustomerData> customers{};
    std::shared_ptr<const RecipientData> recipients{};
    std::optional<std::chrono::system_clock::time_point> updated_at{};
    // The database generation (`state::RecordStore::generation`) whose contents
    // this shows.
    std::int64_t generation = 0;

    // The report row of recipient `i` in list order, typed and as its JSON
    // text, and its link and truth as stored (the truth absent when not
    // linked).
    records::ReportRow row(std::size_t i) const;
    std::string report_row(std::size_t i) const;
    LinkedRecipient link(std::size_t i) const;
    std::optional<ShipmentTruth> truth(std::size_t i) const;
    // What a member notices of recipient `i`'s row: its customer's answer
    // (empty when not linked).
    CustomerAnswer answer(std::size_t i) const;
    // Every recipient's link and truth, as the database stores them.
    state::Derived derived() const;

    // The report as the tool writes it: its size in bytes, as a JSON array
    // or as JSON Lines, and its bytes piece by piece: each call appends the
    // rows from `next` on to `out` until it holds `budget` bytes or more,
    // moves `next`, and returns false once the report is complete.
    std::uint64_t report_size(bool lines) const;
    bool report_piece(bool lines, std::size_t& next, std::string& out, std::size_t budget) const;
    // The whole report in one text.
    std::string report(bool lines) const;

    // The report row of the first recipient with `recipient_id`, or absent.
    std::optional<std::string> recipient_row(std::string_view recipient_id) const;
    // The user id of the first recipient with `recipient_id`, or absent.
    std::optional<std::string> recipient_user(std::string_view recipient_id) const;
    // The report rows of `user_id`'s recipients as a JSON array ("[]\n" when none).
    std::string user_rows(std::string_view user_id) const;
    // The status row of `customer_id`, or absent for a customer neither
    // listed nor holding orders.
    std::optional<std::string> status_row(std::string_view customer_id) const;
    // The lookup row (as the tool's `lookup` writes it) of the customer that
    // the linker picks for a recipient named `discord_username`; absent when
    // none matches. Built at each call, as it echoes the name as typed.
    std::optional<std::string> lookup_row(std::string_view discord_username) const;
    // The listed customer's id that the linker picks for `discord_username`.
    std::optional<std::string_view> customer_for(std::string_view discord_username) const;
    // The usernames of the recipients in list order.
    std::vector<std::optional<std::string_view>> recipient_names() const;
};

// A view of `source`'s records, with the links and truths derived anew;
// with `base`, sharing what comes out the same with it.
View read_view(const ViewSource& source,
               std::optional<std::chrono::system_clock::time_point> updated_at, unsigned jobs,
               const View* base = nullptr);
// The same of records in memory.
View build_view(const state::Contents& contents,
                std::optional<std::chrono::system_clock::time_point> updated_at, unsigned jobs);

}  // namespace service::server

#endif  // SERVICE_SERVER_VIEW_HPP_
