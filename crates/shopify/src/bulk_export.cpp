#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <service/shopify/bulk_export.hpp>
#include <simdjson.h>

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

// The ids of the objects kept so far, of one type. A gid of the plain form
// "gid://shopify/<Type>/<number>" is held as its number, any other as text.
// For orders, ids are compared as `order_key`s (leading zeros do not count);
// for other types, as texts.
class IdSet {
public:
    explicit IdSet(bool by_order_key) : by_order_key_(by_order_key) {}

    // Adds `gid` of type `type`; false when it was there already.
    bool insert(std::string_view type, std::string_view gid) {
        if (const auto n = number(type, gid)) return numbers_.insert(*n).second;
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
    std::unordered_set<std::uint64_t> numbers_;
    std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
};

bool is_blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Splits a stream into lines, keeping at least SIMDJSON_PADDING readable
// bytes after every line, as simdjson requires. Memory: the longest line plus
// one read block.
class LineSplitter {
public:
    explicit LineSplitter(std::istream& in)
        : in_(in), buffer_(block + simdjson::SIMDJSON_PADDING) {}

    // The next line without its '\n', or nothing at the end of the stream.
    // The view lasts until the next call; `capacity()` gives the readable
    // bytes from its start.
    std::optional<std::string_view> next() {
        for (;;) {
            const char* base = buffer_.data();
            const void* nl = std::memchr(base + start_, '\n', filled_ - start_);
            if (nl != nullptr) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
                return take(end, end + 1);
            }
            if (eof_) {
                if (start_ == filled_) return std::nullopt;
                return take(filled_, filled_);
            }
            refill();
        }
    }

    std::size_t capacity() const { return buffer_.size() - line_start_; }

private:
    static constexpr std::size_t block = std::size_t{64} << 10;

    std::string_view take(std::size_t end, std::size_t next_start) {
        line_start_ = start_;
        start_ = next_start;
        return {buffer_.data() + line_start_, end - line_start_};
    }

    void refill() {
        // Keep the unfinished line, at the front; grow when it fills the buffer.
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(filled_), buffer_.begin());
        filled_ -= start_;
        start_ = 0;
        const std::size_t room = buffer_.size() - simdjson::SIMDJSON_PADDING;
        if (filled_ == room) buffer_.resize(room * 2 + simdjson::SIMDJSON_PADDING);
        const std::size_t want = buffer_.size() - simdjson::SIMDJSON_PADDING - filled_;
        in_.read(buffer_.data() + filled_, static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in_.gcount());
        filled_ += got;
        if (in_.bad()) throw ExportError(0, 0, "the export could not be read");
        if (got < want) eof_ = true;
    }

    std::istream& in_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
    std::size_t line_start_ = 0;
    bool eof_ = false;
};

// One line's parse: reports faults with the line number and the column.
class LineReader {
public:
    LineReader(std::size_t number, std::string_view line) : number_(number), line_(line) {}

    [[noreturn]] void fail(const std::string& reason) const {
        throw ExportError(number_, 0, reason);
    }

    [[noreturn]] void fail_at(const char* where, const std::string& reason) const {
        std::size_t column = 0;
        if (where >= line_.data() && where <= line_.data() + line_.size())
            column = static_cast<std::size_t>(where - line_.data()) + 1;
        throw ExportError(number_, column, reason);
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

class ExportReader {
public:
    ExportReader(MappingOptions options, std::size_t expected_orders)
        : options_(std::move(options)) {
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

    void line(std::size_t number, std::string_view text, std::size_t capacity) {
        if (is_blank(text)) return;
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

        if (type == "Customer") {
            read_customer(r, object);
        } else if (type == "Order") {
            read_order(r, object);
        } else {
            // A type the mapping does not use: checked for shape only.
            r.fields(object, [](std::string_view, od::value) {});
        }
        // At the end of the document there is no current location left.
        if (current(doc) != nullptr) r.fail("more after the object");
    }

    Store finish() { return std::move(store_); }

private:
    static const char* current(od::document& doc) {
        const char* where = nullptr;
        if (doc.current_location().get(where) != simdjson::SUCCESS) return nullptr;
        return where;
    }

    // Reads "__parentId"; a parent of a kept type must have been read.
    std::optional<std::string_view> parent(const LineReader& r, od::value v) const {
        const char* where = LineReader::location(v);  // once a line: cheap enough
        const auto text = r.text_or_null(v, "__parentId");
        if (!text) return std::nullopt;
        const std::string_view type = gid_type(*text);
        const bool known = (type == "Customer" && customers_.contains(type, *text)) ||
                           (type == "Order" && orders_.contains(type, *text));
        if ((type == "Customer" || type == "Order") && !known)
            r.fail_at(where, "parent " + std::string(*text) + " did not appear on an earlier line");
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
        if (!customers_.insert("Customer", customer.gid))
            r.fail(customer.gid + " appeared on an earlier line");
        add_customer(store_, customer);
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
        if (!orders_.insert("Order", order_.gid))
            r.fail(order_.gid + " appeared on an earlier line");
        add_order(store_, order_, TrackingFrom::timestamps);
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
    std::string id_;
    Order order_;
    std::vector<Fulfillment> spare_;
    std::string parent_;
    std::string customer_;
    Store store_;
    IdSet customers_{false};
    IdSet orders_{true};
};

}  // namespace

namespace {

Store read_export(std::istream& in, const MappingOptions& options, std::size_t expected_orders) {
    ExportReader reader(options, expected_orders);
    LineSplitter lines(in);
    std::size_t number = 0;
    try {
        while (const auto text = lines.next()) reader.line(++number, *text, lines.capacity());
    } catch (const ExportError& e) {
        if (e.line() == 0) throw ExportError(number + 1, 0, e.reason());
        throw;
    }
    return reader.finish();
}

}  // namespace

Store read_bulk_export(std::istream& in, const MappingOptions& options) {
    return read_export(in, options, 0);
}

Store read_bulk_export(const std::filesystem::path& path, const MappingOptions& options) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ExportError(0, 0, path.string() + ": cannot be opened");
    // Tables sized for two orders per KiB of file (an order line with its
    // fulfillments is 0.3 to 1 KiB), so that they seldom grow: each growth
    // relinks every entry. Their buckets cost about 5 % of the file size, and
    // at most some 100 MB.
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(path, error);
    constexpr std::uintmax_t most = std::uintmax_t{1} << 22U;
    const std::size_t expected = error ? 0 : static_cast<std::size_t>(std::min(bytes >> 9U, most));
    return read_export(in, options, expected);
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
