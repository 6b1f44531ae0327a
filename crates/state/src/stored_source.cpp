// `StoredSource`: the look-ups of `ShopifyDataSource` as prepared statements
// over the key indexes.

#include <string>

#include <service/state/database.hpp>

#include "fold.hpp"
#include "impl.hpp"

namespace service::state {

using detail::Statement;

// Answers each look-up by running a prepared statement kept in the database's `impl_` and copying
// its rows into a vector. The source holds only a pointer, so the `Database` must outlive it. Each
// call binds its key, steps through the rows and resets the statement on exit, even when a step
// throws. The statements are shared by all calls on the same database, so two look-ups must not
// run at the same time. A key with no rows gives an empty vector.
StoredSource::StoredSource(const Database& database) : database_(&database) {}

std::vector<ShopifyOrder> StoredSource::orders_for_customer(std::string_view customer_id) const {
    Statement& statement = database_->impl_->orders_for_customer;
    // Declared before the bind, so the pointer to `customer_id` is dropped from the shared
    // statement before the caller's text can go away.
    const Statement::Reset reset(statement);
    statement.bind(1, customer_id);
    std::vector<ShopifyOrder> orders;
    while (statement.step()) {
        // Texts are copied into strings because the views end at the next `step`.
        orders.push_back(
            {.id = std::string(statement.text(0)),
             .customer_id = std::string(statement.text(1)),
             .detail_list = detail::read_list(statement, 2, database_->impl_->connection)});
    }
    return orders;
}

std::vector<ShopifyFulfillment> StoredSource::fulfillments_for_order(
    std::string_view order_id) const {
    Statement& statement = database_->impl_->fulfillments_for_order;
    const Statement::Reset reset(statement);
    statement.bind(1, order_id);
    std::vector<ShopifyFulfillment> fulfillments;
    while (statement.step()) {
        // `optional_text` keeps a NULL detail absent, apart from an empty one.
        fulfillments.push_back(
            {.order_id = std::string(statement.text(0)),
             .status = std::string(statement.text(1)),
             .detail = statement.optional_text(2),
             .detail_list = detail::read_list(statement, 3, database_->impl_->connection)});
    }
    return fulfillments;
}

std::vector<ShopifyTracking> StoredSource::tracking_for_order(std::string_view order_id) const {
    Statement& statement = database_->impl_->tracking_for_order;
    const Statement::Reset reset(statement);
    statement.bind(1, order_id);
    std::vector<ShopifyTracking> tracking;
    while (statement.step()) {
        tracking.push_back(
            {.order_id = std::string(statement.text(0)), .status = std::string(statement.text(1))});
    }
    return tracking;
}

std::vector<ShopifyCustomerProfile> StoredSource::find_customer_profiles(
    std::string_view key, std::string_view /*second*/) const {
    // Declared before `reset`, hence destroyed after it: the statement reads this buffer in place
    // until the bindings are cleared.
    std::string folded;
    detail::fold_key(key, folded);
    Statement& statement = database_->impl_->find_profiles;
    const Statement::Reset reset(statement);
    statement.bind(1, folded);
    std::vector<ShopifyCustomerProfile> profiles;
    while (statement.step())
        profiles.push_back(detail::read_profile(statement, database_->impl_->connection));
    return profiles;
}

}  // namespace service::state
