/*
 * Checks link_recipients by its visible results: the customer id each recipient gets, the missing
 * fields reported and the output order. Many cases go through linked_id, which links one recipient
 * against customers numbered c0, c1 and so on by position, so an expected id also says which
 * stored entry won. Decoys listed before the expected entry turn a match that is too loose into a
 * wrong id. The later tests call link_recipients directly, where several recipients, empty lists
 * or the lifetime of the inputs matter.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/customer_linker.hpp"

namespace {

using service::link_recipients;
using service::LinkedRecipient;
using service::Recipient;
using service::ShopifyCustomer;

// The id goes into two members in different forms: "r1" gives recipient_id "r1" and user_id
// "user-r1", so results that swap the two fail the whole-record comparisons below.
Recipient recipient(std::optional<std::string> username, const std::string& id = "r") {
    Recipient r;
    r.user_id = "user-" + id;
    r.discord_username = std::move(username);
    r.recipient_id = id;
    return r;
}

// Customers "c0", "c1", ... with the given stored usernames.
std::vector<ShopifyCustomer> customers(const std::vector<std::optional<std::string>>& usernames) {
    std::vector<ShopifyCustomer> out;
    for (std::size_t i = 0; i < usernames.size(); ++i) {
        ShopifyCustomer c;
        // Numbering by position keeps customers with equal usernames apart: {"bob", "bob"} becomes
        // c0 and c1, which is how a test sees that the first one won.
        c.id = "c" + std::to_string(i);
        c.discord_username = usernames[i];
        out.push_back(std::move(c));
    }
    return out;
}

// The customer id that one recipient with `username` is linked to.
std::optional<std::string> linked_id(std::optional<std::string> username,
                                     const std::vector<std::optional<std::string>>& stored) {
    const std::vector<Recipient> recipients{recipient(std::move(username))};
    // The customers are a temporary destroyed at the end of this statement, so the results must
    // hold their own strings to be read afterwards.
    const std::vector<LinkedRecipient> linked = link_recipients(recipients, customers(stored));
    EXPECT_EQ(linked.size(), 1U);
    // EXPECT_EQ records a failure and carries on, so the empty case is handled here to keep
    // linked[0] in range.
    return linked.empty() ? std::nullopt : linked[0].shopify_customer_id;
}

// Every White_Space code point, UTF-8 encoded.
const std::vector<std::string> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

TEST(LinkRecipients, TrimsEveryWhiteSpaceCodePointAtEitherEnd) {
    // Guards the table itself: an entry lost from it would otherwise only shorten the loop and
    // still pass.
    ASSERT_EQ(kWhiteSpace.size(), 25U);
    for (const std::string& ws : kWhiteSpace) {
        SCOPED_TRACE(testing::PrintToString(ws));
        // The capital A makes this depend on case folding as well as trimming, since the stored
        // name is lower case.
        EXPECT_EQ(linked_id(ws + "Alice", {"alice"}), "c0");
        EXPECT_EQ(linked_id("Alice" + ws, {"alice"}), "c0");
        // Two in a row at each end need trimming that repeats, and that removes whole UTF-8
        // sequences, such as the three bytes of U+3000.
        EXPECT_EQ(linked_id(ws + ws + "alice" + ws + ws, {"alice"}), "c0");
        // Whitespace inside the name stays part of the key.
        EXPECT_EQ(linked_id("al" + ws + "ice", {"alice", "al" + ws + "ice"}), "c1");
    }
}

TEST(LinkRecipients, KeepsCodePointsNextToTheWhiteSpaceSet) {
    // Neighbours of the whitespace ranges and look-alikes that are not
    // White_Space: zero-width space and joiners, word joiner, BOM, Mongolian
    // vowel separator, and the code points just outside each range.
    const std::vector<std::string> not_white_space = {
        "\b",     "\x0E",   "\x1F",   "!",      "\u0084", "\u0086", "\u009F", "\u00A1",
        "\u167F", "\u1681", "\u180E", "\u1FFF", "\u200B", "\u200C", "\u200D", "\u2027",
        "\u202A", "\u202E", "\u2030", "\u205E", "\u2060", "\u2FFF", "\u3001", "\uFEFF",
    };
    for (const std::string& other : not_white_space) {
        SCOPED_TRACE(testing::PrintToString(other));
        // Plain "alice" is stored first, so trimming too much gives c0. The outer spaces must go
        // while the inner code points stay. U+200B differs from the whitespace U+200A only in its
        // last UTF-8 byte (8B against 8A), so comparing lead bytes is not enough.
        const std::string kept = other + "alice" + other;
        EXPECT_EQ(linked_id(" " + kept + " ", {"alice", kept}), "c1");
    }
}

// An absent username (nullopt) and an empty one ("") are different inputs; an expected nullopt
// means that no customer matched.
struct MatchCase {
    const char* name;
    std::optional<std::string> username;
    std::vector<std::optional<std::string>> stored;
    std::optional<std::string> expected;
};

// Only the recipient's side is trimmed and folded; stored usernames are compared byte for byte. So
// " alice " becomes the key "alice", passes over the identical raw text at c0 and matches c1.
TEST(LinkRecipients, MatchesTheKeyAgainstStoredUsernamesExactly) {
    const std::vector<MatchCase> cases = {
        {"exact", "alice", {"bob", "alice"}, "c1"},
        {"ascii capitals fold", "ALICE", {"alice"}, "c0"},
        {"blanks and capitals", "\t Alice\u00A0", {"alice"}, "c0"},
        {"ideographic space", "\u3000bob\u3000", {"bob"}, "c0"},
        {"stored capitals never match", "Alice", {"Alice"}, std::nullopt},
        {"stored whitespace never matches", " alice ", {" alice ", "alice"}, "c1"},
        {"trailing zero-width space is kept", "alice\u200B", {"alice", "alice\u200B"}, "c1"},
        {"non-ascii capitals stay",
         "\u00C4LICE \u00C9",
         {"\u00E4lice \u00E9", "\u00C4lice \u00C9"},
         "c1"},
        {"at sign is kept", "@alice", {"alice", "@alice"}, "c1"},
        // The bytes next to A-Z ('@', '[' .. '`') are not capitals.
        {"only A-Z fold, not the bytes beside them",
         "@A[\\]^_`Z",
         {"`a{|}~\x7F`z", "@a[\\]^_`z"},
         "c1"},
        {"no other folding", "a  b", {"a b", "ab", "a  b"}, "c2"},
        {"absent never matches", std::nullopt, {std::nullopt, ""}, std::nullopt},
        {"absent stored never matches", "alice", {std::nullopt}, std::nullopt},
        {"empty key matches empty stored", "", {std::nullopt, "x", ""}, "c2"},
        {"all whitespace is the empty key", " \t\u3000\u2029", {"", " "}, "c0"},
        {"empty key without empty stored", "  ", {std::nullopt, " "}, std::nullopt},
        {"first of equal usernames wins", "bob", {"bob", "bob"}, "c0"},
        {"length must match too", "ali", {"alice", "al", "ali"}, "c2"},
        {"no customers", "nope", {}, std::nullopt},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linked_id(c.username, c.stored), c.expected);
    }
}

// A match does not use up a customer: "bob" and " BOB" both link to c1. Unmatched recipients keep
// their place and name the missing field.
TEST(LinkRecipients, KeepsEveryRecipientInOrderWithTheirIds) {
    const std::vector<Recipient> recipients{
        recipient("bob", "r1"),  recipient("nobody", "r2"), recipient(std::nullopt, "r3"),
        recipient(" BOB", "r4"), recipient("alice", "r5"),
    };
    const std::vector<LinkedRecipient> expected{
        {"r1", "user-r1", "c1", {}},
        {"r2", "user-r2", std::nullopt, {"shopify_customer_id"}},
        {"r3", "user-r3", std::nullopt, {"shopify_customer_id"}},
        {"r4", "user-r4", "c1", {}},
        {"r5", "user-r5", "c0", {}},
    };
    EXPECT_EQ(link_recipients(recipients, customers({"alice", "bob"})), expected);
}

TEST(LinkRecipients, EmptyInputs) {
    EXPECT_TRUE(link_recipients({}, customers({"alice"})).empty());
    EXPECT_TRUE(link_recipients({}, {}).empty());

    // With no customers, the empty key of r2 is as unmatched as the name of r1.
    const std::vector<Recipient> recipients{recipient("alice", "r1"), recipient("", "r2")};
    const std::vector<LinkedRecipient> expected{
        {"r1", "user-r1", std::nullopt, {"shopify_customer_id"}},
        {"r2", "user-r2", std::nullopt, {"shopify_customer_id"}},
    };
    EXPECT_EQ(link_recipients(recipients, {}), expected);
}

TEST(LinkRecipients, ResultsDoNotDependOnTheInputsAfterTheCall) {
    std::vector<Recipient> recipients{recipient("alice", "r1")};
    std::vector<ShopifyCustomer> stored = customers({"alice"});
    const std::vector<LinkedRecipient> linked = link_recipients(recipients, stored);
    // Longer text is written over the ids before the vectors are cleared, because clearing alone
    // could leave the old bytes readable and let a result that still refers to them pass.
    recipients[0].recipient_id.assign(64, 'x');
    stored[0].id.assign(64, 'y');
    recipients.clear();
    stored.clear();
    EXPECT_EQ(linked, (std::vector<LinkedRecipient>{{"r1", "user-r1", "c0", {}}}));
}

}  // namespace
