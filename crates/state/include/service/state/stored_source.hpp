// `StoredSource`: the normalizer's `ShopifyDataSource` answered from the
// stored records, so that it runs on a store unchanged.

#ifndef SERVICE_STATE_STORED_SOURCE_HPP_
#define SERVICE_STATE_STORED_SOURCE_HPP_

#include <string_view>
#include <vector>

#include <service/shipment_truth.hpp>
#include <service/state/record_store.hpp>

namespace service::state {

// `ShopifyDataSource` over the records of `records`, read through the
// statements it prepared, at each call. Borrows the record store, which must
// outlive it; like the store, it is used from one thread at a time. Throws
// `StateError` when a read fails.
class StoredSource final : public ShopifyDataSource {
public:
    explicit StoredSource(const RecordStore& records);

    std::vector<ShopifyOrder> orders_for_customer(std::string_view customer_id) const override;
    std::vector<ShopifyFulfillment> fulfillments_for_order(
        std::string_view order_id) const override;
    std::vector<ShopifyTracking> tracking_for_order(std::string_view order_id) const override;
    std::vector<ShopifyCustomerProfile> find_customer_profiles(
        std::string_view key, std::string_view second) const override;

private:
    const RecordStore* records_;
};

}  // namespace service::state

#endif  // SERVICE_STATE_STORED_SOURCE_HPP_
