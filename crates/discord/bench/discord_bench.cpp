// What the endpoint spends on one interaction besides HTTP: the Ed25519
// verify (the layer's, and OpenSSL's bare EVP_DigestVerify with a context
// made for each call), the interaction's read and its answer's body.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "service/discord/answer.hpp"
#include "service/discord/interaction.hpp"
#include "service/discord/signature.hpp"

namespace {

using namespace service::discord;

// The adjacent raw literals join into one string with no bytes between them. The same bytes are
// signed, verified and parsed, so a change in length shifts the verify and parse timings; the
// signature follows by itself, being made at run time.
const std::string kBody =
    R"({"app_permissions":"562949953601536","application_id":"1100000000000000000",)"
    R"("channel_id":"1100000000000000001","data":{"id":"1100000000000000002",)"
    R"("name":"where-is-my-order","type":1},"entitlements":[],"guild_id":"1100000000000000003",)"
    R"("id":"1200000000000000000","locale":"en-US","member":{"nick":null,"permissions":"0",)"
    R"("roles":[],"user":{"avatar":null,"discriminator":"0","global_name":"Alice",)"
    R"("id":"1001","username":"alice"}},"token":"aW50ZXJhY3Rpb246MTIwMDAwMDAwMDAwMDAwMDAwMA",)"
    R"("type":2,"version":1})";
const std::string kTimestamp = "1767225600";

// The key and signature in the forms the two verify benchmarks take: hex text for the layer, an
// OpenSSL key handle for the bare call. The handle stays valid for the whole run.
struct Signed {
    std::string public_hex;
    std::string signature_hex;
    EVP_PKEY* public_key = nullptr;
};

// High nibble first, two digits a byte: 0xa3 gives "a3", so a 32-byte key becomes 64 characters.
std::string hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The static is filled on the first call only, so key generation and signing stay out of the timed
// loops, and both verify benchmarks check the same signature.
const Signed& signed_body() {
    static const Signed made = [] {
        Signed out;
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key);
        EVP_PKEY_CTX_free(context);
        unsigned char raw[32];
        std::size_t raw_size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &raw_size);
        out.public_hex = hex(raw, raw_size);
        // Timestamp first, then the body, with no separator: the signature covers exactly this
        // order of bytes.
        const std::string message = kTimestamp + kBody;
        unsigned char signature[64];
        std::size_t signature_size = sizeof signature;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // No digest is named because Ed25519 does its own hashing; it also signs only in one shot,
        // hence no update and final calls.
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(md, signature, &signature_size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(md);
        out.signature_hex = hex(signature, signature_size);
        // Built from the raw public bytes alone, so it does not depend on the key pair freed next.
        out.public_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, raw_size);
        EVP_PKEY_free(key);
        return out;
    }();
    return made;
}

void bare_verify(benchmark::State& state) {
    const Signed& made = signed_body();
    const std::string message = kTimestamp + kBody;
    unsigned char signature[64];
    // Decoded before the timed loop: byte 1 comes from characters 2 and 3. The layer is handed the
    // hex itself, so its handling of that text counts in its time.
    for (std::size_t i = 0; i < 64; ++i) {
        signature[i] =
            static_cast<unsigned char>(std::stoi(made.signature_hex.substr(2 * i, 2), nullptr, 16));
    }
    for (auto _ : state) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, made.public_key);
        const int ok = EVP_DigestVerify(md, signature, sizeof signature,
                                        reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size());
        EVP_MD_CTX_free(md);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(bare_verify);

void layer_verify(benchmark::State& state) {
    const Signed& made = signed_body();
    // Made once, so reading the key from hex is not timed.
    const PublicKey key = *PublicKey::from_hex(made.public_hex);
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.verify(made.signature_hex, kTimestamp, kBody));
    }
}
BENCHMARK(layer_verify);

void parse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_interaction(kBody));
}
BENCHMARK(parse);

void answer(benchmark::State& state) {
    // Built outside the loop, so only the writing of the body is timed. `ephemeral` keeps its
    // default of true, and every text is within its limit, so no cutting is measured.
    const Message message{
        .content = "Your order on its way:",
        .embeds = {{.title = "Order #1001",
                    .fields = {{.name = "Shipping", .value = "On its way"},
                               {.name = "Carrier tracking", .value = "In transit with the carrier"},
                               {.name = "Tracking number", .value = "1Z999AA10123456784"}}}},
        .buttons = {{.label = "Track #1001", .url = "https://track.example/1Z999AA10123456784"}}};
    for (auto _ : state) benchmark::DoNotOptimize(message_answer(message));
}
BENCHMARK(answer);

}  // namespace

BENCHMARK_MAIN();
