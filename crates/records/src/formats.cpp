// Telling an input's form by its first line, and the readers of each form
// (formats.hpp): the tool's JSON records, or a bulk export streamed through
// the connector.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include <service/records/formats.hpp>
#include <service/records/json_records.hpp>
#include <service/records/opened_input.hpp>
#include <service/shopify/bulk_export.hpp>

namespace service::records {
namespace {

// An input stream over bytes already in memory, without copying them.
class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(std::string_view bytes) {
        // streambuf's interface takes non-const pointers; nothing writes.
        char* begin =
            const_cast<char*>(bytes.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        setg(begin, begin, begin + bytes.size());
    }
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes after any byte order mark.
std::string_view content(const InputFile& file) {
    std::string_view bytes(file.bytes.data(), file.bytes.size());
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    return bytes;
}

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
    const std::string_view bytes = content(file);
    MemoryBuffer buffer(bytes);
    std::istream in(&buffer);
    return read_export(in, file.name, options, {.size_hint = bytes.size()});
}

// An export streamed from `input`, after any byte order mark; a failure to
// read it is reported before whatever fault the shortened stream seemed to
// have.
service::shopify::Store read_export(OpenedInput& input, unsigned jobs,
                                    const service::shopify::MappingOptions& options) {
    std::istream& in = input.stream();
    if (input.head().starts_with(kByteOrderMark))
        in.ignore(static_cast<std::streamsize>(kByteOrderMark.size()));
    const service::shopify::ExportReadOptions read{.threads = std::max(1U, jobs),
                                                   .size_hint = input.size()};
    try {
        service::shopify::Store store = read_export(in, input.name(), options, read);
        input.check_stream();
        return store;
    } catch (const InputError&) {
        input.check_stream();
        throw;
    }
}

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// The form to read `file` as; throws when the content does not tell and
// `form` leaves it open.
InputForm settled(const InputFile& file, InputForm form, bool store) {
    if (form != InputForm::automatic) return form;
    const InputForm found = detect_input_form(file, store);
    if (found != InputForm::automatic) return found;
    const std::string option = store ? "--store-format" : "--customers-format";
    throw InputError(file.name +
                     ": cannot tell a Shopify bulk export from the tool's own form: its first "
                     "line has a Shopify gid as \"id\" but not the fields that tell them apart; "
                     "give " +
                     option + " export or " + option + " records");
}

// The form of an opened input, from its first line.
InputForm settled(const OpenedInput& input, InputForm form, bool store) {
    if (form != InputForm::automatic) return form;
    return settled(input_from_bytes(input.name(), input.head()), form, store);
}

}  // namespace

std::optional<InputForm> input_form_named(std::string_view name) {
    if (name == "auto") return InputForm::automatic;
    if (name == "records") return InputForm::records;
    if (name == "export") return InputForm::bulk_export;
    return std::nullopt;
}

std::vector<service::Recipient> recipients_from_input(const InputFile& file, unsigned jobs) {
    return read_recipients_json(file, jobs);
}

InputForm detect_input_form(const InputFile& file, bool store) {
    const std::string_view bytes = content(file);
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    // Arrays, empty files and anything not an object are the tool's forms
    // (whose reader reports what is wrong).
    if (start == std::string_view::npos || bytes[start] != '{') return InputForm::records;
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    // The line is parsed where it lies: the rest of the file and the
    // padding after it are the padding simdjson needs.
    const std::size_t offset = static_cast<std::size_t>(bytes.data() - file.bytes.data()) + start;
    const simdjson::padded_string_view line(
        file.bytes.data() + offset, end - start,
        file.bytes.size() - offset + simdjson::SIMDJSON_PADDING);
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    if (parser.iterate(line).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(object) != simdjson::SUCCESS)
        return InputForm::records;
    bool gid = false;
    bool export_field = false;
    bool own_field = false;
    for (auto field : object) {
        std::string_view key;
        simdjson::ondemand::value value;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS ||
            field.value().get(value) != simdjson::SUCCESS)
            return InputForm::records;
        if (key == "id") {
            std::string_view id;
            gid =
                value.get_string().get(id) == simdjson::SUCCESS && id.starts_with("gid://shopify/");
        } else if (is_one_of(key, {"metafield", "__parentId", "fulfillments"})) {
            // A store of the tool's form has "fulfillments" too, never an "id".
            export_field = true;
        } else if (store ? is_one_of(key, {"orders", "tracking", "customer_profiles"})
                         : is_one_of(key, {"discord_username", "detail"})) {
            own_field = true;
        }
    }
    if (!gid) return InputForm::records;
    // The tool's store is one object of lists: an "id" of its own says export.
    if ((export_field || store) && !own_field) return InputForm::bulk_export;
    if (own_field && !export_field) return InputForm::records;
    return InputForm::automatic;
}

std::vector<service::ShopifyCustomer> customers_from_input(
    const InputFile& file, unsigned jobs, const service::shopify::MappingOptions& options,
    InputForm form) {
    if (settled(file, form, false) == InputForm::bulk_export)
        return read_export(file, options).customers;
    return read_customers_json(file, jobs);
}

service::InMemoryShopifySource store_from_input(const InputFile& file,
                                                const service::shopify::MappingOptions& options,
                                                InputForm form) {
    if (settled(file, form, true) == InputForm::bulk_export)
        return std::move(read_export(file, options).source);
    return read_store_json(file);
}

PackedStore packed_store_from_input(const InputFile& file, unsigned jobs,
                                    const service::shopify::MappingOptions& options,
                                    InputForm form) {
    if (settled(file, form, true) == InputForm::bulk_export)
        return {read_export(file, options).source};
    return read_packed_store_json(file, jobs);
}

std::vector<service::ShopifyCustomer> customers_from_path(
    const std::string& path, unsigned jobs, const service::shopify::MappingOptions& options,
    InputForm form) {
    OpenedInput input(path);
    if (settled(input, form, false) == InputForm::bulk_export)
        return read_export(input, jobs, options).customers;
    return read_customers_json(input.read_whole(), jobs);
}

service::InMemoryShopifySource store_from_path(const std::string& path, unsigned jobs,
                                               const service::shopify::MappingOptions& options,
                                               InputForm form) {
    OpenedInput input(path);
    if (settled(input, form, true) == InputForm::bulk_export)
        return std::move(read_export(input, jobs, options).source);
    return read_store_json(input.read_whole());
}

CustomersAndStore customers_and_store_from_path(const std::string& path, unsigned jobs,
                                                const service::shopify::MappingOptions& options,
                                                InputForm customers_form, InputForm store_form) {
    OpenedInput input(path);
    const InputForm customers = settled(input, customers_form, false);
    const InputForm store = settled(input, store_form, true);
    if (customers == InputForm::bulk_export && store == InputForm::bulk_export) {
        service::shopify::Store both = read_export(input, jobs, options);
        return {.customers = std::move(both.customers), .store = std::move(both.source)};
    }
    // Read whole, as each form says; the customers' fault comes first.
    const InputFile file = input.read_whole();
    std::vector<service::ShopifyCustomer> records =
        customers_from_input(file, jobs, options, customers);
    return {.customers = std::move(records), .store = store_from_input(file, options, store)};
}

}  // namespace service::records
