// Tests of the records: error places, UTF-8 checking, reading the same
// records whatever the layout of the file and the number of threads, and the
// rows' writer against nlohmann's forms of the same rows.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <service/records/input.hpp>
#include <service/records/json_records.hpp>
#include <service/records/json_writer.hpp>
#include <service/records/lookup.hpp>
#include <service/records/opened_input.hpp>
#include <service/records/parallel.hpp>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace {

using service::testing::TempDir;

using service::records::TextLocation;

TEST(InputTest, FirstInvalidUtf8FindsTheFirstBadSequence) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t expected;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"two bytes", "\xc3\xa9", 2},
        {"four bytes", "x\xf0\x9f\x98\x80", 5},
        {"last before surrogates", "\xed\x9f\xbf", 3},
        {"last code point", "\xf4\x8f\xbf\xbf", 4},
        {"lone continuation", "a\x80", 1},
        {"truncated at end", "ab\xe2\x82", 2},
        {"overlong two bytes", "\xc0\xaf", 0},
        {"overlong three bytes", "\xe0\x80\xaf", 0},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0},
        {"surrogate", "ok\xed\xa0\x80", 2},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", 0},
        {"bad second byte", "\xc3\x28", 0},
        {"bad third byte", "\xe2\x82\x28", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service::records::first_invalid_utf8(c.text), c.expected);
        // simdjson, which validates the inputs, agrees on valid or not.
        EXPECT_EQ(simdjson::validate_utf8(c.text), c.expected == c.text.size());
    }
}

TEST(InputTest, LocateCountsLinesAndColumnsFromOne) {
    struct Case {
        std::string_view text;
        std::size_t offset;
        TextLocation expected;
    };
    const Case cases[] = {
        {"", 0, {1, 1}},        {"ab\ncd", 0, {1, 1}},  {"ab\ncd", 2, {1, 3}},
        {"ab\ncd", 3, {2, 1}},  {"ab\ncd", 4, {2, 2}},  {"ab\n", 3, {2, 1}},
        {"ab\ncd", 99, {2, 3}}, {"\n\n\nx", 3, {4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " @" + std::to_string(c.offset));
        EXPECT_EQ(service::records::locate(c.text, c.offset), c.expected);
    }
}

std::vector<service::Recipient> sample_recipients(std::size_t count) {
    std::vector<service::Recipient> recipients(count);
    for (std::size_t i = 0; i < count; ++i) {
        service::Recipient& r = recipients[i];
        r.user_id = std::string("u").append(std::to_string(i));
        r.recipient_id = std::string("r").append(std::to_string(i));
        if (i % 3 != 0)
            r.discord_username = std::string(" Name").append(std::to_string(i % 97)).append("\t");
        if (i % 5 == 0)
            r.recipient_detail_5 = std::string("x\"\\\n\u00e9").append(std::to_string(i));
        if (i % 7 == 0) r.detail_list_2 = {"a", "", std::to_string(i)};
    }
    return recipients;
}

std::string json_of(const service::Recipient& r) {
    nlohmann::ordered_json object;
    object["user_id"] = r.user_id;
    object["recipient_id"] = r.recipient_id;
    if (r.discord_username) object["discord_username"] = *r.discord_username;
    object["recipient_detail_5"] =
        r.recipient_detail_5 ? nlohmann::ordered_json(*r.recipient_detail_5) : nullptr;
    object["detail_list_2"] = r.detail_list_2;
    object["unknown"] = {{"nested", {1, 2, {{"k", nullptr}}}}};
    return object.dump();
}

TEST(ReaderTest, RecordsAreTheSameWhateverTheLayoutAndThreads) {
    const auto expected = sample_recipients(9000);
    // Separators between array elements, used in turn.
    const std::string separators[] = {",", " ,\n\t", "\r\n,\r\n", ",    "};
    std::string array = " \n[";
    std::string lines;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) array += separators[i % 4];
        array += json_of(expected[i]);
        lines += (i % 11 == 0 ? "\n  " : "") + json_of(expected[i]) + (i % 2 != 0 ? "\r\n" : "\n");
    }
    array += " ]\n";
    for (const auto& [form, text] : {std::pair{"array", array}, std::pair{"lines", lines}}) {
        const auto file = service::records::input_from_bytes("input", text);
        for (const unsigned jobs : {1U, 2U, 8U}) {
            SCOPED_TRACE(std::string(form) + ", jobs " + std::to_string(jobs));
            EXPECT_EQ(service::records::read_recipients_json(file, jobs), expected);
        }
    }
}

TEST(ReaderTest, ArraysOfFewRecords) {
    struct Case {
        std::string_view text;
        std::size_t count;
    };
    const Case cases[] = {
        {"[]", 0},
        {"[ \n ]", 0},
        {R"([{"user_id":"u","recipient_id":"r"}])", 1},
        {"[\n{\"user_id\":\"u\",\"recipient_id\":\"r\"}\n,\n{\"user_id\":\"v\",\"recipient_id\":"
         "\"s\"}\n]",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto file = service::records::input_from_bytes("input", c.text);
        EXPECT_EQ(service::records::read_recipients_json(file, 4).size(), c.count);
    }
}

// How many indices of [0, count) `for_each_chunk` does not call exactly once.
std::size_t indices_not_seen_once(std::size_t count, unsigned jobs) {
    std::vector<std::atomic<int>> seen(count);
    service::records::for_each_chunk(count, jobs, 10, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    std::size_t wrong = 0;
    for (const auto& calls : seen) wrong += calls.load() == 1 ? 0U : 1U;
    return wrong;
}

TEST(ParallelTest, CallsEachIndexOnce) {
    for (const std::size_t count : {0U, 1U, 7U, 1000U, 4097U}) {
        for (const unsigned jobs : {1U, 3U, 16U}) {
            SCOPED_TRACE(std::to_string(count) + " on " + std::to_string(jobs));
            EXPECT_EQ(indices_not_seen_once(count, jobs), 0U);
        }
    }
}

TEST(ParallelTest, PassesTheFailureOn) {
    const auto work = [](std::size_t begin, std::size_t) {
        if (begin >= 50) throw std::runtime_error("x");
    };
    EXPECT_THROW(service::records::for_each_chunk(100, 4, 1, work), std::runtime_error);
}

// A failure on a helper thread (not the caller's) reaches the caller as it
// was thrown, rather than ending the process.
TEST(ParallelTest, PassesAHelperThreadsFailureOn) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> helped{false};
    const auto work = [&](std::size_t, std::size_t) {
        if (std::this_thread::get_id() == caller) {
            // Leaves the failing to a helper.
            while (!helped.load()) std::this_thread::yield();
            return;
        }
        helped.store(true);
        throw std::invalid_argument("helper");
    };
    try {
        service::records::for_each_chunk(10'000, 4, 1, work);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "helper");
    }
}

}  // namespace

namespace {

std::string drain(std::istream& in) {
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Opens `path` with `limit` and names what differs from `text` in what it
// gives, read whole or as a stream; empty when nothing does.
std::string check_opened(const std::string& path, std::size_t limit, bool whole,
                         const std::string& text) {
    service::records::OpenedInput input(path, limit);
    std::string faults;
    // The head is the start, to the end of the first non-blank line at least,
    // and within the limit.
    const std::string_view head = input.head();
    const std::size_t first_line = text.find('\n', 2) + 1;
    if (!text.starts_with(head) || head.size() > limit ||
        head.size() < std::min(limit, first_line)) {
        faults += "head of " + std::to_string(head.size()) + " bytes; ";
    }
    const std::string read =
        whole ? std::string(std::string_view(input.read_whole().bytes)) : drain(input.stream());
    if (read != text) faults += "read " + std::to_string(read.size()) + " bytes; ";
    if (!whole) input.check_stream();
    return faults;
}

TEST(OpenedInputTest, GivesTheWholeInputAfterItsHead) {
    // Lines around the head's bounds, and a line longer than a read.
    const std::string text = "\n\n  {\"id\": 1}\n" + std::string(100'000, 'x') + "\n{}\n";
    const TempDir scratch{"shopify-sync"};
    const std::string file = scratch / "input.jsonl";
    std::ofstream(file, std::ios::binary) << text;
    const std::string fifo = scratch / "input.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(service::records::OpenedInput(file).size(), text.size());

    for (const std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20U}) {
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(std::to_string(limit) + (whole ? " whole" : " stream"));
            EXPECT_EQ(check_opened(file, limit, whole, text), "");
            // A pipe, written once by a thread of its own.
            const std::jthread writer([&] { std::ofstream(fifo) << text; });
            EXPECT_EQ(check_opened(fifo, limit, whole, text), "");
        }
    }
}

}  // namespace

namespace {

using service::records::LookupRow;
using service::records::shipment_of;
using service::records::to_json;

std::string dumped(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The oracle: the rows as nlohmann builds them, from the same parts.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json link_json(const service::LinkedRecipient& linked) {
    nlohmann::ordered_json out;
    out["recipient_id"] = linked.recipient_id;
    out["user_id"] = linked.user_id;
    out["shopify_customer_id"] = optional_json(linked.shopify_customer_id);
    out["missing_fields"] = linked.missing_fields;
    return out;
}

nlohmann::ordered_json status_json(std::string_view customer_id,
                                   const service::ShipmentTruth& truth,
                                   const service::shopify::OrderFacts& order) {
    nlohmann::ordered_json out;
    out["customer_id"] = customer_id;
    out["order_id"] = optional_json(truth.order_id);
    out["order_name"] = optional_json(order.order_name);
    out["fulfillment_status"] = optional_json(truth.fulfillment_status);
    out["tracking_status"] = optional_json(truth.tracking_status);
    out["tracking_url"] = optional_json(order.tracking_url);
    out["tracking_number"] = optional_json(order.tracking_number);
    return out;
}

nlohmann::ordered_json report_json(const service::LinkedRecipient& linked,
                                   const std::optional<service::ShipmentTruth>& truth,
                                   const service::shopify::OrderFacts& order) {
    nlohmann::ordered_json out = link_json(linked);
    const service::ShipmentTruth none;
    const service::ShipmentTruth& shown = truth ? *truth : none;
    out["order_id"] = optional_json(shown.order_id);
    out["order_name"] = optional_json(order.order_name);
    out["fulfillment_status"] = optional_json(shown.fulfillment_status);
    out["tracking_status"] = optional_json(shown.tracking_status);
    out["tracking_url"] = optional_json(order.tracking_url);
    out["tracking_number"] = optional_json(order.tracking_number);
    return out;
}

nlohmann::ordered_json lookup_json(std::string_view discord_username,
                                   const std::optional<std::string>& customer_id,
                                   const service::ShipmentTruth& truth,
                                   const service::shopify::OrderFacts& order) {
    nlohmann::ordered_json out;
    out["discord_username"] = discord_username;
    nlohmann::ordered_json status = status_json(customer_id.value_or(std::string()), truth, order);
    for (const auto& item : status.items()) out[item.key()] = item.value();
    if (!customer_id) out["customer_id"] = nullptr;
    return out;
}

// Texts that exercise every escape: each control character, quote and
// backslash, DEL, multi-byte UTF-8, and bytes that are not UTF-8.
std::vector<std::string> awkward_texts() {
    std::vector<std::string> texts{"",           "plain",
                                   "say \"hi\"", "back\\slash",
                                   "\x7f",       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                   "a\"\\\n\tz"};
    for (int c = 0; c < 0x20; ++c)
        texts.push_back(std::string("<").append(1, static_cast<char>(c)).append(">"));
    for (const char* bad : {"\xff", "ok\xc3", "\xc0\xaf", "\xed\xa0\x80x", "\xf4\x90\x80\x80"})
        texts.emplace_back(bad);
    // Random code points (valid UTF-8), from a fixed seed.
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245U + 12345U; };
    for (int n = 0; n < 200; ++n) {
        std::string text;
        for (int k = static_cast<int>(next() % 12); k > 0; --k) {
            std::uint32_t cp = next() % 0x11000;
            if (cp >= 0xD800 && cp < 0xE000) cp = 0x41;
            if (cp < 0x80) {
                text += static_cast<char>(cp);
            } else if (cp < 0x800) {
                text += static_cast<char>(0xC0 | (cp >> 6U));
                text += static_cast<char>(0x80 | (cp & 0x3FU));
            } else if (cp < 0x10000) {
                text += static_cast<char>(0xE0 | (cp >> 12U));
                text += static_cast<char>(0x80 | ((cp >> 6U) & 0x3FU));
                text += static_cast<char>(0x80 | (cp & 0x3FU));
            } else {
                text += static_cast<char>(0xF0 | (cp >> 18U));
                text += static_cast<char>(0x80 | ((cp >> 12U) & 0x3FU));
                text += static_cast<char>(0x80 | ((cp >> 6U) & 0x3FU));
                text += static_cast<char>(0x80 | (cp & 0x3FU));
            }
        }
        texts.push_back(text);
    }
    return texts;
}

// The buffer forms write what the nlohmann forms dump, and what they write
// parses back to the values written (text that is not UTF-8 aside, whose
// bad bytes both replace).
TEST(JsonWriterTest, WritesWhatTheValuesDumpAndParsesBack) {
    const std::vector<std::string> texts = awkward_texts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const std::string& other = texts[(i * 7 + 3) % texts.size()];
        SCOPED_TRACE(i);
        const bool valid = service::records::first_invalid_utf8(text) == text.size() &&
                           service::records::first_invalid_utf8(other) == other.size();
        const std::optional<std::string> maybe =
            i % 3 == 0 ? std::nullopt : std::optional<std::string>(other);
        const service::LinkedRecipient linked{
            .recipient_id = text,
            .user_id = other,
            .shopify_customer_id = maybe,
            .missing_fields = maybe ? std::vector<std::string>{}
                                    : std::vector<std::string>{"shopify_customer_id", text}};
        const service::ShipmentTruth truth{
            .order_id = maybe, .fulfillment_status = text, .tracking_status = std::nullopt};
        const std::optional<service::ShipmentTruth> no_truth;
        // Each of the order's facts absent in some rounds, awkward in others.
        const service::shopify::OrderFacts order{
            .order_name = maybe,
            .tracking_url = i % 2 == 0 ? std::optional<std::string>(text) : std::nullopt,
            .tracking_number = i % 5 == 0 ? std::nullopt : std::optional<std::string>(other)};
        const service::shopify::OrderFacts lookup_order{
            .order_name = other, .tracking_url = maybe, .tracking_number = text};
        const LookupRow lookup{.discord_username = text,
                               .customer_id = maybe,
                               .shipment = shipment_of(truth, lookup_order)};

        std::string out;
        service::records::append_json(out, linked);
        EXPECT_EQ(out, dumped(link_json(linked)));
        if (valid) {
            EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json(link_json(linked)));
        }
        const std::pair<std::string, nlohmann::ordered_json> records[] = {
            {to_json(service::records::status_row(other, truth, order)),
             status_json(other, truth, order)},
            {to_json(service::records::report_row(linked, truth, order)),
             report_json(linked, truth, order)},
            {to_json(service::records::report_row(linked, no_truth, {})),
             report_json(linked, no_truth, {})},
            {to_json(lookup), lookup_json(text, maybe, truth, lookup_order)},
        };
        for (const auto& [written, value] : records) {
            EXPECT_EQ(written, dumped(value));
            if (valid) {
                const auto parsed = nlohmann::ordered_json::parse(written);
                EXPECT_EQ(parsed, value);
                // Round trip: the parsed strings are the texts written.
                for (const auto& item : parsed.items()) {
                    if (item.value().is_string()) {
                        EXPECT_EQ(item.value().get<std::string>(),
                                  value[item.key()].get<std::string>());
                    }
                }
            }
        }
    }
}

// Every text of one or two bytes, and of three and four bytes drawn from
// the bytes at the edges of UTF-8's ranges: the writer replaces what is not
// UTF-8 exactly as nlohmann does, and escapes the rest as it does.
TEST(JsonWriterTest, ReplacesInvalidUtf8AsNlohmannDoes) {
    const auto same = [](const std::string& text) {
        std::string written;
        service::records::append_json_string(written, text);
        return written == dumped(nlohmann::ordered_json(text));
    };
    std::size_t differ = 0;
    std::string first_difference;
    const auto check = [&](const std::string& text) {
        if (same(text)) return;
        if (differ++ == 0) first_difference = text;
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
    }
    const unsigned char edges[] = {0x00, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                   0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec,
                                   0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    for (const unsigned char a : edges) {
        for (const unsigned char b : edges) {
            for (const unsigned char c : edges) {
                const std::string three{static_cast<char>(a), static_cast<char>(b),
                                        static_cast<char>(c)};
                check(three);
                for (const char d : {'A', '\x80', '\xbf', '\xc3'}) {
                    check(three + d);
                }
            }
        }
    }
    std::string shown;
    for (const char c : first_difference) {
        shown += std::to_string(static_cast<unsigned char>(c)) + " ";
    }
    EXPECT_EQ(differ, 0U) << "first: " << shown;
}

}  // namespace
