// `Database`: opening, the write transactions, the reads; and the recipient
// list arithmetic that the writes share with their callers.

#include <algorithm>
#include <utility>

#include <service/state/database.hpp>

#include "impl.hpp"
#include "schema.hpp"

namespace service::state {

using detail::Transaction;

Database::Impl::Migrated::Migrated(detail::Connection& connection) {
    detail::open_schema(connection);
}

Database::Impl::Impl(std::string name, const std::string& path,
                     std::chrono::milliseconds busy_timeout)
    : connection(std::move(name), path, busy_timeout),
      migrated(connection),
      orders_for_customer(connection,
                          "SELECT o.id, o.customer_id, o.detail_list FROM order_lists AS l "
                          "JOIN orders AS o ON o.list = l.list WHERE l.customer_key = ?1 "
                          "ORDER BY o.position",
                          "cannot read"),
      fulfillments_for_order(connection,
                             "SELECT f.order_id, f.status, f.detail, f.detail_list "
                             "FROM fulfillment_lists AS l JOIN fulfillments AS f "
                             "ON f.list = l.list WHERE l.order_key = ?1 ORDER BY f.position",
                             "cannot read"),
      tracking_for_order(connection,
                         "SELECT t.order_id, t.status FROM tracking_lists AS l "
                         "JOIN tracking AS t ON t.list = l.list WHERE l.order_key = ?1 "
                         "ORDER BY t.position",
                         "cannot read"),
      // The primary key (folded_key, profile) gives each profile once, in
      // stored order.
      find_profiles(connection,
                    "SELECT p.profile_detail_1, p.profile_detail_2, p.profile_detail_3, "
                    "p.profile_detail_4, p.profile_detail_5, p.profile_detail_6, "
                    "p.profile_detail_7, p.match_keys FROM profile_keys AS k "
                    "JOIN profiles AS p ON p.position = k.profile WHERE k.folded_key = ?1 "
                    "ORDER BY k.profile",
                    "cannot read") {}

Database::Database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
    : impl_(std::make_unique<Impl>(path.string(), path.string(), busy_timeout)) {}

Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

bool Database::loaded() const { return updated_at().has_value(); }

std::optional<std::chrono::system_clock::time_point> Database::updated_at() const {
    return detail::read_updated_at(impl_->connection);
}

Contents Database::contents() const {
    Transaction transaction(impl_->connection, Transaction::Kind::deferred);
    Contents contents = detail::read_contents(impl_->connection);
    transaction.commit();
    return contents;
}

Derived Database::derived() const {
    Transaction transaction(impl_->connection, Transaction::Kind::deferred);
    Derived derived = detail::read_derived(impl_->connection);
    transaction.commit();
    return derived;
}

Snapshot Database::snapshot() const {
    Transaction transaction(impl_->connection, Transaction::Kind::deferred);
    Snapshot snapshot{.contents = detail::read_contents(impl_->connection),
                      .derived = detail::read_derived(impl_->connection),
                      .updated_at = detail::read_updated_at(impl_->connection)};
    transaction.commit();
    return snapshot;
}

void Database::replace(const Replacement& parts, const Derived& derived) {
    detail::Connection& connection = impl_->connection;
    Transaction transaction(connection, Transaction::Kind::immediate);
    if (parts.recipients) detail::write_recipients(connection, *parts.recipients);
    if (parts.customers) detail::write_customers(connection, *parts.customers);
    if (parts.store) detail::write_store(connection, *parts.store);
    detail::write_derived(connection, derived);
    detail::write_updated_at(connection);
    transaction.commit();
}

void Database::put_recipients(std::span<const Recipient> recipients, const Derived& derived) {
    detail::Connection& connection = impl_->connection;
    Transaction transaction(connection, Transaction::Kind::immediate);
    detail::upsert_recipients(connection, recipients);
    detail::write_derived(connection, derived);
    detail::write_updated_at(connection);
    transaction.commit();
}

bool Database::delete_recipient(std::string_view recipient_id, const Derived& derived) {
    detail::Connection& connection = impl_->connection;
    Transaction transaction(connection, Transaction::Kind::immediate);
    if (detail::remove_recipient(connection, recipient_id) == 0) return false;
    detail::write_derived(connection, derived);
    detail::write_updated_at(connection);
    transaction.commit();
    return true;
}

std::vector<Recipient> recipients_after_put(std::span<const Recipient> list,
                                            std::span<const Recipient> put) {
    std::vector<Recipient> result(list.begin(), list.end());
    for (const Recipient& r : put) {
        const auto same = std::find_if(result.begin(), result.end(), [&](const Recipient& held) {
            return held.recipient_id == r.recipient_id;
        });
        if (same != result.end())
            *same = r;
        else
            result.push_back(r);
    }
    return result;
}

std::vector<Recipient> recipients_after_delete(std::span<const Recipient> list,
                                               std::string_view recipient_id) {
    std::vector<Recipient> result;
    result.reserve(list.size());
    for (const Recipient& r : list)
        if (r.recipient_id != recipient_id) result.push_back(r);
    return result;
}

}  // namespace service::state
