// Linking recipients and normalising their customers' shipments on several
// threads, with progress (linking.hpp).

#include "linking.hpp"

#include <iterator>

#include <service/records/parallel.hpp>

#include "service/customer_index.hpp"

namespace shopify_sync {

using service::records::for_each_chunk;

std::vector<service::LinkedRecipient> link_in_parallel(
    std::span<const service::Recipient> recipients,
    std::span<const service::ShopifyCustomer> customers, unsigned jobs, Progress& progress) {
    progress.stage("indexing customers", 0);
    // Built in full on the calling thread before any chunk starts, then only read, so the threads
    // share it without a lock.
    const service::CustomerIndex index(customers);
    progress.stage("linking recipients", recipients.size());
    // Sized in advance so that each chunk fills its own range, whatever order the chunks finish
    // in.
    std::vector<service::LinkedRecipient> linked(recipients.size());
    for_each_chunk(recipients.size(), jobs, 1024, [&](std::size_t begin, std::size_t end) {
        std::vector<service::LinkedRecipient> part =
            index.link(recipients.subspan(begin, end - begin));
        // The part counts from 0 within its chunk, so it is shifted by `begin`: for a chunk
        // starting at 2048, `part[5]` lands in `linked[2053]`.
        std::move(part.begin(), part.end(), linked.begin() + static_cast<std::ptrdiff_t>(begin));
        progress.advance(end - begin);
    });
    return linked;
}

std::vector<std::optional<service::ShipmentTruth>> shipment_truths(
    std::span<const service::LinkedRecipient> linked, const service::ShopifyDataSource& store,
    unsigned jobs, Progress& progress, std::size_t min_chunk) {
    progress.stage("reading shipments", linked.size());
    // The slots start empty, and those of unlinked recipients are left so.
    std::vector<std::optional<service::ShipmentTruth>> truths(linked.size());
    for_each_chunk(linked.size(), jobs, min_chunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (linked[i].shopify_customer_id) {
                truths[i] =
                    service::normalize_shipment_truth(store, *linked[i].shopify_customer_id);
            }
        }
        // Unlinked recipients count too, so progress reaches `linked.size()`.
        progress.advance(end - begin);
    });
    return truths;
}

}  // namespace shopify_sync
