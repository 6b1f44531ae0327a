// The interactions endpoint's checks before any answer, on a clock the test
// holds: the replay window's edges, the ids remembered in bounded memory,
// and another application's interactions. Signed with a key made here
// (OpenSSL), over a real SQLite file.

#include "service/server/discord_endpoint.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "service/server/catalog.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace service::server;
namespace discord = service::discord;
using SystemClock = std::chrono::system_clock;

constexpr std::int64_t kNow = 1'767'225'600;

std::string hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// An Ed25519 key of the test's own, playing Discord.
class Signer {
public:
    Signer() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~Signer() { EVP_PKEY_free(key_); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    discord::PublicKey public_key() const {
        unsigned char raw[32];
        std::size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &size);
        return *discord::PublicKey::from_hex(hex(raw, size));
    }
    std::string sign(const std::string& timestamp, const std::string& body) const {
        const std::string message = timestamp + body;
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(context);
        return hex(signature, size);
    }

private:
    EVP_PKEY* key_ = nullptr;
};

std::string ping(std::uint64_t id, const char* application = "42") {
    return R"({"type":1,"id":")" + std::to_string(id) + R"(","application_id":")" + application +
           R"("})";
}

struct Endpoint {
    explicit Endpoint(std::size_t remembered = 1000)
        : catalog(service::state::Connection(dir / "state.db"), 1), endpoint(catalog, [&] {
              DiscordOptions options{.key = signer.public_key()};
              options.application_id = "42";
              options.remembered_ids = remembered;
              options.now = [this] { return SystemClock::time_point(std::chrono::seconds(now)); };
              return options;
          }()) {}

    unsigned post(std::uint64_t id, std::int64_t timestamp, const char* application = "42") {
        const std::string stamp = std::to_string(timestamp);
        const std::string body = ping(id, application);
        return endpoint.answer(signer.sign(stamp, body), stamp, body, nullptr).status;
    }

    service::testing::TempDir dir{"discord-endpoint"};
    Signer signer;
    std::int64_t now = kNow;
    Catalog catalog;
    DiscordEndpoint endpoint;
};

TEST(DiscordEndpoint, TakesTimestampsWithinFiveMinutesOfTheClock) {
    Endpoint e;
    struct Case {
        std::int64_t offset;
        unsigned status;
    };
    const Case cases[] = {{0, 200}, {-300, 200}, {300, 200}, {-301, 401}, {301, 401}, {-kNow, 401}};
    std::uint64_t id = 1000;
    for (const Case& c : cases) {
        EXPECT_EQ(e.post(++id, kNow + c.offset), c.status) << c.offset;
    }
}

TEST(DiscordEndpoint, AnswersEachIdOnceWithinBoundedMemory) {
    Endpoint e(3);
    EXPECT_EQ(e.post(1, kNow - 10), 200U);
    EXPECT_EQ(e.post(1, kNow - 10), 401U);
    EXPECT_EQ(e.post(2, kNow - 5), 200U);
    EXPECT_EQ(e.post(3, kNow - 1), 200U);
    // A fourth id pushes out the first: its timestamp and all before it are
    // refused from then on, so the first still cannot be replayed.
    EXPECT_EQ(e.post(4, kNow), 200U);
    EXPECT_EQ(e.post(1, kNow - 10), 401U);
    EXPECT_EQ(e.post(5, kNow - 20), 401U);
    EXPECT_EQ(e.post(2, kNow - 5), 401U);
    EXPECT_EQ(e.post(6, kNow), 200U);

    // Once their timestamps have left the window, ids are forgotten without
    // raising the floor: a fresh interaction is taken, a replay refused by age.
    e.now += 400;
    EXPECT_EQ(e.post(7, e.now), 200U);
    EXPECT_EQ(e.post(8, e.now), 200U);
    EXPECT_EQ(e.post(9, e.now - 1), 200U);
    EXPECT_EQ(e.post(6, kNow), 401U);
}

TEST(DiscordEndpoint, RefusesAnotherApplicationsInteraction) {
    Endpoint e;
    EXPECT_EQ(e.post(1, kNow, "43"), 401U);
    EXPECT_EQ(e.post(2, kNow, "42"), 200U);
}

}  // namespace
