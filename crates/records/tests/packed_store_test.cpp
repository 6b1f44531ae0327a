// Tests of `PackedStore`: it answers every look-up as `InMemoryShopifySource`
// answers for the same records, walks the records in bytewise key order with
// each key's list order kept and then the keys filed with an empty list, and
// holds the same records whether built from the maps or record by record.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <service/records/packed_store.hpp>
#include <service/shipment_truth.hpp>

namespace service {

// Found by argument-dependent lookup, so that a failed comparison shows the
// fields rather than bytes.
void PrintTo(const ShopifyOrder& o, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Order{" << PrintToString(o.id) << ", " << PrintToString(o.customer_id) << ", "
        << PrintToString(o.detail_list) << "}";
}

void PrintTo(const ShopifyFulfillment& f, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Fulfillment{" << PrintToString(f.order_id) << ", " << PrintToString(f.status) << ", "
        << PrintToString(f.detail) << ", " << PrintToString(f.detail_list) << "}";
}

void PrintTo(const ShopifyTracking& t, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Tracking{" << PrintToString(t.order_id) << ", " << PrintToString(t.status) << "}";
}

}  // namespace service

namespace {

using namespace std::string_literals;
using service::InMemoryShopifySource;
using service::ShopifyCustomerProfile;
using service::ShopifyDataSource;
using service::ShopifyFulfillment;
using service::ShopifyOrder;
using service::ShopifyTracking;
using service::records::FulfillmentView;
using service::records::OrderView;
using service::records::PackedMap;
using service::records::PackedStore;
using service::records::PackedTexts;
using service::records::PackedTracking;
using service::records::TrackingView;

std::vector<std::string> owned(const PackedTexts& list) { return {list.begin(), list.end()}; }

// A record as its packed view shows it, copied out of the store.
ShopifyOrder owned(const OrderView& v) {
    return {.id = std::string(v.id),
            .customer_id = std::string(v.customer_id),
            .detail_list = owned(v.detail_list)};
}
ShopifyFulfillment owned(const FulfillmentView& v) {
    return {.order_id = std::string(v.order_id),
            .status = std::string(v.status),
            .detail = v.detail ? std::optional<std::string>(*v.detail) : std::nullopt,
            .detail_list = owned(v.detail_list)};
}
ShopifyTracking owned(const TrackingView& v) {
    return {.order_id = std::string(v.order_id), .status = std::string(v.status)};
}

// What a walk of a map gives: each record with the key it is filed under, in
// the walk's order, then the keys filed with no record.
template <typename Record>
struct Walk {
    std::vector<std::pair<std::string, Record>> records{};
    std::vector<std::string> empty_keys{};

    bool operator==(const Walk&) const = default;
};

template <typename Record>
void PrintTo(const Walk<Record>& w, std::ostream* os) {
    *os << "records " << ::testing::PrintToString(w.records) << ", then keys with none "
        << ::testing::PrintToString(w.empty_keys);
}

template <typename Form>
Walk<typename PackedMap<Form>::Record> walk(const PackedMap<Form>& map) {
    Walk<typename PackedMap<Form>::Record> seen;
    map.for_each(
        [&](std::string_view key, const auto& view) {
            seen.records.emplace_back(std::string(key), owned(view));
        },
        [&](std::string_view key) { seen.empty_keys.emplace_back(key); });
    return seen;
}

// The walk expected of `map` when its keys sort as `key_order` (written out
// by hand, so that the test does not sort as the store does).
template <typename Map>
Walk<typename Map::mapped_type::value_type> expected_walk(
    const Map& map, const std::vector<std::string>& key_order) {
    Walk<typename Map::mapped_type::value_type> expected;
    for (const std::string& key : key_order) {
        const auto& list = map.at(key);
        if (list.empty()) expected.empty_keys.push_back(key);
        for (const auto& record : list) expected.records.emplace_back(key, record);
    }
    return expected;
}

// Every look-up of `packed` for each of `keys` answers as `source` does.
void expect_same_answers(const ShopifyDataSource& packed, const InMemoryShopifySource& source,
                         const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        SCOPED_TRACE(::testing::PrintToString(key));
        EXPECT_EQ(packed.orders_for_customer(key), source.orders_for_customer(key));
        EXPECT_EQ(packed.fulfillments_for_order(key), source.fulfillments_for_order(key));
        EXPECT_EQ(packed.tracking_for_order(key), source.tracking_for_order(key));
        EXPECT_EQ(packed.find_customer_profiles(key, "ignored"),
                  source.find_customer_profiles(key, "ignored"));
    }
}

// Records whose placement a packed store could get wrong: the empty key, keys
// that differ from the records' own ids, keys filed with an empty list, lists
// whose order is not their ids' order, keys that are prefixes of each other,
// a NUL byte, bytes above 0x7f (which sort after ASCII only when compared
// unsigned), absent against empty texts and lists with an empty entry.
InMemoryShopifySource edge_source() {
    InMemoryShopifySource source;
    auto& orders = source.orders_by_customer;
    orders[""] = {{.id = "", .customer_id = "", .detail_list = {""}}};
    orders["\0"s] = {{.id = "o\0"s, .customer_id = "\0"s}};
    orders["1"] = {{.id = "o9", .customer_id = "1", .detail_list = {"#9"}},
                   {.id = "o10", .customer_id = "1", .detail_list = {}},
                   {.id = "o1", .customer_id = "someone else", .detail_list = {"", "x", ""}}};
    orders["10"] = {{.id = "o5", .customer_id = "10"}};
    orders["A"] = {{.id = "oA", .customer_id = "A"}};
    orders["B-empty"] = {};
    orders["a"] = {{.id = "oa", .customer_id = "A"}, {.id = "oa", .customer_id = "a"}};
    orders["c-empty"] = {};
    orders["\xc3\xa9"] = {{.id = "o\xc3\xa9", .customer_id = "\xc3\xa9"}};
    orders["\xff"] = {{.id = "o\xff", .customer_id = "\xff", .detail_list = {"\xff", ""}}};

    auto& fulfillments = source.fulfillments_by_order;
    fulfillments[""] = {{.order_id = "o1", .status = "in_transit", .detail = ""}};
    fulfillments["o1"] = {
        {.order_id = "o1", .status = "fulfilled", .detail = std::nullopt, .detail_list = {}},
        {.order_id = "o1", .status = "delivered", .detail = "", .detail_list = {""}},
        {.order_id = "",
         .status = "",
         .detail = "gid://shopify/Fulfillment/3",
         .detail_list = {"1Z", "", "https://x"}},
    };
    fulfillments["o10"] = {};
    fulfillments["o1\xff"] = {{.order_id = "o1\xff", .status = "fulfilled"}};
    fulfillments["o2"] = {{.order_id = "o2", .status = "delivered", .detail = "d"},
                          {.order_id = "o2", .status = "delivered", .detail = std::nullopt}};
    fulfillments["o\x80-empty"] = {};

    auto& tracking = source.tracking_by_order;
    tracking[""] = {};
    tracking["o1"] = {{.order_id = "o1", .status = "label_created"},
                      {.order_id = "o1", .status = "in_transit"},
                      {.order_id = "other", .status = "delivered"}};
    tracking["o10"] = {{.order_id = "o10", .status = ""}};
    tracking["\x7f"] = {{.order_id = "\x7f", .status = "delivered"}};
    tracking["\x80"] = {{.order_id = "\x80", .status = "in_transit"}};
    tracking["\xff\xfe"] = {{.order_id = "\xff\xfe", .status = "label_created"}};

    source.customer_profiles = {
        {.profile_detail_1 = "gid://shopify/Customer/1", .match_keys = {"Alice", "bob"}},
        {.profile_detail_1 = "gid://shopify/Customer/2",
         .profile_detail_2 = "",
         .match_keys = {"ALICE"}},
        {.profile_detail_1 = "gid://shopify/Customer/3", .match_keys = {}},
        {.profile_detail_1 = "gid://shopify/Customer/4",
         .profile_detail_6 = "",
         .profile_detail_7 = "x",
         .match_keys = {"", "\u00DCber", "alice", "Alice"}},
    };
    return source;
}

// The look-up keys: every key filed above, keys close to them that are not
// filed, and the profiles' keys in several cases.
std::vector<std::string> edge_keys() {
    return {// filed
            "", "\0"s, "1", "10", "A", "B-empty", "a", "c-empty", "\xc3\xa9", "\xff", "o1", "o10",
            "o1\xff", "o2", "o\x80-empty", "\x7f", "\x80", "\xff\xfe",
            // not filed
            "2", "01", "1 ", " 1", "1\0"s, "b-empty", "C-EMPTY", "\xc3\x89", "\xfe", "o", "O1",
            "o1\0"s, "o100", "\xff\xff", "\xff\xfe\xfd",
            // the profiles' keys, in other cases (only A-Z fold: "\u00FCber" finds none)
            "alice", "ALICE", "aLiCe", "bob", "BOB", "\u00DCBER", "\u00FCber", "carol"};
}

TEST(PackedStore, AnswersAsTheMapsAndWalksInByteOrder) {
    const InMemoryShopifySource source = edge_source();
    const std::vector<std::string> order_keys = {"",        "\0"s, "1",       "10",       "A",
                                                 "B-empty", "a",   "c-empty", "\xc3\xa9", "\xff"};
    const std::vector<std::string> fulfillment_keys = {"",       "o1", "o10",
                                                       "o1\xff", "o2", "o\x80-empty"};
    const std::vector<std::string> tracking_keys = {"", "o1", "o10", "\x7f", "\x80", "\xff\xfe"};
    ASSERT_EQ(order_keys.size(), source.orders_by_customer.size());
    ASSERT_EQ(fulfillment_keys.size(), source.fulfillments_by_order.size());
    ASSERT_EQ(tracking_keys.size(), source.tracking_by_order.size());

    const PackedStore packed(source);
    // The views are into the store's buffers: a copy moved elsewhere must
    // answer from its own.
    PackedStore copy = packed;
    const PackedStore moved = std::move(copy);
    for (const auto& [name, store] : {std::pair{"built", &packed}, std::pair{"moved", &moved}}) {
        SCOPED_TRACE(name);
        expect_same_answers(*store, source, edge_keys());
        EXPECT_EQ(store->profiles(), source.customer_profiles);
        EXPECT_EQ(walk(store->orders), expected_walk(source.orders_by_customer, order_keys));
        EXPECT_EQ(walk(store->fulfillments),
                  expected_walk(source.fulfillments_by_order, fulfillment_keys));
        EXPECT_EQ(walk(store->tracking), expected_walk(source.tracking_by_order, tracking_keys));
        EXPECT_EQ(store->orders.size(), 11U);
        EXPECT_EQ(store->fulfillments.size(), 7U);
        EXPECT_EQ(store->tracking.size(), 7U);
    }
}

std::string numbered(std::string_view prefix, std::size_t n) {
    return std::string(prefix).append(std::to_string(n));
}

// Records as a file lists them: keys interleaved, each key's records out of
// their ids' order, and enough records under each key that a sort that does
// not keep equal keys in place would move some.
struct FileRecords {
    std::vector<ShopifyOrder> orders;
    std::vector<ShopifyFulfillment> fulfillments;
    std::vector<ShopifyTracking> tracking;
    std::vector<ShopifyCustomerProfile> profiles;
};

FileRecords file_records() {
    const std::vector<std::string> customers = {"c2", "c1", "", "c10", "\xff", "c1\xff"};
    const std::vector<std::string> order_ids = {"o1", "o10", "", "o2", "o\x80"};
    FileRecords file;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::size_t n = (i * 37) % 200;  // every number below 200, unsorted
        file.orders.push_back({.id = numbered("o", n),
                               .customer_id = customers[(i * 7) % customers.size()],
                               .detail_list = std::vector<std::string>(i % 3, numbered("#", n))});
    }
    for (std::size_t i = 0; i < 120; ++i) {
        std::optional<std::string> detail;
        if (i % 3 == 1) detail = "";
        if (i % 3 == 2) detail = numbered("d", i);
        file.fulfillments.push_back({.order_id = order_ids[(i * 3) % order_ids.size()],
                                     .status = numbered("s", (i * 11) % 120),
                                     .detail = detail,
                                     .detail_list = std::vector<std::string>(i % 2, "")});
    }
    for (std::size_t i = 0; i < 90; ++i) {
        file.tracking.push_back(
            {.order_id = order_ids[(i * 2) % order_ids.size()], .status = numbered("t", 89 - i)});
    }
    file.profiles = {{.profile_detail_1 = "p2", .match_keys = {"Bob"}},
                     {.profile_detail_1 = "p1", .match_keys = {"bob", "alice"}}};
    return file;
}

TEST(PackedStore, BuiltRecordByRecordEqualsBuiltFromTheMaps) {
    const FileRecords file = file_records();
    InMemoryShopifySource grouped;
    PackedStore added;
    for (const ShopifyOrder& o : file.orders) {
        grouped.orders_by_customer[o.customer_id].push_back(o);
        added.add(o);
    }
    for (const ShopifyFulfillment& f : file.fulfillments) {
        grouped.fulfillments_by_order[f.order_id].push_back(f);
        added.add(f);
    }
    for (const ShopifyTracking& t : file.tracking) {
        grouped.tracking_by_order[t.order_id].push_back(t);
        added.add(t);
    }
    for (const ShopifyCustomerProfile& p : file.profiles) {
        grouped.customer_profiles.push_back(p);
        added.add(p);
    }
    added.seal();
    const PackedStore from_maps(grouped);

    EXPECT_EQ(walk(added.orders), walk(from_maps.orders));
    EXPECT_EQ(walk(added.fulfillments), walk(from_maps.fulfillments));
    EXPECT_EQ(walk(added.tracking), walk(from_maps.tracking));
    EXPECT_EQ(added.profiles(), from_maps.profiles());
    const std::vector<std::string> keys = {"c2",  "c1", "",      "c10", "\xff", "c1\xff", "o1",
                                           "o10", "o2", "o\x80", "c3",  "bob",  "ALICE"};
    expect_same_answers(added, grouped, keys);
    expect_same_answers(from_maps, grouped, keys);
}

// A key filed with no record is walked once, after the records, and not at
// all when records are filed under it too, whichever was filed first.
TEST(PackedMap, KeysWithNoRecordAreWalkedOnceAndOnlyWithoutRecords) {
    PackedTracking map;
    map.add_key("b");
    map.add("c", {.order_id = "c", .status = "1"});
    map.add_key("c");
    map.add_key("b");
    map.add_key("");
    map.add_key("a");
    map.add("a", {.order_id = "x", .status = "2"});
    map.add_key("\xff");
    map.seal();

    const Walk<ShopifyTracking> expected = {.records = {{"a", {.order_id = "x", .status = "2"}},
                                                        {"c", {.order_id = "c", .status = "1"}}},
                                            .empty_keys = {"", "b", "\xff"}};
    EXPECT_EQ(walk(map), expected);
    EXPECT_EQ(map.size(), 2U);
    EXPECT_TRUE(map.find("b").empty());
    EXPECT_TRUE(map.find("").empty());
    EXPECT_EQ(map.find("a"), (std::vector<ShopifyTracking>{{.order_id = "x", .status = "2"}}));
}

}  // namespace
