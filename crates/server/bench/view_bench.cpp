// Times building the service's view from the tool's input files:
//
//     server_view_bench RECIPIENTS CUSTOMERS STORE [JOBS]
//
// (for instance the files of crates/shopify-sync/bench/serve/generate.py).
// Prints the seconds each part takes, best of three. Measure in an
// optimised build.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <service/records/formats.hpp>
#include <service/records/input.hpp>

#include "service/server/view.hpp"

namespace {

// The best of three runs of `work(copy)`, each on a fresh copy of `input`
// made (and the result freed) outside the time taken.
template <class Input, class Work>
double best_of_three(const Input& input, const Work& work) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        Input copy = input;
        const auto start = std::chrono::steady_clock::now();
        const auto result = work(std::move(copy));
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: server_view_bench RECIPIENTS CUSTOMERS STORE [JOBS]\n");
        return 2;
    }
    const unsigned jobs = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10))
                                   : std::max(1U, std::thread::hardware_concurrency());
    const auto recipients =
        service::records::recipients_from_input(service::records::load_input(argv[1]));
    const auto customers =
        service::records::customers_from_input(service::records::load_input(argv[2]));
    const auto store = service::records::store_from_input(service::records::load_input(argv[3]));

    struct CustomerInput {
        std::vector<service::ShopifyCustomer> customers;
        service::InMemoryShopifySource store;
    };
    const double customer_seconds =
        best_of_three(CustomerInput{customers, store}, [&](CustomerInput input) {
            return service::server::build_customer_data(std::move(input.customers),
                                                        std::move(input.store), jobs);
        });
    const auto customer_data = service::server::build_customer_data(customers, store, jobs);
    const double recipient_seconds = best_of_three(recipients, [&](auto input) {
        return service::server::build_recipient_data(std::move(input), *customer_data, jobs);
    });
    std::printf("%zu customers, %zu orders, %zu recipients, %u jobs\n", customers.size(),
                customer_data->orders, recipients.size(), jobs);
    // The answers are found by binary search: the ids must be sorted and unique.
    const auto& ids = customer_data->ids;
    if (!std::is_sorted(ids.begin(), ids.end()) ||
        std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
        std::fprintf(stderr, "the customer ids are not sorted and unique\n");
        return 1;
    }
    std::printf("customers' part (index, answers, rows): %.3f s\n", customer_seconds);
    std::printf("recipients' part (links, rows, report): %.3f s\n", recipient_seconds);
    return 0;
}
