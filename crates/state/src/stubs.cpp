// Placeholder bodies of the intake and outbox members, replaced as each is
// written.

#include <service/state/database.hpp>

namespace service::state {

// Gives each of these `Database` members a fixed answer that reads and writes no stored state.
// Look-ups return empty lists, zero or an absent time, and the `mark_` calls, `set_reconciled_at`
// and `checkpoint` do nothing. No call here depends on an earlier one, so their order has no
// effect.
std::vector<Event> Database::apply(const StoreChange&, const Derived&, std::span<const NewEvent>,
                                   std::span<const std::string>, std::span<const std::int64_t>) {
    return {};
}
std::vector<bool> Database::record_deliveries(std::span<const Delivery> deliveries) {
    // One `true` per delivery, so a caller can match results to input by index: three deliveries
    // give three values, an empty span an empty vector.
    return std::vector<bool>(deliveries.size(), true);
}
std::vector<StoredDelivery> Database::pending_deliveries(std::size_t) const { return {}; }
std::size_t Database::pending_delivery_count() const { return 0; }
std::vector<Event> Database::events_after(std::int64_t, std::size_t) const { return {}; }
std::vector<EventDelivery> Database::failed_deliveries(std::size_t) const { return {}; }
std::vector<EventDelivery> Database::due_deliveries(std::string_view,
                                                    std::chrono::system_clock::time_point,
                                                    std::size_t) const {
    return {};
}
std::optional<std::chrono::system_clock::time_point> Database::next_due(std::string_view) const {
    return std::nullopt;
}
void Database::mark_delivered(std::int64_t, std::string_view) {}
void Database::mark_retry(std::int64_t, std::string_view, int,
                          std::chrono::system_clock::time_point, std::string_view) {}
void Database::mark_failed(std::int64_t, std::string_view, std::string_view) {}
// Value-initialized, so a plain number in it without its own initializer is zero.
OutboxCounts Database::outbox_counts() const { return {}; }
std::optional<std::chrono::system_clock::time_point> Database::reconciled_at() const {
    return std::nullopt;
}
void Database::set_reconciled_at(std::chrono::system_clock::time_point) {}
void Database::checkpoint() {}

}  // namespace service::state
