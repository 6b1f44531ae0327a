/*
 * Fills InMemoryShopifySource with small fixed data and checks how its look-ups compare keys and
 * what they hand back. Orders, fulfillments and trackings must be found by exact key in separate
 * maps, while profiles are found by any of their match keys with only A to Z folded. The expected
 * records come from the same builders that fill the source, so whole values can be compared, and
 * changing a returned list must leave the source as it was.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/shipment_truth.hpp"

namespace {

using service::InMemoryShopifySource;
using service::ShopifyCustomerProfile;
using service::ShopifyFulfillment;
using service::ShopifyOrder;
using service::ShopifyTracking;

// The note is derived from the id, so a mixed-up or shared nested list shows when orders are
// compared.
ShopifyOrder order(const std::string& id, const std::string& customer) {
    return {.id = id, .customer_id = customer, .detail_list = {"note-" + id}};
}

ShopifyCustomerProfile profile(const std::string& name, std::vector<std::string> match_keys) {
    ShopifyCustomerProfile p;
    p.profile_detail_1 = name;
    p.profile_detail_2 = "detail of " + name;
    p.match_keys = std::move(match_keys);
    return p;
}

// Orders under "c1" (the second filed under another customer on purpose), an
// empty list under "c2", and one order under the empty key.
InMemoryShopifySource sample_source() {
    // "o1" has only a fulfillment and "o2" only a tracking, so a look-up that went to the wrong
    // map would be noticed.
    return InMemoryShopifySource(
        {{"c1", {order("o1", "c1"), order("o2", "elsewhere"), order("o0", "c1")}},
         {"c2", {}},
         {"", {order("o-empty", "")}}},
        {{"o1", {{.order_id = "o1", .status = "in_transit", .detail = "d", .detail_list = {"a"}}}}},
        {{"o2", {{.order_id = "o2", .status = "delivered"}}}}, {});
}

TEST(InMemoryShopifySource, LooksUpExactKeysOnly) {
    const InMemoryShopifySource source = sample_source();
    const std::vector<ShopifyOrder> c1 = {order("o1", "c1"), order("o2", "elsewhere"),
                                          order("o0", "c1")};
    EXPECT_EQ(source.orders_for_customer("c1"), c1);  // stored order, records unchecked
    EXPECT_EQ(source.orders_for_customer(""), std::vector<ShopifyOrder>{order("o-empty", "")});
    // "c2" is stored with an empty list and "c3" is not stored; both give an empty result. The
    // others differ from "c1" by case, whitespace or length.
    for (const char* key : {"C1", " c1", "c1 ", "c", "c11", "c2", "c3", " "}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(source.orders_for_customer(key).empty());
    }
}

TEST(InMemoryShopifySource, TheThreeMapsAreIndependent) {
    const InMemoryShopifySource source = sample_source();
    EXPECT_EQ(source.fulfillments_for_order("o1").size(), 1U);
    EXPECT_TRUE(source.tracking_for_order("o1").empty());
    EXPECT_TRUE(source.fulfillments_for_order("o2").empty());
    EXPECT_EQ(source.tracking_for_order("o2"),
              (std::vector<ShopifyTracking>{{.order_id = "o2", .status = "delivered"}}));
    EXPECT_TRUE(source.orders_for_customer("o1").empty());
    EXPECT_TRUE(source.fulfillments_for_order("O1").empty());
}

TEST(InMemoryShopifySource, HandsOutDeepCopies) {
    const InMemoryShopifySource source = sample_source();
    std::vector<ShopifyOrder> first = source.orders_for_customer("c1");
    std::vector<ShopifyFulfillment> fulfillments = source.fulfillments_for_order("o1");
    // Changes a string, grows a nested list and shortens the outer one, so sharing at any of these
    // levels would show below.
    first[0].id = "changed";
    first[0].detail_list.emplace_back("added");
    first.pop_back();
    fulfillments[0].detail.reset();
    fulfillments[0].detail_list.clear();

    // Compared with a newly built sample, which the changes above cannot have reached.
    EXPECT_EQ(source.orders_for_customer("c1"), sample_source().orders_for_customer("c1"));
    EXPECT_EQ(source.fulfillments_for_order("o1"), sample_source().fulfillments_for_order("o1"));
}

TEST(InMemoryShopifySource, FindsProfilesIgnoringAsciiCaseOnly) {
    // p0 has two entries equal but for case and must still be returned once. p5 to p8 hold the
    // edge keys: empty, the neighbours of the folded ranges, and bytes above 7F.
    const InMemoryShopifySource source(
        {}, {}, {},
        {profile("p0", {"alice", "ALICE"}), profile("p1", {"Bob"}), profile("p2", {}),
         profile("p3", {"\u00C4lice", "x"}), profile("p4", {"ALIce"}), profile("p5", {""}),
         profile("p6", {"{"}), profile("p7", {"`"}), profile("p8", {"\xE0\xFE"})});
    // expected lists the names in stored order, since results are compared as a sequence.
    struct Case {
        const char* key;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"alice", {"p0", "p4"}},  // p0 once, though both entries match
        {"ALICE", {"p0", "p4"}},
        {"aLiCe", {"p0", "p4"}},
        {"bob", {"p1"}},
        {"BOB", {"p1"}},
        {"\u00C4LICE", {"p3"}},
        {"\u00E4lice", {}},  // non-ASCII letters compare exactly
        {" alice", {}},
        {"alice ", {}},
        {"alic", {}},
        {"", {"p5"}},
        {"X", {"p3"}},
        {"[", {}},  // one past 'Z': not folded to '{'
        {"{", {"p6"}},
        {"@", {}},  // one before 'A': not folded to '`'
        {"`", {"p7"}},
        {"\xC0\xDE", {}},  // the Latin-1 capitals' bytes: not folded to E0 and FE
        {"\xE0\xFE", {"p8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The second argument must not affect the result. "ALICE" would bring in p0 and p4 if it
        // were matched as well.
        for (const char* second : {"", "anything", "ALICE"}) {
            std::vector<std::string> found;
            for (const ShopifyCustomerProfile& p : source.find_customer_profiles(c.key, second)) {
                found.push_back(p.profile_detail_1);
            }
            EXPECT_EQ(found, c.expected) << "second argument: " << second;
        }
    }
    // The loop above sees only the name; this compares a whole profile, whose match key must come
    // back as "Bob", not folded.
    EXPECT_EQ(source.find_customer_profiles("bob", "")[0], profile("p1", {"Bob"}));
    EXPECT_TRUE(InMemoryShopifySource({}, {}, {}, {}).find_customer_profiles("alice", "").empty());
}

}  // namespace
