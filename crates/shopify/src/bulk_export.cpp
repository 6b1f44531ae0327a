#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <service/shopify/bulk_export.hpp>
#include <simdjson.h>

#include "keyed.hpp"

namespace service::shopify {

namespace {

std::string placed(std::size_t line, std::size_t column, const std::string& reason) {
    if (line == 0) return reason;
    std::string text = "line " + std::to_string(line) + ": ";
    if (column != 0) text += "column " + std::to_string(column) + ": ";
    return text + reason;
}

}  // namespace

ExportError::ExportError(std::size_t line, std::size_t column, const std::string& reason)
    : std::runtime_error(placed(line, column, reason)),
      line_(line),
      column_(column),
      reason_(reason) {}

namespace {

namespace od = simdjson::ondemand;

constexpr std::string_view gid_prefix = "gid://shopify/";

// The type of a Shopify gid ("Customer" in "gid://shopify/Customer/1"), or
// empty when `gid` is not one.
std::string_view gid_type(std::string_view gid) {
    if (gid.substr(0, gid_prefix.size()) != gid_prefix) return {};
    const std::string_view rest = gid.substr(gid_prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return {};
    return rest.substr(0, slash);
}

// A set of numbers below 2^64 - 1 in one array (open addressing, linear
// probing): no allocation per number, as the sets of ids hold one per record.
class NumberSet {
public:
    // Adds `n`; false when it was there already.
    bool insert(std::uint64_t n) {
        if ((size_ + 1) * 2 > slots_.size()) grow(slots_.size() * 2);
        std::uint64_t& slot = find(n);
        if (slot != empty) return false;
        slot = n + 1;
        ++size_;
        return true;
    }

    bool contains(std::uint64_t n) const {
        if (slots_.empty()) return false;
        return slots_[position(n)] != empty;
    }

    void reserve(std::size_t count) {
        if (count * 2 > slots_.size()) grow(count * 2);
    }

private:
    static constexpr std::uint64_t empty = 0;  // slots hold n + 1

    std::size_t position(std::uint64_t n) const {
        const std::size_t mask = slots_.size() - 1;
        // Fibonacci hashing: consecutive ids spread over the array.
        auto at = static_cast<std::size_t>((n * 0x9E3779B97F4A7C15ULL) >> 32U) & mask;
        while (slots_[at] != empty && slots_[at] != n + 1) at = (at + 1) & mask;
        return at;
    }

    std::uint64_t& find(std::uint64_t n) { return slots_[position(n)]; }

    void grow(std::size_t want) {
        std::size_t size = 16;
        while (size < want) size *= 2;
        std::vector<std::uint64_t> old(size, empty);
        old.swap(slots_);
        for (const std::uint64_t v : old)
            if (v != empty) find(v - 1) = v;
    }

    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
};

// The ids of the objects kept so far, of one type. A gid of the plain form
// "gid://shopify/<Type>/<number>" is held as its number, any other as text.
// For orders, ids are compared as `order_key`s (leading zeros do not count);
// for other types, as texts.
class IdSet {
public:
    explicit IdSet(bool by_order_key) : by_order_key_(by_order_key) {}

    // Adds `gid` of type `type`; false when it was there already.
    bool insert(std::string_view type, std::string_view gid) {
        if (const auto n = number(type, gid)) return numbers_.insert(*n);
        return texts_.insert(text(gid)).second;
    }

    void reserve(std::size_t count) { numbers_.reserve(count); }

    bool contains(std::string_view type, std::string_view gid) const {
        if (const auto n = number(type, gid)) return numbers_.contains(*n);
        return texts_.contains(text(gid));
    }

private:
    std::optional<std::uint64_t> number(std::string_view type, std::string_view gid) const {
        const std::size_t head = gid_prefix.size() + type.size() + 1;
        constexpr std::size_t max_digits = 19;  // always below 2^64
        if (gid.size() <= head || gid.size() - head > max_digits) return std::nullopt;
        const std::string_view digits = gid.substr(head);
        if (!by_order_key_ && digits.size() > 1 && digits[0] == '0') return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    }

    std::string text(std::string_view gid) const {
        return by_order_key_ ? order_key(gid) : std::string(gid);
    }

    bool by_order_key_;
    NumberSet numbers_;
    std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
};

bool is_blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A block of whole lines and, once parsed, what they hold.
//
// `text` keeps at least SIMDJSON_PADDING readable bytes after `size`, as
// simdjson requires; the records refer to `texts` for the gids the filing
// step checks.
struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
};

struct ParentRef {
    Span gid;
    std::size_t column = 0;
};

struct CustomerRecord {
    ShopifyCustomer customer;
    ShopifyCustomerProfile profile;
};

// The records `add_order` files, mapped already, each list in a map entry of
// its own (empty when the list is), so that filing it allocates nothing.
// `key` is set when one of the lists is empty, to erase that key.
struct OrderRecord {
    std::string key;
    FulfillmentsByOrder::node_type fulfillments;
    TrackingByOrder::node_type tracking;
    std::optional<ShopifyOrder> order;
};

// One non-blank line: its parents of a kept type, to be checked in order,
// and its record.
struct Record {
    std::size_t line = 0;  // in the block, from 1
    std::size_t parents_begin = 0;
    std::size_t parents_end = 0;
    Span gid;
    std::variant<std::monostate, CustomerRecord, OrderRecord> kept;
};

// A fault of the block's last record: `after_filing` when it is found only
// once the record would be filed (so a duplicate id comes first).
struct Fault {
    std::size_t line = 0;  // in the block, from 1
    std::size_t column = 0;
    std::string reason;
    bool after_filing = false;
};

struct Block {
    std::vector<char> text;
    std::size_t size = 0;
    // Set when reading failed after these lines: `error` is the stream's own
    // exception, or null for a stream gone bad.
    bool read_failed = false;
    std::exception_ptr read_error;

    // Filled by `parse_block`.
    std::size_t lines = 0;
    std::vector<Record> records;
    std::vector<ParentRef> parents;
    std::string texts;
    std::optional<Fault> fault;
    std::exception_ptr crash;  // anything else the parse threw
};

// Cuts a stream into blocks of whole lines of about `want` bytes. Memory:
// one block, and a longer one for a longer line.
class BlockReader {
public:
    BlockReader(std::istream& in, std::size_t want)
        : in_(in), want_(std::max<std::size_t>(want, 1)) {}

    bool done() const { return eof_; }

    // Fills `block` with the next lines; false when there were none.
    bool next(Block& block) {
        block.read_failed = false;
        block.read_error = nullptr;
        std::vector<char>& text = block.text;
        std::size_t filled = carry_.size();
        std::size_t target = std::max(want_, filled + 1);
        if (text.size() < target + simdjson::SIMDJSON_PADDING)
            text.resize(target + simdjson::SIMDJSON_PADDING);
        std::copy(carry_.begin(), carry_.end(), text.begin());
        carry_.clear();
        for (;;) {
            const std::size_t want = target - filled;
            bool failed = false;
            std::size_t got = 0;
            try {
                in_.read(text.data() + filled, static_cast<std::streamsize>(want));
                got = static_cast<std::size_t>(in_.gcount());
                failed = in_.bad();
            } catch (...) {
                block.read_error = std::current_exception();
                failed = true;
            }
            filled += got;
            if (failed) {
                // The whole lines the stream gave count; the fault is on the next.
                eof_ = true;
                block.read_failed = true;
                block.size = last_line_end(text.data(), filled);
                return true;
            }
            if (got < want) eof_ = true;
            if (eof_) {
                block.size = filled;
                return filled != 0;
            }
            if (const std::size_t end = last_line_end(text.data(), filled); end != 0) {
                carry_.assign(text.data() + end, text.data() + filled);
                block.size = end;
                return true;
            }
            // One unfinished line so far: a longer block.
            target *= 2;
            text.resize(target + simdjson::SIMDJSON_PADDING);
        }
    }

private:
    // The end of the last whole line in `data[0, size)`, past its '\n'; 0
    // when there is none.
    static std::size_t last_line_end(const char* data, std::size_t size) {
        for (std::size_t i = size; i > 0; --i)
            if (data[i - 1] == '\n') return i;
        return 0;
    }

    std::istream& in_;
    std::size_t want_;
    std::vector<char> carry_;
    bool eof_ = false;
};

// One line's parse: reports faults with the line number and the column.
class LineReader {
public:
    LineReader(std::size_t number, std::string_view line) : number_(number), line_(line) {}

    [[noreturn]] void fail(const std::string& reason) const {
        throw ExportError(number_, 0, reason);
    }

    // The 1-based column of `where`, or 0 when it is not in the line.
    std::size_t column(const char* where) const {
        if (where >= line_.data() && where <= line_.data() + line_.size())
            return static_cast<std::size_t>(where - line_.data()) + 1;
        return 0;
    }

    [[noreturn]] void fail_at(const char* where, const std::string& reason) const {
        throw ExportError(number_, column(where), reason);
    }

    [[noreturn]] void fail_json(simdjson::error_code error, const char* where) const {
        const std::string reason =
            std::string("not valid JSON (") + simdjson::error_message(error) + ")";
        // For these simdjson knows no place, only that the line ended badly.
        if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT || error == simdjson::TAPE_ERROR)
            fail(reason);
        fail_at(where, reason);
    }

    template <typename T>
    T get(simdjson::simdjson_result<T>&& result, const char* where) const {
        T value{};
        if (const auto error = std::move(result).get(value)) fail_json(error, where);
        return value;
    }

    static const char* location(od::value& v) {
        const char* where = nullptr;
        if (v.current_location().get(where) != simdjson::SUCCESS) return nullptr;
        return where;
    }

    // The value's type; a fault names where it stands. Locations are looked
    // up only on the way to a fault, as they cost time.
    od::json_type type_of(od::value& v) const {
        od::json_type type{};
        if (const auto error = v.type().get(type)) fail_json(error, location(v));
        return type;
    }

    // Consumes a null, which `type_of` announced.
    void null(od::value& v) const {
        bool is_null = false;
        if (v.is_null().get(is_null) != simdjson::SUCCESS || !is_null)
            fail_json(simdjson::N_ATOM_ERROR, location(v));
    }

    [[noreturn]] void wrong(od::value& v, std::string_view field, std::string_view what) const {
        fail_at(location(v), "\"" + std::string(field) + "\" must be " + std::string(what));
    }

    // A text or null; anything else is a fault naming `field`.
    std::optional<std::string_view> text_or_null(od::value v, std::string_view field) const {
        const od::json_type type = type_of(v);
        if (type == od::json_type::string) {
            std::string_view text;
            if (const auto error = v.get_string().get(text)) fail_json(error, location(v));
            return text;
        }
        if (type != od::json_type::null) wrong(v, field, "a text or null");
        null(v);
        return std::nullopt;
    }

    // An object, or nothing for null.
    std::optional<od::object> object_or_null(od::value v, std::string_view field) const {
        const od::json_type type = type_of(v);
        if (type == od::json_type::object) {
            od::object object;
            if (const auto error = v.get_object().get(object)) fail_json(error, location(v));
            return object;
        }
        if (type != od::json_type::null) wrong(v, field, "an object or null");
        null(v);
        return std::nullopt;
    }

    // An array, or nothing for null.
    std::optional<od::array> array_or_null(od::value v, std::string_view field) const {
        const od::json_type type = type_of(v);
        if (type == od::json_type::array) {
            od::array array;
            if (const auto error = v.get_array().get(array)) fail_json(error, location(v));
            return array;
        }
        if (type != od::json_type::null) wrong(v, field, "a list or null");
        null(v);
        return std::nullopt;
    }

    // Calls `visit(key, value)` for each field of `object`.
    template <typename Visit>
    void fields(od::object& object, Visit&& visit) const {
        for (auto result : object) {
            if (result.error() != simdjson::SUCCESS) fail_json(result.error(), nullptr);
            od::field& field = result.value_unsafe();
            const std::string_view key = get(field.unescaped_key(), nullptr);
            visit(key, field.value());
        }
    }

    // Calls `visit(element, index)` for each element of `array`, which must
    // be objects.
    template <typename Visit>
    void objects(od::array& array, std::string_view field, Visit&& visit) const {
        std::size_t index = 0;
        for (auto result : array) {
            if (result.error() != simdjson::SUCCESS) fail_json(result.error(), nullptr);
            od::value element = result.value_unsafe();
            if (type_of(element) != od::json_type::object)
                fail_at(location(element),
                        "each entry of \"" + std::string(field) + "\" must be an object");
            od::object object;
            if (const auto error = element.get_object().get(object))
                fail_json(error, location(element));
            visit(object, index++);
        }
    }

private:
    std::size_t number_;
    std::string_view line_;
};

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Parses lines into records, with no state but what it reuses from line to
// line: one per thread. Checks that need the lines before (parents,
// duplicates) are left to `Filer`, which gets what it needs in the record.
class LineParser {
public:
    explicit LineParser(MappingOptions options) : options_(std::move(options)) {}

    // Parses the block's lines into its records; stops at the first fault.
    void parse_block(Block& block) {
        block.lines = 0;
        block.records.clear();
        block.parents.clear();
        block.texts.clear();
        block.fault.reset();
        block.crash = nullptr;
        try {
            const char* data = block.text.data();
            const std::size_t end = block.size;
            std::size_t start = 0;
            while (start < end) {
                const void* nl = std::memchr(data + start, '\n', end - start);
                const std::size_t stop =
                    nl == nullptr ? end
                                  : static_cast<std::size_t>(static_cast<const char*>(nl) - data);
                ++block.lines;
                if (!line(block, block.lines, {data + start, stop - start},
                          block.text.size() - start))
                    return;
                start = stop + 1;
            }
        } catch (...) {
            block.crash = std::current_exception();
        }
    }

private:
    // Parses one line into a record of `block`; false, with `block.fault`
    // set, when the line is at fault.
    bool line(Block& block, std::size_t number, std::string_view text, std::size_t capacity) {
        if (is_blank(text)) return true;
        block_ = &block;
        record_ = nullptr;
        try {
            if (!parse(number, text, capacity)) return true;
        } catch (const ExportError& e) {
            block.fault = Fault{.line = number, .column = e.column(), .reason = e.reason()};
            close_record();
            return false;
        }
        if (trailing_) {
            block.fault =
                Fault{.line = number, .reason = "more after the object", .after_filing = true};
            return false;
        }
        return true;
    }

    // Parses one line; false when it holds nothing to file and is not at fault.
    bool parse(std::size_t number, std::string_view text, std::size_t capacity) {
        const LineReader r(number, text);
        od::document doc = r.get(parser_.iterate(text.data(), text.size(), capacity), text.data());
        od::object object;
        if (const auto error = doc.get_object().get(object)) {
            if (error == simdjson::INCORRECT_TYPE) r.fail("not a JSON object");
            r.fail_json(error, current(doc));
        }
        od::value id_value;
        if (const auto error = object.find_field_unordered("id").get(id_value)) {
            if (error == simdjson::NO_SUCH_FIELD) r.fail("object without \"id\"");
            r.fail_json(error, current(doc));
        }
        const char* where = LineReader::location(id_value);
        if (r.type_of(id_value) != od::json_type::string) r.fail_at(where, "\"id\" must be a text");
        id_.assign(r.get(id_value.get_string(), where));
        const std::string_view type = gid_type(id_);
        if (type.empty()) r.fail_at(where, "\"id\" is not a Shopify gid: " + id_);
        r.get(object.reset(), nullptr);

        bool kept = true;
        if (type == "Customer") {
            open_record(number);
            read_customer(r, object);
        } else if (type == "Order") {
            open_record(number);
            read_order(r, object);
        } else {
            // A type the mapping does not use: checked for shape only.
            r.fields(object, [](std::string_view, od::value) {});
            kept = false;
        }
        if (record_ != nullptr) close_record();
        // At the end of the document there is no current location left.
        trailing_ = current(doc) != nullptr;
        if (trailing_ && !kept) r.fail("more after the object");
        return kept;
    }

    static const char* current(od::document& doc) {
        const char* where = nullptr;
        if (doc.current_location().get(where) != simdjson::SUCCESS) return nullptr;
        return where;
    }

    Span keep_text(std::string_view text) {
        const Span span{.offset = block_->texts.size(), .size = text.size()};
        block_->texts.append(text);
        return span;
    }

    // Starts the line's record, whose parents are those noted from now on.
    void open_record(std::size_t number) {
        Record& record = block_->records.emplace_back();
        record.line = number;
        record.gid = keep_text(id_);
        record.parents_begin = block_->parents.size();
        record.parents_end = record.parents_begin;
        record_ = &record;
    }

    // Ends the parents of the record; a fault before any record makes an
    // empty one, so that the fault stands on the block's last record.
    void close_record() {
        if (record_ == nullptr) {
            Record& record = block_->records.emplace_back();
            record.line = block_->fault ? block_->fault->line : 0;
            record.parents_begin = block_->parents.size();
            record_ = &record;
        }
        record_->parents_end = block_->parents.size();
    }

    // Reads "__parentId"; a parent of a kept type is noted for `Filer` to
    // check against the lines before.
    std::optional<std::string_view> parent(const LineReader& r, od::value v) {
        const char* where = LineReader::location(v);  // once a line: cheap enough
        const auto text = r.text_or_null(v, "__parentId");
        if (!text) return std::nullopt;
        const std::string_view type = gid_type(*text);
        if (type == "Customer" || type == "Order")
            block_->parents.push_back({.gid = keep_text(*text), .column = r.column(where)});
        return text;
    }

    void read_customer(const LineReader& r, od::object& object) {
        Customer customer{.gid = id_};
        r.fields(object, [&](std::string_view key, od::value v) {
            if (key == "displayName") {
                customer.display_name = r.text_or_null(v, key).value_or(std::string_view());
            } else if (key == "defaultEmailAddress") {
                if (auto address = r.object_or_null(v, key)) {
                    r.fields(*address, [&](std::string_view field, od::value av) {
                        if (field == "emailAddress")
                            customer.email =
                                owned(r.text_or_null(av, "defaultEmailAddress.emailAddress"));
                    });
                }
            } else if (key == "email") {  // before 2025-01, `email`
                customer.email = owned(r.text_or_null(v, key));
            } else if (key == "phone") {
                customer.phone = owned(r.text_or_null(v, key));
            } else if (key == "createdAt") {
                customer.created_at = r.text_or_null(v, key).value_or(std::string_view());
            } else if (key == "metafield") {
                customer.discord_username = metafield(r, v);
            } else if (key == "__parentId") {
                parent(r, v);
            }
        });
        record_->kept =
            CustomerRecord{.customer = map_customer(customer), .profile = map_profile(customer)};
    }

    std::optional<std::string> metafield(const LineReader& r, od::value v) const {
        auto object = r.object_or_null(v, "metafield");
        if (!object) return std::nullopt;
        std::optional<std::string> value;
        std::optional<std::string> name_space;
        std::optional<std::string> key;
        r.fields(*object, [&](std::string_view field, od::value fv) {
            if (field == "value")
                value = owned(r.text_or_null(fv, "metafield.value"));
            else if (field == "namespace")
                name_space = owned(r.text_or_null(fv, "metafield.namespace"));
            else if (field == "key")
                key = owned(r.text_or_null(fv, "metafield.key"));
        });
        if ((name_space && *name_space != options_.metafield_namespace) ||
            (key && *key != options_.metafield_key))
            r.fail("metafield " + name_space.value_or("?") + "." + key.value_or("?") +
                   " is not the configured " + options_.metafield_namespace + "." +
                   options_.metafield_key);
        return value;
    }

    // The order of a line is read into `order_`, whose strings and lists
    // keep their capacity from line to line, so that reading allocates little
    // beyond the records kept.
    void read_order(const LineReader& r, od::object& object) {
        order_.gid.assign(id_);
        order_.name.clear();
        std::optional<std::string_view> parent_gid;
        std::optional<std::string_view> customer_gid;
        std::size_t fulfillments = 0;
        r.fields(object, [&](std::string_view key, od::value v) {
            if (key == "name") {
                order_.name.assign(r.text_or_null(v, key).value_or(std::string_view()));
            } else if (key == "__parentId") {
                parent_gid = parent(r, v);
                if (parent_gid) parent_.assign(*parent_gid);
            } else if (key == "customer") {
                customer_gid = order_customer(r, v);
            } else if (key == "fulfillments") {
                fulfillments = read_fulfillments(r, v);
            }
        });
        keep_fulfillments(fulfillments);
        const std::string* owner = nullptr;
        if (parent_gid && gid_type(parent_) == "Customer")
            owner = &parent_;
        else if (customer_gid)
            owner = &customer_;
        if (owner == nullptr)
            order_.customer_gid.reset();
        else
            put(order_.customer_gid, *owner);

        // What `add_order(..., TrackingFrom::timestamps)` files.
        OrderRecord out;
        std::string key = order_key(order_.gid);
        auto mapped = map_fulfillments(order_, key);
        auto tracking = tracking_from_timestamps(order_, key);
        if (order_.customer_gid) out.order = map_order(order_, key);
        if (mapped.empty() || tracking.empty()) out.key = key;
        if (!tracking.empty()) out.tracking = entry(tracking_entries_, key, std::move(tracking));
        if (!mapped.empty())
            out.fulfillments = entry(fulfillment_entries_, std::move(key), std::move(mapped));
        record_->kept = std::move(out);
    }

    // A map entry of `key` and `value`, made in `scratch`.
    template <typename Map, typename Value>
    static typename Map::node_type entry(Map& scratch, std::string key, Value value) {
        return scratch.extract(scratch.try_emplace(std::move(key), std::move(value)).first);
    }

    // `customer { id }`, kept in `customer_`.
    std::optional<std::string_view> order_customer(const LineReader& r, od::value v) {
        std::optional<std::string_view> gid;
        if (auto customer = r.object_or_null(v, "customer")) {
            r.fields(*customer, [&](std::string_view field, od::value cv) {
                if (field != "id") return;
                gid = r.text_or_null(cv, "customer.id");
                if (gid) customer_.assign(*gid);
            });
        }
        return gid;
    }

    // Reads the list into `order_.fulfillments`, returning how many it had.
    std::size_t read_fulfillments(const LineReader& r, od::value v) {
        std::size_t count = 0;
        if (auto list = r.array_or_null(v, "fulfillments")) {
            r.objects(*list, "fulfillments", [&](od::object& f, std::size_t) {
                fulfillment(r, f, next_fulfillment(count++));
            });
        }
        return count;
    }

    // Keeps the first `count` fulfillments; the others wait in `spare_`.
    void keep_fulfillments(std::size_t count) {
        auto& list = order_.fulfillments;
        while (list.size() > count) {
            spare_.push_back(std::move(list.back()));
            list.pop_back();
        }
    }

    // The `n`th fulfillment of `order_`, reusing one from an earlier line.
    Fulfillment& next_fulfillment(std::size_t n) {
        auto& list = order_.fulfillments;
        if (n < list.size()) return list[n];
        if (spare_.empty()) {
            list.emplace_back();
        } else {
            list.push_back(std::move(spare_.back()));
            spare_.pop_back();
        }
        return list.back();
    }

    // Sets `to` to `from`, in the string already there when there is one;
    // nothing (a null, or a field the line lacks) resets it.
    static void put(std::optional<std::string>& to, std::optional<std::string_view> from) {
        if (!from)
            to.reset();
        else if (to)
            to->assign(*from);
        else
            to.emplace(*from);
    }

    // Sets `texts[n]` to `text`, reusing the string there, and counts it.
    static void add_text(std::vector<std::string>& texts, std::size_t& n, std::string_view text) {
        if (n < texts.size())
            texts[n].assign(text);
        else
            texts.emplace_back(text);
        ++n;
    }

    // Fills `f` from `object`; a field the line lacks is reset.
    static void fulfillment(const LineReader& r, od::object& object, Fulfillment& f) {
        bool gid = false;
        std::optional<std::string_view> status;
        std::optional<std::string_view> created;
        std::optional<std::string_view> in_transit;
        std::optional<std::string_view> delivered;
        std::size_t numbers = 0;
        std::size_t urls = 0;
        r.fields(object, [&](std::string_view key, od::value v) {
            if (key == "id") {
                f.gid.assign(r.text_or_null(v, "fulfillments.id").value_or(std::string_view()));
                gid = true;
            } else if (key == "displayStatus") {
                status = r.text_or_null(v, "fulfillments.displayStatus");
            } else if (key == "createdAt") {
                created = r.text_or_null(v, "fulfillments.createdAt");
            } else if (key == "inTransitAt") {
                in_transit = r.text_or_null(v, "fulfillments.inTransitAt");
            } else if (key == "deliveredAt") {
                delivered = r.text_or_null(v, "fulfillments.deliveredAt");
            } else if (key == "trackingInfo") {
                tracking_info(r, v, f, numbers, urls);
            }
        });
        if (!gid) f.gid.clear();
        put(f.display_status, status);
        put(f.created_at, created);
        put(f.in_transit_at, in_transit);
        put(f.delivered_at, delivered);
        f.tracking_numbers.resize(numbers);
        f.tracking_urls.resize(urls);
        f.events.clear();
    }

    // `trackingInfo { number url }` into the fulfillment's lists, nulls left out.
    static void tracking_info(const LineReader& r, od::value v, Fulfillment& f,
                              std::size_t& numbers, std::size_t& urls) {
        auto list = r.array_or_null(v, "fulfillments.trackingInfo");
        if (!list) return;
        r.objects(*list, "fulfillments.trackingInfo", [&](od::object& t, std::size_t) {
            r.fields(t, [&](std::string_view field, od::value tv) {
                if (field == "number") {
                    if (auto n = r.text_or_null(tv, "trackingInfo.number"))
                        add_text(f.tracking_numbers, numbers, *n);
                } else if (field == "url") {
                    if (auto u = r.text_or_null(tv, "trackingInfo.url"))
                        add_text(f.tracking_urls, urls, *u);
                }
            });
        });
    }

    MappingOptions options_;
    od::parser parser_;
    Block* block_ = nullptr;
    Record* record_ = nullptr;
    bool trailing_ = false;
    std::string id_;
    Order order_;
    std::vector<Fulfillment> spare_;
    std::string parent_;
    std::string customer_;
    FulfillmentsByOrder fulfillment_entries_;
    TrackingByOrder tracking_entries_;
};

// Files parsed blocks in the store, in file order: checks parents and
// duplicates against the lines before, and reports the first fault.
class Filer {
public:
    explicit Filer(std::size_t expected_orders) {
        if (expected_orders == 0) return;
        store_.source.fulfillments_by_order.reserve(expected_orders);
        store_.source.tracking_by_order.reserve(expected_orders);
        orders_.reserve(expected_orders);
        // Customers: a few orders each.
        const std::size_t customers = expected_orders / 4;
        store_.source.orders_by_customer.reserve(customers);
        store_.customers.reserve(customers);
        store_.source.customer_profiles.reserve(customers);
        customers_.reserve(customers);
    }

    // Files the records of `block`; throws for the first fault in it.
    void file(Block& block) {
        if (block.crash) std::rethrow_exception(block.crash);
        for (Record& record : block.records) {
            check_parents(block, record);
            const bool last = &record == &block.records.back();
            if (last && block.fault && !block.fault->after_filing) throw fault(*block.fault);
            file(block, record);
        }
        if (block.fault) throw fault(*block.fault);
        lines_ += block.lines;
        if (block.read_failed) {
            if (block.read_error) std::rethrow_exception(block.read_error);
            throw ExportError(lines_ + 1, 0, "the export could not be read");
        }
    }

    // Files the fulfillments and tracking records of the block's orders, as
    // `add_order` does (empty lists are left out: a missing key answers the
    // same). Touches nothing `file` does, so that it may run beside it.
    void file_entries(Block& block) {
        auto& source = store_.source;
        for (Record& record : block.records) {
            if (auto* order = std::get_if<OrderRecord>(&record.kept)) {
                put(source.fulfillments_by_order, std::move(order->fulfillments), order->key);
                put(source.tracking_by_order, std::move(order->tracking), order->key);
            }
        }
    }

    Store finish() { return std::move(store_); }

private:
    ExportError fault(const Fault& f) const { return {lines_ + f.line, f.column, f.reason}; }

    static std::string_view text(const Block& block, Span span) {
        return std::string_view(block.texts).substr(span.offset, span.size);
    }

    // Each parent of a kept type must be on an earlier line.
    void check_parents(const Block& block, const Record& record) const {
        for (std::size_t p = record.parents_begin; p < record.parents_end; ++p) {
            const ParentRef& ref = block.parents[p];
            const std::string_view gid = text(block, ref.gid);
            const std::string_view type = gid_type(gid);
            const bool known =
                type == "Customer" ? customers_.contains(type, gid) : orders_.contains(type, gid);
            if (!known)
                throw ExportError(
                    lines_ + record.line, ref.column,
                    "parent " + std::string(gid) + " did not appear on an earlier line");
        }
    }

    [[noreturn]] void twice(const Record& record, std::string_view gid) const {
        throw ExportError(lines_ + record.line, 0,
                          std::string(gid) + " appeared on an earlier line");
    }

    // Files a customer, or an order under its customer; each once.
    void file(const Block& block, Record& record) {
        const std::string_view gid = text(block, record.gid);
        if (auto* customer = std::get_if<CustomerRecord>(&record.kept)) {
            if (!customers_.insert("Customer", gid)) twice(record, gid);
            store_.customers.push_back(std::move(customer->customer));
            store_.source.customer_profiles.push_back(std::move(customer->profile));
        } else if (auto* order = std::get_if<OrderRecord>(&record.kept)) {
            if (!orders_.insert("Order", gid)) twice(record, gid);
            if (order->order) file(*order->order);
        }
    }

    // Files an order under its customer, as `add_order` does.
    void file(ShopifyOrder& order) {
        // The orders of a customer mostly follow one another.
        const std::string& customer = order.customer_id;
        if (last_orders_ == nullptr || *last_customer_ != customer) {
            const auto it = store_.source.orders_by_customer.try_emplace(customer).first;
            last_customer_ = &it->first;
            last_orders_ = &it->second;
        }
        last_orders_->push_back(std::move(order));
    }

    // Inserts or replaces the entry `node`; without one, erases `key`.
    template <typename Map>
    static void put(Map& map, typename Map::node_type&& node, std::string_view key) {
        if (node.empty()) {
            if (const auto it = map.find(key); it != map.end()) map.erase(it);
            return;
        }
        auto result = map.insert(std::move(node));
        if (!result.inserted) result.position->second = std::move(result.node.mapped());
    }

    Store store_;
    IdSet customers_{false};
    IdSet orders_{true};
    std::size_t lines_ = 0;  // in the blocks filed
    // The list of the last order's customer (nodes do not move).
    const std::string* last_customer_ = nullptr;
    std::vector<ShopifyOrder>* last_orders_ = nullptr;
};

// Blocks parsed on `threads` threads while the calling thread reads the
// stream and files them in order, and one more thread files their map
// entries in order (`Filer::file_entries`). At most a few blocks per thread
// are held.
class Pipeline {
public:
    Pipeline(const MappingOptions& options, std::size_t threads) : slots_(threads * 3) {
        workers_.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads; ++i)
                workers_.emplace_back([this, &options] { work(options); });
        } catch (...) {
            stop();
            throw;
        }
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    ~Pipeline() { stop(); }

    // Reads `first`, then the rest of `reader`, into `filer`.
    void run(Block first, BlockReader& reader, Filer& filer) {
        mapper_ = std::thread([this, &filer] { map(filer); });
        const std::size_t count = slots_.size();
        slots_[0].block = std::move(first);
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(slots_.data());
            handed_ = 1;
        }
        work_ready_.notify_one();
        std::size_t read = 1;   // blocks handed out
        std::size_t filed = 0;  // blocks filed by this thread
        for (;;) {
            // A slot is free again once both filers are done with it.
            while (!reader.done() && read - std::min(filed, mapped()) < count) {
                Slot& slot = slots_[read % count];
                if (!reader.next(slot.block)) break;
                {
                    const std::lock_guard lock(mutex_);
                    slot.parsed = false;
                    queue_.push_back(&slot);
                    handed_ = ++read;
                }
                work_ready_.notify_one();
            }
            if (filed < read) {
                Slot& slot = slots_[filed % count];
                {
                    std::unique_lock lock(mutex_);
                    parsed_.wait(lock, [&] { return slot.parsed; });
                }
                filer.file(slot.block);
                ++filed;
                continue;
            }
            // All filed here: wait for the map entries to free a slot, or all.
            std::unique_lock lock(mutex_);
            if (reader.done()) {
                progress_.wait(lock, [&] { return mapped_ == read || map_error_; });
                if (map_error_) std::rethrow_exception(map_error_);
                return;
            }
            progress_.wait(lock, [&] { return read - mapped_ < count || map_error_; });
            if (map_error_) std::rethrow_exception(map_error_);
        }
    }

private:
    struct Slot {
        Block block;
        bool parsed = false;
    };

    std::size_t mapped() {
        const std::lock_guard lock(mutex_);
        if (map_error_) std::rethrow_exception(map_error_);
        return mapped_;
    }

    // Ends the threads once they are done with their blocks.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        parsed_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
        if (mapper_.joinable()) mapper_.join();
    }

    void work(const MappingOptions& options) {
        LineParser parser(options);
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                slot = queue_.front();
                queue_.pop_front();
            }
            parser.parse_block(slot->block);
            {
                const std::lock_guard lock(mutex_);
                slot->parsed = true;
            }
            parsed_.notify_all();
        }
    }

    // Files the map entries of the blocks in order.
    void map(Filer& filer) {
        const std::size_t count = slots_.size();
        for (std::size_t next = 0;; ++next) {
            Slot* slot = &slots_[next % count];
            {
                std::unique_lock lock(mutex_);
                parsed_.wait(lock, [&] { return stopping_ || (next < handed_ && slot->parsed); });
                if (stopping_) return;
            }
            try {
                filer.file_entries(slot->block);
            } catch (...) {
                const std::lock_guard lock(mutex_);
                map_error_ = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                if (!map_error_) ++mapped_;
            }
            progress_.notify_one();
            if (map_error_) return;
        }
    }

    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable parsed_;
    std::condition_variable progress_;
    std::deque<Slot*> queue_;
    std::size_t handed_ = 0;  // blocks handed out
    std::size_t mapped_ = 0;  // blocks whose map entries are filed
    std::exception_ptr map_error_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::thread mapper_;
};

std::size_t thread_count(const ExportReadOptions& read) {
    if (read.threads != 0) return read.threads;
    constexpr std::size_t most = 8;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, most);
}

Store read_export(std::istream& in, const MappingOptions& options, const ExportReadOptions& read,
                  std::size_t expected_orders) {
    Filer filer(expected_orders);
    BlockReader reader(in, read.block_bytes);
    Block block;
    if (!reader.next(block)) return filer.finish();
    const std::size_t threads = thread_count(read);
    // An export of one block is read on this thread alone.
    if (threads == 1 || reader.done()) {
        LineParser parser(options);
        for (;;) {
            parser.parse_block(block);
            filer.file(block);
            filer.file_entries(block);
            if (reader.done() || !reader.next(block)) break;
        }
    } else {
        Pipeline pipeline(options, threads);
        pipeline.run(std::move(block), reader, filer);
    }
    return filer.finish();
}

// Tables sized for two orders per KiB of export (an order line with its
// fulfillments is 0.3 to 1 KiB), so that they seldom grow: each growth
// relinks every entry. Their buckets cost about 5 % of the file size, and at
// most some 100 MB.
std::size_t expected_orders(std::uintmax_t bytes) {
    constexpr std::uintmax_t most = std::uintmax_t{1} << 22U;
    return static_cast<std::size_t>(std::min(bytes >> 9U, most));
}

}  // namespace

Store read_bulk_export(std::istream& in, const MappingOptions& options,
                       const ExportReadOptions& read) {
    return read_export(in, options, read, expected_orders(read.size_hint));
}

Store read_bulk_export(const std::filesystem::path& path, const MappingOptions& options,
                       const ExportReadOptions& read) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ExportError(0, 0, path.string() + ": cannot be opened");
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(path, error);
    ExportReadOptions sized = read;
    if (sized.size_hint == 0 && !error) sized.size_hint = static_cast<std::size_t>(bytes);
    return read_bulk_export(in, options, sized);
}

bool looks_like_bulk_export(std::string_view head) {
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(start, end - start);
        start = end + 1;
        if (is_blank(line)) continue;
        const simdjson::padded_string padded(line);
        od::parser parser;
        od::document doc;
        od::object object;
        std::string_view id;
        if (parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
            doc.get_object().get(object) != simdjson::SUCCESS ||
            object.find_field_unordered("id").get_string().get(id) != simdjson::SUCCESS)
            return false;
        return id.substr(0, gid_prefix.size()) == gid_prefix;
    }
    return false;
}

}  // namespace service::shopify
