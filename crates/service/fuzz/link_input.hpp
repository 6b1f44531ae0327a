// What the linkers' fuzz targets share: an oracle of the match key written a
// second, simpler way (decode every code point, trim White_Space, lower-case
// A-Z), and fuzzed recipients and customers whose usernames often match.

#ifndef SERVICE_FUZZ_LINK_INPUT_HPP_
#define SERVICE_FUZZ_LINK_INPUT_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "service/customer_linker.hpp"

namespace fuzz {

using namespace std::string_view_literals;

// Unicode's White_Space property (PropList.txt).
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// One unit of a decoded text: a well-formed UTF-8 sequence, or a single byte
// that does not start one.
struct Unit {
    std::size_t begin;
    std::size_t end;
    bool white_space;
};

// Decodes `text` by RFC 3629: shortest forms only, no surrogates, nothing past
// U+10FFFF. A byte that does not start a well-formed sequence is a unit alone.
inline std::vector<Unit> decode(std::string_view text) {
    std::vector<Unit> units;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = static_cast<char32_t>(lead & 0x1F);
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = static_cast<char32_t>(lead & 0x0F);
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = static_cast<char32_t>(lead & 0x07);
            least = 0x10000;
        }
        bool ok = length != 0 && length <= text.size() - i;
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xC0) == 0x80;
            c = (c << 6) | static_cast<char32_t>(next & 0x3F);
        }
        ok = ok && c >= least && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (!ok) length = 1;
        units.push_back({i, i + length, ok && is_white_space(c)});
        i += length;
    }
    return units;
}

// The oracle's match key.
inline std::string oracle_key(std::string_view username) {
    const std::vector<Unit> units = decode(username);
    std::size_t first = 0;
    std::size_t last = units.size();
    while (first < last && units[first].white_space) ++first;
    while (last > first && units[last - 1].white_space) --last;
    std::string key;
    for (std::size_t u = first; u < last; ++u) {
        for (std::size_t b = units[u].begin; b < units[u].end; ++b) {
            const char c = username[b];
            key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
        }
    }
    return key;
}

// Every White_Space encoding, invalid and truncated sequences, overlong forms,
// look-alikes that are not White_Space, letters and the NUL byte.
// clang-format off
inline constexpr std::string_view kPieces[] = {
    "\t"sv, "\n"sv, "\v"sv, "\f"sv, "\r"sv, " "sv, "\u0085"sv, "\u00A0"sv, "\u1680"sv,
    "\u2000"sv, "\u2001"sv, "\u2002"sv, "\u2003"sv, "\u2004"sv, "\u2005"sv, "\u2006"sv,
    "\u2007"sv, "\u2008"sv, "\u2009"sv, "\u200A"sv, "\u2028"sv, "\u2029"sv, "\u202F"sv,
    "\u205F"sv, "\u3000"sv,
    "\x80"sv, "\x85"sv, "\xA0"sv, "\xC2"sv, "\xE1\x9A"sv, "\xE2"sv, "\xE2\x80"sv, "\xE2\x81"sv,
    "\xE3\x80"sv, "\xF0\x9F"sv, "\xC0\xA0"sv, "\xE0\x80\xA0"sv, "\xE0\x82\xA0"sv,
    "\xED\xA0\x80"sv, "\xF4\x90\x80\x80"sv, "\xF5"sv, "\xFF"sv,
    "\u200B"sv, "\u180E"sv, "\uFEFF"sv, "\u00C4"sv, "\U0001F600"sv,
    "A"sv, "Z"sv, "a"sv, "z"sv, "@"sv, "["sv, "`"sv, "Alice"sv, "BOB"sv, "\0"sv,
};
// clang-format on

struct LinkInput {
    std::vector<service::Recipient> recipients;
    std::vector<service::ShopifyCustomer> customers;
};

// Up to `max_recipients` recipients with fuzzed usernames (an eighth absent)
// and up to `max_customers` customers "c0", "c1", ... in that order.
inline LinkInput link_input(FuzzedDataProvider& in, std::size_t max_recipients,
                            std::size_t max_customers) {
    using service::Recipient;
    using service::ShopifyCustomer;
    const std::size_t recipient_count = in.ConsumeIntegralInRange<std::size_t>(0, max_recipients);
    const std::size_t customer_count = in.ConsumeIntegralInRange<std::size_t>(0, max_customers);

    std::vector<Recipient> recipients(recipient_count);
    for (Recipient& r : recipients) {
        r.user_id = in.ConsumeRandomLengthString(8);
        r.recipient_id = in.ConsumeRandomLengthString(8);
        if (in.ConsumeIntegralInRange<int>(0, 7) != 0) r.discord_username = text(in, kPieces, 64);
    }

    // Stored usernames are often taken from a recipient's, as recorded, as
    // the oracle's key, or as that key with one byte changed, so that matches
    // and near misses are common.
    std::vector<ShopifyCustomer> customers(customer_count);
    for (std::size_t j = 0; j < customer_count; ++j) {
        ShopifyCustomer& c = customers[j];
        c.id = "c" + std::to_string(j);
        std::optional<std::string> theirs;
        if (recipient_count != 0) {
            theirs = recipients[in.ConsumeIntegralInRange<std::size_t>(0, recipient_count - 1)]
                         .discord_username;
        }
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
                break;  // absent
            case 1:
                c.discord_username = text(in, kPieces, 64);
                break;
            case 2:
                c.discord_username = theirs;
                break;
            case 3:
                if (theirs) c.discord_username = oracle_key(*theirs);
                break;
            default:
                if (theirs) {
                    std::string key = oracle_key(*theirs);
                    if (!key.empty()) {
                        const auto at = in.ConsumeIntegralInRange<std::size_t>(0, key.size() - 1);
                        key[at] =
                            static_cast<char>(key[at] ^ in.ConsumeIntegralInRange<int>(1, 255));
                    }
                    c.discord_username = std::move(key);
                }
                break;
        }
    }
    return {std::move(recipients), std::move(customers)};
}

}  // namespace fuzz

#endif  // SERVICE_FUZZ_LINK_INPUT_HPP_
