// The log's two forms: what reaches the sink for texts an operator's data
// may hold (blanks, quotes, control bytes, bytes that are not UTF-8), and
// the failure lines of parts that have no fields to give.

#include "service/server/log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace service::server {
namespace {

TEST(LogTest, TextValuesAreOneLineOfPrintableAscii) {
    struct Case {
        std::string value;
        std::string written;
    };
    const std::vector<Case> cases{
        {"r-01", "r-01"},
        {"/v1/recipients", "/v1/recipients"},
        {"gid://shopify/Order/12", "gid://shopify/Order/12"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {"a=b", R"("a=b")"},
        {R"(say "hi"\)", R"("say \"hi\"\\")"},
        {"line\nforged=1", R"("line\x0aforged=1")"},
        {"caf\xc3\xa9", R"("caf\xc3\xa9")"},
        {std::string("nul\0byte", 8), R"("nul\x00byte")"},
    };
    std::vector<std::string> lines;
    const Log log([&](std::string_view line) { lines.emplace_back(line); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        lines.clear();
        log.info("notice", {{"value", c.value}, {"seq", 42}, {"sent", true}});
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0], "shopify-sync: notice value=" + c.written + " seq=42 sent=on");
    }
}

TEST(LogTest, JsonLinesAreJsonWithTheirFieldsTyped) {
    std::vector<std::string> lines;
    const Log log(LogFormat::json, [&](std::string_view line) { lines.emplace_back(line); });
    const std::string odd = std::string("bad \xff utf-8, \"quoted\",\nnew line\t") + '\x01';
    log.error("notice", {{"outcome", "failed"},
                         {"error", odd},
                         {"status", 503},
                         {"attempt", std::size_t{3}},
                         {"sent", false}});
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
    const auto parsed = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(parsed["level"], "error");
    EXPECT_EQ(parsed["event"], "notice");
    EXPECT_EQ(parsed["outcome"], "failed");
    EXPECT_EQ(parsed["status"], 503);
    EXPECT_EQ(parsed["attempt"], 3);
    EXPECT_EQ(parsed["sent"], false);
    // The invalid byte replaced, everything else kept.
    EXPECT_EQ(parsed["error"],
              std::string("bad \xef\xbf\xbd utf-8, \"quoted\",\nnew line\t") + '\x01');
    // RFC 3339, UTC, milliseconds.
    const std::string time = parsed["time"];
    EXPECT_EQ(time.size(), 24U) << time;
    EXPECT_EQ(time.back(), 'Z') << time;
    // The first members, in this order, then the fields as given.
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(lines[0]);
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "event", "outcome", "error",
                                              "status", "attempt", "sent"}));
}

// A part's failure line: as it is in text; in JSON an error "message" without
// the tool's prefix, so that every line stays JSON.
TEST(LogTest, MessagesKeepTheirTextInEitherForm) {
    struct Case {
        LogFormat format;
        std::string line;
        std::string written;
    };
    const std::vector<Case> cases{
        {LogFormat::text, "shopify-sync: a write failed: disk full",
         "shopify-sync: a write failed: disk full"},
        {LogFormat::json, "shopify-sync: a write failed: disk full", "a write failed: disk full"},
        {LogFormat::json, "no prefix \"here\"", "no prefix \"here\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> lines;
        const Log log(c.format, [&](std::string_view line) { lines.emplace_back(line); });
        log.message(c.line);
        ASSERT_EQ(lines.size(), 1U);
        if (c.format == LogFormat::text) {
            EXPECT_EQ(lines[0], c.written);
            continue;
        }
        const auto parsed = nlohmann::json::parse(lines[0]);
        EXPECT_EQ(parsed["level"], "error");
        EXPECT_EQ(parsed["event"], "message");
        EXPECT_EQ(parsed["message"], c.written);
    }
}

TEST(LogTest, FormatsByName) {
    EXPECT_EQ(parse_log_format("text"), LogFormat::text);
    EXPECT_EQ(parse_log_format("json"), LogFormat::json);
    EXPECT_THROW(parse_log_format("JSON"), std::invalid_argument);
}

}  // namespace
}  // namespace service::server
