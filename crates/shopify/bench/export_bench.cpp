// Generates a bulk export of a given number of orders and times
// read_bulk_export over it, in MB/s (10^6 bytes per second).
//
//   shopify_export_bench generate FILE [ORDERS]   (default 100000)
//   shopify_export_bench read FILE [RUNS] [THREADS]
//       (default 5 runs, printing the best, and the reader's own thread count)
//
// The export has the shape of the library's bulk query: customers with the
// Discord metafield, each followed a little later by its orders
// ("__parentId"), each order with one to three fulfillments carrying
// timestamps (which stand in for carrier events, as exports cannot hold
// events) and tracking numbers and URLs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <service/shopify/bulk_export.hpp>

namespace {

// Writes a synthetic export as one JSON object per line, and measures how fast read_bulk_export
// loads such a file. main picks the mode: generate writes batches of customer lines followed by
// their order lines, and read loads the file repeatedly and keeps the best rate. The two share
// nothing but the file, so generate has to run first. One seeded random generator is passed by
// reference through the helpers, so an added, removed or reordered draw changes the data that
// follows it.
constexpr std::string_view display_statuses[] = {
    "DELIVERED", "IN_TRANSIT", "OUT_FOR_DELIVERY", "FULFILLED", "LABEL_PRINTED",
    "CONFIRMED", "PICKED_UP",  "CANCELED",         "DELAYED",   "ATTEMPTED_DELIVERY"};

// Treats each month as 28 days, so every date is valid without a calendar. Offset 303 gives month
// 1 + 303 / 28 = 11 and day 1 + 303 % 28 = 24, that is 2024-11-24. Offsets must not be negative,
// and from 336 on they wrap to January.
std::string timestamp(std::mt19937_64& rng, int day_offset) {
    char text[32];
    const auto day = 1 + (day_offset % 28);
    const auto hour = static_cast<int>(rng() % 24);
    const auto minute = static_cast<int>(rng() % 60);
    std::snprintf(text, sizeof text, "2024-%02d-%02dT%02d:%02d:%02dZ", 1 + (day_offset / 28) % 12,
                  day, hour, minute, static_cast<int>(rng() % 60));
    return text;
}

nlohmann::json fulfillment(std::mt19937_64& rng, std::uint64_t id) {
    // All three times build on this day, so transit falls one day after creation and delivery four
    // days after. The largest offset is 299 + 4 = 303, below the wrap at 336.
    const int start = static_cast<int>(rng() % 300);
    const std::string tracking = "1Z" + std::to_string(100000000000 + id);
    // Elements of a braced list are evaluated from left to right, so the status is drawn before
    // the creation time and the output stays reproducible.
    nlohmann::json f = {
        {"id", "gid://shopify/Fulfillment/" + std::to_string(4000000000 + id)},
        {"displayStatus", display_statuses[rng() % std::size(display_statuses)]},
        {"createdAt", timestamp(rng, start)},
        {"inTransitAt", nullptr},
        {"deliveredAt", nullptr},
        {"trackingInfo",
         {{{"number", tracking}, {"url", "https://www.ups.com/track?tracknum=" + tracking}}}}};
    // Three in four fulfillments get a transit time and, independently, half get a delivery time;
    // the others keep null, so the reader meets both forms.
    if (rng() % 4 != 0) f["inTransitAt"] = timestamp(rng, start + 1);
    if (rng() % 2 != 0) f["deliveredAt"] = timestamp(rng, start + 4);
    return f;
}

int generate(const std::filesystem::path& file, std::uint64_t orders) {
    // A fixed seed gives the same file for the same order count, which keeps timings comparable.
    // The standard fixes this engine's sequence, and plain % avoids the distribution classes,
    // whose results differ between libraries.
    std::mt19937_64 rng(20241220);
    std::ofstream out(file, std::ios::binary);
    constexpr std::uint64_t orders_per_customer = 4;
    // Rounds up so that the last orders have a customer too: 10 orders give (10 + 3) / 4 = 3
    // customers, the third with only two orders.
    const std::uint64_t customers = (orders + orders_per_customer - 1) / orders_per_customer;
    std::uint64_t order = 0;
    std::uint64_t fulfillment_id = 0;
    // Orders of a batch of customers follow the whole batch, so children are
    // not right after their parent.
    constexpr std::uint64_t batch = 16;
    for (std::uint64_t first = 0; first < customers; first += batch) {
        const std::uint64_t last = std::min(customers, first + batch);
        for (std::uint64_t c = first; c < last; ++c) {
            const std::string id = std::to_string(6000000000000 + c);
            // The id has 13 digits, so substr(9) is its last four: 6000000000123 gives the phone
            // +16135550123. Both branches of each conditional are json values because its operands
            // need a common type.
            nlohmann::json customer = {
                {"id", "gid://shopify/Customer/" + id},
                {"displayName", "Customer " + id},
                {"email", "customer" + id + "@example.com"},
                {"phone", rng() % 3 == 0 ? nlohmann::json("+1613555" + id.substr(9))
                                         : nlohmann::json(nullptr)},
                {"createdAt", timestamp(rng, static_cast<int>(rng() % 300))},
                {"metafield", rng() % 5 == 0 ? nlohmann::json(nullptr)
                                             : nlohmann::json{{"namespace", "custom"},
                                                              {"key", "discord_username"},
                                                              {"value", "member_" + id}}}};
            out << customer.dump() << '\n';
        }
        // Both loops test order, since the total can run out in the middle of a customer. order is
        // never reset, so numbering continues across batches.
        for (std::uint64_t c = first; c < last && order < orders; ++c) {
            for (std::uint64_t k = 0; k < orders_per_customer && order < orders; ++k, ++order) {
                nlohmann::json fulfillments = nlohmann::json::array();
                const auto count = 1 + rng() % 3;
                // fulfillment_id also runs on through the whole file, which keeps fulfillment ids
                // and tracking numbers unique.
                for (std::uint64_t f = 0; f < count; ++f)
                    fulfillments.push_back(fulfillment(rng, fulfillment_id++));
                // __parentId must be built from the same base and c as the customer's id above, or
                // the order would point to no customer.
                const nlohmann::json line = {
                    {"id", "gid://shopify/Order/" + std::to_string(5000000000000 + order)},
                    {"name", std::string("#").append(std::to_string(1001 + order))},
                    {"fulfillments", fulfillments},
                    {"__parentId", "gid://shopify/Customer/" + std::to_string(6000000000000 + c)}};
                out << line.dump() << '\n';
            }
        }
    }
    // An earlier open or write error stays set in the stream and surfaces here along with a failed
    // flush. The flush is also needed for file_size below, as the stream is still open and could
    // hold unwritten bytes.
    if (!out.flush()) {
        std::cerr << "cannot write " << file << "\n";
        return 1;
    }
    std::cout << file.string() << ": " << order << " orders, " << customers << " customers, "
              << fulfillment_id << " fulfillments, " << std::filesystem::file_size(file)
              << " bytes\n";
    return 0;
}

int read(const std::filesystem::path& file, int runs, std::size_t threads) {
    // Throws if the file is missing, which main turns into a message and status 1.
    const auto bytes = static_cast<double>(std::filesystem::file_size(file));
    double best = 0;
    std::size_t customers = 0;
    for (int i = 0; i < runs; ++i) {
        // steady_clock does not jump when the system time is adjusted.
        const auto start = std::chrono::steady_clock::now();
        const service::shopify::Store store =
            service::shopify::read_bulk_export(file, {}, {.threads = threads});
        // Taken while store is still alive, so freeing it is not part of the measured time.
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        customers = store.customers.size();
        // 250000000 bytes in 0.5 s count as 500 MB/s. The maximum discounts runs slowed by other
        // load or a cold file cache.
        best = std::max(best, bytes / took.count() / 1e6);
    }
    std::cout << "read_bulk_export: " << best << " MB/s (best of " << runs << ", "
              << static_cast<std::uint64_t>(bytes) << " bytes, " << customers << " customers)\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string_view> args(argv + 1, argv + argc);
        // A count that is not a number makes stoull throw, which ends in the handler below with
        // status 1; a missing or unknown mode gets the usage text and 2.
        if (args.size() >= 2 && args[0] == "generate")
            return generate(args[1], args.size() > 2 ? std::stoull(std::string(args[2])) : 100000);
        if (args.size() >= 2 && args[0] == "read")
            return read(args[1], args.size() > 2 ? std::stoi(std::string(args[2])) : 5,
                        args.size() > 3 ? std::stoull(std::string(args[3])) : 0);
        std::cerr
            << "usage: shopify_export_bench generate FILE [ORDERS] | read FILE [RUNS] [THREADS]\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "shopify_export_bench: " << e.what() << "\n";
        return 1;
    }
}
