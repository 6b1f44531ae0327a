// HMAC-SHA256 signatures: checking the `X-Shopify-Hmac-SHA256` header of a
// Shopify webhook delivery, and signing the body of a generic notification.

#ifndef SERVICE_NOTIFY_SIGNATURE_HPP_
#define SERVICE_NOTIFY_SIGNATURE_HPP_

#include <span>
#include <string>
#include <string_view>

namespace service::notify {

// The header that carries `sign_body`'s signature on a generic notification.
inline constexpr std::string_view kSignatureHeader = "X-Shopify-Sync-Signature-SHA256";

// Whether `header_value` (the `X-Shopify-Hmac-SHA256` header: the base64 of
// the HMAC-SHA256 of `raw_body`) matches the HMAC of `raw_body` under any of
// `secrets`, e.g. the app's current client secret and, during a rotation, the
// previous one. `raw_body` must be the bytes as received, before any parsing.
// The header must be the canonical 44-character base64 (padding included),
// optionally surrounded by spaces or tabs; anything else (empty, truncated,
// garbled, another length) is false. An empty secret never matches, and no
// secrets at all is false. Each comparison takes the same time wherever the
// texts differ (CRYPTO_memcmp). Never throws.
bool verify_shopify_hmac(std::string_view raw_body, std::string_view header_value,
                         std::span<const std::string> secrets);

// The value of `kSignatureHeader` for `body`: the HMAC-SHA256 of the exact
// bytes of `body` keyed with `secret`, as 64 lower-case hex digits (no prefix).
// A receiver recomputes it over the raw body it got and compares in constant
// time. Throws `NotifyError` for an empty secret.
std::string sign_body(std::string_view body, std::string_view secret);

// The SHA-256 of `parts` one after the other: 32 raw bytes. Throws
// `NotifyError` when the digest cannot be made.
std::string sha256(std::span<const std::string_view> parts);

}  // namespace service::notify

#endif  // SERVICE_NOTIFY_SIGNATURE_HPP_
