// Times `Catalog::apply` of one changed order over the served data, beside
// building the whole view anew from the same records:
//
//     server_apply_bench RECIPIENTS CUSTOMERS STORE [CHANGES] [JOBS]
//
// (the files of crates/shopify-sync/bench/serve/generate.py). Loads the files
// into a database in a fresh temporary directory, then applies CHANGES
// (default 20) changes, each flipping the fulfillment status of another
// customer's order, and prints the median and the slowest. Measure in an
// optimised build.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <service/records/formats.hpp>
#include <service/records/input.hpp>
#include <unistd.h>

#include "service/server/catalog.hpp"
#include "service/server/view.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never steps back, so a change of the system time during a run cannot distort a
// figure.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: server_apply_bench RECIPIENTS CUSTOMERS STORE [CHANGES] [JOBS]\n");
        return 2;
    }
    const std::size_t changes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 20;
    // `hardware_concurrency()` may return 0 when the count is unknown, so the default is held to
    // at least one job.
    const unsigned jobs = argc > 5 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10))
                                   : std::max(1U, std::thread::hardware_concurrency());
    service::state::Replacement parts;
    parts.recipients =
        service::records::recipients_from_input(service::records::load_input(argv[1]));
    parts.customers = service::records::customers_from_input(service::records::load_input(argv[2]));
    // Kept as a named object beside the copy in `parts`: the choice of orders and the rebuild
    // further down both read it after the load.
    const service::InMemoryShopifySource store =
        service::records::store_from_input(service::records::load_input(argv[3]));
    parts.store = store;

    // The process id in the name keeps two runs at the same time out of each other's database.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("server-apply-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Set inside the block and returned after it, so that the run with no order to change also
    // reaches the removal of the directory.
    int status = 0;
    {
        // The block ends the catalog, and with it its hold on `state.db`, before the directory is
        // removed.
        service::server::Catalog catalog(service::state::Connection(dir / "state.db"), jobs);
        catalog.load(parts);

        // The orders to change: the first of each customer with orders.
        std::vector<service::state::OrderPut> puts;
        // At most one order is taken from a customer, and customers without orders are passed
        // over. With fewer such customers than CHANGES the list is shorter, which is why the
        // report prints `applies.size()`.
        for (const auto& [customer, orders] : store.orders_by_customer) {
            if (puts.size() == changes) break;
            if (orders.empty()) continue;
            service::state::OrderPut put{.order = orders.front()};
            // The status follows the position in the list: the first put gets "delivered", the
            // second "open", the third "delivered" again. The id is read from the put's own order,
            // so this has to come before the put is moved away.
            put.fulfillments.push_back(
                {.order_id = put.order.id, .status = puts.size() % 2 == 0 ? "delivered" : "open"});
            puts.push_back(std::move(put));
        }
        std::vector<double> applies;
        std::size_t events = 0;
        for (const service::state::OrderPut& put : puts) {
            const auto start = Clock::now();
            // Each change lands on the state the earlier ones left. Building the one-order
            // argument and dropping the returned events both fall inside the time.
            events += catalog.apply({.orders = {put}}, {}).size();
            applies.push_back(seconds_since(start));
        }

        // The peer: the whole view built anew from the same records, in its parts.
        auto start = Clock::now();
        // Dereferencing the recipients and customers relies on both having been set from the input
        // files above.
        service::state::Contents contents{
            .recipients = *parts.recipients, .customers = *parts.customers, .store = store};
        const double copy = seconds_since(start);
        start = Clock::now();
        service::state::apply_change(contents, {.orders = {puts.front()}});
        const double change = seconds_since(start);
        start = Clock::now();
        // Making the source counts towards the customers' part.
        const service::server::ContentsSource source(contents.recipients, contents.customers,
                                                     contents.store);
        auto customer_data = service::server::build_customer_data(source, jobs);
        const double customer_part = seconds_since(start);
        start = Clock::now();
        // The customers' data has to exist first, since the recipients are linked against it.
        // Making the recipient list counts towards this part.
        auto recipient_data = service::server::link_recipients(
            service::server::recipient_list_of(contents.recipients), *customer_data, jobs);
        const double recipient_part = seconds_since(start);
        // The copy of the records and `apply_change` are left out of this sum and printed on a
        // line of their own.
        const double rebuild = customer_part + recipient_part;
        const service::server::View rebuilt{.customers = customer_data,
                                            .recipients = recipient_data};

        // The median and the slowest are read by position, so the times must be in ascending
        // order. Of 20 times the median is the one at index 10, the upper of the middle two.
        std::sort(applies.begin(), applies.end());
        if (applies.empty()) {
            std::fprintf(stderr, "no order to change\n");
            status = 1;
        } else {
            std::printf("%zu recipients, %zu customers, %zu orders, %u jobs\n",
                        parts.recipients->size(), parts.customers->size(),
                        rebuilt.customers->orders, jobs);
            std::printf(
                "apply of one order, %zu changes (%zu events): median %.3f s, slowest %.3f s\n",
                applies.size(), events, applies[applies.size() / 2], applies.back());
            std::printf(
                "whole view built anew: %.3f s (customers' part %.3f s, recipients' %.3f s)\n",
                rebuild, customer_part, recipient_part);
            std::printf("copy of the records %.3f s, apply_change %.3f s\n", copy, change);
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}
