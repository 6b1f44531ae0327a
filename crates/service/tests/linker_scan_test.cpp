// The linker's scan compares one word per customer (length and edge bytes of
// the username) and checks the whole text only where words agree. These cases
// aim at what that can get wrong: texts that share a word, lengths around the
// packing, absent against empty usernames, first-match order while the word
// list grows over a call, and matches on either side of a four-word step.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_path.hpp"
#include "service/customer_linker.hpp"

namespace {

using service::Recipient;
using service::ShopifyCustomer;
using service::detail::ScanPath;

// Whether this CPU runs `path`, asked of it here rather than of the library,
// so that a dispatcher that misjudges the CPU is caught, not trusted.
bool cpu_runs(ScanPath path) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    switch (path) {
        case ScanPath::kAvx512:
            if (__builtin_cpu_supports("avx512f")) return true;
            break;
        case ScanPath::kAvx2:
            if (__builtin_cpu_supports("avx2")) return true;
            break;
        case ScanPath::kScalar:
            return true;
    }
    return false;
#else
    return path == ScanPath::kScalar;
#endif
}

// The fastest path this CPU runs.
ScanPath fastest_path() {
    for (const ScanPath path : {ScanPath::kAvx512, ScanPath::kAvx2}) {
        if (cpu_runs(path)) return path;
    }
    return ScanPath::kScalar;
}

const char* path_name(ScanPath path) {
    switch (path) {
        case ScanPath::kAvx512:
            return "avx512";
        case ScanPath::kAvx2:
            return "avx2";
        case ScanPath::kScalar:
            break;
    }
    return "scalar";
}

std::vector<ShopifyCustomer> customers_named(const std::vector<std::optional<std::string>>& names) {
    std::vector<ShopifyCustomer> customers;
    for (const auto& name : names) {
        customers.push_back({.id = std::string("c").append(std::to_string(customers.size())),
                             .detail = std::nullopt,
                             .discord_username = name});
    }
    return customers;
}

Recipient recipient_named(std::optional<std::string> username) {
    Recipient recipient;
    recipient.user_id = "u";
    recipient.recipient_id = "r";
    recipient.discord_username = std::move(username);
    return recipient;
}

// Index of the customer that `username` links to, or nullopt when unmatched.
// Asked twice, with the same answer required: as a call's first recipient
// (whose scan builds the customers' words) and after an unmatched recipient
// has scanned them all (so the words are searched four at a time).
// With `path`, the scan runs that way; without, as link_recipients chooses.
std::optional<std::size_t> linked_index(const std::optional<std::string>& username,
                                        const std::vector<ShopifyCustomer>& customers,
                                        std::optional<ScanPath> path = {}) {
    const std::vector<Recipient> recipients{recipient_named(username),
                                            recipient_named("\x01 nobody has this name"),
                                            recipient_named(username)};
    const auto linked = path ? service::detail::link_recipients_on(*path, recipients, customers)
                             : service::link_recipients(recipients, customers);
    EXPECT_EQ(linked.at(0), linked.at(2)) << "a first scan and a later one disagree";
    if (!linked[0].shopify_customer_id) {
        EXPECT_EQ(linked[0].missing_fields, std::vector<std::string>{"shopify_customer_id"});
        return std::nullopt;
    }
    EXPECT_TRUE(linked[0].missing_fields.empty());
    return std::stoul(linked[0].shopify_customer_id->substr(1));
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return text;
}

// Each path runs on this CPU as asked, and a path it does not run falls back
// to the fastest it does; link_recipients takes the fastest.
TEST(LinkerScanTest, RunsThePathItIsAskedForOrTheFastestThisCpuRuns) {
    // First, before any scan runs on a path this CPU may lack.
    ASSERT_EQ(service::detail::fastest_scan_path(), fastest_path());
    const auto customers = customers_named({"alice", std::nullopt});
    const std::vector<Recipient> recipients{recipient_named("ALICE")};
    for (const ScanPath path : {ScanPath::kScalar, ScanPath::kAvx2, ScanPath::kAvx512}) {
        SCOPED_TRACE(path_name(path));
        const ScanPath expected = cpu_runs(path) ? path : fastest_path();
        ScanPath ran = ScanPath::kScalar;
        const auto linked = service::detail::link_recipients_on(path, recipients, customers, &ran);
        EXPECT_EQ(ran, expected) << "ran " << path_name(ran);
        EXPECT_EQ(linked.at(0).shopify_customer_id, std::optional<std::string>("c0"));
    }
}

// For each length 0..12: customers that differ from the name in one byte (at
// every position, so some share its word), are one byte shorter or longer, or
// have no username, listed before the name itself.
TEST(LinkerScanTest, SkipsNearMissesOfEveryLength) {
    const std::string alphabet = "abcdefghijklm";
    for (std::size_t length = 0; length <= 12; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::string name = alphabet.substr(0, length);
        std::vector<std::optional<std::string>> names;
        for (std::size_t at = 0; at < length; ++at) {
            std::string near = name;
            near[at] = 'z';
            names.emplace_back(near);
            std::string capital = name;
            capital[at] = upper(name.substr(at, 1))[0];  // stored with a capital
            names.emplace_back(capital);
        }
        names.emplace_back(name + "z");
        if (length > 0) names.emplace_back(name.substr(0, length - 1));
        names.emplace_back(std::nullopt);
        const std::size_t expected = names.size();
        names.emplace_back(name);
        names.emplace_back(name);  // a later duplicate never wins
        const auto customers = customers_named(names);

        EXPECT_EQ(linked_index(name, customers), expected);
        EXPECT_EQ(linked_index(" \t" + upper(name) + "\u3000", customers), expected);
        EXPECT_EQ(linked_index(name + "y", customers), std::nullopt);
        if (length > 0) {
            std::string other = name;
            other[length / 2] = 'y';
            EXPECT_EQ(linked_index(other, customers), std::nullopt);
        }
    }
}

TEST(LinkerScanTest, TellsLongTextsWithTheSameEdgesApart) {
    // Lengths past 255 share the capped length byte; only the middles differ.
    const std::string edge_a = "abcd";
    const std::string edge_b = "xyz";
    const auto make = [&](std::size_t length, char middle) {
        return edge_a + std::string(length - 7, middle) + edge_b;
    };
    const auto customers = customers_named(
        {make(300, 'm'), make(556, 'n'), make(300, 'n'), make(20, 'n'), make(300, 'N')});
    EXPECT_EQ(linked_index(make(300, 'n'), customers), 2U);
    EXPECT_EQ(linked_index(make(300, 'N'), customers), 2U);  // the key is lower-cased
    EXPECT_EQ(linked_index(make(556, 'n'), customers), 1U);
    EXPECT_EQ(linked_index(make(20, 'n'), customers), 3U);
    EXPECT_EQ(linked_index(make(301, 'n'), customers), std::nullopt);
}

TEST(LinkerScanTest, KeepsAbsentAndEmptyUsernamesApart) {
    struct Case {
        const char* what;
        std::optional<std::string> recipient;
        std::vector<std::optional<std::string>> customers;
        std::optional<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"empty key skips absent", "", {std::nullopt, "", ""}, 1},
        {"blank key skips absent", " \u00A0\t", {std::nullopt, std::nullopt, ""}, 2},
        {"empty key without an empty username", "", {std::nullopt, "a", " "}, std::nullopt},
        {"absent never matches absent", std::nullopt, {std::nullopt, ""}, std::nullopt},
        {"short key skips absent", "ab", {std::nullopt, "ab"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(linked_index(c.recipient, customers_named(c.customers)), c.expected);
    }
}

// A match at every position of lists of 1..13 customers, with a customer that
// shares the name's word (same length and edges) just before it, so the
// search resumes inside the step where it found that word.
TEST(LinkerScanTest, FindsMatchesAtEveryPositionAroundFourWordSteps) {
    const std::string name = "abcd_name_xyz";
    const std::string same_word = "abcd_NAME_xyz";  // different text, same word
    for (std::size_t count = 1; count <= 13; ++count) {
        for (std::size_t at = 0; at < count; ++at) {
            SCOPED_TRACE("count " + std::to_string(count) + ", at " + std::to_string(at));
            std::vector<std::optional<std::string>> names;
            for (std::size_t i = 0; i < count; ++i) names.emplace_back("user" + std::to_string(i));
            names[at] = name;
            if (at > 0) names[at - 1] = same_word;
            const auto customers = customers_named(names);
            EXPECT_EQ(linked_index(upper(name), customers), at);
            EXPECT_EQ(linked_index("abcd_nome_xyz", customers), std::nullopt);
        }
    }
}

// The same around the vector paths' steps of 16 and 32 words, on each path
// (skipped where this CPU does not run it): the match and its same-word
// neighbour at every position of lists of up to 70 customers, so each falls at
// the start, inside and at the end of a step and in the tail after the last
// whole step.
class ScanPathTest : public testing::TestWithParam<ScanPath> {};

TEST_P(ScanPathTest, FindsMatchesAroundItsSteps) {
    const ScanPath path = GetParam();
    if (!cpu_runs(path)) GTEST_SKIP() << "this CPU does not run the " << path_name(path) << " path";
    ScanPath ran = ScanPath::kScalar;
    const std::vector<Recipient> one{recipient_named("a")};
    service::detail::link_recipients_on(path, one, customers_named({"a"}), &ran);
    ASSERT_EQ(ran, path) << "asked for " << path_name(path) << ", ran " << path_name(ran);
    const std::string name = "abcd_name_xyz";
    const std::string same_word = "abcd_NAME_xyz";
    for (std::size_t count = 1; count <= 70; ++count) {
        std::vector<std::optional<std::string>> names;
        for (std::size_t i = 0; i < count; ++i) names.emplace_back("user" + std::to_string(i));
        for (std::size_t at = 0; at < 2 * count; ++at) {
            // Each position twice: alone, then after its neighbour.
            const bool neighbour = at >= count;
            SCOPED_TRACE("count " + std::to_string(count) + ", at " + std::to_string(at % count) +
                         (neighbour ? ", after a same-word neighbour" : ""));
            std::vector<std::optional<std::string>> with_name = names;
            with_name[at % count] = name;
            if (neighbour && at > count) with_name[at % count - 1] = same_word;
            if (at % count + 1 < count) with_name[count - 1] = name;  // a later duplicate
            const auto customers = customers_named(with_name);
            EXPECT_EQ(linked_index(upper(name), customers, path), at % count);
            EXPECT_EQ(linked_index("abcd_nome_xyz", customers, path), std::nullopt);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ScanPathTest,
                         testing::Values(ScanPath::kScalar, ScanPath::kAvx2, ScanPath::kAvx512),
                         [](const testing::TestParamInfo<ScanPath>& param) {
                             return std::string(path_name(param.param));
                         });

// One call whose recipients reach far into the customers, then stay near the
// front, then go further: every result must be the first match.
TEST(LinkerScanTest, KeepsFirstMatchOrderWhileTheScanReachesFurther) {
    std::vector<std::optional<std::string>> names;
    for (std::size_t i = 0; i < 20; ++i) names.emplace_back("name" + std::to_string(i));
    names[15] = "name3";  // a later duplicate
    names[12] = std::nullopt;
    const auto customers = customers_named(names);
    const std::vector<std::optional<std::string>> usernames = {
        "name5", "name1", "NAME9 ", "nobody", "name3", "name19", "name0", std::nullopt, "name14"};
    const std::vector<std::optional<std::string>> expected = {
        "c5", "c1", "c9", std::nullopt, "c3", "c19", "c0", std::nullopt, "c14"};
    std::vector<Recipient> recipients;
    for (const auto& username : usernames) recipients.push_back(recipient_named(username));
    const auto linked = service::link_recipients(recipients, customers);
    ASSERT_EQ(linked.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("recipient " + std::to_string(i));
        EXPECT_EQ(linked[i].shopify_customer_id, expected[i]);
    }
}

}  // namespace
