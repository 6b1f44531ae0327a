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

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_LINE_PARSER_HPP_
