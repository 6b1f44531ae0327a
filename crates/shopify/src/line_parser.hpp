// Parsing an export's lines into records, one parser per thread.

#ifndef SERVICE_SHOPIFY_SRC_LINE_PARSER_HPP_
#define SERVICE_SHOPIFY_SRC_LINE_PARSER_HPP_

#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <service/shopify/bulk_export.hpp>
#include <service/shopify/mapping.hpp>
#include <simdjson.h>

#include "decoders.hpp"
#include "export_block.hpp"
#include "gid.hpp"
#include "keyed.hpp"
#include "line_reader.hpp"

namespace service::shopify::detail {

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
        decode_customer(r, object, customer_, options_, [&](std::string_view key, od::value v) {
            if (key == "__parentId") parent(r, v);
        });
        record_->kept =
            CustomerRecord{.customer = map_customer(customer_), .profile = map_profile(customer_)};
    }

    // The order of a line is read into `order_`, whose strings and lists
    // keep their capacity from line to line, so that reading allocates little
    // beyond the records kept. Its customer is the parent when that is a
    // customer, otherwise its `customer { id }`.
    void read_order(const LineReader& r, od::object& object) {
        bool parent_is_customer = false;
        decode_order(r, object, order_, spare_, [&](std::string_view key, od::value v) {
            if (key != "__parentId") return;
            const auto parent_gid = parent(r, v);
            parent_is_customer = parent_gid && gid_type(*parent_gid) == "Customer";
            if (parent_is_customer) parent_.assign(*parent_gid);
        });
        if (parent_is_customer) put_text(order_.customer_gid, parent_);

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

    MappingOptions options_;
    od::parser parser_;
    Block* block_ = nullptr;
    Record* record_ = nullptr;
    bool trailing_ = false;
    std::string id_;
    Order order_;
    std::vector<Fulfillment> spare_;
    std::string parent_;
    Customer customer_;
    FulfillmentsByOrder fulfillment_entries_;
    TrackingByOrder tracking_entries_;
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_LINE_PARSER_HPP_
