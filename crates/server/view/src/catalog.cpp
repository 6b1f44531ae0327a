// The catalog: loads, recipient writes and store changes, each committed to
// the database with its events before its view is swapped in, and imports
// that derive the same without a view.

#include "service/server/catalog.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <utility>

#include <service/customer_index.hpp>
#include <service/records/lookup.hpp>
#include <service/shopify/mapping.hpp>

#include "service/server/event_feed.hpp"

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

// One recipient's row as a write sees it before or after.
struct Seen {
    const LinkedRecipient* link = nullptr;
    const std::optional<ShipmentTruth>* truth = nullptr;
    Noticed noticed{};

    records::ReportRow row() const { return records::report_row(*link, *truth, noticed.order); }
};

Noticed noticed(const std::optional<ShipmentTruth>& truth, shopify::OrderFacts order) {
    if (!truth || !truth->order_id) return {};
    return {.order_id = truth->order_id,
            .fulfillment_status = truth->fulfillment_status,
            .tracking_status = truth->tracking_status,
            .order = std::move(order)};
}

// The rows of `derived`'s recipients, each with the facts `facts` finds for
// its customer and truth.
template <typename Facts>
std::vector<Seen> seen_rows(const state::Derived& derived, Facts facts) {
    std::vector<Seen> seen(derived.links.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const LinkedRecipient& link = derived.links[i];
        const std::optional<ShipmentTruth>& truth = derived.truths[i];
        seen[i] = {.link = &link, .truth = &truth};
        if (link.shopify_customer_id && truth && truth->order_id) {
            seen[i].noticed = noticed(truth, facts(*link.shopify_customer_id, *truth));
        }
    }
    return seen;
}

// The events of a write that took each recipient's row from `before` to
// `after`: one per recipient id (its first row in each list) whose member
// would notice a difference. A recipient new to the list tells of its order
// when it has one (the row before is ""); one removed tells nothing.
std::vector<state::NewEvent> events_between(std::span<const Seen> before,
                                            std::span<const Seen> after) {
    std::unordered_map<std::string_view, const Seen*> first_before;
    for (const Seen& seen : before) first_before.try_emplace(seen.link->recipient_id, &seen);
    std::unordered_set<std::string_view> told;
    std::vector<state::NewEvent> events;
    const auto now = std::chrono::system_clock::now();
    for (const Seen& seen : after) {
        if (!told.insert(seen.link->recipient_id).second) continue;
        const auto found = first_before.find(seen.link->recipient_id);
        const Noticed nothing{};
        const Noticed& was = found == first_before.end() ? nothing : found->second->noticed;
        if (was == seen.noticed) continue;
        events.push_back({.recipient_id = seen.link->recipient_id,
                          .user_id = seen.link->user_id,
                          .before_row = found == first_before.end()
                                            ? std::nullopt
                                            : std::optional(found->second->row()),
                          .after_row = seen.row(),
                          .time = now});
    }
    return events;
}

// What a whole write changes for members: none for a file never written,
// whose first contents are the baseline.
std::vector<state::NewEvent> events_of_write(const state::Prior& prior,
                                             std::span<const Seen> after) {
    if (!prior.loaded) return {};
    const auto before =
        seen_rows(prior.derived, [&](std::string_view customer, const ShipmentTruth& truth) {
            return records::order_facts_of(*prior.records, customer, truth);
        });
    return events_between(before, after);
}

// The rows of a view's recipients, with the facts of their customers'
// answers.
std::vector<Seen> seen_rows(const RecipientData& recipients, const CustomerData& customers) {
    return seen_rows(recipients.derived, [&](std::string_view customer, const ShipmentTruth&) {
        const CustomerAnswer* answer = customers.answer(customer);
        return answer != nullptr ? answer->order : shopify::OrderFacts{};
    });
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

}  // namespace

ImportSummary import_into(state::RecordStore& records, const state::Replacement& parts) {
    ImportSummary summary;
    // The parts not replaced come from the database, as they will stay there:
    // read in the write's own transaction.
    records.replace_deriving(parts, [&](const state::Contents& stored, const state::Prior& prior) {
        const auto& recipients = parts.recipients ? *parts.recipients : stored.recipients;
        const auto& customers = parts.customers ? *parts.customers : stored.customers;
        const InMemoryShopifySource& store = parts.store ? *parts.store : stored.store;

        state::Derived derived;
        derived.links = CustomerIndex(customers).link(recipients);
        derived.truths.reserve(derived.links.size());
        summary = {.recipients = recipients.size(), .customers = customers.size()};
        for (const LinkedRecipient& link : derived.links) {
            if (link.shopify_customer_id) {
                derived.truths.emplace_back(
                    normalize_shipment_truth(store, *link.shopify_customer_id));
                ++summary.linked;
            } else {
                derived.truths.emplace_back();
            }
        }
        for (const auto& [customer, orders] : store.orders_by_customer)
            summary.orders += orders.size();
        // The events have no deliveries: the serving process gives them to
        // its sinks when it picks the write up.
        const auto after =
            seen_rows(derived, [&](std::string_view customer, const ShipmentTruth& truth) {
                return records::order_facts_of(store, customer, truth);
            });
        std::vector<state::NewEvent> events = events_of_write(prior, after);
        summary.events = events.size();
        return state::Derivation{.derived = std::move(derived), .events = std::move(events)};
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
    state::Snapshot snapshot = records_.snapshot();
    View view = build_view(std::move(snapshot.contents), snapshot.updated_at, jobs_);
    view.generation = snapshot.generation;
    publish(std::move(view));
}

void Catalog::load(const state::Replacement& parts) {
    const std::scoped_lock lock(writer_);
    std::optional<View> view;
    std::vector<state::Event> written;
    {
        const std::scoped_lock turn(write_turn_);
        // The parts not replaced come from the database, as they will stay
        // there: read in the write's own transaction.
        // What the load brings that the file did not hold (a parcel that
        // moved while serve was down) is told as reconciliation tells it.
        written = records_.replace_deriving(
            parts,
            [&](state::Contents& contents, const state::Prior& prior) {
                if (parts.recipients) contents.recipients = *parts.recipients;
                if (parts.customers) contents.customers = *parts.customers;
                if (parts.store) contents.store = *parts.store;
                view = build_view(std::move(contents), std::nullopt, jobs_);
                return state::Derivation{
                    .derived = view->recipients->derived,
                    .events =
                        events_of_write(prior, seen_rows(*view->recipients, *view->customers))};
            },
            sinks_);
    }
    const state::WriteStamp stamp = records_.last_write();
    view->updated_at = stamp.updated_at;
    view->generation = stamp.generation;
    publish(std::move(*view));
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
        View empty = build_view({}, std::nullopt, 1);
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
    const WriteSummary summary{.recipients = recipients->recipients.size(),
                               .linked = recipients->linked};
    const state::WriteStamp written = records_.last_write();
    publish(View{.customers = base.customers,
                 .recipients = std::move(recipients),
                 .updated_at = written.updated_at,
                 .generation = written.generation});
    if (feed_ != nullptr && with_events) feed_->published(outbox_.feed_bounds().newest);
    return summary;
}

std::vector<state::NewEvent> Catalog::link_events(const View& base, const RecipientData& next) {
    // A write to a database never written is its baseline.
    if (!meta_.loaded()) return {};
    return events_between(seen_rows(*base.recipients, *base.customers),
                          seen_rows(next, *base.customers));
}

WriteSummary Catalog::replace_recipients(std::vector<Recipient> recipients) {
    const std::scoped_lock lock(writer_);
    return from_current([&](const View& base) {
        auto data = build_recipient_data(recipients, *base.customers, jobs_);
        const auto events = link_events(base, *data);
        {
            const std::scoped_lock turn(write_turn_);
            records_.replace({.recipients = data->recipients}, data->derived, base.generation,
                             events, sinks_);
        }
        return publish_recipients(base, std::move(data), !events.empty());
    });
}

WriteSummary Catalog::add_recipients(std::vector<Recipient> recipients) {
    const std::scoped_lock lock(writer_);
    return from_current([&](const View& base) {
        auto data = build_recipient_data(
            state::recipients_after_put(base.recipients->recipients, recipients), *base.customers,
            jobs_);
        const auto events = link_events(base, *data);
        {
            const std::scoped_lock turn(write_turn_);
            records_.put_recipients(recipients, data->derived, base.generation, events, sinks_);
        }
        return publish_recipients(base, std::move(data), !events.empty());
    });
}

std::optional<WriteSummary> Catalog::delete_recipient(std::string_view recipient_id) {
    const std::scoped_lock lock(writer_);
    return from_current([&](const View& base) -> std::optional<WriteSummary> {
        if (!base.recipients->by_recipient_id.contains(recipient_id)) return std::nullopt;
        auto data = build_recipient_data(
            state::recipients_after_delete(base.recipients->recipients, recipient_id),
            *base.customers, jobs_);
        const auto events = link_events(base, *data);
        {
            const std::scoped_lock turn(write_turn_);
            if (!records_.delete_recipient(recipient_id, data->derived, base.generation, events,
                                           sinks_))
                return std::nullopt;
        }
        return publish_recipients(base, std::move(data), !events.empty());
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

// What `change` leaves of `base`: the customers it names, and those under
// which the orders it puts or deletes were filed.
Unchanged what_stays(const View& base, const state::StoreChange& change) {
    Unchanged unchanged{.customers = base.customers.get(), .recipients = base.recipients.get()};
    std::unordered_set<std::string_view, TextHash, std::equal_to<>> orders;
    for (const state::OrderPut& put : change.orders) {
        orders.insert(put.order.id);
        unchanged.touched.insert(put.order.customer_id);
    }
    orders.insert(change.deleted_orders.begin(), change.deleted_orders.end());
    if (!orders.empty()) {
        for (const auto& [customer, filed] : base.customers->store.orders_by_customer) {
            for (const ShopifyOrder& order : filed) {
                if (orders.contains(order.id)) unchanged.touched.insert(customer);
            }
        }
    }
    for (const state::CustomerPut& put : change.customers) {
        unchanged.touched.insert(put.customer.id);
    }
    unchanged.touched.insert(change.deleted_customers.begin(), change.deleted_customers.end());
    unchanged.touched.insert(change.redacted_customers.begin(), change.redacted_customers.end());
    unchanged.customer_list_changed = !change.customers.empty() ||
                                      !change.deleted_customers.empty() ||
                                      !change.redacted_customers.empty();
    return unchanged;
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

std::vector<state::Event> Catalog::apply_to(const View& base, const state::StoreChange& fresh,
                                            std::span<const std::int64_t> done) {
    const RecipientData& before = *base.recipients;
    if (fresh.empty()) {
        // Only the deliveries are marked: the records and the view stay, the
        // view under the write's generation, so that it is not taken for
        // another process's write and built anew.
        {
            const std::scoped_lock turn(write_turn_);
            records_.apply(fresh, before.derived, {}, sinks_, done, base.generation);
        }
        const state::WriteStamp stamp = records_.last_write();
        publish(View{.customers = base.customers,
                     .recipients = base.recipients,
                     .updated_at = stamp.updated_at,
                     .generation = stamp.generation});
        return {};
    }
    // The change never touches the recipients: only the records are copied.
    state::Contents contents{.customers = base.customers->customers,
                             .store = base.customers->store};
    state::apply_change(contents, fresh);
    View view;
    if (fresh.redact_shop) {
        contents.recipients = before.recipients;
        view = build_view(std::move(contents), std::nullopt, jobs_);
    } else {
        // Only the customers whose record or orders changed are answered
        // anew, and only their recipients' rows.
        const Unchanged unchanged = what_stays(base, fresh);
        view.customers = rebuild_customer_data(std::move(contents.customers),
                                               std::move(contents.store), unchanged, jobs_);
        view.recipients = rebuild_recipient_data(*view.customers, unchanged, jobs_);
    }
    const RecipientData& after = *view.recipients;

    const auto now = std::chrono::system_clock::now();
    std::vector<state::NewEvent> events;
    // A change never touches the recipients: the lists before and after are
    // the same. The store leaves out what a redaction removes (the events of
    // a redacted customer's recipients).
    for (std::size_t i = 0; i < after.report_rows.size(); ++i) {
        if (before.report_rows[i] == after.report_rows[i]) continue;
        const LinkedRecipient& was = before.derived.links[i];
        events.push_back({.recipient_id = was.recipient_id,
                          .user_id = was.user_id,
                          .before_row = report_row(before, *base.customers, i),
                          .after_row = report_row(after, *view.customers, i),
                          .time = now});
    }
    std::vector<state::Event> written;
    {
        const std::scoped_lock turn(write_turn_);
        written = records_.apply(fresh, after.derived, events, sinks_, done, base.generation);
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
