// Times building the service's view from the tool's input files, and from a
// database that an import of them left:
//
//     server_view_bench RECIPIENTS CUSTOMERS STORE [JOBS]
//
// (for instance the files of crates/shopify-sync/bench/serve/generate.py), or
// from a database as it is (`--database FILE`).
// Prints the seconds each part takes, best of three, and the bytes the
// view's parts hold. Measure in an optimised build.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <service/records/formats.hpp>
#include <service/records/input.hpp>
#include <unistd.h>

#include "service/server/catalog.hpp"
#include "service/server/view.hpp"
#include "service/state/database.hpp"
#include "service/state/scan.hpp"

namespace {

// The best of three runs of `work()`, the result freed outside the time taken.
template <class Work>
double best_of_three(const Work& work) {
    // Higher than any real run could take, so the first run always replaces it.
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        // The named result lives to the end of the loop body, past the second reading of the
        // clock. Calling `work()` without keeping its result would destroy it inside the time.
        const auto result = work();
        // The minimum is kept, not the mean, so one run slowed by other load on the machine does
        // not shift the figure.
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly two arguments select this mode. It cannot be confused with the other one, which
    // needs at least three.
    if (argc == 3 && std::string_view(argv[1]) == "--database") {
        // The view from a database as it is, as serve builds it at start.
        const service::state::Database database(argv[2]);
        const unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
        const double seconds = best_of_three([&] {
            // The scan and the source are made anew in each run, so opening and closing them is
            // part of the time. Only the returned view outlives the second reading of the clock.
            const service::state::RecordScan scan(database.records, 12);
            const service::server::ScanSource stored(scan, 12);
            return service::server::read_view(stored, scan.updated_at(), jobs);
        });
        std::printf("whole view from the database: %.3f s\n", seconds);
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: server_view_bench RECIPIENTS CUSTOMERS STORE [JOBS]\n"
                     "       server_view_bench --database FILE\n");
        return 2;
    }
    const unsigned jobs = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10))
                                   : std::max(1U, std::thread::hardware_concurrency());
    // These records back the in-memory timings and then the import, so they must stay filled until
    // the import is done.
    service::state::Contents contents;
    contents.recipients =
        service::records::recipients_from_input(service::records::load_input(argv[1]));
    contents.customers =
        service::records::customers_from_input(service::records::load_input(argv[2]));
    contents.store = service::records::store_from_input(service::records::load_input(argv[3]));

    const service::server::ContentsSource source(contents.recipients, contents.customers,
                                                 contents.store);
    const double customer_seconds =
        best_of_three([&] { return service::server::build_customer_data(source, jobs); });
    // `best_of_three` returns only seconds and drops what it built, so the part is built once
    // more, untimed, for the recipients' timing and the sizes below.
    const auto customer_data = service::server::build_customer_data(source, jobs);
    // The customers' data is already there, so this time covers just making the recipient list and
    // linking it.
    const double recipient_seconds = best_of_three([&] {
        return service::server::link_recipients(
            service::server::recipient_list_of(contents.recipients), *customer_data, jobs);
    });
    // Built again outside the timing, because its sizes are printed below.
    const auto recipient_data = service::server::link_recipients(
        service::server::recipient_list_of(contents.recipients), *customer_data, jobs);
    std::printf("%zu customers, %zu orders, %zu recipients, %u jobs\n", contents.customers.size(),
                customer_data->orders, contents.recipients.size(), jobs);
    std::printf("customers' part from memory (entries, ids, names): %.3f s\n", customer_seconds);
    std::printf("recipients' part from memory (list, links, row sizes): %.3f s\n",
                recipient_seconds);
    std::printf("customers' part holds: entries %zu bytes in pages of %zu, ids %zu, names %zu\n",
                customer_data->entries->live_bytes(), customer_data->entries->page_bytes(),
                customer_data->by_id->bytes(), customer_data->names->bytes());
    // A reference into `recipient_data`, which lives until `main` returns.
    const service::server::RecipientList& list = *recipient_data->list;
    // Where a part has no byte count of its own, its size is the number of elements times their
    // width: 1000 entries give 8000 bytes of handles, and 1000 listed give 4000. Spare capacity is
    // not counted.
    std::printf(
        "handles %zu bytes, listed %zu; recipients' part: list %zu, indexes %zu, links %zu\n",
        customer_data->entries->size() * sizeof(std::uint64_t),
        customer_data->listed->size() * sizeof(std::uint32_t),
        list.bytes.size() + list.at.size() * sizeof(std::uint64_t),
        list.by_recipient_id.bytes() + list.by_user_id.bytes() +
            list.next_of_user.size() * sizeof(std::uint32_t),
        recipient_data->links.size() * sizeof(std::uint32_t));

    // The process id keeps runs at the same time from sharing a directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("server-view-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner block closes the database before its directory is removed.
        service::state::Database database(dir / "state.db");
        // The import happens once and outside the timing; the runs below only read what it stored.
        service::server::import_into(database.records, {.recipients = contents.recipients,
                                                        .customers = contents.customers,
                                                        .store = contents.store});
        // Drops the records once they are stored, so the runs below have the database as their
        // source. Nothing may use `source` or the record counts after this, which is why those
        // counts are printed earlier.
        contents = {};
        // The same work as in the `--database` mode, so the two figures can be compared, but with
        // JOBS from the command line where it is given.
        const double stored_seconds = best_of_three([&] {
            const service::state::RecordScan scan(database.records, 12);
            const service::server::ScanSource stored(scan, 12);
            return service::server::read_view(stored, scan.updated_at(), jobs);
        });
        std::printf("whole view from the database: %.3f s\n", stored_seconds);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
