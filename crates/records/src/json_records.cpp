// The readers of json_records.hpp: simdjson On Demand over the whole input,
// records found first and then read on several threads, every fault placed
// by line and column.

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <service/records/json_records.hpp>
#include <service/records/parallel.hpp>

namespace service::records {
namespace {

namespace od = simdjson::ondemand;
using od::json_type;

// Nested arrays and objects deeper than this are refused rather than followed.
constexpr int max_depth = 512;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view kind_name(json_type type) {
    switch (type) {
        case json_type::array:
            return "an array";
        case json_type::object:
            return "an object";
        case json_type::number:
            return "a number";
        case json_type::string:
            return "a string";
        case json_type::boolean:
            return "a boolean";
        case json_type::null:
            return "null";
    }
    return "an unknown value";
}

// (Built by appending: g++ 12 at -O3 misreads "literal" + std::string as an
// overlapping copy, -Wrestrict.)
std::string quoted(std::string_view name) { return std::string("\"").append(name).append("\""); }

// A field of a record: its JSON name, the member it fills and whether the
// record must carry it. Absent optional fields keep the member's default.
template <class Record>
using Member = std::variant<std::string Record::*, std::optional<std::string> Record::*,
                            std::vector<std::string> Record::*>;

template <class Record>
struct Field {
    std::string_view name;
    Member<Record> member;
    bool required = false;
};

using service::Recipient;
using service::ShopifyCustomer;
using service::ShopifyCustomerProfile;
using service::ShopifyFulfillment;
using service::ShopifyOrder;
using service::ShopifyTracking;

constexpr std::array<Field<Recipient>, 13> recipient_fields{{
    {"user_id", &Recipient::user_id, true},
    {"discord_username", &Recipient::discord_username},
    {"user_detail_1", &Recipient::user_detail_1},
    {"user_detail_2", &Recipient::user_detail_2},
    {"user_detail_3", &Recipient::user_detail_3},
    {"recipient_id", &Recipient::recipient_id, true},
    {"recipient_detail_1", &Recipient::recipient_detail_1},
    {"recipient_detail_2", &Recipient::recipient_detail_2},
    {"recipient_detail_3", &Recipient::recipient_detail_3},
    {"recipient_detail_4", &Recipient::recipient_detail_4},
    {"recipient_detail_5", &Recipient::recipient_detail_5},
    {"detail_list_1", &Recipient::detail_list_1},
    {"detail_list_2", &Recipient::detail_list_2},
}};

constexpr std::array<Field<ShopifyCustomer>, 3> customer_fields{{
    {"id", &ShopifyCustomer::id, true},
    {"detail", &ShopifyCustomer::detail},
    {"discord_username", &ShopifyCustomer::discord_username},
}};

constexpr std::array<Field<ShopifyOrder>, 3> order_fields{{
    {"id", &ShopifyOrder::id, true},
    {"customer_id", &ShopifyOrder::customer_id, true},
    {"detail_list", &ShopifyOrder::detail_list},
}};

constexpr std::array<Field<ShopifyFulfillment>, 4> fulfillment_fields{{
    {"order_id", &ShopifyFulfillment::order_id, true},
    {"status", &ShopifyFulfillment::status, true},
    {"detail", &ShopifyFulfillment::detail},
    {"detail_list", &ShopifyFulfillment::detail_list},
}};

constexpr std::array<Field<ShopifyTracking>, 2> tracking_fields{{
    {"order_id", &ShopifyTracking::order_id, true},
    {"status", &ShopifyTracking::status, true},
}};

constexpr std::array<Field<ShopifyCustomerProfile>, 8> profile_fields{{
    {"profile_detail_1", &ShopifyCustomerProfile::profile_detail_1},
    {"profile_detail_2", &ShopifyCustomerProfile::profile_detail_2},
    {"profile_detail_3", &ShopifyCustomerProfile::profile_detail_3},
    {"profile_detail_4", &ShopifyCustomerProfile::profile_detail_4},
    {"profile_detail_5", &ShopifyCustomerProfile::profile_detail_5},
    {"profile_detail_6", &ShopifyCustomerProfile::profile_detail_6},
    {"profile_detail_7", &ShopifyCustomerProfile::profile_detail_7},
    {"match_keys", &ShopifyCustomerProfile::match_keys},
}};

std::string_view short_message(simdjson::error_code error) {
    switch (error) {
        case simdjson::TAPE_ERROR:
        case simdjson::INCORRECT_TYPE:
            return "unexpected character or misplaced value";
        case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
            return "unexpected end of input inside an array or object";
        case simdjson::NUMBER_ERROR:
            return "malformed number, or one out of range";
        case simdjson::NUMBER_OUT_OF_RANGE:
            return "number out of range";
        case simdjson::STRING_ERROR:
            return "malformed string escape";
        case simdjson::T_ATOM_ERROR:
        case simdjson::F_ATOM_ERROR:
        case simdjson::N_ATOM_ERROR:
            return "unknown literal (expected true, false or null)";
        case simdjson::DEPTH_ERROR:
            return "arrays or objects nested too deeply";
        case simdjson::EMPTY:
            return "no value";
        default:
            return simdjson::error_message(error);
    }
}

// Bytes [begin, end) of an input.
struct Region {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The lists of a store object.
constexpr std::array<std::string_view, 4> store_lists{"orders", "fulfillments", "tracking",
                                                      "customer_profiles"};

// Reads one input: the document being read is one region of the file (the
// whole file, or one line of JSON Lines); every message names its place by
// the byte offset of the offending token in the file.
class Reader {
public:
    explicit Reader(const InputFile& file) : file_(file), text_(file.bytes) {}

    std::string_view text() const { return text_; }

    // Where the JSON starts: after a UTF-8 byte order mark, which some tools
    // write and which is ignored.
    std::size_t start() const { return text_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0; }

    [[noreturn]] void fail(std::size_t offset, std::string_view message) const {
        throw InputError(message_at(file_, offset, message));
    }

    // Starts a document over bytes [begin, end) of the file.
    od::document& open(std::size_t begin, std::size_t end) {
        region_begin_ = begin;
        region_end_ = end;
        const simdjson::padded_string_view view(text_.data() + begin, end - begin,
                                                text_.size() + simdjson::SIMDJSON_PADDING - begin);
        const auto error = parser_.iterate(view).get(document_);
        if (error != simdjson::SUCCESS) fail_stage1(error);
        return document_;
    }

    // The place where the document's iteration stands, or the end of the
    // region when it stands past it.
    std::size_t current_offset() {
        const char* at = nullptr;
        if (document_.current_location().get(at) != simdjson::SUCCESS) return region_end_;
        return offset_of(at);
    }

    // An error met while iterating: placed where the iteration stands, or at
    // the end of the region when input ran out.
    [[noreturn]] void fail_json(simdjson::error_code error) {
        const std::size_t at =
            error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT ? region_end_ : current_offset();
        fail(at, "invalid JSON: " + std::string(short_message(error)));
    }

    void check(simdjson::error_code error) {
        if (error != simdjson::SUCCESS) fail_json(error);
    }

    // An error in reading the token that starts at `at`.
    void check_at(simdjson::error_code error, std::size_t at) const {
        if (error != simdjson::SUCCESS)
            fail(at, "invalid JSON: " + std::string(short_message(error)));
    }

    std::size_t offset_of(const char* at) const {
        return static_cast<std::size_t>(at - text_.data());
    }
    std::size_t offset_of(od::value& value) const {
        return offset_of(value.raw_json_token().data());
    }

    json_type type_of(od::value& value) {
        json_type type{};
        check(value.type().get(type));
        return type;
    }

    // Checks that `value` is valid JSON throughout and consumes it.
    void skip(od::value value, int depth) {
        if (depth > max_depth) fail(offset_of(value), "arrays or objects nested too deeply");
        switch (type_of(value)) {
            case json_type::array: {
                od::array array;
                check(value.get_array().get(array));
                for (auto element : array) {
                    od::value inner;
                    check(element.get(inner));
                    skip(inner, depth + 1);
                }
                break;
            }
            case json_type::object: {
                od::object object;
                check(value.get_object().get(object));
                for (auto entry : object) {
                    od::field field;
                    check(std::move(entry).get(field));
                    std::string_view key;
                    check(field.unescaped_key().get(key));
                    skip(field.value(), depth + 1);
                }
                break;
            }
            case json_type::number:
                check_at(value.get_number().error(), offset_of(value));
                break;
            case json_type::string:
                check_at(value.get_string().error(), offset_of(value));
                break;
            case json_type::boolean:
                check_at(value.get_bool().error(), offset_of(value));
                break;
            case json_type::null: {
                const std::size_t at = offset_of(value);
                bool null = false;
                check_at(value.is_null().get(null), at);
                if (!null) check_at(simdjson::N_ATOM_ERROR, at);
                break;
            }
        }
    }

    std::string read_text(od::value value, std::string_view name) {
        const std::size_t at = offset_of(value);
        const json_type type = type_of(value);
        if (type != json_type::string) {
            fail(at, quoted(name) + " must be a string, found " + std::string(kind_name(type)));
        }
        std::string_view text;
        check_at(value.get_string().get(text), at);
        return std::string(text);
    }

    std::optional<std::string> read_optional_text(od::value value, std::string_view name) {
        const std::size_t at = offset_of(value);
        const json_type type = type_of(value);
        if (type == json_type::null) {
            skip(value, 0);
            return std::nullopt;
        }
        if (type != json_type::string) {
            fail(at,
                 quoted(name) + " must be a string or null, found " + std::string(kind_name(type)));
        }
        std::string_view text;
        check_at(value.get_string().get(text), at);
        return std::string(text);
    }

    std::vector<std::string> read_text_list(od::value value, std::string_view name) {
        const std::size_t at = offset_of(value);
        const json_type type = type_of(value);
        std::vector<std::string> list;
        if (type == json_type::null) {
            skip(value, 0);
            return list;
        }
        if (type != json_type::array) {
            fail(at, quoted(name) + " must be an array of strings, found " +
                         std::string(kind_name(type)));
        }
        od::array array;
        check(value.get_array().get(array));
        for (auto element : array) {
            od::value inner;
            check(element.get(inner));
            const std::size_t inner_at = offset_of(inner);
            const json_type inner_type = type_of(inner);
            if (inner_type != json_type::string) {
                fail(inner_at, quoted(name) + " must hold only strings, found " +
                                   std::string(kind_name(inner_type)));
            }
            std::string_view text;
            check_at(inner.get_string().get(text), inner_at);
            list.emplace_back(text);
        }
        return list;
    }

    // Reads one record, an object, from `value` into `record`, which holds
    // its defaults; `what` names the record in messages ("a recipient").
    template <class Record, std::size_t N>
    void read_record_into(od::value value, const std::array<Field<Record>, N>& fields,
                          std::string_view what, Record& record) {
        static_assert(N <= 32);
        const std::size_t at = offset_of(value);
        const json_type type = type_of(value);
        if (type != json_type::object) {
            fail(at,
                 std::string(what) + " must be an object, found " + std::string(kind_name(type)));
        }
        od::object object;
        check(value.get_object().get(object));
        std::uint32_t seen = 0;
        for (auto entry : object) {
            od::field field;
            check(std::move(entry).get(field));
            std::string_view key;
            check(field.unescaped_key().get(key));
            std::size_t index = 0;
            while (index < N && fields[index].name != key) ++index;
            if (index == N) {
                skip(field.value(), 1);
                continue;
            }
            seen |= std::uint32_t{1} << index;
            const Field<Record>& known = fields[index];
            // Fields with an empty default are optional in the file and
            // filled in place, so a repeated key keeps its last value.
            std::visit(
                [&](auto member) {
                    using Type = std::remove_reference_t<decltype(record.*member)>;
                    if constexpr (std::is_same_v<Type, std::string>) {
                        record.*member = read_text(field.value(), known.name);
                    } else if constexpr (std::is_same_v<Type, std::optional<std::string>>) {
                        record.*member = read_optional_text(field.value(), known.name);
                    } else {
                        record.*member = read_text_list(field.value(), known.name);
                    }
                },
                known.member);
        }
        for (std::size_t index = 0; index < N; ++index) {
            if (fields[index].required && (seen & (std::uint32_t{1} << index)) == 0) {
                fail(at,
                     std::string(what) + " lacks the required field " + quoted(fields[index].name));
            }
        }
    }

    template <class Record, std::size_t N>
    Record read_record(od::value value, const std::array<Field<Record>, N>& fields,
                       std::string_view what) {
        Record record;
        read_record_into(value, fields, what, record);
        return record;
    }

    // Finds the records of a records file: the elements of its top-level
    // array, or the non-blank lines of JSON Lines, as byte ranges that can
    // be read as documents of their own. A fault in the array's structure is
    // returned, with the ranges of the elements before it.
    std::optional<std::string> find_records(std::string_view what_file, bool& lines,
                                            std::vector<Region>& records) {
        std::size_t first = start();
        while (first < text_.size() && is_blank(text_[first])) ++first;
        if (first == text_.size()) {
            fail(0,
                 "empty input: expected a JSON array or JSON Lines of " + std::string(what_file));
        }
        lines = text_[first] != '[';
        if (lines) {
            records.reserve(static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) +
                            1);
            std::size_t begin = start();
            while (begin < text_.size()) {
                std::size_t end = text_.find('\n', begin);
                if (end == std::string_view::npos) end = text_.size();
                while (begin < end && is_blank(text_[begin])) ++begin;
                if (begin < end) records.push_back(Region{.begin = begin, .end = end});
                begin = end + 1;
            }
            return std::nullopt;
        }
        std::vector<std::size_t> starts;
        try {
            find_elements(starts);
        } catch (const InputError& fault) {
            // The last element found has no known end; those before it do.
            for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
                records.push_back(
                    Region{.begin = starts[i], .end = end_before(starts[i + 1], ',')});
            }
            return std::string(fault.what());
        }
        records.reserve(starts.size());
        for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
            records.push_back(Region{.begin = starts[i], .end = end_before(starts[i + 1], ',')});
        }
        // The array ends at its bracket, before any content that follows.
        const char* after = nullptr;
        const bool trailing = document_.current_location().get(after) == simdjson::SUCCESS;
        const std::size_t close = end_before(trailing ? offset_of(after) : text_.size(), ']');
        if (!starts.empty()) records.push_back(Region{.begin = starts.back(), .end = close});
        if (trailing) {
            return message_at(file_, offset_of(after),
                              "unexpected content after the top-level array");
        }
        return std::nullopt;
    }

    // Reads the record in `region`, found by `find_records`.
    template <class Record, std::size_t N>
    void read_region(Region region, bool line, const std::array<Field<Record>, N>& fields,
                     std::string_view what, Record& record) {
        od::document& document = open(region.begin, region.end);
        json_type type{};
        check(document.type().get(type));
        if (type != json_type::object) {
            fail(region.begin, (line ? std::string("each line must hold one object")
                                     : std::string(what) + " must be an object") +
                                   ", found " + std::string(kind_name(type)));
        }
        od::value value;
        check(document.get_value().get(value));
        read_record_into(value, fields, what, record);
        expect_end(line ? "the object on this line" : what);
    }

    // Walks a store object, noting where each element of its lists starts
    // and ends, by kind (the order of `store_lists`); simdjson skips the
    // elements' contents, checking only their structure, and the other
    // fields are checked whole. Throws `InputError` at a fault, which a
    // reading in order then reports in its own words.
    void find_store_lists(std::array<std::vector<Region>, store_lists.size()>& lists) {
        std::size_t first = start();
        while (first < text_.size() && is_blank(text_[first])) ++first;
        if (first == text_.size()) fail(0, "empty input");
        od::document& document = open(first, text_.size());
        od::object object;
        check(document.get_object().get(object));
        for (auto entry : object) {
            od::field field;
            check(std::move(entry).get(field));
            std::string_view key;
            check(field.unescaped_key().get(key));
            const auto kind = static_cast<std::size_t>(
                std::find(store_lists.begin(), store_lists.end(), key) - store_lists.begin());
            od::value value = field.value();
            if (kind == store_lists.size()) {
                skip(value, 1);
                continue;
            }
            if (type_of(value) == json_type::null) {
                skip(value, 0);
                continue;
            }
            od::array array;
            check(value.get_array().get(array));
            std::vector<Region>& regions = lists[kind];
            std::optional<std::size_t> previous;
            for (auto element : array) {
                od::value inner;
                check(element.get(inner));
                const std::size_t at = offset_of(inner);
                if (previous) regions.push_back({.begin = *previous, .end = end_before(at, ',')});
                previous = at;
            }
            if (previous) {
                regions.push_back({.begin = *previous, .end = end_before(current_offset(), ']')});
            }
        }
        expect_end("the store object");
    }

    void expect_end(std::string_view after) {
        const char* at = nullptr;
        if (document_.current_location().get(at) != simdjson::SUCCESS) return;
        fail(offset_of(at), "unexpected content after " + std::string(after));
    }

private:
    // Walks the top-level array, noting where each element starts; simdjson
    // skips the elements' contents, checking only their structure.
    void find_elements(std::vector<std::size_t>& starts) {
        od::document& document = open(start(), text_.size());
        od::array array;
        check(document.get_array().get(array));
        std::size_t count = 0;
        if (array.count_elements().get(count) == simdjson::SUCCESS) {
            starts.reserve(count);
        } else {
            // Counting failed part way; start again so that the walk meets
            // the fault itself.
            check(open(start(), text_.size()).get_array().get(array));
        }
        for (auto element : array) {
            od::value value;
            check(element.get(value));
            starts.push_back(offset_of(value));
        }
    }

    // The end of the text before `offset`, past blanks, one `separator` and
    // blanks again.
    std::size_t end_before(std::size_t offset, char separator) const {
        while (offset > 0 && is_blank(text_[offset - 1])) --offset;
        if (offset > 0 && text_[offset - 1] == separator) --offset;
        while (offset > 0 && is_blank(text_[offset - 1])) --offset;
        return offset;
    }

    // simdjson's first stage reports these faults without a place; find it.
    [[noreturn]] void fail_stage1(simdjson::error_code error) {
        const std::string_view region = text_.substr(region_begin_, region_end_ - region_begin_);
        if (error == simdjson::UTF8_ERROR) {
            fail(region_begin_ + first_invalid_utf8(region), "invalid UTF-8");
        }
        if (error == simdjson::UNCLOSED_STRING || error == simdjson::UNESCAPED_CHARS) {
            // Strings run from an unescaped quote to the next one.
            bool inside = false;
            std::size_t start = 0;
            std::size_t control = region.size();
            for (std::size_t i = 0; i < region.size(); ++i) {
                const char c = region[i];
                if (!inside) {
                    if (c == '"') {
                        inside = true;
                        start = i;
                    }
                } else if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    inside = false;
                } else if (static_cast<unsigned char>(c) < 0x20 && control == region.size()) {
                    control = i;
                }
            }
            if (error == simdjson::UNCLOSED_STRING && inside) {
                fail(region_begin_ + start, "invalid JSON: unclosed string");
            }
            if (control < region.size()) {
                fail(region_begin_ + control,
                     "invalid JSON: a control character in a string must be escaped");
            }
        }
        fail(region_begin_, "invalid JSON: " + std::string(short_message(error)));
    }

    const InputFile& file_;
    std::string_view text_;
    od::parser parser_;
    od::document document_;
    std::size_t region_begin_ = 0;
    std::size_t region_end_ = 0;
};

}  // namespace

namespace {

// The first fault met by threads reading parts of one file: the one that
// starts earliest in it.
class FirstFault {
public:
    void note(std::size_t offset, std::string message) {
        const std::scoped_lock lock(mutex_);
        if (offset < offset_) {
            offset_ = offset;
            message_ = std::move(message);
        }
    }
    void rethrow() const {
        if (offset_ != std::string::npos) throw InputError(message_);
    }

private:
    std::mutex mutex_;
    std::size_t offset_ = std::string::npos;
    std::string message_;
};

// Reads the record in each of `regions` on up to `jobs` threads, in the
// order of `regions`; a thread stops at its first fault, which `fault` notes.
template <class Record, std::size_t N>
std::vector<Record> read_each(const InputFile& file, std::span<const Region> regions, bool lines,
                              const std::array<Field<Record>, N>& fields, std::string_view what,
                              unsigned jobs, FirstFault& fault) {
    std::vector<Record> records(regions.size());
    for_each_chunk(regions.size(), jobs, 2048, [&](std::size_t begin, std::size_t end) {
        Reader reader(file);
        for (std::size_t i = begin; i < end; ++i) {
            try {
                reader.read_region(regions[i], lines, fields, what, records[i]);
            } catch (const InputError& e) {
                fault.note(regions[i].begin, e.what());
                return;
            }
        }
    });
    return records;
}

// Reads every record of a records file; the records are read on up to
// `jobs` threads, and the fault reported is the first in the file.
template <class Record, std::size_t N>
std::vector<Record> read_records(const InputFile& file, const std::array<Field<Record>, N>& fields,
                                 std::string_view what, std::string_view what_file, unsigned jobs) {
    std::vector<Region> regions;
    bool lines = false;
    const std::optional<std::string> structure_fault =
        Reader(file).find_records(what_file, lines, regions);
    FirstFault fault;
    std::vector<Record> records = read_each(file, regions, lines, fields, what, jobs, fault);
    fault.rethrow();
    if (structure_fault) throw InputError(*structure_fault);
    return records;
}

}  // namespace

std::vector<service::Recipient> read_recipients_json(const InputFile& file, unsigned jobs) {
    return read_records(file, recipient_fields, "a recipient", "recipients", jobs);
}

std::vector<service::ShopifyCustomer> read_customers_json(const InputFile& file, unsigned jobs) {
    return read_records(file, customer_fields, "a customer", "customers", jobs);
}

namespace {

// Reads a store's records, each as it comes, into `sink`: one of the two
// below.
template <typename Sink>
void read_store_into(const InputFile& file, Sink& sink) {
    Reader reader(file);
    const std::string_view text = reader.text();
    std::size_t first = reader.start();
    while (first < text.size() && is_blank(text[first])) ++first;
    if (first == text.size()) {
        reader.fail(0, "empty input: expected a JSON object with the store's lists");
    }
    od::document& document = reader.open(first, text.size());
    json_type type{};
    reader.check(document.type().get(type));
    if (type != json_type::object) {
        reader.fail(first,
                    "the store must be a JSON object, found " + std::string(kind_name(type)));
    }
    od::object object;
    reader.check(document.get_object().get(object));

    // Calls `each(value)` for every element of the list in `value`; null
    // stands for an empty list.
    const auto for_each = [&](od::value value, std::string_view name, auto each) {
        const std::size_t at = reader.offset_of(value);
        const json_type list_type = reader.type_of(value);
        if (list_type == json_type::null) {
            reader.skip(value, 0);
            return;
        }
        if (list_type != json_type::array) {
            reader.fail(
                at, quoted(name) + " must be an array, found " + std::string(kind_name(list_type)));
        }
        od::array array;
        reader.check(value.get_array().get(array));
        for (auto element : array) {
            od::value inner;
            reader.check(element.get(inner));
            each(inner);
        }
    };
    for (auto entry : object) {
        od::field field;
        reader.check(std::move(entry).get(field));
        std::string_view key;
        reader.check(field.unescaped_key().get(key));
        if (key == "orders") {
            for_each(field.value(), "orders", [&](od::value value) {
                sink.add(reader.read_record(value, order_fields, "an order"));
            });
        } else if (key == "fulfillments") {
            for_each(field.value(), "fulfillments", [&](od::value value) {
                sink.add(reader.read_record(value, fulfillment_fields, "a fulfillment"));
            });
        } else if (key == "tracking") {
            for_each(field.value(), "tracking", [&](od::value value) {
                sink.add(reader.read_record(value, tracking_fields, "a tracking record"));
            });
        } else if (key == "customer_profiles") {
            for_each(field.value(), "customer_profiles", [&](od::value value) {
                sink.add(reader.read_record(value, profile_fields, "a customer profile"));
            });
        } else {
            reader.skip(field.value(), 1);
        }
    }
    reader.expect_end("the store object");
}

// Files each record under its own customer or order id.
struct MapSink {
    service::InMemoryShopifySource store;

    void add(ShopifyOrder order) {
        std::string key = order.customer_id;
        store.orders_by_customer[std::move(key)].push_back(std::move(order));
    }
    void add(ShopifyFulfillment fulfillment) {
        std::string key = fulfillment.order_id;
        store.fulfillments_by_order[std::move(key)].push_back(std::move(fulfillment));
    }
    void add(ShopifyTracking tracking) {
        std::string key = tracking.order_id;
        store.tracking_by_order[std::move(key)].push_back(std::move(tracking));
    }
    void add(ShopifyCustomerProfile profile) {
        store.customer_profiles.push_back(std::move(profile));
    }
};

}  // namespace

service::InMemoryShopifySource read_store_json(const InputFile& file) {
    MapSink sink;
    read_store_into(file, sink);
    return std::move(sink.store);
}

namespace {

// Reads the records of a list in `regions` on up to `jobs` threads, each run
// of them into a part of its own, and files them into `map` in file order.
template <class Packed, std::size_t N>
void read_list(const InputFile& file, std::span<const Region> regions,
               const std::array<Field<typename Packed::Record>, N>& fields, std::string_view what,
               unsigned jobs, Packed& map, FirstFault& fault) {
    constexpr std::size_t run = 16384;
    std::vector<Packed> parts((regions.size() + run - 1) / run);
    for_each_chunk(parts.size(), jobs, 1, [&](std::size_t first, std::size_t last) {
        Reader reader(file);
        typename Packed::Record record;
        for (std::size_t part = first; part < last; ++part) {
            const std::size_t end = std::min(regions.size(), (part + 1) * run);
            for (std::size_t i = part * run; i < end; ++i) {
                try {
                    record = {};
                    reader.read_region(regions[i], false, fields, what, record);
                } catch (const InputError& e) {
                    fault.note(regions[i].begin, e.what());
                    return;
                }
                parts[part].add(record);
            }
        }
    });
    map.append(parts);
}

}  // namespace

PackedStore read_packed_store_json(const InputFile& file, unsigned jobs) {
    PackedStore store;
    std::array<std::vector<Region>, store_lists.size()> lists;
    try {
        Reader(file).find_store_lists(lists);
    } catch (const InputError&) {
        // A fault is reported as a reading in order meets it.
        read_store_into(file, store);
        store.seal();
        return store;
    }
    FirstFault fault;
    read_list(file, lists[0], order_fields, "an order", jobs, store.orders, fault);
    read_list(file, lists[1], fulfillment_fields, "a fulfillment", jobs, store.fulfillments, fault);
    read_list(file, lists[2], tracking_fields, "a tracking record", jobs, store.tracking, fault);
    std::vector<ShopifyCustomerProfile> profiles =
        read_each(file, lists[3], false, profile_fields, "a customer profile", jobs, fault);
    fault.rethrow();
    for (ShopifyCustomerProfile& profile : profiles) store.add(std::move(profile));
    store.seal();
    return store;
}

}  // namespace service::records
