// Reads a bulk export and prints each customer's shipment verdict.

#include <cstdio>
#include <exception>
#include <string>

#include <service/shopify/bulk_export.hpp>

// Loads the export named by the single argument and prints one space-separated line per customer,
// with "-" for an absent value. Lines go out as they are computed, so a failure may follow partial
// output. The exit status is 2 for a wrong argument count, 1 after a caught exception.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        const service::shopify::Store store = service::shopify::read_bulk_export(argv[1]);
        for (const service::ShopifyCustomer& customer : store.customers) {
            const service::ShipmentTruth truth =
                service::normalize_shipment_truth(store.source, customer.id);
            std::printf("%s %s %s %s %s\n", customer.id.c_str(),
                        customer.discord_username.value_or("-").c_str(),
                        truth.order_id.value_or("-").c_str(),
                        truth.fulfillment_status.value_or("-").c_str(),
                        truth.tracking_status.value_or("-").c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
