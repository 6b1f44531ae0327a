// The floor of `shopify-sync link --format json`: what the job costs with
// nothing but its core. It reads both files with simdjson (no checks, no
// error places, no records of its own), builds the customer index, and
// writes the bytes the tool writes, on one thread:
//
//   shopify_sync_link_floor RECIPIENTS.json CUSTOMERS.json OUT.json
//
// link_bench.py --floor runs it beside the tool and compares their outputs.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <service/records/json_writer.hpp>
#include <simdjson.h>

#include "service/customer_index.hpp"
#include "service/customer_linker.hpp"

namespace {

namespace od = simdjson::ondemand;

// The lookup may start anywhere in the object, so the order of the keys doesn't matter. A missing
// key and a null both give nullopt, while a value that isn't a string makes the last conversion
// throw simdjson_error, which main catches. The view returned points into the parser's string
// buffer and dies when that parser starts another document.
std::optional<std::string_view> optional_text(od::object& object, std::string_view key) {
    od::value value;
    if (object.find_field_unordered(key).get(value) != simdjson::SUCCESS || value.is_null())
        return std::nullopt;
    return std::string_view(value.get_string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: shopify_sync_link_floor RECIPIENTS CUSTOMERS OUT\n", stderr);
        return 2;
    }
    try {
        const simdjson::padded_string customers_text = simdjson::padded_string::load(argv[2]);
        const simdjson::padded_string recipients_text = simdjson::padded_string::load(argv[1]);
        // One parser serves both documents in turn. The second iterate call reuses its buffers, so
        // the customers have to be copied into owned strings before the recipients are started.
        od::parser parser;

        std::vector<service::ShopifyCustomer> customers;
        od::document customers_doc = parser.iterate(customers_text);
        for (od::object customer : customers_doc.get_array()) {
            service::ShopifyCustomer record;
            // Unlike the optional name, an absent id or one that isn't a string throws here.
            record.id = std::string(std::string_view(customer.find_field_unordered("id")));
            if (const auto name = optional_text(customer, "discord_username"))
                record.discord_username = std::string(*name);
            customers.push_back(std::move(record));
        }
        // The index answers with positions in `customers`, so that vector must keep its order from
        // here on.
        const service::CustomerIndex index(customers);

        std::string out = "[";
        bool first = true;
        od::document recipients_doc = parser.iterate(recipients_text);
        for (od::object recipient : recipients_doc.get_array()) {
            const std::string_view recipient_id = recipient.find_field_unordered("recipient_id");
            const std::string_view user_id = recipient.find_field_unordered("user_id");
            const auto name = optional_text(recipient, "discord_username");
            // A recipient without a name skips the lookup and is written as unlinked.
            const auto position = name ? index.find(*name) : std::nullopt;
            // The separator goes before each entry: two recipients give "[", "\n  {..}", ",\n
            // {..}" and "\n]\n", and an empty list gives "[]\n".
            out += first ? "\n  " : ",\n  ";
            first = false;
            out += "{\"recipient_id\":";
            service::records::append_json_string(out, recipient_id);
            out += ",\"user_id\":";
            service::records::append_json_string(out, user_id);
            if (position) {
                out += ",\"shopify_customer_id\":";
                service::records::append_json_string(out, customers[*position].id);
                out += ",\"missing_fields\":[]}";
            } else {
                out += R"(,"shopify_customer_id":null,"missing_fields":["shopify_customer_id"]})";
            }
        }
        out += first ? "]\n" : "\n]\n";

        std::FILE* file = std::fopen(argv[3], "wb");
        // fclose flushes what stdio still holds, so its result counts as part of the write.
        if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size() ||
            std::fclose(file) != 0) {
            std::perror(argv[3]);
            return 1;
        }
    } catch (const simdjson::simdjson_error& e) {
        std::fprintf(stderr, "shopify_sync_link_floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
