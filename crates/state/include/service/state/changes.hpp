// What keeps the store current and tells members: the changes that webhooks
// and reconciliation find (`StoreChange`, and `apply_change` of one in
// memory), the webhook deliveries recorded at intake (`Delivery`), and the
// outbox of events about report rows with each sink's delivery of them
// (`Event`, `EventDelivery`). The store's facades keep them: `RecordStore`
// applies the changes, `DeliveryLog` records the deliveries and `Outbox`
// holds the events (database.hpp).

#ifndef SERVICE_STATE_CHANGES_HPP_
#define SERVICE_STATE_CHANGES_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <service/customer_linker.hpp>
#include <service/records/rows.hpp>
#include <service/shipment_truth.hpp>

namespace service::state {

struct Contents;

// One order as Shopify holds it now: the record, its fulfillments and its
// tracking. `order.id` is the order key; `order.customer_id` the gid of the
// customer it is filed under ("" for none).
struct OrderPut {
    ShopifyOrder order{};
    std::vector<ShopifyFulfillment> fulfillments{};
    std::vector<ShopifyTracking> tracking{};

    bool operator==(const OrderPut&) const = default;
};

// One customer as Shopify holds it now, and its profile (whose
// `profile_detail_1` is the customer's gid).
struct CustomerPut {
    ShopifyCustomer customer{};
    ShopifyCustomerProfile profile{};

    bool operator==(const CustomerPut&) const = default;
};

// A change to the stored Shopify records, as the signals and the reconciler
// find it. Applied in this order: orders put, orders deleted, customers put,
// customers deleted, customers redacted, the shop redacted.
struct StoreChange {
    // Each replaces every order with its id wherever it is filed: in its
    // place when one is filed under `order.customer_id` already, otherwise at
    // the end of that customer's list. Its fulfillments and tracking lists
    // are replaced (an empty list removes the key).
    std::vector<OrderPut> orders{};
    // Order keys: every order with that id, its fulfillments and tracking
    // removed.
    std::vector<std::string> deleted_orders{};
    // Each replaces the customer with its id in its place, or is appended;
    // likewise its profile, found by `profile_detail_1`.
    std::vector<CustomerPut> customers{};
    // Customer gids: the customer and its profile removed; its orders kept.
    std::vector<std::string> deleted_customers{};
    // Customer gids: the customer, its profile, every order filed under it
    // or naming it as `customer_id` with their fulfillments and tracking
    // removed; in the database also every event whose recipient was linked
    // to it or whose row before or after has it as `shopify_customer_id`
    // (the exact gid). Its recipients stay (the caller's derived rows unlink
    // them).
    std::vector<std::string> redacted_customers{};
    // Every customer, profile, order, fulfillment and tracking record
    // removed; in the database also every event.
    bool redact_shop = false;

    bool operator==(const StoreChange&) const = default;
    // Whether it changes nothing.
    bool empty() const;
};

// Applies `change` to `contents` in memory, exactly as `RecordStore::apply`
// applies it to the stored records (recipients are never touched). A list
// that a removal leaves empty is removed with its key. Looks for the orders
// the change names in one pass over every order.
void apply_change(Contents& contents, const StoreChange& change);

// Where the orders of some contents are filed: for each order id, the keys
// of the lists that hold it.
struct OrderFiling {
    std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>> keys{};

    bool operator==(const OrderFiling&) const = default;
};

// The filing of `orders`.
OrderFiling file_orders(const OrdersByCustomer& orders);

// As `apply_change(contents, change)`, with `filing` the filing of
// `contents`' orders, which it keeps current: an order put or deleted is
// found without a pass over every order (a redaction still makes one).
void apply_change(Contents& contents, const StoreChange& change, OrderFiling& filing);

// A webhook delivery as recorded at intake: only what processing needs (no
// raw body is kept).
struct Delivery {
    std::string event_id{};  // X-Shopify-Event-Id: the dedupe key
    std::string topic{};     // "orders/updated", ...
    // The order or customer gid the delivery names ("" for shop/redact and
    // the like).
    std::string resource{};
    // customers/redact: the gids of its orders_to_redact.
    std::vector<std::string> orders{};
    std::chrono::system_clock::time_point received_at{};
    // X-Shopify-Triggered-At: when Shopify saw the change (absent: not sent).
    std::optional<std::chrono::system_clock::time_point> triggered_at{};
    // The SHA-256 of the signed body: a second dedupe key, as the event id
    // and the topic are not signed ("": none).
    std::string digest{};

    bool operator==(const Delivery&) const = default;
};

// A recorded delivery and its place in arrival order.
struct StoredDelivery {
    std::int64_t seq = 0;
    Delivery delivery{};

    bool operator==(const StoredDelivery&) const = default;
};

// An event for the outbox: one recipient's report row changed.
struct NewEvent {
    std::string recipient_id{};
    std::string user_id{};
    // The report row before (none: the recipient is new to the list) and
    // after; the store keeps each field in a column of its own.
    std::optional<records::ReportRow> before_row{};
    records::ReportRow after_row{};
    std::chrono::system_clock::time_point time{};

    bool operator==(const NewEvent&) const = default;
};

// An event as stored.
struct Event {
    // Increases with each event and is never reused, also after events are
    // removed: the cursor of GET /v1/events?after=.
    std::int64_t seq = 0;
    // Stable and unique to this database file: "evt_<file id>_<seq>".
    std::string event_id{};
    NewEvent data{};

    bool operator==(const Event&) const = default;
};

enum class EventState { pending, delivered, failed };

// One sink's delivery of one event.
struct EventDelivery {
    Event event{};
    std::string sink{};  // "discord" or "generic"
    EventState state = EventState::pending;
    int attempts = 0;
    // When it is due; an event is due when written.
    std::chrono::system_clock::time_point next_attempt{};
    // When it was first tried (the epoch before then): for the 24 h give-up.
    std::chrono::system_clock::time_point first_attempt{};
    std::string last_error{};

    bool operator==(const EventDelivery&) const = default;
};

// The outbox's delivery rows by state, over all sinks, and when the oldest
// event with a pending delivery was written.
struct OutboxCounts {
    std::size_t pending = 0;
    std::size_t delivered = 0;
    std::size_t failed = 0;
    std::optional<std::chrono::system_clock::time_point> oldest_pending{};

    bool operator==(const OutboxCounts&) const = default;
};

// Where the event feed begins and ends, for a reader's cursor: `newest` is
// the greatest seq ever given (0: none yet), `forgotten` the greatest that
// retention has removed (0: none), so that a cursor below it may have missed
// events, and `oldest` the smallest seq still held (0: none).
struct FeedBounds {
    std::int64_t newest = 0;
    std::int64_t forgotten = 0;
    std::int64_t oldest = 0;

    bool operator==(const FeedBounds&) const = default;
};

}  // namespace service::state

#endif  // SERVICE_STATE_CHANGES_HPP_
