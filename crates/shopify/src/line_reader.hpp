// Typed access to the JSON of one export line, whose faults name the line
// and the column.

#ifndef SERVICE_SHOPIFY_SRC_LINE_READER_HPP_
#define SERVICE_SHOPIFY_SRC_LINE_READER_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <service/shopify/bulk_export.hpp>
#include <simdjson.h>

namespace service::shopify::detail {

namespace od = simdjson::ondemand;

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

    // Calls `visit(reader, element, index)` for each element of `array`,
    // which must be objects; `reader` reads the element (this one: a line
    // names places by line and column alone).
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
            visit(*this, object, index++);
        }
    }

private:
    std::size_t number_;
    std::string_view line_;
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_LINE_READER_HPP_
