/*
 * Checks Ed25519 signatures over a timestamp followed directly by a body. PublicKey::from_hex
 * turns 64 hex digits into an OpenSSL key held through a shared_ptr, and verify uses that key
 * against a signature of 128 hex digits. Malformed hex and OpenSSL failures come back as an empty
 * optional or false, not as exceptions.
 */
#include "service/discord/signature.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

namespace service::discord {

// Owns the EVP_PKEY and frees it once; a copy would free the same pointer twice.
struct PublicKey::Key {
    EVP_PKEY* pkey = nullptr;
    explicit Key(EVP_PKEY* key) : pkey(key) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly `out.size()` bytes from twice as many hex digits; false otherwise.
template <std::size_t N>
bool from_hex(std::string_view hex, std::array<unsigned char, N>& out) {
    if (hex.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int high = hex_digit(hex[2 * i]);
        const int low = hex_digit(hex[2 * i + 1]);
        // Earlier bytes are already written by now, so out counts only when the result is true.
        if (high < 0 || low < 0) return false;
        // For example "d7" gives 13 * 16 + 7 = 215.
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<PublicKey> PublicKey::from_hex(std::string_view hex) {
    std::array<unsigned char, 32> raw{};
    // The namespace is spelled out because the member of the same name hides the helper here.
    if (!discord::from_hex(hex, raw)) return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    if (key == nullptr) return std::nullopt;
    return PublicKey(std::make_shared<const Key>(key));
}

bool PublicKey::verify(std::string_view signature_hex, std::string_view timestamp,
                       std::string_view body) const noexcept {
    std::array<unsigned char, 64> signature{};
    if (!key_ || !discord::from_hex(signature_hex, signature)) return false;
    // Growing the buffer can throw, and an exception leaving a noexcept function would end the
    // program.
    try {
        // Ed25519 signs the message whole: timestamp and body in one buffer,
        // kept per thread so that a verify allocates nothing once warm.
        thread_local std::string message;
        message.assign(timestamp);
        message.append(body);
        thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
        if (!context) return false;
        EVP_MD_CTX_reset(context.get());
        // The digest stays null because Ed25519 does its own hashing.
        if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_->pkey) != 1) {
            return false;
        }
        // Failures are 0 or negative, so the result is compared with 1.
        return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
    } catch (...) {
        return false;
    }
}

}  // namespace service::discord
