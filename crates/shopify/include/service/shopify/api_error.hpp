// The one exception type of the live Shopify connector.

#ifndef SERVICE_SHOPIFY_API_ERROR_HPP_
#define SERVICE_SHOPIFY_API_ERROR_HPP_

#include <stdexcept>
#include <string>

namespace service::shopify {

// A request to Shopify that failed for good: refused, malformed, or still
// failing after the allowed attempts. `what()` reads
// "Shopify <operation>: HTTP <status>: <code>: <message>" (the parts that are
// known). No part ever holds the access token: the connector removes it from
// every text it did not write itself.
class ApiError : public std::runtime_error {
public:
    ApiError(std::string operation, int http_status, std::string error_code, std::string message);

    // The connector's name for what was being done, e.g. "orders_for_customer".
    const std::string& operation() const noexcept { return operation_; }
    // The last HTTP status received; 0 when no answer came (timeout, refused
    // connection, a setting rejected before any request).
    int http_status() const noexcept { return http_status_; }
    // Shopify's `errors[].extensions.code` (`THROTTLED`, `ACCESS_DENIED`, ...),
    // or the connector's own: "TIMEOUT", "CONNECTION", "TLS", "HTTP",
    // "MALFORMED_RESPONSE", "GRAPHQL", "BULK_OPERATION", "SETTINGS",
    // "TOO_LARGE" (an answer, its headers or a connection past its cap),
    // "DEADLINE" (a call or bulk export past its deadline), "DOWNLOAD" (the
    // temporary file of a bulk result), "MAX_COST_EXCEEDED" (also when a
    // query costs more than the store's whole bucket holds), "USER_ERRORS"
    // (a mutation's userErrors), "MALFORMED_WEBHOOK" (a webhook body that
    // `read_webhook` refuses; operation "webhook").
    const std::string& error_code() const noexcept { return error_code_; }
    // Shopify's or the transport's message; text from outside is made
    // printable (`printable.hpp`) and cut to 300 bytes.
    const std::string& message() const noexcept { return message_; }

private:
    std::string operation_;
    int http_status_;
    std::string error_code_;
    std::string message_;
};

}  // namespace service::shopify

#endif  // SERVICE_SHOPIFY_API_ERROR_HPP_
