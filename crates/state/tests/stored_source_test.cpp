// StoredSource answers as InMemoryShopifySource does for the same records.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <service/shipment_truth.hpp>
#include <service/state/database.hpp>

#include "state_fixture.hpp"

namespace {

using namespace service;
using namespace service::state;
using service::state::testing::derive;
using service::state::testing::fixture_contents;
using service::state::testing::sql_injection;
using service::state::testing::TempDir;

// Every look-up of both sources, for each key.
void expect_same_answers(const ShopifyDataSource& stored, const ShopifyDataSource& memory,
                         const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        SCOPED_TRACE("key \"" + key + "\"");
        EXPECT_EQ(stored.orders_for_customer(key), memory.orders_for_customer(key));
        EXPECT_EQ(stored.fulfillments_for_order(key), memory.fulfillments_for_order(key));
        EXPECT_EQ(stored.tracking_for_order(key), memory.tracking_for_order(key));
        EXPECT_EQ(stored.find_customer_profiles(key, "ignored"),
                  memory.find_customer_profiles(key, ""));
        EXPECT_EQ(normalize_shipment_truth(stored, key), normalize_shipment_truth(memory, key));
    }
}

TEST(StoredSource, AnswersAsTheInMemorySource) {
    const TempDir dir;
    const Contents contents = fixture_contents();
    Database database(dir / "state.db");
    database.records.replace({.store = contents.store}, derive({}));
    const StoredSource stored(database.records);

    const std::vector<std::string> keys = {
        // filed keys, the empty one and one filed with an empty list
        "c-alice", "", "c-empty", sql_injection, "c-bob", "o2", "o-empty",
        // missing, and filed keys in another case or with a space (exact)
        "missing", "C-ALICE", "o2 ", " o2", "O2",
        // profile keys: A-Z fold, nothing else does
        "alice", "ALICE", "aLiCe", "bob", "BOB", "Bob",
        // U+00DC and U+00FC ("\303\234", "\303\274"): not folded
        "\303\234ber", "\303\274ber", "\303\234BER", " padded ", "padded", " PADDED ",
        "'; drop table recipients; --", std::string("alice\0", 6), "alic", "alicee"};
    expect_same_answers(stored, contents.store, keys);

    // A few answers spelled out, so that both sources being wrong alike shows.
    EXPECT_EQ(stored.orders_for_customer("c-alice").size(), 3U);
    EXPECT_EQ(stored.find_customer_profiles("ALICE", "").size(), 1U);  // three keys, found once
    ASSERT_EQ(stored.find_customer_profiles("bob", "").size(), 2U);
    EXPECT_EQ(stored.find_customer_profiles("bob", "")[1].profile_detail_1,
              "gid://shopify/Customer/4");  // stored order
    EXPECT_EQ(stored.find_customer_profiles("", "").size(), 1U);
    EXPECT_TRUE(stored.find_customer_profiles("\303\274ber", "").empty());
}

// Random profiles over a small alphabet, so that keys collide under the fold
// in many ways; every key asked for in three spellings.
TEST(StoredSource, ProfileSearchOnRandomKeys) {
    std::mt19937 rng(15);
    const std::string alphabet = "aAbB_\xc3\x9f ";
    const auto random_key = [&] {
        std::string key;
        for (std::size_t n = rng() % 4; n > 0; --n) key += alphabet[rng() % alphabet.size()];
        return key;
    };
    InMemoryShopifySource memory;
    std::vector<std::string> keys;
    for (int p = 0; p < 60; ++p) {
        ShopifyCustomerProfile profile{.profile_detail_1 = std::to_string(p).insert(0, 1, 'p')};
        for (std::size_t n = rng() % 4; n > 0; --n) profile.match_keys.push_back(random_key());
        for (const std::string& key : profile.match_keys) keys.push_back(key);
        memory.customer_profiles.push_back(profile);
    }
    for (int i = 0; i < 40; ++i) keys.push_back(random_key());
    const std::size_t asked = keys.size();
    for (std::size_t i = 0; i < asked; ++i) {
        std::string upper = keys[i];
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        keys.push_back(upper);
    }

    const TempDir dir;
    Database database(dir / "state.db");
    database.records.replace({.store = memory}, {});
    const StoredSource stored(database.records);
    for (const std::string& key : keys) {
        SCOPED_TRACE("key \"" + key + "\"");
        EXPECT_EQ(stored.find_customer_profiles(key, ""), memory.find_customer_profiles(key, ""));
    }
}

// The look-ups read the file as it is now: a later write shows at once.
TEST(StoredSource, SeesLaterWrites) {
    const TempDir dir;
    Database database(dir / "state.db");
    const StoredSource stored(database.records);
    EXPECT_TRUE(stored.orders_for_customer("c").empty());
    InMemoryShopifySource store;
    store.orders_by_customer["c"] = {{.id = "o", .customer_id = "c"}};
    database.records.replace({.store = store}, {});
    EXPECT_EQ(stored.orders_for_customer("c"), store.orders_by_customer["c"]);
}

}  // namespace
