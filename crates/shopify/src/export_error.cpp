// ExportError: a bulk-export fault and its place.

#include <string>

#include <service/shopify/bulk_export.hpp>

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

}  // namespace service::shopify
