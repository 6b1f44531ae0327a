// Typed access to the JSON of a live Admin API answer, for the decoders
// (decoders.hpp): a fault is an `ApiError` (MALFORMED_RESPONSE) that names
// the connector's operation, the GraphQL operation and the JSON path of the
// value, e.g. "CustomerOrders answer at data.customer.orders.nodes[3]:
// \"name\" must be a text or null".

#ifndef SERVICE_SHOPIFY_SRC_ANSWER_READER_HPP_
#define SERVICE_SHOPIFY_SRC_ANSWER_READER_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <service/shopify/api_error.hpp>
#include <simdjson.h>

namespace service::shopify::detail {

class AnswerReader {
public:
    using od_value = simdjson::ondemand::value;
    using od_object = simdjson::ondemand::object;
    using od_array = simdjson::ondemand::array;

    // `what` is the connector's operation ("orders_for_customer"),
    // `operation` the GraphQL one ("CustomerOrders"); `path` is where the
    // values read stand ("data").
    AnswerReader(std::string_view what, std::string_view operation, std::string path)
        : what_(what), operation_(operation), path_(std::move(path)) {}

    // A reader of the value at `key` under this one's, or of its element `index`.
    AnswerReader at(std::string_view key) const {
        return {what_, operation_, path_ + "." + std::string(key)};
    }
    AnswerReader at(std::string_view key, std::size_t index) const {
        return {what_, operation_,
                path_ + "." + std::string(key) + "[" + std::to_string(index) + "]"};
    }

    const std::string& path() const { return path_; }

    [[noreturn]] void fail(const std::string& reason) const {
        throw ApiError(std::string(what_), 200, "MALFORMED_RESPONSE",
                       std::string(operation_) + " answer at " + path_ + ": " + reason);
    }

    [[noreturn]] void fail_json(simdjson::error_code error) const {
        fail(std::string("not valid JSON (") + simdjson::error_message(error) + ")");
    }

    simdjson::ondemand::json_type type_of(od_value& v) const {
        simdjson::ondemand::json_type type{};
        if (const auto error = v.type().get(type)) fail_json(error);
        return type;
    }

    // A text; anything else is a fault naming `field`.
    std::string_view text(od_value v, std::string_view field) const {
        std::string_view text;
        if (type_of(v) != simdjson::ondemand::json_type::string ||
            v.get_string().get(text) != simdjson::SUCCESS)
            wrong(field, "a text");
        return text;
    }

    // A text or null.
    std::optional<std::string_view> text_or_null(od_value v, std::string_view field) const {
        const auto type = type_of(v);
        if (type == simdjson::ondemand::json_type::null) return std::nullopt;
        if (type != simdjson::ondemand::json_type::string) wrong(field, "a text or null");
        std::string_view text;
        if (const auto error = v.get_string().get(text)) fail_json(error);
        return text;
    }

    bool boolean(od_value v, std::string_view field) const {
        bool value = false;
        if (v.get_bool().get(value) != simdjson::SUCCESS) wrong(field, "true or false");
        return value;
    }

    // An object, or nothing for null.
    std::optional<od_object> object_or_null(od_value v, std::string_view field) const {
        const auto type = type_of(v);
        if (type == simdjson::ondemand::json_type::null) return std::nullopt;
        if (type != simdjson::ondemand::json_type::object) wrong(field, "an object or null");
        od_object object;
        if (const auto error = v.get_object().get(object)) fail_json(error);
        return object;
    }

    // An array, or nothing for null.
    std::optional<od_array> array_or_null(od_value v, std::string_view field) const {
        const auto type = type_of(v);
        if (type == simdjson::ondemand::json_type::null) return std::nullopt;
        if (type != simdjson::ondemand::json_type::array) wrong(field, "a list or null");
        od_array array;
        if (const auto error = v.get_array().get(array)) fail_json(error);
        return array;
    }

    // Calls `visit(key, value)` for each field of `object`.
    template <typename Visit>
    void fields(od_object& object, Visit&& visit) const {
        for (auto result : object) {
            if (result.error() != simdjson::SUCCESS) fail_json(result.error());
            simdjson::ondemand::field& field = result.value_unsafe();
            std::string_view key;
            if (const auto error = field.unescaped_key().get(key)) fail_json(error);
            visit(key, field.value());
        }
    }

    // Calls `visit(reader, element, index)` for each element of `array`,
    // which must be objects; `reader` stands at the element: `field`'s last
    // part, then the index.
    template <typename Visit>
    void objects(od_array& array, std::string_view field, Visit&& visit) const {
        const std::size_t dot = field.rfind('.');
        const std::string_view key = dot == std::string_view::npos ? field : field.substr(dot + 1);
        std::size_t index = 0;
        for (auto result : array) {
            if (result.error() != simdjson::SUCCESS) fail_json(result.error());
            od_value element = result.value_unsafe();
            const AnswerReader reader = at(key, index);
            if (reader.type_of(element) != simdjson::ondemand::json_type::object)
                reader.fail("each entry of \"" + std::string(field) + "\" must be an object");
            od_object object;
            if (const auto error = element.get_object().get(object)) reader.fail_json(error);
            visit(reader, object, index++);
        }
    }

private:
    [[noreturn]] void wrong(std::string_view field, std::string_view what) const {
        fail("\"" + std::string(field) + "\" must be " + std::string(what));
    }

    std::string_view what_;
    std::string_view operation_;
    std::string path_;
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_ANSWER_READER_HPP_
