// The catalog: every write to the database, each with the events it causes,
// and the view swapped in after it. A whole write (an import, a load) is
// derived from the records it brings; the view is then built from the
// database. A change to some records reads only the records it touches and
// rewrites only their customers' entries, sharing the rest of the view.

#include "service/server/catalog.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <service/customer_index.hpp>
#include <service/records/json_writer.hpp>
#include <service/records/lookup.hpp>
#include <service/records/parallel.hpp>
#include <service/shopify/mapping.hpp>
#include <service/state/scan.hpp>
#include <service/state/stored_source.hpp>

#include "service/server/event_feed.hpp"
#include "view_entries.hpp"

namespace service::server {

namespace {

// What a member notices of their row: the order, both labels, and the
// order's name and tracking. Absent throughout for a recipient without an
// order (unlinked, or linked to a customer with none).
struct Noticed {
    std::optional<std::string> order_id{};
    std::optional<std::string> fulfillment_status{};
    std::optional<std::string> tracking_status{};
    shopify::OrderFacts order{};

    bool operator==(const Noticed&) const = default;
};

Noticed noticed(const std::optional<ShipmentTruth>& truth, shopify::OrderFacts order) {
    if (!truth || !truth->order_id) return {};
    return {.order_id = truth->order_id,
            .fulfillment_status = truth->fulfillment_status,
            .tracking_status = truth->tracking_status,
            .order = std::move(order)};
}

// One side of a write, before or after it, as its events compare them: each
// recipient's ids, what its member notices, and its report row.
class Side {
public:
    Side() = default;
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;
    virtual ~Side() = default;
    virtual std::size_t size() const = 0;
    virtual std::string_view recipient_id(std::size_t i) const = 0;
    virtual std::string_view user_id(std::size_t i) const = 0;
    virtual Noticed noticed_at(std::size_t i) const = 0;
    virtual records::ReportRow row(std::size_t i) const = 0;
};

// The rows of a view.
class ViewSide final : public Side {
public:
    explicit ViewSide(const View& view) : view_(view) {}
    std::size_t size() const override { return view_.recipients->size(); }
    std::string_view recipient_id(std::size_t i) const override {
        return view_.recipients->list->key(i).recipient_id;
    }
    std::string_view user_id(std::size_t i) const override {
        return view_.recipients->list->key(i).user_id;
    }
    Noticed noticed_at(std::size_t i) const override {
        if (view_.recipients->links[i] == 0) return {};
        CustomerAnswer answer = view_.answer(i);
        return noticed(answer.truth, std::move(answer.order));
    }
    records::ReportRow row(std::size_t i) const override { return view_.row(i); }

private:
    const View& view_;
};

// Facts of the order a truth is about, for a customer.
using FactsOf = std::function<shopify::OrderFacts(std::string_view customer, const ShipmentTruth&)>;

// Derived rows, with the facts of their orders from a store.
class DerivedSide final : public Side {
public:
    DerivedSide(const state::Derived& derived, FactsOf facts)
        : derived_(derived), facts_(std::move(facts)) {}
    std::size_t size() const override { return derived_.links.size(); }
    std::string_view recipient_id(std::size_t i) const override {
        return derived_.links[i].recipient_id;
    }
    std::string_view user_id(std::size_t i) const override { return derived_.links[i].user_id; }
    Noticed noticed_at(std::size_t i) const override {
        if (last_ && last_->first == i) return last_->second;
        const LinkedRecipient& link = derived_.links[i];
        const std::optional<ShipmentTruth>& truth = derived_.truths[i];
        Noticed seen;
        if (link.shopify_customer_id && truth && truth->order_id) {
            seen = noticed(truth, facts_(*link.shopify_customer_id, *truth));
        }
        last_.emplace(i, seen);
        return seen;
    }
    records::ReportRow row(std::size_t i) const override {
        return records::report_row(derived_.links[i], derived_.truths[i], noticed_at(i).order);
    }

private:
    const state::Derived& derived_;
    FactsOf facts_;
    // The last recipient's, as its row follows its comparison.
    mutable std::optional<std::pair<std::size_t, Noticed>> last_{};
};

// The events of a write that took each recipient's row from `before` to
// `after`: one per recipient id (its first row in each list) whose member
// would notice a difference. A recipient new to the list tells of its order
// when it has one (with no row before); one removed tells nothing.
std::vector<state::NewEvent> events_between(const Side& before, const Side& after) {
    std::unordered_map<std::string_view, std::size_t> first_before;
    first_before.reserve(before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        first_before.try_emplace(before.recipient_id(i), i);
    std::unordered_set<std::string_view> told;
    told.reserve(after.size());
    std::vector<state::NewEvent> events;
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::string_view recipient_id = after.recipient_id(i);
        if (!told.insert(recipient_id).second) continue;
        const auto found = first_before.find(recipient_id);
        const Noticed was =
            found == first_before.end() ? Noticed{} : before.noticed_at(found->second);
        if (was == after.noticed_at(i)) continue;
        events.push_back({.recipient_id = std::string(recipient_id),
                          .user_id = std::string(after.user_id(i)),
                          .before_row = found == first_before.end()
                                            ? std::nullopt
                                            : std::optional(before.row(found->second)),
                          .after_row = after.row(i),
                          .time = now});
    }
    return events;
}

// What a whole write changes for members: none for a file never written,
// whose first contents are the baseline.
std::vector<state::NewEvent> events_of_write(const state::Prior& prior, const Side& after) {
    if (!prior.loaded) return {};
    const DerivedSide before(prior.derived,
                             [&](std::string_view customer, const ShipmentTruth& truth) {
                                 return records::order_facts_of(*prior.records, customer, truth);
                             });
    return events_between(before, after);
}

// The store's records a whole write leaves: those it brings, or else those
// kept.
const ShopifyDataSource& store_after(const state::Replacement& parts,
                                     const state::Contents& stored) {
    if (parts.store) return *parts.store;
    return stored.store;
}

// The derived rows and events of a whole write that leaves these records.
// The truths are found on up to `jobs` threads.
state::Derivation derive_whole(std::span<const Recipient> recipients,
                               std::span<const ShopifyCustomer> customers,
                               const ShopifyDataSource& store, const state::Prior& prior,
                               unsigned jobs) {
    state::Derivation derivation;
    state::Derived& derived = derivation.derived;
    derived.links = CustomerIndex(customers).link(recipients);
    derived.truths.resize(derived.links.size());
    records::for_each_chunk(
        derived.links.size(), jobs, 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (const auto& customer = derived.links[i].shopify_customer_id)
                    derived.truths[i] = normalize_shipment_truth(store, *customer);
            }
        });
    const DerivedSide after(derived, [&](std::string_view customer, const ShipmentTruth& truth) {
        return records::order_facts_of(store, customer, truth);
    });
    derivation.events = events_of_write(prior, after);
    return derivation;
}

// `write()` again each time it throws `GenerationMoved`, up to
// `Catalog::write_tries` times in all.
template <typename Write>
auto until_landed(Write write) {
    for (int tries = 1;; ++tries) {
        try {
            return write();
        } catch (const state::GenerationMoved&) {
            if (tries == Catalog::write_tries) throw;
        }
    }
}

// The read connections a view is built through.
unsigned scan_connections(unsigned jobs) { return std::clamp(jobs, 4U, 12U); }

}  // namespace

ImportSummary import_into(state::RecordStore& records, const state::Replacement& parts,
                          unsigned jobs) {
    ImportSummary summary;
    // The parts not replaced come from the database, as they will stay there:
    // read in the write's own transaction.
    records.replace_deriving(parts, [&](const state::Contents& stored, const state::Prior& prior) {
        const auto& recipients = parts.recipients ? *parts.recipients : stored.recipients;
        const auto& customers = parts.customers ? *parts.customers : stored.customers;
        // The events have no deliveries: the serving process gives them to
        // its sinks when it picks the write up.
        state::Derivation derivation =
            derive_whole(recipients, customers, store_after(parts, stored), prior, jobs);
        summary = {.recipients = recipients.size(),
                   .linked = static_cast<std::size_t>(std::count_if(
                       derivation.derived.links.begin(), derivation.derived.links.end(),
                       [](const LinkedRecipient& l) { return l.shopify_customer_id.has_value(); })),
                   .customers = customers.size(),
                   .events = derivation.events.size()};
        if (parts.store) {
            summary.orders = parts.store->orders.size();
        } else {
            for (const auto& [customer, orders] : stored.store.orders_by_customer)
                summary.orders += orders.size();
        }
        return derivation;
    });
    return summary;
}

Catalog::Catalog(state::Connection connection, unsigned jobs)
    : connection_(std::move(connection)), jobs_(std::max(1U, jobs)) {}

std::shared_ptr<const View> Catalog::view() const {
    const std::scoped_lock lock(view_mutex_);
    return view_;
}

void Catalog::publish(View view) {
    auto next = std::make_shared<const View>(std::move(view));
    std::shared_ptr<const View> previous;
    {
        const std::scoped_lock lock(view_mutex_);
        previous = std::exchange(view_, std::move(next));
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
    // `previous` is freed here, outside the lock, unless a reader still holds it.
}

void Catalog::reload_locked() {
    const unsigned connections = scan_connections(jobs_);
    const state::RecordScan scan(records_, connections);
    const ScanSource source(scan, connections);
    // What comes out the same as in the view served is shared with it: a
    // reload holds only what changed beside the view before.
    const std::shared_ptr<const View> base = view();
    View view = read_view(source, scan.updated_at(), jobs_, base.get());
    view.generation = scan.generation();
    publish(std::move(view));
}

void Catalog::load(state::Replacement parts) {
    const std::scoped_lock lock(writer_);
    std::vector<state::Event> written;
    {
        const std::scoped_lock turn(write_turn_);
        // The parts not replaced come from the database, as they will stay
        // there: read in the write's own transaction.
        // What the load brings that the file did not hold (a parcel that
        // moved while serve was down) is told as reconciliation tells it.
        written = records_.replace_deriving(
            parts,
            [&](const state::Contents& stored, const state::Prior& prior) {
                return derive_whole(parts.recipients ? *parts.recipients : stored.recipients,
                                    parts.customers ? *parts.customers : stored.customers,
                                    store_after(parts, stored), prior, jobs_);
            },
            sinks_);
    }
    // The records are in the database: the view is built from there, with
    // the copies given here gone first.
    parts = {};
    reload_locked();
    if (feed_ != nullptr && !written.empty()) feed_->published(written.back().seq);
}

bool Catalog::load_stored() {
    const std::scoped_lock lock(writer_);
    if (!meta_.loaded()) return false;
    reload_locked();
    return true;
}

bool Catalog::reload_if_changed() {
    const std::scoped_lock lock(writer_);
    const std::shared_ptr<const View> current = view();
    if (!meta_.loaded()) return false;
    if (current && current->generation == records_.generation()) return false;
    reload_locked();
    // The other process's write may have brought events: the feed's readers
    // and the outbox learn of them now, not at their next look.
    if (feed_ != nullptr) feed_->published(outbox_.feed_bounds().newest);
    return true;
}

std::shared_ptr<const View> Catalog::current_for_write() {
    std::shared_ptr<const View> current = view();
    const std::int64_t generation = records_.generation();
    if (meta_.loaded() && (!current || current->generation != generation)) {
        reload_locked();
        current = view();
    }
    // A database never written starts from nothing: the write loads it.
    if (!current) {
        View empty = build_view(state::Contents{}, std::nullopt, 1);
        empty.generation = generation;
        current = std::make_shared<const View>(std::move(empty));
    }
    return current;
}

template <typename Attempt>
auto Catalog::from_current(Attempt attempt) {
    return until_landed([&] { return attempt(*current_for_write()); });
}

WriteSummary Catalog::publish_recipients(const View& base,
                                         std::shared_ptr<const RecipientData> recipients,
                                         bool with_events) {
    const WriteSummary summary{.recipients = recipients->size(), .linked = recipients->linked};
    const state::WriteStamp written = records_.last_write();
    publish(View{.customers = base.customers,
                 .recipients = std::move(recipients),
                 .updated_at = written.updated_at,
                 .generation = written.generation});
    if (feed_ != nullptr && with_events) feed_->published(outbox_.feed_bounds().newest);
    return summary;
}

std::vector<state::NewEvent> Catalog::link_events(const View& base, const View& next) {
    // A write to a database never written is its baseline.
    if (!meta_.loaded()) return {};
    return events_between(ViewSide(base), ViewSide(next));
}

View Catalog::with_list(const View& base, std::shared_ptr<const RecipientList> list) const {
    return View{.customers = base.customers,
                .recipients = link_recipients(std::move(list), *base.customers, jobs_)};
}

WriteSummary Catalog::replace_recipients(std::vector<Recipient> recipients) {
    const std::scoped_lock lock(writer_);
    return from_current([&](const View& base) {
        const View next = with_list(base, recipient_list_of(recipients));
        const auto events = link_events(base, next);
        {
            const std::scoped_lock turn(write_turn_);
            records_.replace({.recipients = recipients}, next.derived(), base.generation, events,
                             sinks_);
        }
        return publish_recipients(base, next.recipients, !events.empty());
    });
}

WriteSummary Catalog::add_recipients(std::vector<Recipient> recipients) {
    const std::scoped_lock lock(writer_);
    return from_current([&](const View& base) {
        const View next = with_list(base, list_after_put(*base.recipients->list, recipients));
        const auto events = link_events(base, next);
        {
            const std::scoped_lock turn(write_turn_);
            records_.put_recipients(recipients, next.derived(), base.generation, events, sinks_);
        }
        return publish_recipients(base, next.recipients, !events.empty());
    });
}

std::optional<WriteSummary> Catalog::delete_recipient(std::string_view recipient_id) {
    const std::scoped_lock lock(writer_);
    return from_current([&](const View& base) -> std::optional<WriteSummary> {
        if (!base.recipients->list->find(recipient_id)) return std::nullopt;
        const View next = with_list(base, list_after_delete(*base.recipients->list, recipient_id));
        const auto events = link_events(base, next);
        {
            const std::scoped_lock turn(write_turn_);
            if (!records_.delete_recipient(recipient_id, next.derived(), base.generation, events,
                                           sinks_))
                return std::nullopt;
        }
        return publish_recipients(base, next.recipients, !events.empty());
    });
}

void Catalog::set_sinks(std::vector<std::string> sinks) {
    const std::scoped_lock lock(writer_);
    sinks_ = std::move(sinks);
}

void Catalog::set_event_feed(EventFeed* feed) {
    const std::scoped_lock lock(writer_);
    feed_ = feed;
}

namespace {

// Which of the listed customers a change puts, deletes or redacts, and
// whether it leaves each listed.
struct ListChange {
    std::set<std::string, std::less<>> put{};
    std::set<std::string, std::less<>> removed{};

    bool listed_after(std::string_view id, bool listed_before) const {
        // Puts come before deletes and redactions.
        return (listed_before || put.contains(id)) && !removed.contains(id);
    }
};

// The listed customers' ids and usernames, as a change edits them: each
// put replaces the first with its id in its place and drops the others, or
// goes at the end; deletes and redactions drop every one with their id.
class ListEdit {
public:
    // The list of `scan` (before the change), whose texts go to `bytes`.
    ListEdit(const state::RecordScan& scan, std::size_t puts) {
        std::vector<std::pair<std::uint64_t, bool>> stored;
        scan.customers([&](const state::CustomerKey& key) {
            stored.emplace_back(bytes_.size(), key.discord_username.has_value());
            put_text(bytes_, key.id);
            put_text(bytes_, key.discord_username.value_or(""));
        });
        list_.reserve(stored.size() + puts);
        first_ = FlatIndex(stored.size() + puts);
        for (const auto& [at, named] : stored) {
            std::string_view rest = std::string_view(bytes_).substr(at);
            state::CustomerKey key{.id = take_text(rest)};
            const std::string_view name = take_text(rest);
            if (named) key.discord_username = name;
            add(key);
        }
    }
    ListEdit(const ListEdit&) = delete;
    ListEdit& operator=(const ListEdit&) = delete;

    void put(const ShopifyCustomer& customer) {
        std::optional<std::string_view> name;
        if (customer.discord_username) name = *customer.discord_username;
        const state::CustomerKey key{.id = customer.id, .discord_username = name};
        const auto found = find(customer.id);
        if (!found) {
            add(key);
            return;
        }
        list_[*found] = key;
        drop_all(customer.id, true);
    }
    void drop(std::string_view id) { drop_all(id, false); }

    std::vector<state::CustomerKey> kept() const {
        std::vector<state::CustomerKey> out;
        out.reserve(list_.size());
        for (std::size_t at = 0; at < list_.size(); ++at) {
            if (!dropped_[at]) out.push_back(list_[at]);
        }
        return out;
    }

private:
    std::optional<std::uint32_t> find(std::string_view id) const {
        return first_.find(hash_of(id), [&](std::uint32_t at) { return list_[at].id == id; });
    }
    void add(const state::CustomerKey& key) {
        const auto at = static_cast<std::uint32_t>(list_.size());
        const auto found = find(key.id);
        list_.push_back(key);
        next_.push_back(at);
        last_.push_back(at);
        dropped_.push_back(false);
        if (!found) {
            first_.insert(hash_of(key.id), at, [](std::uint32_t) { return false; });
            return;
        }
        next_[last_[*found]] = at;
        last_[*found] = at;
    }
    void drop_all(std::string_view id, bool keep_first) {
        const auto found = find(id);
        if (!found) return;
        for (std::uint32_t at = *found;; at = next_[at]) {
            if (!keep_first || at != *found) dropped_[at] = true;
            if (next_[at] == at) break;
        }
    }

    std::string bytes_;
    std::vector<state::CustomerKey> list_;
    // The first position of each id; for each position, the next with its
    // id (itself for none), and at a first one, the last with its id.
    FlatIndex first_;
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> last_;
    std::vector<bool> dropped_;
};

// What a change touches: the keys whose lists it may change, the orders
// whose fulfillments and tracking it may (what it names, and where those
// orders are filed), and which listed customers it puts or drops.
struct Touched {
    std::set<std::string, std::less<>> keys{};
    std::set<std::string, std::less<>> order_ids{};
    ListChange listing{};
};

Touched touched_by(const state::StoreChange& change, const state::RecordLookup& lookup) {
    Touched touched;
    const auto filed = [&](const std::string& order_id) {
        touched.order_ids.insert(order_id);
        for (std::string& key : lookup.keys_of_order(order_id)) touched.keys.insert(std::move(key));
    };
    for (const state::OrderPut& put : change.orders) {
        touched.keys.insert(put.order.customer_id);
        filed(put.order.id);
    }
    for (const std::string& id : change.deleted_orders) filed(id);
    for (const std::string& gid : change.redacted_customers) {
        touched.keys.insert(gid);
        for (const std::string& id : lookup.orders_naming(gid)) filed(id);
    }
    for (const state::CustomerPut& put : change.customers) {
        touched.keys.insert(put.customer.id);
        touched.listing.put.insert(put.customer.id);
    }
    for (const auto* gids : {&change.deleted_customers, &change.redacted_customers}) {
        for (const std::string& gid : *gids) {
            touched.keys.insert(gid);
            touched.listing.removed.insert(gid);
        }
    }
    return touched;
}

// The records a change touches as stored, and their counts by kind.
struct Part {
    state::Contents contents{};
    std::size_t orders = 0;
    std::size_t fulfillments = 0;
    std::size_t tracking = 0;
};

Part read_part(Touched& touched, const state::RecordLookup& lookup,
               const state::StoredSource& stored) {
    Part part;
    InMemoryShopifySource& store = part.contents.store;
    for (const std::string& key : touched.keys) {
        if (!lookup.holds_orders_of(key)) continue;
        auto& list = store.orders_by_customer[key];
        list = stored.orders_for_customer(key);
        part.orders += list.size();
        for (const ShopifyOrder& order : list) touched.order_ids.insert(order.id);
    }
    for (const std::string& id : touched.order_ids) {
        if (auto list = stored.fulfillments_for_order(id); !list.empty()) {
            part.fulfillments += list.size();
            store.fulfillments_by_order[id] = std::move(list);
        }
        if (auto list = stored.tracking_for_order(id); !list.empty()) {
            part.tracking += list.size();
            store.tracking_by_order[id] = std::move(list);
        }
    }
    return part;
}

template <typename Map>
std::size_t records_in(const Map& map) {
    std::size_t total = 0;
    for (const auto& [key, list] : map) total += list.size();
    return total;
}

// The shipment of an order of `store`.
Shipment shipment_in(const InMemoryShopifySource& store, std::string_view order_id) {
    const auto f = store.fulfillments_by_order.find(order_id);
    const auto t = store.tracking_by_order.find(order_id);
    return shipment_of(
        f == store.fulfillments_by_order.end() ? std::span<const ShopifyFulfillment>{}
                                               : std::span<const ShopifyFulfillment>(f->second),
        t == store.tracking_by_order.end() ? std::span<const ShopifyTracking>{}
                                           : std::span<const ShopifyTracking>(t->second));
}

// `before`'s ids' index with the ids `added` to it and those of the ranges
// `emptied` (which lost an id) indexed anew: an open-addressing index does
// not remove.
std::shared_ptr<const IdIndex> ids_after(
    const IdIndex& before, const RecordPages& all,
    std::span<const std::pair<std::string_view, std::uint32_t>> added,
    const std::set<std::size_t>& emptied) {
    auto by_id = std::make_shared<IdIndex>(before);
    const auto id_at = [&](std::uint32_t h) { return EntryView(all.at(h)).id(); };
    const auto handles_in = [&](std::size_t r) {
        std::vector<std::uint32_t> in;
        for (std::uint32_t h = 0; h < all.size(); ++h) {
            if (all.has(h) && by_id->range_of(id_at(h)) == r) in.push_back(h);
        }
        return in;
    };
    for (const std::size_t r : emptied) by_id->index_range(r, handles_in(r), id_at);
    for (const auto& [key, handle] : added) {
        const std::size_t r = by_id->range_of(key);
        if (emptied.contains(r)) continue;  // indexed whole above
        if (!by_id->insert(key, handle, id_at)) by_id->index_range(r, handles_in(r), id_at);
    }
    return by_id;
}

}  // namespace

state::StoreChange Catalog::keep_fresh(const state::StoreChange& change,
                                       std::chrono::steady_clock::time_point fetched_at) {
    // What a fetch that began this long ago brought in has been overtaken
    // by every later one: no need to remember it.
    constexpr std::chrono::hours remembered{1};
    const std::scoped_lock lock(fetched_mutex_);
    std::erase_if(fetched_,
                  [&](const auto& entry) { return entry.second + remembered < fetched_at; });
    const auto fresh = [&](const std::string& id) {
        const auto [found, added] = fetched_.try_emplace(id, fetched_at);
        if (added) return true;
        if (found->second > fetched_at) return false;
        found->second = fetched_at;
        return true;
    };
    state::StoreChange kept;
    for (const state::OrderPut& put : change.orders) {
        if (fresh(put.order.id)) kept.orders.push_back(put);
    }
    for (const std::string& id : change.deleted_orders) {
        if (fresh(id)) kept.deleted_orders.push_back(id);
    }
    for (const state::CustomerPut& put : change.customers) {
        if (fresh(put.customer.id)) kept.customers.push_back(put);
    }
    for (const std::string& id : change.deleted_customers) {
        if (fresh(id)) kept.deleted_customers.push_back(id);
    }
    kept.redacted_customers = change.redacted_customers;
    kept.redact_shop = change.redact_shop;
    return kept;
}

bool Catalog::fetched_since(std::string_view record,
                            std::chrono::system_clock::time_point at) const {
    // On this process's steady clock, as the fetches are: `at` as long ago.
    const auto ago = std::chrono::system_clock::now() - at;
    const auto steady_at = std::chrono::steady_clock::now() -
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago);
    const std::scoped_lock lock(fetched_mutex_);
    const auto found = fetched_.find(record);
    return found != fetched_.end() && found->second >= steady_at;
}

std::vector<state::Event> Catalog::apply(const state::StoreChange& change,
                                         std::span<const std::int64_t> done,
                                         std::chrono::steady_clock::time_point fetched_at) {
    const std::scoped_lock lock(writer_);
    const state::StoreChange fresh = keep_fresh(change, fetched_at);
    std::vector<state::Event> written =
        from_current([&](const View& base) { return apply_to(base, fresh, done); });
    if (feed_ != nullptr && !written.empty()) feed_->published(written.back().seq);
    return written;
}

Catalog::Changed Catalog::change_customers(const View& base, const state::StoreChange& change) {
    const CustomerData& before = *base.customers;
    Changed changed;
    if (change.redact_shop) {
        // Nothing of the store is left.
        changed.customers = build_customer_data(ContentsSource({}, {}, {}), 1);
        changed.relinked = true;
        changed.all_touched = true;
        return changed;
    }
    const state::RecordLookup lookup(records_);
    Touched touched = touched_by(change, lookup);
    // Their records as stored, the change applied to them in memory as the
    // database will apply it.
    Part part = read_part(touched, lookup, state::StoredSource(records_));
    state::apply_change(part.contents, change);
    const InMemoryShopifySource& store = part.contents.store;

    auto next = std::make_shared<CustomerData>(before);
    next->orders = before.orders - part.orders + records_in(store.orders_by_customer);
    next->fulfillments =
        before.fulfillments - part.fulfillments + records_in(store.fulfillments_by_order);
    next->tracking = before.tracking - part.tracking + records_in(store.tracking_by_order);

    // Whether the list of (id, username) changes: a put of a customer not
    // listed once with that name, a delete of one listed.
    bool list_changes = false;
    std::unordered_map<std::string_view, bool> listed_before;
    for (const std::string& key : touched.keys) {
        const bool listed = !lookup.usernames_of(key).empty();
        listed_before[key] = listed;
        list_changes = list_changes || (listed && touched.listing.removed.contains(key));
    }
    for (const state::CustomerPut& put : change.customers) {
        const std::vector<std::optional<std::string>> names = lookup.usernames_of(put.customer.id);
        list_changes =
            list_changes || names.size() != 1 || names.front() != put.customer.discord_username;
    }

    // Each key's entry anew: rewritten where it differs, added where new,
    // removed where the key is no longer answered.
    RecordPages::Builder entries(*before.entries);
    std::vector<std::pair<std::string_view, std::uint32_t>> added;
    std::set<std::size_t> emptied;
    changed.touched.assign(before.entries->size(), false);
    for (const std::string& key : touched.keys) {
        const auto handle = before.handle_of(key);
        const auto orders = store.orders_by_customer.find(key);
        const bool held = orders != store.orders_by_customer.end();
        if (!held && !touched.listing.listed_after(key, listed_before[key])) {
            if (handle) {
                entries.remove(*handle);
                changed.touched[*handle] = true;
                emptied.insert(before.by_id->range_of(key));
            }
            continue;
        }
        const std::string entry = customer_entry(
            key,
            held ? std::span<const ShopifyOrder>(orders->second) : std::span<const ShopifyOrder>{},
            [&](std::string_view order_id) { return shipment_in(store, order_id); });
        if (!handle) {
            added.emplace_back(key, entries.add(entry));
            changed.touched.push_back(true);
        } else if (entries.at(*handle) != entry) {
            entries.set(*handle, entry);
            changed.touched[*handle] = true;
        }
    }
    next->entries = std::make_shared<const RecordPages>(std::move(entries).finish());
    if (!added.empty() || !emptied.empty())
        next->by_id = ids_after(*before.by_id, *next->entries, added, emptied);
    if (list_changes) {
        name_anew(*next, base.generation, change);
        changed.relinked = true;
    }
    changed.customers = std::move(next);
    return changed;
}

void Catalog::name_anew(CustomerData& next, std::int64_t generation,
                        const state::StoreChange& change) {
    // The whole list, as of the generation the change was worked out at.
    const state::RecordScan scan(records_, 1);
    if (scan.generation() != generation) {
        throw state::GenerationMoved("the database moved while a change was worked out");
    }
    ListEdit edit(scan, change.customers.size());
    for (const state::CustomerPut& put : change.customers) edit.put(put.customer);
    for (const std::string& gid : change.deleted_customers) edit.drop(gid);
    for (const std::string& gid : change.redacted_customers) edit.drop(gid);
    const std::vector<state::CustomerKey> list = edit.kept();
    std::vector<std::optional<std::string_view>> usernames(list.size());
    auto handles = std::make_shared<std::vector<std::uint32_t>>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        usernames[i] = list[i].discord_username;
        (*handles)[i] = *next.handle_of(list[i].id);
    }
    next.names = std::make_shared<const NameIndex>(usernames, jobs_);
    next.listed = std::move(handles);
    // A list changed here: the next scan's digest tells it apart.
    next.listed_digest.clear();
}

std::vector<state::Event> Catalog::apply_to(const View& base, const state::StoreChange& fresh,
                                            std::span<const std::int64_t> done) {
    if (fresh.empty()) {
        // Only the deliveries are marked: the records and the view stay, the
        // view under the write's generation, so that it is not taken for
        // another process's write and built anew.
        {
            const std::scoped_lock turn(write_turn_);
            records_.apply(fresh, base.derived(), {}, sinks_, done, base.generation);
        }
        const state::WriteStamp stamp = records_.last_write();
        publish(View{.customers = base.customers,
                     .recipients = base.recipients,
                     .updated_at = stamp.updated_at,
                     .generation = stamp.generation});
        return {};
    }
    // The change never touches the recipients: only the customers' part is
    // made anew, and the links when the listed customers change.
    const Changed changed = change_customers(base, fresh);
    View view{.customers = changed.customers};
    std::shared_ptr<RecipientData> recipients;
    if (changed.relinked) {
        view.recipients = link_recipients(base.recipients->list, *view.customers, jobs_);
    } else {
        recipients = std::make_shared<RecipientData>(*base.recipients);
        view.recipients = recipients;
    }
    const RecipientData& before = *base.recipients;
    const RecipientData& after = *view.recipients;

    const auto now = std::chrono::system_clock::now();
    std::vector<state::NewEvent> events;
    std::int64_t row_bytes = 0;
    // A change never touches the recipients: the lists before and after are
    // the same. A row can differ only where the link did, or the customer's
    // entry. The store leaves out what a redaction removes (the events of a
    // redacted customer's recipients).
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::uint32_t was = before.links[i];
        if (!changed.all_touched && was == after.links[i] &&
            (was == 0 || was > changed.touched.size() || !changed.touched[was - 1])) {
            continue;
        }
        records::ReportRow before_row = base.row(i);
        records::ReportRow after_row = view.row(i);
        const std::string before_text = records::to_json(before_row);
        const std::string after_text = records::to_json(after_row);
        row_bytes += static_cast<std::int64_t>(after_text.size()) -
                     static_cast<std::int64_t>(before_text.size());
        if (before_text == after_text) continue;
        const state::RecipientKey key = before.list->key(i);
        events.push_back({.recipient_id = std::string(key.recipient_id),
                          .user_id = std::string(key.user_id),
                          .before_row = std::move(before_row),
                          .after_row = std::move(after_row),
                          .time = now});
    }
    if (recipients) {
        recipients->row_bytes = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(recipients->row_bytes) + row_bytes);
    }
    std::vector<state::Event> written;
    {
        const std::scoped_lock turn(write_turn_);
        written = records_.apply(fresh, view.derived(), events, sinks_, done, base.generation);
    }
    const state::WriteStamp stamp = records_.last_write();
    view.updated_at = stamp.updated_at;
    view.generation = stamp.generation;
    // The log may still hold the pages the redact deleted.
    if (fresh.redact_shop || !fresh.redacted_customers.empty()) connection_.checkpoint();
    publish(std::move(view));
    return written;
}

}  // namespace service::server
