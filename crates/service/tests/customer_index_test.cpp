/*
 * Puts the same customers and recipients through CustomerIndex and link_recipients and expects
 * equal rows from both. Table rows and a generated set of 3000 customers go through check(), which
 * also holds each row and each find() against expected positions, so a mistake shared by both
 * implementations would still show. Two further tests cover what equal answers cannot: that a miss
 * in a one-customer index ends, and that copied and moved indexes still answer once the source
 * customers are gone.
 */
#include "service/customer_index.hpp"

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/customer_linker.hpp"

namespace {

using service::CustomerIndex;
using service::link_recipients;
using service::LinkedRecipient;
using service::Recipient;
using service::ShopifyCustomer;

using Usernames = std::vector<std::optional<std::string>>;

// Customers "c0", "c1", ... with the given stored usernames.
std::vector<ShopifyCustomer> customers(const Usernames& usernames) {
    std::vector<ShopifyCustomer> out;
    for (std::size_t i = 0; i < usernames.size(); ++i) {
        // The optional is copied whole, so an absent username stays distinct from an empty one.
        out.push_back(
            {.id = std::string("c").append(std::to_string(i)), .discord_username = usernames[i]});
    }
    return out;
}

// Recipients "r0", "r1", ... with the given usernames.
std::vector<Recipient> recipients(const Usernames& usernames) {
    std::vector<Recipient> out;
    for (std::size_t i = 0; i < usernames.size(); ++i) {
        // The reference stays valid because nothing else is appended before this turn of the loop
        // ends.
        Recipient& r = out.emplace_back();
        r.user_id = std::string("user-").append(std::to_string(i));
        r.discord_username = usernames[i];
        r.recipient_id = std::string("r").append(std::to_string(i));
    }
    return out;
}

// typed and expected run in parallel: expected[i] is a position in stored, or nullopt where
// typed[i] is absent or matches no customer.
struct IndexCase {
    const char* name;
    Usernames stored;
    Usernames typed;
    // The position each typed username is linked to.
    std::vector<std::optional<std::size_t>> expected;
};

// Checks `link` against `link_recipients` and the expected positions, and
// `find` against the same positions.
void check(const IndexCase& c) {
    SCOPED_TRACE(c.name);
    const std::vector<ShopifyCustomer> stored = customers(c.stored);
    const std::vector<Recipient> typed = recipients(c.typed);
    const CustomerIndex index(stored);

    const std::vector<LinkedRecipient> linked = index.link(typed);
    // Whole rows are compared, so the ids and missing fields must agree too, not just the customer
    // found.
    EXPECT_EQ(linked, link_recipients(typed, stored));
    // Fatal, because the loop below indexes linked. It leaves only this call, so the caller still
    // runs its next row.
    ASSERT_EQ(linked.size(), c.expected.size());
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "recipient " << i);
        const std::optional<std::size_t>& position = c.expected[i];
        // Ids are unique even where usernames repeat: with "bob" stored at 0 and 2, only "c0"
        // passes, and a link to the later duplicate would show as "c2".
        EXPECT_EQ(linked[i].shopify_customer_id,
                  position ? std::optional(stored[*position].id) : std::nullopt);
        // find takes a plain username, so an absent one can be checked only through link.
        if (c.typed[i]) {
            EXPECT_EQ(index.find(*c.typed[i]), position);
        }
    }
}

TEST(CustomerIndex, AnswersAsTheLinearLinker) {
    // 33 bytes, with a dot, underscores and digits that folding must leave alone.
    const std::string long_name = "a.rather_long_username_0123456789";
    std::string upper_long = long_name;
    for (char& ch : upper_long) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 0x20);
    }
    // Typed names are trimmed and lowercased while stored ones are taken as they are. So typed
    // "BOB" becomes "bob", passes over stored "Bob" at 0 and lands on 1. In the long-name row,
    // stored upper_long can never match, and the 16-byte prefix must miss although it begins a
    // stored name.
    const IndexCase cases[] = {
        {"first of equal usernames wins", {"bob", "alice", "bob"}, {"bob", "alice"}, {0, 1}},
        {"duplicates after a non-matching spelling", {"Bob", "bob", "bob"}, {"BOB", "Bob"}, {1, 1}},
        {"absent is not empty",
         {std::nullopt, "", "x"},
         {std::nullopt, "", " \t\u3000"},
         {std::nullopt, 1, 1}},
        {"absent stored is never found", {std::nullopt, std::nullopt}, {"", "a"}, {{}, {}}},
        {"empty stored without an empty key", {"", "a"}, {"a", std::nullopt}, {1, std::nullopt}},
        {"one customer for many recipients",
         {"x", "carol"},
         {"carol", " Carol", "CAROL\u00A0", "carol", "c arol"},
         {1, 1, 1, 1, std::nullopt}},
        {"no customers", {}, {"alice", "", std::nullopt}, {{}, {}, {}}},
        {"no recipients", {"alice"}, {}, {}},
        {"A and Z fold, their neighbours do not",
         {"zoe", "ann", "@[", "`{"},
         {"ZOE", "ANN", "`{", "@["},
         {0, 1, 3, 2}},
        {"stored capitals and whitespace never match",
         {"Alice", " alice", "alice"},
         {"Alice", " alice "},
         {2, 2}},
        {"long names fold in every word",
         {long_name + "x", long_name, upper_long},
         {upper_long, long_name.substr(0, 16), long_name + "X", upper_long + "y"},
         {1, std::nullopt, 0, std::nullopt}},
        {"bytes above 0x7F are not folded",
         {"\xE1", "\xC1lice", "\xFF\xFE"},
         {"\xC1", "\xC1LICE", "\xFF\xFE", "\xE1"},
         {std::nullopt, 1, 2, 0}},
        {"NUL bytes are ordinary",
         {std::string("a\0b", 3), std::string("a\0", 2)},
         {std::string("A\0B", 3), std::string("a", 1), std::string(" a\0 ", 4)},
         {0, std::nullopt, 1}},
        {"invalid UTF-8 around the name is kept",
         {"\xE3\x80"
          "bob",
          "bob"},
         {"\xE3\x80"
          "BOB",
          "\xE3\x80\x80"
          "bob"},
         {0, 1}},
    };
    for (const IndexCase& c : cases) check(c);
}

TEST(CustomerIndex, AnswersAsTheLinearLinkerAtSize) {
    // Enough customers that the table probes past collisions and wraps.
    Usernames stored;
    Usernames typed;
    std::vector<std::optional<std::size_t>> expected;
    // Positions 2000 to 2999 repeat user0 to user999, so the first holder must win: i = 2100 types
    // " USER100\t" and expects 100, not 2100.
    for (std::size_t i = 0; i < 3000; ++i) {
        stored.emplace_back("user" + std::to_string(i % 2000));
        if (i % 7 == 0) {
            typed.emplace_back(" USER" + std::to_string(i % 2000) + "\t");
            expected.emplace_back(i % 2000);
        }
        // No stored name starts with "nobody", so these are misses mixed in among the hits. A
        // multiple of 77 adds one of each.
        if (i % 11 == 0) {
            typed.emplace_back("nobody" + std::to_string(i));
            expected.emplace_back(std::nullopt);
        }
    }
    check({"3000 customers, 2000 usernames", stored, typed, expected});
}

// The table keeps a slot more than its customers, so a probe that misses
// always meets an empty slot; with a single customer no other slack exists.
// The look-ups run on a thread of their own, so that one that never ends
// fails the test after a bounded wait instead of hanging the suite.
TEST(CustomerIndex, OneCustomerAnswersAMissAtOnce) {
    using Answers = std::vector<std::optional<std::size_t>>;
    // The thread may outlive a failed test, so it shares ownership of the index and the promise.
    // References to locals would dangle.
    const auto index = std::make_shared<const CustomerIndex>(customers({"alice"}));
    auto answers = std::make_shared<std::promise<Answers>>();
    std::future<Answers> answered = answers->get_future();
    std::thread([index, answers] {
        Answers found{index->find("bob"), index->find(""), index->find("alicex"),
                      index->find(" ALICE ")};
        const std::vector<LinkedRecipient> linked = index->link(recipients({"bob"}));
        // The link result is reduced to a position, 0 for the only customer, so that it fits
        // beside the find results.
        found.push_back(linked.at(0).shopify_customer_id ? std::optional<std::size_t>(0)
                                                         : std::nullopt);
        // Set last, so the future is ready only after each look-up has returned.
        answers->set_value(std::move(found));
    }).detach();
    // Must come before get(), which would wait without limit. The thread is detached for the same
    // reason: joining it would hang too.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a look-up in a one-customer index does not end";
    EXPECT_EQ(answered.get(), (Answers{std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt}));
}

TEST(CustomerIndex, OwnsWhatItNeeds) {
    // Built from customers that are then destroyed: ASan reports any read of
    // them, and the answers must stay those of the customers as they were.
    auto stored = std::make_unique<std::vector<ShopifyCustomer>>(customers({
        "alice",
        "a_username_well_beyond_the_small_string_buffer",
        "",
    }));
    (*stored)[1].id = "an id well beyond the small string buffer too";
    // Taken while the customers are still unchanged, as the reference for both indexes below.
    const std::vector<LinkedRecipient> expected_links = link_recipients(
        recipients({"ALICE", "a_username_well_beyond_the_small_string_buffer", "", "x"}), *stored);
    // The customers are changed and then freed after the build, so an index that kept views of
    // them would find "changed" or read freed memory.
    auto index = std::make_unique<CustomerIndex>(*stored);
    (*stored)[0].discord_username = "changed";
    (*stored)[1].id.assign(64, 'y');
    stored.reset();

    const CustomerIndex copy = *index;
    // The source is destroyed right after the move, so neither the copy nor the moved-to index may
    // still point into it.
    const CustomerIndex moved = std::move(*index);
    index.reset();
    for (const CustomerIndex* i : {&copy, &moved}) {
        EXPECT_EQ(i->link(recipients(
                      {"ALICE", "a_username_well_beyond_the_small_string_buffer", "", "x"})),
                  expected_links);
        EXPECT_EQ(i->find(" Alice"), 0U);
        EXPECT_EQ(i->find("changed"), std::nullopt);
    }
}

}  // namespace
