// `StoredSource`: the look-ups of `ShopifyDataSource` as prepared statements
// over the key indexes.

#include <string>

#include <service/state/database.hpp>

#include "fold.hpp"
#include "impl.hpp"
#include "order_rows.hpp"
#include "profile_row.hpp"

namespace service::state {

using detail::Statement;

namespace {

// The records that `statement` (prepared by the record store) finds for
// `key`, each read by `Mapper::read`.
template <typename Mapper>
std::vector<typename Mapper::Record> look_up(Statement& statement, std::string_view key,
                                             const detail::Connection& connection) {
    // The statement belongs to the record store and is used again by the next look-up, so the
    // guard covers the whole loop: it is released on every way out, an exception from
    // `Mapper::read` included.
    const Statement::Reset reset(statement);
    statement.bind(1, key);
    // Stays empty for a key that finds nothing, so an unknown key and a key filed with no records
    // look the same to the caller.
    std::vector<typename Mapper::Record> records;
    while (statement.step()) records.push_back(Mapper::read(statement, 0, connection));
    return records;
}

}  // namespace

// Only the address is kept: the store must outlive this source, whose look-ups all run on the
// store's own statements and connection.
StoredSource::StoredSource(const RecordStore& records) : records_(&records) {}

std::vector<ShopifyOrder> StoredSource::orders_for_customer(std::string_view customer_id) const {
    detail::RecordState& state = *records_->impl_;
    return look_up<detail::OrderRow>(state.orders_for_customer, customer_id, state.connection);
}

std::vector<ShopifyFulfillment> StoredSource::fulfillments_for_order(
    std::string_view order_id) const {
    detail::RecordState& state = *records_->impl_;
    return look_up<detail::FulfillmentRow>(state.fulfillments_for_order, order_id,
                                           state.connection);
}

std::vector<ShopifyTracking> StoredSource::tracking_for_order(std::string_view order_id) const {
    detail::RecordState& state = *records_->impl_;
    return look_up<detail::TrackingRow>(state.tracking_for_order, order_id, state.connection);
}

std::vector<ShopifyCustomerProfile> StoredSource::find_customer_profiles(
    std::string_view key, std::string_view /*second*/) const {
    // Declared before the reset guard and so destroyed after it: the text outlives the statement's
    // use of it. The key is folded by the same `fold_key` that `write_profiles` applies to match
    // keys, so both sides compare in one spelling.
    std::string folded;
    detail::fold_key(key, folded);
    detail::RecordState& state = *records_->impl_;
    Statement& statement = state.find_profiles;
    const Statement::Reset reset(statement);
    statement.bind(1, folded);
    std::vector<ShopifyCustomerProfile> profiles;
    while (statement.step())
        profiles.push_back(detail::ProfileRow::read(statement, 0, state.connection));
    return profiles;
}

}  // namespace service::state
