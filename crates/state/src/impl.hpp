// Internal: what a `Database` holds, and the reads and writes its members
// are made of. Each write function expects an open write transaction; each
// read function reads within whatever transaction is open.

#ifndef SERVICE_STATE_SRC_IMPL_HPP_
#define SERVICE_STATE_SRC_IMPL_HPP_

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <service/state/database.hpp>

#include "sqlite.hpp"

namespace service::state {

struct Database::Impl {
    Impl(std::string name, const std::string& file, std::chrono::milliseconds timeout);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Waits for a checkpoint in progress.
    ~Impl();

    // Called after each committed write: starts a checkpoint when the log
    // has grown past `checkpoint_pages` (SQLite's own default).
    void after_write();
    static constexpr int checkpoint_pages = 1000;

    std::string path;
    std::chrono::milliseconds busy_timeout;
    detail::Connection connection;
    // Brings the file to the current schema before anything is prepared.
    struct Migrated {
        explicit Migrated(detail::Connection& connection);
    } migrated;
    // The look-ups of `StoredSource`, prepared once.
    detail::Statement orders_for_customer;
    detail::Statement fulfillments_for_order;
    detail::Statement tracking_for_order;
    detail::Statement find_profiles;
    std::thread checkpointer;
};

namespace detail {

// Writes: each replaces its table(s) whole.
void write_recipients(Connection& connection, std::span<const Recipient> recipients);
void write_customers(Connection& connection, std::span<const ShopifyCustomer> customers);
void write_store(Connection& connection, const InMemoryShopifySource& store);
// Replaces the derived rows, one per recipient as now stored, in list order.
void write_derived(Connection& connection, const Derived& derived);
// Sets `updated_at` to now and counts the write in the generation.
void write_updated_at(Connection& connection);
// Upserts by recipient id (see `recipients_after_put`).
void upsert_recipients(Connection& connection, std::span<const Recipient> recipients);
// Removes every recipient with that id; how many there were.
int remove_recipient(Connection& connection, std::string_view recipient_id);

// Reads, part by part, and all parts.
std::vector<Recipient> read_recipients(Connection& connection);
std::vector<ShopifyCustomer> read_customers(Connection& connection);
OrdersByCustomer read_orders(Connection& connection);
FulfillmentsByOrder read_fulfillments(Connection& connection);
TrackingByOrder read_tracking(Connection& connection);
std::vector<ShopifyCustomerProfile> read_profiles(Connection& connection);
Contents read_contents(Connection& connection);
// The count of writes committed to the file so far: two read transactions
// that see the same generation see the same contents.
std::int64_t read_generation(Connection& connection);
Derived read_derived(Connection& connection);
std::optional<std::chrono::system_clock::time_point> read_updated_at(Connection& connection);
// The profile of the current row of a statement that selects the columns of
// `profiles` from profile_detail_1 to match_keys, in table order.
ShopifyCustomerProfile read_profile(const Statement& statement, const Connection& connection);
// The list in `column` of the current row.
std::vector<std::string> read_list(const Statement& statement, int column,
                                   const Connection& connection);

// Everything, read on several threads from one generation of the file at
// `path`, with `connection` open on it.
Snapshot read_all(Connection& connection, const std::string& path,
                  std::chrono::milliseconds busy_timeout);

}  // namespace detail

}  // namespace service::state

#endif  // SERVICE_STATE_SRC_IMPL_HPP_
