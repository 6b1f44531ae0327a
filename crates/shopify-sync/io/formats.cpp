/*
 * Turns input files into recipients, customers and stores, telling a bulk export from the tool's
 * own JSON by the first line of the content. The input comes either as a file already in memory or
 * as a path, whose head is looked at before the input is streamed as an export or read whole as
 * JSON. Both export routes end in the same stream reader, which turns export faults into
 * InputError with the place in front.
 */
#include "formats.hpp"

#include <algorithm>
#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "json_records.hpp"
#include "opened_input.hpp"
#include "service/shopify/bulk_export.hpp"

namespace shopify_sync {
namespace {

// An input stream over bytes already in memory, without copying them.
class MemoryBuffer : public std::streambuf {
public:
    // Only the read area is set, so the inherited behaviour reports end of file after the last
    // byte and refuses to seek. The bytes must outlive the buffer.
    explicit MemoryBuffer(std::string_view bytes) {
        // streambuf's interface takes non-const pointers; nothing writes.
        char* begin =
            const_cast<char*>(bytes.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        setg(begin, begin, begin + bytes.size());
    }
};

// Reads an export from `in`, naming `name` in its faults.
service::shopify::Store read_export(std::istream& in, const std::string& name,
                                    const service::shopify::MappingOptions& options,
                                    const service::shopify::ExportReadOptions& read) {
    try {
        return service::shopify::read_bulk_export(in, options, read);
    } catch (const service::shopify::ExportError& e) {
        std::string place = name;
        if (e.line() != 0) place += ":" + std::to_string(e.line());
        if (e.column() != 0) place += ":" + std::to_string(e.column());
        throw InputError(place + ": " + e.reason());
    }
}

service::shopify::Store read_export(const InputFile& file,
                                    const service::shopify::MappingOptions& options) {
    // The stream keeps a pointer to this buffer, so the buffer is declared first and destroyed
    // last. The number of threads stays at the default of the options.
    MemoryBuffer buffer(std::string_view(file.bytes.data(), file.bytes.size()));
    std::istream in(&buffer);
    return read_export(in, file.name, options, {.size_hint = file.bytes.size()});
}

// An export streamed from `input`; a failure to read it is reported before
// whatever fault the shortened stream seemed to have.
service::shopify::Store read_export(OpenedInput& input, unsigned jobs,
                                    const service::shopify::MappingOptions& options) {
    std::istream& in = input.stream();
    // A job count of 0 is raised to 1.
    const service::shopify::ExportReadOptions read{.threads = std::max(1U, jobs),
                                                   .size_hint = input.size()};
    try {
        service::shopify::Store store = read_export(in, input.name(), options, read);
        // The check also follows a successful read, because input that broke off between two lines
        // can look like a complete, shorter export.
        input.check_stream();
        return store;
    } catch (const InputError&) {
        // If this throws, its error replaces the one caught; otherwise the original is rethrown
        // unchanged.
        input.check_stream();
        throw;
    }
}

}  // namespace

std::vector<service::Recipient> recipients_from_input(const InputFile& file, unsigned jobs) {
    return read_recipients_json(file, jobs);
}

bool is_bulk_export(const InputFile& file) {
    // The first line decides; it is looked at whole, up to a bound.
    constexpr std::size_t limit = std::size_t{1} << 20;
    return is_bulk_export_head(
        std::string_view(file.bytes.data(), std::min(file.bytes.size(), limit)));
}

bool is_bulk_export_head(std::string_view bytes) {
    // This also guards the substr below, which throws when `start` is npos, so it has to turn away
    // text that is nothing but blanks.
    if (!service::shopify::looks_like_bulk_export(bytes)) return false;
    // The tool's own customers may have gids as ids too; their
    // "discord_username" tells them apart (an export has "metafield").
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    // Without a newline, find gives npos and the count stays far larger than the text, so substr
    // takes everything up to the end.
    const std::string_view line = bytes.substr(start, bytes.find('\n', start) - start);
    // simdjson reads some bytes past the end of its input, so the line is copied into a buffer
    // with that room.
    const simdjson::padded_string padded(line);
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    simdjson::ondemand::value value;
    if (parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(object) != simdjson::SUCCESS)
        return false;
    // Only a clean "no such field" makes it an export. A field that is present, even as null, or
    // any parse error gives false and leaves the input to the tool's own readers.
    return object.find_field_unordered("discord_username").get(value) == simdjson::NO_SUCH_FIELD;
}

std::vector<service::ShopifyCustomer> customers_from_input(
    const InputFile& file, unsigned jobs, const service::shopify::MappingOptions& options) {
    // A member of a temporary is moved from, so the customers aren't copied. `jobs` has no effect
    // on this branch.
    if (is_bulk_export(file)) return read_export(file, options).customers;
    return read_customers_json(file, jobs);
}

service::InMemoryShopifySource store_from_input(const InputFile& file,
                                                const service::shopify::MappingOptions& options) {
    if (is_bulk_export(file)) return std::move(read_export(file, options).source);
    return read_store_json(file);
}

std::vector<service::ShopifyCustomer> customers_from_path(
    const std::string& path, unsigned jobs, const service::shopify::MappingOptions& options) {
    OpenedInput input(path);
    // One OpenedInput serves both the look at the head and the reading, so the path isn't opened
    // again once the format is known.
    if (is_bulk_export_head(input.head())) return read_export(input, jobs, options).customers;
    return read_customers_json(input.read_whole(), jobs);
}

service::InMemoryShopifySource store_from_path(const std::string& path, unsigned jobs,
                                               const service::shopify::MappingOptions& options) {
    OpenedInput input(path);
    if (is_bulk_export_head(input.head())) {
        return std::move(read_export(input, jobs, options).source);
    }
    // `jobs` matters only for an export; this reader doesn't take it.
    return read_store_json(input.read_whole());
}

CustomersAndStore customers_and_store_from_path(const std::string& path, unsigned jobs,
                                                const service::shopify::MappingOptions& options) {
    OpenedInput input(path);
    if (is_bulk_export_head(input.head())) {
        // One pass over the export yields both parts, where calling the two functions above would
        // read the input twice.
        service::shopify::Store store = read_export(input, jobs, options);
        return {.customers = std::move(store.customers), .store = std::move(store.source)};
    }
    // The tool's own forms cannot be both; the customers' fault comes first.
    const InputFile file = input.read_whole();
    std::vector<service::ShopifyCustomer> customers = read_customers_json(file, jobs);
    // Both readers work on the same bytes, and an exception from either one means that neither
    // part is returned.
    return {.customers = std::move(customers), .store = read_store_json(file)};
}

}  // namespace shopify_sync
