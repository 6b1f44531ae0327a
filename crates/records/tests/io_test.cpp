// Tests of the records: error places, UTF-8 checking, reading the same
// records whatever the layout of the file and the number of threads, the
// packed store reader against the sequential one, and the rows' writer
// against nlohmann's forms of the same rows.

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

// Checks readers and writers mostly by reaching one result in two ways and comparing. Numbered
// generators make records and their JSON, `input_from_bytes` turns the text into an input, and the
// result is compared with the source values, with what nlohmann builds or with the sequential
// reader's outcome. The comparing helpers return a text that is empty when nothing differs, so a
// failure names the difference without printing a whole store. Loops over thread counts repeat the
// same comparison, because the number of threads must not change a result or a message.
TEST(InputTest, FirstInvalidUtf8FindsTheFirstBadSequence) {
    struct Case {
        const char* name;
        std::string text;
        // The offset of the first byte of the first bad sequence, or the size of the text when all
        // of it is valid. "ab" followed by a cut-off sequence gives 2, where that sequence starts,
        // and not 4, where the text ends.
        std::size_t expected;
    };
    // Several cases stand on either side of one bound: the last sequence before the surrogates is
    // accepted whole, while a surrogate after "ok" is refused at offset 2. No expected fault lies
    // at the end of its text, so comparing `expected` with the size tells valid from invalid for
    // the simdjson check.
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
    // The strides 3, 5 and 7 share no factor, so the optional fields meet in all combinations.
    // Record 0 has no username but has the detail and the list; record 1 has the username "
    // Name1\t" and neither of the others. Usernames repeat, as their number is taken modulo 97,
    // and their outer blanks must survive the reading unchanged.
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
    // The two optional fields are absent in different ways: a missing username leaves its key out,
    // while a missing `recipient_detail_5` is written as null. Both must read back as an empty
    // optional. The "unknown" field at the end makes the reader step over nested arrays and
    // objects.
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
        // Every eleventh record, from the first on, has a blank line and an indent before it, and
        // line ends alternate between "\n" for even records and "\r\n" for odd ones. Blank lines
        // must not count as records, and the carriage return must not disturb the record before
        // it.
        lines += (i % 11 == 0 ? "\n  " : "") + json_of(expected[i]) + (i % 2 != 0 ? "\r\n" : "\n");
    }
    array += " ]\n";
    for (const auto& [form, text] : {std::pair{"array", array}, std::pair{"lines", lines}}) {
        const auto file = service::records::input_from_bytes("input", text);
        for (const unsigned jobs : {1U, 2U, 8U}) {
            SCOPED_TRACE(std::string(form) + ", jobs " + std::to_string(jobs));
            // The comparison is of whole vectors, so the order counts as well: records parsed on
            // several threads must come out in the order of the file.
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
        // Four jobs are more than any of these arrays has records, so the division of the work has
        // to cope with no record, one and two.
        EXPECT_EQ(service::records::read_recipients_json(file, 4).size(), c.count);
    }
}

// How many indices of [0, count) `for_each_chunk` does not call exactly once.
std::size_t indices_not_seen_once(std::size_t count, unsigned jobs) {
    // The counters are atomic because chunks may run at the same time, and two chunks that overlap
    // must both be counted. Each counter starts at zero.
    std::vector<std::atomic<int>> seen(count);
    service::records::for_each_chunk(count, jobs, 10, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    std::size_t wrong = 0;
    // An index that was skipped has the count 0 and one that was handed out twice has 2; both add
    // one to `wrong`, so zero means an exact cover of the range.
    for (const auto& calls : seen) wrong += calls.load() == 1 ? 0U : 1U;
    return wrong;
}

TEST(ParallelTest, CallsEachIndexOnce) {
    // The counts include none at all, fewer than the jobs, as with 7 on 16, and 4097, which does
    // not divide evenly among 3 or 16 jobs.
    for (const std::size_t count : {0U, 1U, 7U, 1000U, 4097U}) {
        for (const unsigned jobs : {1U, 3U, 16U}) {
            SCOPED_TRACE(std::to_string(count) + " on " + std::to_string(jobs));
            EXPECT_EQ(indices_not_seen_once(count, jobs), 0U);
        }
    }
}

TEST(ParallelTest, PassesTheFailureOn) {
    // Any chunk that begins in the upper half fails, so several threads may throw during one call.
    // The caller must still get one exception of the thrown type.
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
        // Holding the caller here makes sure that the exception starts on another thread. The test
        // therefore needs `for_each_chunk` to give work to at least one helper: if the caller did
        // everything alone, this wait would not end.
        if (std::this_thread::get_id() == caller) {
            // Leaves the failing to a helper.
            while (!helped.load()) std::this_thread::yield();
            return;
        }
        // Stored before the throw, because the caller may be waiting for it and would otherwise
        // spin for ever.
        helped.store(true);
        throw std::invalid_argument("helper");
    };
    try {
        service::records::for_each_chunk(10'000, 4, 1, work);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The catch clause checks the type and this line the text, so an exception wrapped or
        // replaced on its way between the threads would show.
        EXPECT_STREQ(e.what(), "helper");
    }
}

}  // namespace

namespace {

std::string drain(std::istream& in) {
    std::ostringstream out;
    // Inserting the stream buffer copies all it gives up to its end, blanks and newlines included,
    // which `>>` would skip.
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
    // Fits texts that begin with two empty lines: searching from index 2 passes both of their
    // newlines. For the text of the test below the newline found is at 13, so the first line ends
    // after 14 bytes. With a limit of 5 the head must then have exactly 5 bytes, and with a limit
    // of 1 MiB at least 14.
    const std::size_t first_line = text.find('\n', 2) + 1;
    if (!text.starts_with(head) || head.size() > limit ||
        head.size() < std::min(limit, first_line)) {
        faults += "head of " + std::to_string(head.size()) + " bytes; ";
    }
    const std::string read =
        whole ? std::string(std::string_view(input.read_whole().bytes)) : drain(input.stream());
    if (read != text) faults += "read " + std::to_string(read.size()) + " bytes; ";
    // A stream ends in the same way at the end of the input and on a failed read. This call throws
    // in the second case, so a read error is not taken for a short file.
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
    // A regular file knows its size before it is read, whatever the head has taken from it.
    EXPECT_EQ(service::records::OpenedInput(file).size(), text.size());

    // A limit of 1 cuts the head inside the leading blank lines, 5 cuts it inside the first
    // record, and 1 MiB exceeds the whole text, so the head may hold more than its first line.
    for (const std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20U}) {
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(std::to_string(limit) + (whole ? " whole" : " stream"));
            EXPECT_EQ(check_opened(file, limit, whole, text), "");
            // A pipe, written once by a thread of its own.
            const std::jthread writer([&] { std::ofstream(fifo) << text; });
            // Opening a FIFO waits until both ends are open, so the writer has to be on another
            // thread. The text is longer than the 64 KiB that a Linux pipe usually holds, so the
            // writer also depends on the reader going on to the end. The thread is joined when the
            // scope closes, after the reading, and each round gets a writer of its own.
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
    // The arguments ask for one line without indent, for UTF-8 left as it is rather than escaped
    // to ASCII, and for bad bytes to be replaced. The default handler would throw on the texts
    // that are not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The oracle: the rows as nlohmann builds them, from the same parts.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json link_json(const service::LinkedRecipient& linked) {
    // An `ordered_json` keeps its keys in the order of insertion, so the order of these
    // assignments is the order that the written text must have. This holds for the row builders
    // below too.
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
    // An absent truth is shown through an empty one, which gives null for the order id and both
    // statuses. The order's facts are passed apart from it and appear whether or not there is a
    // truth.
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
    // The status row is built with an empty id when there is none, so that the "customer_id" key
    // gets its place. Setting it to null afterwards replaces the value and leaves the key where it
    // was, right after the username.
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
    // Unsigned arithmetic wraps modulo 2 to the 32nd, so the sequence is the same in each run and
    // a failing index can be tried again.
    const auto next = [&seed] { return seed = seed * 1103515245U + 12345U; };
    for (int n = 0; n < 200; ++n) {
        std::string text;
        for (int k = static_cast<int>(next() % 12); k > 0; --k) {
            // The range ends at 0x10FFF, a little above the last code point of three bytes. One
            // value in 17 thus needs four bytes, where drawing from all of Unicode would make
            // nearly all of them need four.
            std::uint32_t cp = next() % 0x11000;
            // Surrogates have no valid UTF-8 form, so an "A" takes their place and the text stays
            // valid.
            if (cp >= 0xD800 && cp < 0xE000) cp = 0x41;
            if (cp < 0x80) {
                text += static_cast<char>(cp);
            } else if (cp < 0x800) {
                // For 0xE9 the upper bits are 3 and the lower six are 0x29, which gives the bytes
                // 0xC3 and 0xA9. The longer forms go on in the same way, with six bits in each
                // byte after the first.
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
        // Pairs each text with a different position in the list: index 0 goes with 3 and index 100
        // with 215, for the 244 texts there are. As 7 and 244 share no factor, each text also
        // serves as `other` exactly once.
        const std::string& other = texts[(i * 7 + 3) % texts.size()];
        SCOPED_TRACE(i);
        // Both texts have to be valid, since both go into the rows. A replaced byte does not parse
        // back to the byte it came from, so the round trip is left out for the others, while the
        // comparison with the dump is made for all.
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
        // Its fields take the texts in another arrangement than `order`, so a writer that swapped
        // two facts or took them from the wrong place would give a different row.
        const service::shopify::OrderFacts lookup_order{
            .order_name = other, .tracking_url = maybe, .tracking_number = text};
        const LookupRow lookup{.discord_username = text,
                               .customer_id = maybe,
                               .shipment = shipment_of(truth, lookup_order)};

        std::string out;
        service::records::append_json(out, linked);
        EXPECT_EQ(out, dumped(link_json(linked)));
        if (valid) {
            // Compared as plain `json`, which does not look at the order of keys. The comparison
            // of the bytes before it has already settled the order.
            EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json(link_json(linked)));
        }
        // Each pair holds what the writer made and the value that it should dump as. The third
        // pair has neither a truth nor any facts of an order, so all the fields of its shipment
        // must be null.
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
        // Keeps the first differing text and only counts the rest, so that one systematic
        // difference does not flood the output with thousands of failures.
        if (differ++ == 0) first_difference = text;
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)));
        // The braces make a string of exactly two bytes, with zero bytes kept.
        for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
    }
    const unsigned char edges[] = {0x00, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                   0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec,
                                   0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    for (const unsigned char a : edges) {
        for (const unsigned char b : edges) {
            // The 27 edge bytes give 19683 texts of three bytes, and the four endings below add
            // 78732 of four. Trying all texts of three bytes would take over 16 million.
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
        // Shown as numbers because the text may not be printable. The cast to `unsigned char`
        // keeps bytes from 0x80 on from coming out negative.
        shown += std::to_string(static_cast<unsigned char>(c)) + " ";
    }
    EXPECT_EQ(differ, 0U) << "first: " << shown;
}

}  // namespace

namespace {

using service::ShopifyCustomerProfile;
using service::ShopifyFulfillment;
using service::ShopifyOrder;
using service::ShopifyTracking;
using service::records::InputError;
using service::records::PackedStore;

std::vector<std::string> texts_of(const service::records::PackedTexts& list) {
    return {list.begin(), list.end()};
}

// A packed store as plain values: each map's walk (each record with its key,
// then the keys with none), the look-ups by every key walked, and the
// profiles with their look-ups by every match key.
struct StoreContents {
    std::vector<std::pair<std::string, ShopifyOrder>> orders{};
    std::vector<std::pair<std::string, ShopifyFulfillment>> fulfillments{};
    std::vector<std::pair<std::string, ShopifyTracking>> tracking{};
    // One list serves all three maps, so each key is stored with the name of its map in front, as
    // in "orders:c1". The same key missing its records in two maps gives two different entries.
    std::vector<std::string> keys_without_records{};
    std::vector<std::vector<ShopifyOrder>> orders_found{};
    std::vector<std::vector<ShopifyFulfillment>> fulfillments_found{};
    std::vector<std::vector<ShopifyTracking>> tracking_found{};
    std::vector<ShopifyCustomerProfile> profiles{};
    std::vector<std::vector<ShopifyCustomerProfile>> profiles_found{};

    bool operator==(const StoreContents&) const = default;
};

StoreContents contents_of(const PackedStore& store) {
    StoreContents out;
    const auto no_record = [&](std::string_view map) {
        // The returned function outlives this call, so it takes the name of the map by value; the
        // view stays good because the names passed below are literals. `out` is taken by reference
        // and is still alive during the walks.
        return [&out, map](std::string_view key) {
            out.keys_without_records.push_back(std::string(map).append(":").append(key));
        };
    };
    store.orders.for_each(
        [&](std::string_view key, const service::records::OrderView& v) {
            out.orders.emplace_back(key, ShopifyOrder{.id = std::string(v.id),
                                                      .customer_id = std::string(v.customer_id),
                                                      .detail_list = texts_of(v.detail_list)});
        },
        no_record("orders"));
    store.fulfillments.for_each(
        [&](std::string_view key, const service::records::FulfillmentView& v) {
            out.fulfillments.emplace_back(
                key, ShopifyFulfillment{
                         .order_id = std::string(v.order_id),
                         .status = std::string(v.status),
                         .detail = v.detail ? std::optional<std::string>(*v.detail) : std::nullopt,
                         .detail_list = texts_of(v.detail_list)});
        },
        no_record("fulfillments"));
    store.tracking.for_each(
        [&](std::string_view key, const service::records::TrackingView& v) {
            out.tracking.emplace_back(key, ShopifyTracking{.order_id = std::string(v.order_id),
                                                           .status = std::string(v.status)});
        },
        no_record("tracking"));
    // Each key once: the walk gives a key's records one after another.
    for (std::size_t i = 0; i < out.orders.size(); ++i) {
        const std::string& key = out.orders[i].first;
        if (i == 0 || key != out.orders[i - 1].first) {
            out.orders_found.push_back(store.orders_for_customer(key));
        }
    }
    for (std::size_t i = 0; i < out.fulfillments.size(); ++i) {
        const std::string& key = out.fulfillments[i].first;
        if (i == 0 || key != out.fulfillments[i - 1].first) {
            out.fulfillments_found.push_back(store.fulfillments_for_order(key));
            // Tracking is looked up by the keys of the fulfillments. A key that has no tracking
            // adds an empty list, so the look-up of a missing key is compared as well.
            out.tracking_found.push_back(store.tracking_for_order(key));
        }
    }
    out.profiles = store.profiles();
    for (const ShopifyCustomerProfile& profile : out.profiles) {
        for (const std::string& key : profile.match_keys) {
            out.profiles_found.push_back(store.find_customer_profiles(key, ""));
        }
    }
    return out;
}

template <typename T>
void note_difference(std::string& out, std::string_view name, const std::vector<T>& got,
                     const std::vector<T>& expected) {
    // The sizes are compared first because `std::mismatch` walks `expected` for the length of
    // `got`. Lists of different size give a text such as "orders: 6 instead of 7; ".
    if (got.size() != expected.size()) {
        out.append(name).append(": ").append(std::to_string(got.size())).append(" instead of ");
        out.append(std::to_string(expected.size())).append("; ");
        return;
    }
    const auto at = std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    // Equal lists leave `at` at the size and add nothing. Otherwise the text names the first index
    // that differs, as in "orders differ from #3; ".
    if (static_cast<std::size_t>(at) < got.size()) {
        out.append(name).append(" differ from #").append(std::to_string(at)).append("; ");
    }
}

// Names what differs between two stores' contents, briefly (a store of tens
// of thousands of records is not worth printing); empty when nothing does.
std::string difference(const StoreContents& got, const StoreContents& expected) {
    std::string out;
    note_difference(out, "orders", got.orders, expected.orders);
    note_difference(out, "fulfillments", got.fulfillments, expected.fulfillments);
    note_difference(out, "tracking", got.tracking, expected.tracking);
    note_difference(out, "keys without records", got.keys_without_records,
                    expected.keys_without_records);
    note_difference(out, "orders found", got.orders_found, expected.orders_found);
    note_difference(out, "fulfillments found", got.fulfillments_found, expected.fulfillments_found);
    note_difference(out, "tracking found", got.tracking_found, expected.tracking_found);
    note_difference(out, "profiles", got.profiles, expected.profiles);
    note_difference(out, "profiles found", got.profiles_found, expected.profiles_found);
    return out;
}

// What a reading gives: the contents, or the message of its `InputError`.
struct StoreOutcome {
    // Set when the reading succeeded; `message` is filled instead when it threw an `InputError`.
    // The functions below set one of the two, never both.
    std::optional<StoreContents> contents{};
    std::string message{};
};

// The sequential reader's outcome, packed as the packed reader's should be.
StoreOutcome sequential_outcome(const service::records::InputFile& file) {
    try {
        // The records are read into the in-memory source and then packed, so both readers end in a
        // `PackedStore` and `contents_of` walks them alike. Exceptions other than `InputError` are
        // not caught here, so they fail the test rather than count as an outcome.
        return {.contents = contents_of(PackedStore(service::records::read_store_json(file)))};
    } catch (const InputError& e) {
        return {.message = e.what()};
    }
}

StoreOutcome packed_outcome(const service::records::InputFile& file, unsigned jobs) {
    try {
        return {.contents = contents_of(service::records::read_packed_store_json(file, jobs))};
    } catch (const InputError& e) {
        return {.message = e.what()};
    }
}

// Names what differs between two outcomes; empty when nothing does.
std::string difference(const StoreOutcome& got, const StoreOutcome& expected) {
    if (got.contents && expected.contents) return difference(*got.contents, *expected.contents);
    // Also decides when just one side succeeded: its message is empty and the other's is not, so
    // the result reads like "" instead of "some message", each in quotes.
    if (got.message == expected.message) return "";
    return "\"" + got.message + "\" instead of \"" + expected.message + "\"";
}

// Separators between list elements, used in turn.
constexpr std::string_view list_separators[] = {",", " ,\n\t", "\r\n,\r\n", ",    "};

// A JSON list of `elements`, laid out in varied ways.
std::string list_of(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // The first element has no separator, so element 1 starts with the second form and the
        // plain comma comes first before element 4. The closing bracket varies too, with a line of
        // its own after an odd number of elements.
        if (i > 0) out.append(list_separators[i % 4]);
        out.append(elements[i]);
    }
    return out.append(elements.size() % 2 == 0 ? "]" : "\n ]");
}

// Records of each kind, numbered, with escaped texts, optional fields absent,
// null and present, unknown fields holding nested values and a repeated
// field (whose last value counts) among them.
std::string order_json(std::size_t i) {
    const std::string n = std::to_string(i);
    const std::string id =
        std::string(i % 9 == 0 ? R"("o\"\\\u00e9)" : R"("o)").append(n).append("\"");
    const std::string customer = std::string(R"("customer_id":"c)")
                                     .append(i % 13 == 0 ? "\\u00e9" : "")
                                     .append(std::to_string(i * 7919 % 300))
                                     .append("\"");
    std::string out = "{";
    // The customer comes before the id in even records and after it in odd ones, so the reader
    // cannot count on the order of the fields.
    if (i % 2 == 0) out.append(customer).append(",");
    out.append(R"("id":)").append(id);
    if (i % 2 != 0) out.append(",").append(customer);
    if (i % 4 == 1) out.append(R"(,"detail_list":null)");
    if (i % 4 == 2)
        out.append(R"(,"detail_list":["#)").append(n).append(R"(","a\"b\\c\u00e9",""])");
    if (i % 4 == 3) out.append(R"(,"detail_list":[])");
    if (i % 5 == 0)
        out.append(R"(,"note":{"list":[1,-2.5e3,true,{"orders":null}],"t":"\u00e9\n"})");
    // Comes after the fields above, so some records have the key twice. Record 11 first has an
    // empty list and then this one, record 33 first has null; in both the text given here must be
    // the result.
    if (i % 11 == 0) out.append(R"(,"detail_list":["repeated: the last counts"])");
    return out.append("}");
}

std::string fulfillment_json(std::size_t i) {
    constexpr std::string_view statuses[] = {"fulfilled", "in_transit", R"(q\"\\)", ""};
    // 31 and 5000 share no factor, so 20000 fulfillments give each of 5000 orders four. Those
    // numbered 0, 5000, 10000 and 15000 belong to the order "o0", and the last one lies in a later
    // list of the big store below, so a look-up has to join what several lists hold.
    std::string out = std::string(R"({"order_id":"o)").append(std::to_string(i * 31 % 5000));
    out.append(R"(","status":")").append(statuses[i % 4]).append("\"");
    // The detail is left out, null or a text in turn. The first two must give the same absent
    // value.
    if (i % 3 == 1) out.append(R"(,"detail":null)");
    if (i % 3 == 2) out.append(R"(,"detail":"d\u00e9)").append(std::to_string(i)).append("\"");
    if (i % 4 == 0) out.append(R"(,"detail_list":["x",""],"extra":[[],{}])");
    return out.append("}");
}

std::string tracking_json(std::size_t i) {
    return std::string(R"({"status":")")
        .append(i % 2 == 0 ? "delivered" : "in\\u0020transit")
        .append(R"(","order_id":"o)")
        .append(std::to_string(i * 17 % 3000))
        .append(R"("})");
}

std::string profile_json(std::size_t i) {
    const std::string n = std::to_string(i);
    std::string out = std::string(R"({"profile_detail_1":"p)").append(n).append("\"");
    if (i % 3 == 1) out.append(R"(,"profile_detail_2":null,"profile_detail_6":"six")");
    if (i % 3 == 2) out.append(R"(,"profile_detail_2":"tw\u00f6","profile_detail_7":null)");
    out.append(R"(,"profile_detail_3":"3","profile_detail_4":"4","profile_detail_5":"5")");
    // The first key is shared by all profiles whose numbers agree modulo 50, twelve of them among
    // 600, and the second belongs to one profile. The look-ups thus meet keys with several matches
    // and keys with one.
    out.append(R"(,"match_keys":["Key)").append(std::to_string(i % 50)).append(R"(","k\u00e9)");
    out.append(n).append(R"("],"unknown":{"a":[null]}})");
    return out;
}

// Records `first` to `last` (excluded) made by `make`.
std::vector<std::string> records(std::size_t first, std::size_t last,
                                 std::string (*make)(std::size_t)) {
    std::vector<std::string> out;
    // `last` must not be below `first`, since the difference is unsigned.
    out.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) out.push_back(make(i));
    return out;
}

std::string list_of(std::size_t first, std::size_t last, std::string (*make)(std::size_t)) {
    return list_of(records(first, last, make));
}

struct GoodStore {
    std::string name;
    std::string text;
    // How many orders the store holds, so that no case passes by reading
    // nothing at all.
    std::size_t orders;
};

std::vector<GoodStore> good_stores() {
    // The packed reader reads runs of 16384 records: 40 000 orders and
    // 20 000 fulfillments make several, and each repeated list starts inside
    // a run.
    std::string big = "\xEF\xBB\xBF \n{";
    // The lists inside "skipped" carry the names of real ones, and the numeric id would be a fault
    // in an order. A reader that matched names at any depth would fail on it or count it.
    big.append(R"("skipped":{"orders":[{"id":1}],"deep":[[[{}]]],"n":-0.5},"fulfillments":)");
    big.append(list_of(0, 12000, fulfillment_json)).append(",\n\"orders\":");
    big.append(list_of(0, 25000, order_json)).append(R"(,"customer_profiles":)");
    // "tracking" is null first and a list later, so null must neither be a fault nor stop the
    // later list from being read.
    big.append(list_of(0, 600, profile_json)).append(R"(,"tracking":null,"orders":)");
    // Lists with the same name add up: this one goes on from 25000 to make 40000 orders, and the
    // empty "orders" at the end takes none away. Position 25000 lies inside the second run of
    // 16384, so that run is filled from two lists.
    big.append(list_of(25000, 40000, order_json)).append(R"(,"tracking":)");
    big.append(list_of(0, 3000, tracking_json)).append(R"(,"fulfillments":)");
    big.append(list_of(12000, 20000, fulfillment_json));
    big.append(R"(,"orders":[],"more":"x"})").append("\n");

    const std::string orders = list_of(0, 7, order_json);
    const std::string fulfillments = list_of(0, 5, fulfillment_json);
    const std::string tracking = list_of(0, 4, tracking_json);
    const std::string profiles = list_of(0, 3, profile_json);
    return {
        {"lists split, repeated and out of order, after a byte order mark", big, 40000},
        {"each list once, in order",
         std::string(R"({"orders":)")
             .append(orders)
             .append(R"(,"fulfillments":)")
             .append(fulfillments)
             .append(R"(,"tracking":)")
             .append(tracking)
             .append(R"(,"customer_profiles":)")
             .append(profiles)
             .append("}"),
         7},
        {"each list once, backwards, with blanks",
         std::string("\t{ \"customer_profiles\" : ")
             .append(profiles)
             .append(" ,\r\n\"tracking\":")
             .append(tracking)
             .append(" , \"fulfillments\" :")
             .append(fulfillments)
             .append(",\"orders\":\n")
             .append(orders)
             .append("\n}\n\n"),
         7},
        {"escaped key names",
         std::string(R"({"\u006frders":)")
             .append(orders)
             .append(R"(,"tr\u0061cking":)")
             .append(tracking)
             .append("}"),
         7},
        {"no lists", "{}", 0},
        {"null and empty lists",
         R"({"orders":null,"fulfillments":[],"tracking":[ )"
         "\r\n"
         R"( ],"customer_profiles":null})",
         0},
        {"unknown keys only", R"({"a":{"orders":[1]},"b":[[],[{"c":null}]],"c":"\u00e9"})", 0},
    };
}

TEST(StoreReaderTest, PackedReadingGivesWhatTheSequentialReadingGives) {
    for (const GoodStore& store : good_stores()) {
        SCOPED_TRACE(store.name);
        const auto file = service::records::input_from_bytes("store.json", store.text);
        const StoreOutcome expected = sequential_outcome(file);
        // Stops here on a failed reading, because the next line looks into the contents.
        ASSERT_TRUE(expected.contents) << expected.message;
        EXPECT_EQ(expected.contents->orders.size(), store.orders);
        for (const unsigned jobs : {1U, 4U}) {
            SCOPED_TRACE(jobs);
            EXPECT_EQ(difference(packed_outcome(file, jobs), expected), "");
        }
    }
}

}  // namespace

namespace {

constexpr std::string_view an_order = R"({"id":"o","customer_id":"c"})";
constexpr std::string_view lacks_id = R"({"customer_id":"c"})";
constexpr std::string_view lacks_customer = R"({"id":"o"})";
constexpr std::string_view numeric_status = R"({"order_id":"o","status":5})";

// `count` good orders, but for those at the positions given.
std::string orders_with(std::size_t count,
                        const std::vector<std::pair<std::size_t, std::string_view>>& faulty) {
    std::vector<std::string> orders = records(0, count, order_json);
    // Each position must be below `count`, as the index is not checked. It also decides which run
    // of 16384 records gets the fault: 20000 lies in the second and 35000 in the third.
    for (const auto& [at, text] : faulty) orders[at] = std::string(text);
    return list_of(orders);
}

std::string fulfillments_with(std::size_t count, std::size_t at, std::string_view text) {
    std::vector<std::string> fulfillments = records(0, count, fulfillment_json);
    fulfillments[at] = std::string(text);
    return list_of(fulfillments);
}

struct BadStore {
    std::string name;
    std::string text;
    // Words of the message, naming the fault that a reading in order meets
    // first.
    std::string fault;
};

std::string store(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const std::string_view piece : pieces) out.append(piece);
    return out;
}

std::vector<BadStore> bad_stores() {
    const std::string order = std::string(an_order);
    const std::string no_id = std::string(lacks_id);
    const std::string lacks_id_fault = R"(an order lacks the required field "id")";
    const std::string status_fault = R"("status" must be a string, found a number)";
    // The 600 brackets are balanced, so the depth is all that is wrong with this value.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The cases fix which of several faults wins. Where two records are at fault, the earlier one
    // in the text counts, even if another thread reaches the later one first: with faults at 20000
    // and 35000 the message is that of 20000. A fault in a record also wins over broken structure
    // after it. Invalid UTF-8 is the exception and is reported even when a faulty record stands
    // before it.
    return {
        // Semantic faults: the first in the file counts, whatever the list.
        {"two in one list",
         store({R"({"orders":[)", order, ",", no_id, ",", order, ",", lacks_customer, "]}"}),
         lacks_id_fault},
        {"one in a later list too",
         store(
             {R"({"orders":[)", order, ",", no_id, R"(],"fulfillments":[)", numeric_status, "]}"}),
         lacks_id_fault},
        {"one in a list read later but placed first",
         store({R"({"tracking":[{"order_id":"o","status":"s"},)", numeric_status, R"(],"orders":[)",
                no_id, "]}"}),
         status_fault},
        {"one in a profile placed first",
         store({R"({"customer_profiles":[{"match_keys":"k"}],"orders":[)", no_id, "]}"}),
         R"("match_keys" must be an array of strings, found a string)"},
        {"two in different parts of a list",
         store({R"({"orders":)", orders_with(40000, {{20000, lacks_id}, {35000, lacks_customer}}),
                "}"}),
         lacks_id_fault},
        {"one in a later part of a list placed first",
         store({R"({"fulfillments":)", fulfillments_with(20000, 18000, numeric_status),
                R"(,"orders":)", orders_with(1000, {{100, lacks_id}}), "}"}),
         status_fault},
        {"one in the second run of a repeated list",
         store({R"({"orders":)", orders_with(20000, {}), R"(,"orders":)",
                orders_with(20000, {{3, lacks_id}, {19000, lacks_customer}}), "}"}),
         lacks_id_fault},
        // A semantic fault before a structural one. (Each input ends with a
        // '}': simdjson refuses an object whose input does not before any
        // reading, a fault of its own below.)
        {"then a missing comma between elements",
         store({R"({"orders":[)", no_id, ",", order, " ", order, "]}"}), lacks_id_fault},
        {"then a missing comma between lists",
         store({R"({"orders":[)", no_id, R"(] "tracking":[]})"}), lacks_id_fault},
        {"then an unclosed list", store({R"({"orders":[)", no_id, ",", order}), lacks_id_fault},
        {"then a list that is not an array", store({R"({"orders":[)", no_id, R"(],"tracking":5})"}),
         lacks_id_fault},
        {"then content after the store", store({R"({"orders":[)", no_id, "]} {}"}), lacks_id_fault},
        {"in a large list, then an unclosed one",
         store({R"({"orders":)", orders_with(40000, {{35000, lacks_id}}),
                R"(,"tracking":[{"order_id":"o","status":"s"})", "\n"}),
         lacks_id_fault},
        // Structural faults alone.
        {"invalid UTF-8",
         store({R"({"orders":[)", order, R"(,{"id":"o","customer_id":"c)", "\xff", R"("}]})"}),
         "invalid UTF-8"},
        {"invalid UTF-8 after a semantic fault",
         store({R"({"orders":[)", no_id, R"(,{"id":"o","customer_id":"c)", "\xc3(", R"("}]})"}),
         "invalid UTF-8"},
        {"a list that is an object", store({R"({"orders":)", order, "}"}),
         R"("orders" must be an array, found an object)"},
        {"a list that is a string", store({R"({"tracking":[],"fulfillments":"none"})"}),
         R"("fulfillments" must be an array, found a string)"},
        {"another object after the store", store({R"({"orders":[)", order, "]}{}"}),
         "unexpected content after the store object"},
        {"a closing brace after the store", store({R"({"orders":[)", order, "]}}"}),
         "unexpected content after the store object"},
        {"an unclosed store", store({R"({"orders":[)", order, ","}), "unexpected end of input"},
        {"an empty input", " \n", "empty input"},
        {"a byte order mark alone", "\xEF\xBB\xBF", "empty input"},
        {"a store that is an array", store({"[", order, "]"}),
         "the store must be a JSON object, found an array"},
        // Elements that are not objects, in the middle or last in a list.
        {"a number", store({R"({"orders":[)", order, ",5,", order, "]}"}),
         "an order must be an object, found a number"},
        {"an array last", store({R"({"orders":[)", order, ",[1,2]]}"}),
         "an order must be an object, found an array"},
        {"an empty array last", store({R"({"orders":[)", order, ",[] ]}"}),
         "an order must be an object, found an array"},
        {"nested arrays alone", store({R"({"orders":[[[]]]})"}),
         "an order must be an object, found an array"},
        {"a string", store({R"({"tracking":["x"]})"}), "a tracking record must be an object"},
        {"null", store({R"({"customer_profiles":[null]})"}),
         "a customer profile must be an object, found null"},
        {"a boolean", store({R"({"fulfillments":[true ],"orders":[1]})"}),
         "a fulfillment must be an object, found a boolean"},
        // Faults in the last element of a list, which ends before the bracket.
        {"last of the last list", store({R"({"orders":[)", order, ",", no_id, "]}"}),
         lacks_id_fault},
        {"last, before blanks and another list",
         store({R"({"orders":[)", order, R"(,{"id":"o","customer_id":"c","detail_list":[1]}  )",
                "\n ],\"tracking\":[]}"}),
         R"("detail_list" must hold only strings, found a number)"},
        {"last, ending in nested arrays",
         store({R"({"orders":[)", order, R"(,{"customer_id":"c","x":[[1]]}]})"}), lacks_id_fault},
        {"last fulfillment",
         store({R"({"fulfillments":[{"order_id":"o","status":"s"},{"order_id":"o"}])", "\n}"}),
         R"(a fulfillment lacks the required field "status")"},
        // Faults inside an element, which a walk skipping its contents passes.
        {"a missing colon", store({R"({"orders":[)", order, R"(,{"id" "o"}]})"}), "invalid JSON"},
        {"a doubled comma", store({R"({"orders":[{"id":"o",,"customer_id":"c"}]})"}),
         "invalid JSON"},
        {"a trailing comma", store({R"({"orders":[{"id":"o","customer_id":"c",}]})"}),
         "invalid JSON"},
        {"a bad literal", store({R"({"orders":[{"id":"o","customer_id":"c","x":tru}]})"}),
         "invalid JSON"},
        {"mismatched brackets",
         store({R"({"orders":[{"id":"o","customer_id":"c","x":[1}],"tracking":[]})"}),
         "invalid JSON"},
        {"nesting too deep",
         store({R"({"orders":[)", order, R"(,{"id":"o","customer_id":"c","x":)", deep, "}]}"}),
         "nested too deeply"},
    };
}

TEST(StoreReaderTest, PackedReadingReportsTheFaultThatTheSequentialReadingMeets) {
    for (const BadStore& bad : bad_stores()) {
        SCOPED_TRACE(bad.name);
        const auto file = service::records::input_from_bytes("store.json", bad.text);
        const StoreOutcome expected = sequential_outcome(file);
        // A store from this table that was read without a fault would have no message to compare,
        // so the test stops there.
        ASSERT_FALSE(expected.contents);
        // Ties the sequential reader to the fault that the table names. Without it, both readers
        // could agree on a wrong message and the comparison below would still pass.
        EXPECT_NE(expected.message.find(bad.fault), std::string::npos) << expected.message;
        for (const unsigned jobs : {1U, 4U}) {
            SCOPED_TRACE(jobs);
            // Compares the messages in full, so everything they say about the fault must be the
            // same for both readers, at one job as at four.
            EXPECT_EQ(difference(packed_outcome(file, jobs), expected), "");
        }
    }
}

}  // namespace

namespace {

// Every store one byte away from a small good one (each byte deleted,
// replaced or preceded by a byte that matters to JSON) reads alike either
// way: the same records or the same message.
TEST(StoreReaderTest, StoresOneByteFromAGoodOneReadAlike) {
    // Small, yet with each part that the readers treat in its own way: a byte order mark, a
    // skipped value with nesting, an escape, unknown fields, nulls, all four lists and a repeated
    // key. A change of one byte can hit any of them.
    const std::string good =
        "\xEF\xBB\xBF{\"skip\":{\"a\":[1,{\"b\":null}]},"
        R"("orders":[{"id":"o\u00e91","customer_id":"c","note":["x",[]]},{"id":"o2","customer_id":"c","detail_list":["x"]}],)"
        R"("fulfillments":[{"order_id":"o1","status":"s","detail":null}],"tracking":null,)"
        R"("customer_profiles":[{"profile_detail_1":"p","match_keys":["k"]}],)"
        R"("tracking":[{"order_id":"o1","status":"t"}]})";
    const std::string_view bytes = "{}[],:\"\\ 0nx\xff";
    std::vector<std::string> variants;
    for (std::size_t at = 0; at < good.size(); ++at) {
        variants.push_back(std::string(good).erase(at, 1));
        // Each position gives 27 variants: one deletion, then 13 replacements and 13 insertions.
        // Some replacements put back the byte that was there, which leaves the good store itself
        // and must read alike too.
        for (const char byte : bytes) {
            variants.push_back(std::string(good).replace(at, 1, 1, byte));
            variants.push_back(std::string(good).insert(at, 1, byte));
        }
    }
    std::size_t differ = 0;
    for (const std::string& text : variants) {
        const auto file = service::records::input_from_bytes("store.json", text);
        // Whether a variant should be readable is not stated anywhere; the sequential reader's
        // outcome decides, be it records or a message.
        const StoreOutcome expected = sequential_outcome(file);
        const std::string found = difference(packed_outcome(file, 2), expected);
        // Counts each difference but prints the first five, with the text that caused them. The
        // check after the loop then gives the full number.
        if (!found.empty() && differ++ < 5) ADD_FAILURE() << text << "\n" << found;
    }
    EXPECT_EQ(differ, 0U);
}

}  // namespace
