// Webhook signatures over OpenSSL's libcrypto: Shopify's HMAC-SHA256 check of
// a delivery (compared in constant time), the signature of the generic event
// sent out, and SHA-256.

#include "service/notify/signature.hpp"

#include <array>
#include <cstddef>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "service/base/ascii.hpp"
#include "service/base/constant_time.hpp"
#include "service/notify/notify_error.hpp"

namespace service::notify {
namespace {

constexpr std::size_t kDigestSize = 32;
// The base64 of 32 bytes: 43 characters and one '='.
constexpr std::size_t kBase64Size = 44;

using Digest = std::array<unsigned char, kDigestSize>;

// False only if libcrypto fails (out of memory); `key` may be empty.
bool hmac_sha256(std::string_view key, std::string_view data, Digest& out) {
    unsigned int length = 0;
    const unsigned char* result =
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
    return result != nullptr && length == kDigestSize;
}

}  // namespace

bool verify_shopify_hmac(std::string_view raw_body, std::string_view header_value,
                         std::span<const std::string> secrets) {
    // Compared as text against the canonical encoding of each expected
    // digest: no decoder sees the untrusted header, and a non-canonical or
    // garbled one simply differs.
    const std::string_view presented = base::ascii_trim(header_value);
    if (presented.size() != kBase64Size) return false;
    bool matched = false;
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        Digest digest{};
        if (!hmac_sha256(secret, raw_body, digest)) continue;
        // EVP_EncodeBlock writes 44 characters and a NUL.
        std::array<unsigned char, kBase64Size + 1> expected{};
        if (EVP_EncodeBlock(expected.data(), digest.data(), static_cast<int>(digest.size())) !=
            static_cast<int>(kBase64Size))
            continue;
        // Every secret is tried, so the time does not tell which one matched.
        if (base::constant_time_equals(
                presented,
                std::string_view(reinterpret_cast<const char*>(expected.data()), kBase64Size)))
            matched = true;
        OPENSSL_cleanse(digest.data(), digest.size());
    }
    return matched;
}

std::string sign_body(std::string_view body, std::string_view secret) {
    if (secret.empty()) throw NotifyError("the signing secret is empty");
    Digest digest{};
    if (!hmac_sha256(secret, body, digest)) throw NotifyError("HMAC-SHA256 failed");
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * kDigestSize);
    for (const unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4U]);
        hex.push_back(kHex[byte & 0x0FU]);
    }
    return hex;
}

std::string sha256(std::span<const std::string_view> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    bool ok = context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    for (const std::string_view part : parts) {
        ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
    }
    Digest digest{};
    unsigned int size = 0;
    ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &size) == 1 && size == kDigestSize;
    if (!ok) throw NotifyError("SHA-256 failed");
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace service::notify
