// Linking and reporting over many recipients, on several threads.

#ifndef SHOPIFY_SYNC_LINKING_HPP_
#define SHOPIFY_SYNC_LINKING_HPP_

#include <optional>
#include <span>
#include <vector>

#include "progress.hpp"
#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"

namespace shopify_sync {

// The same result as `service::link_recipients(recipients, customers)`:
// chunks of the recipients are linked on up to `jobs` threads through one
// shared `service::CustomerIndex` of the customers.
std::vector<service::LinkedRecipient> link_in_parallel(
    std::span<const service::Recipient> recipients,
    std::span<const service::ShopifyCustomer> customers, unsigned jobs, Progress& progress);

// For each linked recipient, the shipment truth of its customer; absent for
// recipients that are not linked. Threads take at least `min_chunk`
// recipients at a time (1 for a live store, where each costs requests).
std::vector<std::optional<service::ShipmentTruth>> shipment_truths(
    std::span<const service::LinkedRecipient> linked, const service::ShopifyDataSource& store,
    unsigned jobs, Progress& progress, std::size_t min_chunk = 256);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_LINKING_HPP_
