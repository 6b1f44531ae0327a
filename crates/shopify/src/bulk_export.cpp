#include <string>

#include <service/shopify/bulk_export.hpp>

namespace service::shopify {

ExportError::ExportError(std::size_t line, const std::string& reason)
    : std::runtime_error(line == 0 ? reason : "line " + std::to_string(line) + ": " + reason),
      line_(line) {}

}  // namespace service::shopify
