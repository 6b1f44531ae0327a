// Times the two JSON libraries on the tool's inputs and outputs:
//
//   shopify_sync_json_bench RECIPIENTS CUSTOMERS [REPEAT]
//
// Reading: the recipients file into `service::Recipient` records with
// simdjson On Demand (the tool's reader) and with nlohmann::json (parse into a
// DOM, then convert); also nlohmann's parse alone. Writing: the linked results
// of all recipients as JSON Lines with nlohmann (simdjson 3.0 has no writer).
// Each figure is the median of REPEAT runs (default 7), single-threaded.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <service/records/input.hpp>
#include <service/records/json_records.hpp>
#include <service/records/json_writer.hpp>

#include "service/customer_index.hpp"

namespace {

// The median time of `repeat` calls of `run`; what a call returns is
// destroyed outside the timed part.
template <class Run>
double median_ms(int repeat, const Run& run) {
    // `repeat` must be at least 1, since an empty vector has no element to return; `main` clamps
    // it.
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = run();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    // With 7 runs this is index 3, the middle one. An even count takes the upper of the two middle
    // times: 4 runs give index 2.
    return times[times.size() / 2];
}

// A missing key and an explicit null both come back as absent; a value of another type than string
// makes `get` throw.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // The end check has to come first, because an end iterator must not be dereferenced.
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

// Missing and null both give an empty list, so the record cannot tell them from `[]`.
std::vector<std::string> text_list(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->get<std::vector<std::string>>();
}

// A linked result as nlohmann writes it: the value the rows' writer's text
// is compared with (the same bytes).
nlohmann::ordered_json link_json(const service::LinkedRecipient& linked) {
    nlohmann::ordered_json out;
    out["recipient_id"] = linked.recipient_id;
    out["user_id"] = linked.user_id;
    out["shopify_customer_id"] = linked.shopify_customer_id
                                     ? nlohmann::ordered_json(*linked.shopify_customer_id)
                                     : nlohmann::ordered_json(nullptr);
    out["missing_fields"] = linked.missing_fields;
    return out;
}

// The same records through nlohmann, with the same type checks (get<> throws
// on a wrong type) but no error locations.
std::vector<service::Recipient> recipients_with_nlohmann(const std::string_view bytes) {
    // The DOM owns its strings and goes away on return, so the records below take copies of the
    // text.
    const nlohmann::json document = nlohmann::json::parse(bytes);
    std::vector<service::Recipient> recipients;
    for (const nlohmann::json& object : document) {
        service::Recipient r;
        // The two ids are required: `at` throws when the key is missing, while the helpers below
        // accept its absence.
        r.user_id = object.at("user_id").get<std::string>();
        r.recipient_id = object.at("recipient_id").get<std::string>();
        r.discord_username = optional_text(object, "discord_username");
        r.user_detail_1 = optional_text(object, "user_detail_1");
        r.user_detail_2 = optional_text(object, "user_detail_2");
        r.user_detail_3 = optional_text(object, "user_detail_3");
        r.recipient_detail_1 = optional_text(object, "recipient_detail_1");
        r.recipient_detail_2 = optional_text(object, "recipient_detail_2");
        r.recipient_detail_3 = optional_text(object, "recipient_detail_3");
        r.recipient_detail_4 = optional_text(object, "recipient_detail_4");
        r.recipient_detail_5 = optional_text(object, "recipient_detail_5");
        r.detail_list_1 = text_list(object, "detail_list_1");
        r.detail_list_2 = text_list(object, "detail_list_2");
        recipients.push_back(std::move(r));
    }
    return recipients;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: shopify_sync_json_bench RECIPIENTS CUSTOMERS [REPEAT]\n", stderr);
        return 2;
    }
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    try {
        const service::records::InputFile recipients_file = service::records::load_input(argv[1]);
        const service::records::InputFile customers_file = service::records::load_input(argv[2]);
        const std::string_view bytes(recipients_file.bytes);

        const double simdjson_ms = median_ms(
            repeat, [&] { return service::records::read_recipients_json(recipients_file); });
        const double nlohmann_ms =
            median_ms(repeat, [&] { return recipients_with_nlohmann(bytes); });
        const double nlohmann_parse_ms =
            median_ms(repeat, [&] { return nlohmann::json::parse(bytes); });
        const auto recipients = service::records::read_recipients_json(recipients_file);
        if (recipients_with_nlohmann(bytes) != recipients) {
            std::fputs("the two readers disagree\n", stderr);
            return 1;
        }

        const auto customers = service::records::read_customers_json(customers_file);
        const auto linked = service::CustomerIndex(customers).link(recipients);
        std::size_t written = 0;
        const double write_ms = median_ms(repeat, [&] {
            std::string out;
            for (const auto& entry : linked) {
                out += link_json(entry).dump();
                out += '\n';
            }
            written = out.size();
            return out;
        });

        std::string direct;
        const double direct_ms = median_ms(repeat, [&] {
            std::string out;
            for (const auto& entry : linked) {
                service::records::append_json(out, entry);
                out += '\n';
            }
            direct = out;
            return out;
        });
        std::string by_values;
        for (const auto& entry : linked) {
            by_values += link_json(entry).dump();
            by_values += '\n';
        }
        if (direct != by_values) {
            std::fputs("the two writers disagree\n", stderr);
            return 1;
        }

        const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
        std::printf("read %zu recipients (%.1f MiB), median of %d:\n", recipients.size(), mib,
                    repeat);
        std::printf("  simdjson On Demand -> records: %8.1f ms  %6.0f MiB/s\n", simdjson_ms,
                    mib / simdjson_ms * 1000.0);
        std::printf("  nlohmann parse -> records:     %8.1f ms  %6.0f MiB/s\n", nlohmann_ms,
                    mib / nlohmann_ms * 1000.0);
        std::printf("  nlohmann parse alone:          %8.1f ms\n", nlohmann_parse_ms);
        std::printf("write %zu linked results (%.1f MiB) with nlohmann: %.1f ms\n", linked.size(),
                    static_cast<double>(written) / (1024.0 * 1024.0), write_ms);
        std::printf("write them with append_json (json_writer.hpp): %.1f ms\n", direct_ms);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "shopify_sync_json_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
