/*
 * Builds the text that what() returns for a failed Shopify call, and keeps its parts as separate
 * fields.
 */
#include "service/shopify/api_error.hpp"

#include <utility>

namespace service::shopify {
namespace {

// Status 0 and empty parts are left out: ("orders", 429, "HTTP", "slow") gives "Shopify orders:
// HTTP 429: slow".
std::string describe(const std::string& operation, int http_status, const std::string& code,
                     const std::string& message) {
    std::string text = "Shopify " + operation;
    if (http_status != 0) text += ": HTTP " + std::to_string(http_status);
    // "HTTP" says no more than the status before it.
    if (!code.empty() && !(code == "HTTP" && http_status != 0)) text += ": " + code;
    if (!message.empty()) text += ": " + message;
    return text;
}

}  // namespace

// The base is initialised before the members, so describe reads the strings before they are moved
// from.
ApiError::ApiError(std::string operation, int http_status, std::string error_code,
                   std::string message)
    : std::runtime_error(describe(operation, http_status, error_code, message)),
      operation_(std::move(operation)),
      http_status_(http_status),
      error_code_(std::move(error_code)),
      message_(std::move(message)) {}

}  // namespace service::shopify
