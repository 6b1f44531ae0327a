// Discord's signature on an interaction: Ed25519 over the bytes of the
// X-Signature-Timestamp header followed by the raw request body, with the
// application's public key (OpenSSL 3).

#ifndef SERVICE_DISCORD_SIGNATURE_HPP_
#define SERVICE_DISCORD_SIGNATURE_HPP_

#include <memory>
#include <optional>
#include <string_view>

namespace service::discord {

inline constexpr std::string_view kSignatureHeader = "X-Signature-Ed25519";
inline constexpr std::string_view kTimestampHeader = "X-Signature-Timestamp";

// The application's "Public Key" (`verify_key`). Copies share the key; safe
// to use from many threads at once.
class PublicKey {
public:
    // Absent unless `hex` is exactly 64 hex digits (either case) that OpenSSL
    // takes as an Ed25519 public key.
    static std::optional<PublicKey> from_hex(std::string_view hex);

    // Whether `signature_hex` (128 hex digits) is this key's signature of
    // `timestamp` followed directly by `body`, the bytes as received. False
    // for anything else: empty, another length, a non-hex digit. Never throws.
    bool verify(std::string_view signature_hex, std::string_view timestamp,
                std::string_view body) const noexcept;

private:
    struct Key;
    explicit PublicKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
    std::shared_ptr<const Key> key_;
};

}  // namespace service::discord

#endif  // SERVICE_DISCORD_SIGNATURE_HPP_
