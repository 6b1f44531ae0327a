// Hostile input: invalid UTF-8 at the ends of usernames, embedded NUL bytes,
// very long texts and empty everything. Each table row is traced by name.
//
// The match key is observed through matching: a customer whose stored
// username is the expected key must match, one that holds what a wrong
// reading would give must not. Under AddressSanitizer (the dev preset) they show
// that no byte outside a string is read: usernames that end (or start) with an
// invalid sequence are also handed over in heap buffers of exactly their
// length, where AddressSanitizer reports any read before the first byte or
// past the terminating NUL (the terminator itself is readable, but a NUL can
// complete no whitespace encoding, so reading it could not change a key).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"

namespace {

using namespace std::string_literals;

using service::InMemoryShopifySource;
using service::link_recipients;
using service::LinkedRecipient;
using service::Recipient;
using service::ShipmentTruth;
using service::ShopifyCustomer;
using service::ShopifyCustomerProfile;
using service::ShopifyFulfillment;
using service::ShopifyOrder;
using service::ShopifyTracking;

// A copy of `text` whose heap buffer holds exactly its bytes and the
// terminator (libstdc++ allocates size + 1 for texts past its 15-byte inline
// buffer when constructing from a pointer and a length).
std::string exact(std::string_view text) { return {text.data(), text.size()}; }

// Strings move in with their full length. Callers with NUL bytes need the s suffix, since a plain
// literal would end at the first NUL.
Recipient recipient(std::string user_id, std::optional<std::string> username,
                    std::string recipient_id) {
    Recipient r;
    r.user_id = std::move(user_id);
    r.discord_username = std::move(username);
    r.recipient_id = std::move(recipient_id);
    return r;
}

// Customers "c0", "c1", ... with the given stored usernames.
std::vector<ShopifyCustomer> customers(const std::vector<std::optional<std::string>>& usernames) {
    std::vector<ShopifyCustomer> out;
    for (std::size_t i = 0; i < usernames.size(); ++i) {
        out.push_back(
            {.id = "c" + std::to_string(i), .detail = {}, .discord_username = usernames[i]});
    }
    return out;
}

// The customer id that one recipient with `username` is linked to; checks the
// invariants of the row on the way.
std::optional<std::string> linked_id(std::optional<std::string> username,
                                     const std::vector<std::optional<std::string>>& stored) {
    // The fields are assigned in place because an initializer list would copy its elements, and
    // with them the exactly sized buffer that a caller may have prepared.
    std::vector<Recipient> recipients(1);
    recipients[0].user_id = "u";
    recipients[0].recipient_id = "r";
    recipients[0].discord_username = std::move(username);  // keeps the buffer
    const std::vector<LinkedRecipient> linked = link_recipients(recipients, customers(stored));
    EXPECT_EQ(linked.size(), 1U);
    // The failure is already recorded above; returning here keeps linked[0] from being read out of
    // an empty vector.
    if (linked.empty()) return std::nullopt;
    EXPECT_EQ(linked[0].recipient_id, "r");
    EXPECT_EQ(linked[0].user_id, "u");
    // missing_fields must be empty exactly when a customer was found.
    EXPECT_EQ(linked[0].missing_fields.empty(), linked[0].shopify_customer_id.has_value());
    return linked[0].shopify_customer_id;
}

// Expects `username` to give exactly the key `key`: a customer holding
// `decoy` (what a wrong reading would give) comes first and must not match.
void expect_key(const std::string& username, const std::string& key, const std::string& decoy) {
    // With equal strings the decoy at position 0 would win and the row would prove nothing.
    ASSERT_NE(key, decoy);
    SCOPED_TRACE("username " + testing::PrintToString(username));
    // "c1" shows both halves at once: the key matched and the decoy before it did not. For
    // "Bob\x80" the decoy is "bob", so a reading that drops the stray byte would give "c0", and
    // one that changes it in some other way would give nullopt.
    EXPECT_EQ(linked_id(username, {decoy, key}), "c1");
    // Runs again on an exact copy, because a string built with + may have spare capacity behind
    // its end, where AddressSanitizer would not report a read.
    EXPECT_EQ(linked_id(exact(username), {decoy, key}), "c1");
}

// Byte sequences that are not valid UTF-8. None holds a whole valid
// whitespace encoding, so each is kept in the key wherever it stands.
struct Fragment {
    std::string name;
    // Built from plain literals, so no fragment can hold a NUL byte; those have a test of their
    // own.
    std::string bytes;
};

// Gathers lone continuation bytes, sequences cut short, overlong forms, surrogates and values past
// U+10FFFF. Names in brackets give the whitespace character that the bytes are a piece of: U+3000
// is E3 80 80, so 80 80 is its tail and E3 80 its head. A scan that checks only part of an
// encoding would trim them.
std::vector<Fragment> invalid_fragments() {
    std::vector<Fragment> out = {
        {"lone continuation 80", "\x80"},
        {"lone continuation 85 (tail of U+0085)", "\x85"},
        {"lone continuation A0 (tail of U+00A0)", "\xA0"},
        {"lone continuation BF", "\xBF"},
        {"continuations 80 80 (tail of U+3000)", "\x80\x80"},
        {"continuations 9A 80 (tail of U+1680)", "\x9A\x80"},
        {"continuations 81 9F (tail of U+205F)", "\x81\x9F"},
        {"2-byte C2 cut short (U+0085, U+00A0)", "\xC2"},
        {"2-byte DF cut short", "\xDF"},
        {"3-byte E2 cut short", "\xE2"},
        {"3-byte E2 80 cut short (U+2000..U+202F)", "\xE2\x80"},
        {"3-byte E2 81 cut short (U+205F)", "\xE2\x81"},
        {"3-byte E1 9A cut short (U+1680)", "\xE1\x9A"},
        {"3-byte E3 80 cut short (U+3000)", "\xE3\x80"},
        {"4-byte F0 cut short", "\xF0"},
        {"4-byte F0 9F cut short", "\xF0\x9F"},
        {"4-byte F0 9F 98 cut short", "\xF0\x9F\x98"},
        {"4-byte F4 8F BF cut short", "\xF4\x8F\xBF"},
        {"overlong U+0020 C0 A0", "\xC0\xA0"},
        {"overlong U+0020 E0 80 A0", "\xE0\x80\xA0"},
        {"overlong U+0020 F0 80 80 A0", "\xF0\x80\x80\xA0"},
        {"overlong U+0009 C0 89", "\xC0\x89"},
        {"overlong U+000D C0 8D", "\xC0\x8D"},
        {"overlong U+0085 E0 82 85", "\xE0\x82\x85"},
        {"overlong U+00A0 E0 82 A0", "\xE0\x82\xA0"},
        {"overlong U+00A0 F0 80 82 A0", "\xF0\x80\x82\xA0"},
        {"overlong U+2000 F0 82 80 80", "\xF0\x82\x80\x80"},
        {"overlong U+3000 F0 83 80 80", "\xF0\x83\x80\x80"},
        {"C1 A0 (C1 never starts a sequence)", "\xC1\xA0"},
        {"surrogate U+D800 ED A0 80", "\xED\xA0\x80"},
        {"surrogate U+DFFF ED BF BF", "\xED\xBF\xBF"},
        {"surrogate pair ED A0 80 ED B0 80", "\xED\xA0\x80\xED\xB0\x80"},
        {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80"},
        {"5-byte form F8 88 80 80 80", "\xF8\x88\x80\x80\x80"},
        {"6-byte form FC 84 80 80 80 80", "\xFC\x84\x80\x80\x80\x80"},
        {"F5 80 80 80", "\xF5\x80\x80\x80"},
        {"FE FF", "\xFE\xFF"},
        {"FF FE", "\xFF\xFE"},
    };
    // None of these bytes can occur in valid UTF-8. The counter is an int because an unsigned char
    // would wrap from FF to 0 and the loop would never end.
    for (int byte = 0xF5; byte <= 0xFF; ++byte) {
        out.push_back(
            {"byte " + testing::PrintToString(byte), std::string(1, static_cast<char>(byte))});
    }
    return out;
}

TEST(HostileUsernames, InvalidUtf8IsNeverWhiteSpaceAndIsKept) {
    // 32 letters force a heap buffer, past the inline one, and being capitals they also show that
    // folding still works next to invalid bytes.
    const std::string pad(32, 'Z');
    const std::string lower_pad(32, 'z');
    for (const Fragment& f : invalid_fragments()) {
        SCOPED_TRACE(f.name);
        const std::string& x = f.bytes;
        // The decoy "" is what trimming the fragment away would leave.
        expect_key(x, x, "");
        // The next two calls put the fragment before and behind a name, so the scans from both
        // ends meet it.
        expect_key(x + "Bob", x + "bob", "bob");
        expect_key("Bob" + x, "bob" + x, "bob");
        // Doubling the fragment shows that two neighbouring pieces are not taken together as one
        // whitespace character.
        expect_key(x + x, x + x, "");
        // Whitespace around the invalid bytes is trimmed, the bytes stay.
        expect_key(" \t\u00A0" + x + "\u3000\r\n", x, "");
        // Trimming has to stop at the fragment on each side, with real whitespace right outside
        // it.
        expect_key("\u2028" + x + "Bob" + x + " \u205F", x + "bob" + x, "bob");
        // Hardest for the fragment E1 9A: the text is then E1 9A E1 9A 80, and the scan from the
        // end may take off only the last three bytes.
        expect_key(x + "\u1680", x, "");
        // For the fragment 85 the text is C2 85 85: the first two bytes are U+0085 and go, the
        // third is kept.
        expect_key("\u0085" + x, x, "");
        // The invalid bytes at the very end, or start, of a long heap buffer.
        expect_key(pad + x, lower_pad + x, lower_pad);
        expect_key(x + pad, x + lower_pad, lower_pad);
        // The space stays because the fragment behind it is not whitespace. If the fragment were
        // trimmed the space would go with it, which leaves the decoy.
        expect_key(pad + " " + x, lower_pad + " " + x, lower_pad);
    }
}

// The three strings are the arguments of expect_key, in its order.
struct KeyCase {
    const char* name;
    std::string username;
    std::string key;
    std::string decoy;
};

TEST(HostileUsernames, InvalidBytesNextToWhiteSpace) {
    // Position decides what goes. In C2 A0 80 at the start, U+00A0 is trimmed and 80 stays; at the
    // end, the last byte completes no whitespace, so trimming stops at once and all three bytes
    // remain. The decoy of the final row is each byte plus 20 hex, as Latin-1 lowercasing would
    // give. Literals are split after "\xFF" because a hex escape would swallow the letters A, B
    // and C as further digits.
    const std::vector<KeyCase> cases = {
        {"U+00A0 then a stray continuation, at the start", "\xC2\xA0\x80"s + "Bob", "\x80"s + "bob",
         "bob"},
        {"U+00A0 then a stray continuation, at the end", "Bob\xC2\xA0\x80"s, "bob\xC2\xA0\x80"s,
         "bob"},
        {"U+3000 then a stray continuation, at the end", "Bob\xE3\x80\x80\x80"s,
         "bob\xE3\x80\x80\x80"s, "bob"},
        {"a cut-short lead before U+00A0, at the end", "Bob\xE2\xC2\xA0"s, "bob\xE2"s, "bob"},
        {"a cut-short lead before U+00A0, at the start", "\xE2\xC2\xA0"s + "Bob",
         "\xE2\xC2\xA0"s + "bob", "bob"},
        {"a cut-short U+2000 before U+2000, at the end", "Bob\xE2\x80\xE2\x80\x80"s, "bob\xE2\x80"s,
         "bob"},
        {"U+3000 before a cut-short U+3000, at the start", "\xE3\x80\x80\xE3\x80"s + "Bob",
         "\xE3\x80"s + "bob", "bob"},
        {"U+0085 then a lone C2", "\xC2\x85\xC2"s, "\xC2"s, ""},
        {"a lone C2 then U+0085", "\xC2\xC2\x85"s, "\xC2"s, ""},
        {"overlong space between spaces", " \xC0\xA0 "s, "\xC0\xA0"s, ""},
        {"the tail of U+00A0 after a letter", "Bob\xA0"s, "bob\xA0"s, "bob"},
        {"a continuation before U+0085 at the end", "Bob\x80\xC2\x85"s, "bob\x80"s, "bob"},
        {"capitals after invalid bytes still fold",
         "\xFF"
         "ABC\xC0"s,
         "\xFF"
         "abc\xC0"s,
         "\xFF"
         "ABC\xC0"s},
        {"bytes C0-DE are not letters", "\xC0\xC4\xD6\xDE"s, "\xC0\xC4\xD6\xDE"s,
         "\xE0\xE4\xF6\xFE"s},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_key(c.username, c.key, c.decoy);
    }
}

TEST(HostileUsernames, EmbeddedNulIsAnOrdinaryByte) {
    // NUL is neither whitespace nor an end. In "Bob \0" it shields the space before it, so the key
    // keeps both, and in "Al\0Ice" the capital behind it still folds. Most decoys are what reading
    // up to a NUL, or trimming it, would give.
    const std::vector<KeyCase> cases = {
        {"NUL alone", "\0"s, "\0"s, ""},
        {"NUL between spaces", " \0 "s, "\0"s, ""},
        {"NUL at both ends", "\0Alice\0"s, "\0alice\0"s, "\0alice"s},
        {"NUL inside", "Al\0Ice"s, "al\0ice"s, "al"},
        {"NUL after the name", "Bob\0"s, "bob\0"s, "bob"},
        {"NUL after trailing whitespace", "Bob \0"s, "bob \0"s, "bob"},
        {"NUL before leading whitespace", "\0 Bob"s, "\0 bob"s, "bob"},
        {"NUL runs", "\0\0X\0\0"s, "\0\0x\0\0"s, "\0\0x\0"s},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_key(c.username, c.key, c.decoy);
    }
}

TEST(HostileIds, NulBytesInIdsAreCopiedWhole) {
    const std::vector<Recipient> recipients = {recipient("\0u\0"s, "Alice", "r\0"s),
                                               recipient("\0"s, "nobody", "\0\0"s)};
    // Both customers hold "alice", so the first must win. The second has the id "c", which is what
    // the first id would shrink to if copying stopped at its NUL byte.
    const std::vector<ShopifyCustomer> stored = {
        {.id = "c\0x"s, .detail = {}, .discord_username = "alice"},
        {.id = "c"s, .detail = {}, .discord_username = "alice"},
    };
    // The unmatched recipient still gets a row, with its ids intact and the missing field named.
    const std::vector<LinkedRecipient> expected = {
        {"r\0"s, "\0u\0"s, "c\0x"s, {}},
        {"\0\0"s, "\0"s, std::nullopt, {"shopify_customer_id"}},
    };
    EXPECT_EQ(link_recipients(recipients, stored), expected);
}

// Makes one record per status, in the order given, each carrying the order id.
std::vector<ShopifyFulfillment> fulfillments(const std::string& order_id,
                                             const std::vector<std::string>& statuses) {
    std::vector<ShopifyFulfillment> out;
    for (const std::string& s : statuses) {
        out.push_back({.order_id = order_id, .status = s, .detail = {}, .detail_list = {}});
    }
    return out;
}

std::vector<ShopifyTracking> tracking(const std::string& order_id,
                                      const std::vector<std::string>& statuses) {
    std::vector<ShopifyTracking> out;
    for (const std::string& s : statuses) out.push_back({.order_id = order_id, .status = s});
    return out;
}

// One list of statuses feeds both the fulfillments and the trackings of a single order; the two
// labels are what each side must make of it.
struct StatusCase {
    std::vector<std::string> statuses;
    std::optional<std::string> fulfillment_label;
    std::optional<std::string> tracking_label;
};

TEST(HostileStatuses, NulBytesMakeADifferentStatus) {
    // A status with a stray byte counts as unrecognized: "Pending" on the fulfillment side,
    // "Unknown" on the tracking side. It must not hide a good one either, so "deliv\0ered" with
    // "fulfilled" still gives "Shipped". For trackings, "label_created" followed by "\xFF" expects
    // "Unknown", although "label_created" alone gives "Packing" in a later test.
    const std::vector<StatusCase> cases = {
        {{"delivered\0"s}, "Pending", "Unknown"},
        {{"\0delivered"s}, "Pending", "Unknown"},
        {{"in_transit\0"s}, "Pending", "Unknown"},
        {{"fulfilled\0"s}, "Pending", "Unknown"},
        {{"label_created\0"s}, "Pending", "Unknown"},
        {{"\0"s}, "Pending", "Unknown"},
        {{"deliv\0ered"s, "fulfilled"}, "Shipped", "Unknown"},
        {{"in_transit", "delivered\0"s}, "In Transit", "Unknown"},
        {{"delivered\0"s, "delivered"}, "Delivered", "Delivered"},
        {{"label_created", "\xFF"}, "Pending", "Unknown"},
        {{"\xC0\xA0"
          "delivered"s},
         "Pending",
         "Unknown"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.statuses));
        const std::string id = "o\0"s;
        // The arguments are orders by customer, fulfillments by order, trackings by order, and
        // profiles. The order's own customer_id is empty, so it can be found only through the map
        // key.
        const InMemoryShopifySource source(
            {{"c\0"s, {{.id = id, .customer_id = "", .detail_list = {}}}}},
            {{id, fulfillments(id, c.statuses)}}, {{id, tracking(id, c.statuses)}}, {});
        EXPECT_EQ(service::normalize_shipment_truth(source, "c\0"s),
                  (ShipmentTruth{id, c.fulfillment_label, c.tracking_label}));
        // "c" is the key cut at its NUL byte. It must find no customer, which gives an empty
        // result with no labels.
        EXPECT_EQ(service::normalize_shipment_truth(source, "c"), ShipmentTruth{});
    }
}

TEST(HostileIds, NulBytesInOrderIdsAndSourceKeys) {
    // In byte order "o" comes first, then a, b and c. A comparison that stops at the first NUL
    // would see all four as equal.
    const std::string a = "o\0"s;
    const std::string b = "o\0\0"s;
    const std::string c = "o\0\x01"s;
    // The first customer lists the orders as a, c, "o", b, so the greatest id stands neither first
    // nor last and cannot be picked by position alone.
    const InMemoryShopifySource source(
        {{"c\0a"s,
          {{.id = a, .customer_id = {}, .detail_list = {}},
           {.id = c, .customer_id = {}, .detail_list = {}},
           {.id = "o", .customer_id = {}, .detail_list = {}},
           {.id = b, .customer_id = {}, .detail_list = {}}}},
         {"c\0b"s, {{.id = b, .customer_id = {}, .detail_list = {}}}},
         {"c"s, {{.id = "o", .customer_id = {}, .detail_list = {}}}}},
        {{"o", fulfillments("o", {"delivered"})},
         {a, fulfillments(a, {"in_transit"})},
         {b, fulfillments(b, {"fulfilled"})},
         {c, fulfillments(c, {"x"})}},
        {{"o", tracking("o", {"delivered"})}, {b, tracking(b, {"label_created"})}}, {});
    // The order c has a fulfillment with an unrecognized status, hence "Pending", but no tracking
    // at all, hence nullopt rather than "Unknown".
    EXPECT_EQ(service::normalize_shipment_truth(source, "c\0a"s),
              (ShipmentTruth{c, "Pending", std::nullopt}));
    EXPECT_EQ(service::normalize_shipment_truth(source, "c\0b"s),
              (ShipmentTruth{b, "Shipped", "Packing"}));
    EXPECT_EQ(service::normalize_shipment_truth(source, "c"),
              (ShipmentTruth{"o", "Delivered", "Delivered"}));
    // This key is longer than "c" and shorter than "c\0a", so a prefix match in either direction
    // would wrongly find something.
    EXPECT_EQ(service::normalize_shipment_truth(source, "c\0"s), ShipmentTruth{});
    EXPECT_EQ(source.fulfillments_for_order(a), fulfillments(a, {"in_transit"}));
    // Order a has no tracking; a key cut at the NUL byte would return that of "o".
    EXPECT_TRUE(source.tracking_for_order(a).empty());
}

TEST(HostileIds, NulBytesInProfileKeys) {
    ShopifyCustomerProfile with_nul;
    with_nul.profile_detail_1 = "p\0"s;
    // The capital stands behind the NUL byte, so the look-up with "A\0b" succeeds only if folding
    // goes on past it.
    with_nul.match_keys = {"a\0B"s};
    ShopifyCustomerProfile prefix;
    prefix.profile_detail_1 = "p-prefix";
    prefix.match_keys = {"a"};
    const InMemoryShopifySource source({}, {}, {}, {prefix, with_nul});
    EXPECT_EQ(source.find_customer_profiles("A\0b"s, "\0"s), std::vector{with_nul});
    // Finds only the profile whose entry is "a" as a whole; the other merely starts with it.
    EXPECT_EQ(source.find_customer_profiles("a", "\0"s), std::vector{prefix});
    // Longer than one entry and shorter than the other, so it must match neither.
    EXPECT_TRUE(source.find_customer_profiles("a\0"s, "").empty());
    EXPECT_TRUE(source.find_customer_profiles("\0"s, "").empty());
}

// Every White_Space encoding, repeated until the text has at least `bytes`.
std::string white_space_run(std::size_t bytes) {
    // 25 characters in 61 bytes. Whole copies are appended, so no character is cut and the result
    // may be up to 60 bytes longer than asked: one MiB takes 17190 copies and comes out 14 bytes
    // over.
    const std::string all =
        "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
        "\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
    std::string out;
    // Room for the overshoot of the last copy, so the string never has to grow.
    out.reserve(bytes + all.size());
    while (out.size() < bytes) out += all;
    return out;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(HostileSizes, TenMebibyteUsername) {
    // 9 bytes, among them E2 80, the head of several whitespace characters. It starts and ends
    // with a letter, so no part of the body itself is trimmed.
    const std::string unit = "Ab\xFF\xC3\x84 \xE2\x80Z";  // capitals, invalid, non-ASCII
    std::string body;
    body.reserve(10 * kMiB + unit.size());
    while (body.size() < 10 * kMiB) body += unit;
    std::string key = body;
    // Works out the expected key independently of the code under test. Only A to Z change; the
    // bytes C3 84 stay although they encode a capital letter.
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // One byte short of the key, to catch a comparison that loses the end of a long text.
    std::string shorter = key;
    shorter.pop_back();
    // "c0" would mean that the capitals were not folded, "c1" that the last byte was dropped.
    EXPECT_EQ(linked_id("\u3000\t" + body + "\u00A0", {body, shorter, key}), "c2");

    // Here the scan from the end has to remove a whole MiB of whitespace and then stop at the
    // first 80, although that byte also ends real whitespace encodings.
    const std::string invalid(10 * kMiB, '\x80');
    EXPECT_EQ(linked_id(invalid + white_space_run(kMiB), {"", invalid}), "c1");
}

TEST(HostileSizes, MebibyteOfWhiteSpace) {
    const std::string ws = white_space_run(kMiB);
    ASSERT_GE(ws.size(), kMiB);
    // Three bytes at a time overshoot the MiB by two, which keeps the last character whole.
    std::string ideographic;
    while (ideographic.size() < kMiB) ideographic += "\u3000";
    struct SizeCase {
        const char* name;
        std::string username;
        std::string key;
        std::string decoy;
    };
    // The first two decoys are what stopping one step early would leave: a single space, or the
    // lead byte E3. The last row keeps the whole run between the letters, since only the ends are
    // trimmed.
    const std::vector<SizeCase> cases = {
        {"only whitespace", ws, "", " "},
        {"one ideographic space repeated", ideographic, "", "\xE3"},
        {"a name inside", ws + "Bob" + ws, "bob", ""},
        {"an invalid byte inside", ws + "\xFF" + ws, "\xFF", ""},
        {"inner whitespace kept", ws + "a" + ws + "B" + ws, "a" + ws + "b", "ab"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The customer without a username comes first, so a row whose key is empty also shows that
        // absent does not equal empty.
        EXPECT_EQ(linked_id(c.username, {std::nullopt, c.decoy, c.key}), "c2");
    }
}

TEST(HostileEmpty, EmptyEverythingInTheLinker) {
    // The first recipient has an empty username, the second has none; only the first may match
    // anything.
    const std::vector<Recipient> recipients = {recipient("", "", ""), Recipient{}};
    const std::vector<ShopifyCustomer> stored = {
        ShopifyCustomer{}, ShopifyCustomer{.id = "", .detail = {}, .discord_username = ""}};
    const std::vector<LinkedRecipient> expected = {
        {"", "", "", {}},  // matched, to a customer whose id is empty
        {"", "", std::nullopt, {"shopify_customer_id"}},
    };
    EXPECT_EQ(link_recipients(recipients, stored), expected);
    // With only a customer that has no username, even the empty username finds nothing, so both
    // rows are alike.
    EXPECT_EQ(link_recipients(recipients, std::vector{ShopifyCustomer{}}),
              (std::vector<LinkedRecipient>(2, {"", "", std::nullopt, {"shopify_customer_id"}})));
}

TEST(HostileEmpty, EmptyEverythingInTheSource) {
    // With no data at all, each look-up under an empty key must come back empty.
    const InMemoryShopifySource nothing({}, {}, {}, {});
    EXPECT_EQ(service::normalize_shipment_truth(nothing, ""), ShipmentTruth{});
    EXPECT_TRUE(nothing.orders_for_customer("").empty());
    EXPECT_TRUE(nothing.fulfillments_for_order("").empty());
    EXPECT_TRUE(nothing.tracking_for_order("").empty());
    EXPECT_TRUE(nothing.find_customer_profiles("", "").empty());

    ShopifyCustomerProfile empty_key;
    empty_key.match_keys = {""};
    // Now the empty key exists in each map, so it has to be treated as an ordinary key and not as
    // "nothing given".
    const InMemoryShopifySource empties({{"", {ShopifyOrder{}, ShopifyOrder{}}}},
                                        {{"", {ShopifyFulfillment{}}}}, {{"", {ShopifyTracking{}}}},
                                        {ShopifyCustomerProfile{}, empty_key});
    // The records hold default statuses, which count as unrecognized, so labels are present,
    // unlike in the result for the source without data.
    const ShipmentTruth truth{"", "Pending", "Unknown"};
    EXPECT_EQ(service::normalize_shipment_truth(empties, ""), truth);
    EXPECT_EQ(service::shipment_truth_for_order(empties, ShopifyOrder{}), truth);
    // A profile with no match keys is not found by the empty key; it takes an entry that is itself
    // empty.
    EXPECT_EQ(empties.find_customer_profiles("", ""), std::vector{empty_key});
}

}  // namespace
