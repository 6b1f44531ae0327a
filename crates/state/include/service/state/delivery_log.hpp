// The webhook intake's part of the store: `DeliveryLog`, a facade over a
// `Connection` (connection.hpp) that records deliveries in group commits and
// gives back those not yet processed. `RecordStore::apply` marks them
// processed, in the transaction of the change they brought.

#ifndef SERVICE_STATE_DELIVERY_LOG_HPP_
#define SERVICE_STATE_DELIVERY_LOG_HPP_

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <service/state/changes.hpp>
#include <service/state/connection.hpp>

namespace service::state {

namespace detail {
struct DeliveryState;
}  // namespace detail

// The deliveries recorded at intake. Prepares its insert once (it runs for
// every delivery). Borrows the connection, which must outlive it.
class DeliveryLog {
public:
    explicit DeliveryLog(Connection& connection);
    DeliveryLog(DeliveryLog&& other) noexcept;
    DeliveryLog& operator=(DeliveryLog&& other) noexcept;
    DeliveryLog(const DeliveryLog&) = delete;
    DeliveryLog& operator=(const DeliveryLog&) = delete;
    ~DeliveryLog();

    // Records each delivery whose event id and digest are not recorded yet,
    // in one transaction for the whole batch; for each, whether it was new (a
    // repeated event id or digest, within the batch or already recorded, is
    // not).
    // When it returns the batch survives the process being killed.
    std::vector<bool> record_deliveries(std::span<const Delivery> deliveries);
    // Up to `limit` deliveries recorded and not yet processed, oldest first.
    std::vector<StoredDelivery> pending_deliveries(std::size_t limit) const;
    // How many deliveries wait to be processed.
    std::size_t pending_delivery_count() const;
    // Removes the deliveries processed before `before`; how many. Their
    // event ids no longer count as recorded: keep them for longer than
    // Shopify retries a delivery.
    std::size_t forget_deliveries(std::chrono::system_clock::time_point before);

private:
    std::unique_ptr<detail::DeliveryState> impl_;
};

}  // namespace service::state

#endif  // SERVICE_STATE_DELIVERY_LOG_HPP_
