// The ASCII helpers at the edges of their ranges: the bytes beside A-Z and
// a-z, UTF-8 bytes, empty and all-blank texts.

#include "service/base/ascii.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using service::base::ascii_lowered;
using service::base::ascii_trim;
using service::base::iequals;
using service::base::istarts_with;

// Usable where a protocol's constants are checked at compile time.
static_assert(iequals("Content-Type", "content-TYPE"));
static_assert(ascii_trim(" \tx\t ") == "x");

struct FoldCase {
    std::string_view a;
    std::string_view b;
    bool equal;
};

// Compared both ways, and as lower-cased copies.
void expect_fold(const FoldCase& c) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
    EXPECT_EQ(ascii_lowered(c.a) == ascii_lowered(c.b), c.equal);
}

TEST(Ascii, FoldsOnlyAToZ) {
    const FoldCase cases[] = {
        {"", "", true},
        {"Content-Type", "content-type", true},
        {"A", "a", true},
        {"Z", "z", true},
        // The bytes just outside the two ranges: '@' '[' beside A-Z, '`' '{'
        // beside a-z, 32 apart as the letters are.
        {"@", "`", false},
        {"[", "{", false},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        // UTF-8 is compared byte for byte: "É" and "é" differ.
        {"\xc3\x89", "\xc3\xa9", false},
        {"caf\xc3\xa9", "CAF\xc3\xa9", true},
    };
    for (const FoldCase& c : cases) expect_fold(c);
    EXPECT_EQ(ascii_lowered("MiXeD-Case_09@[`{"), "mixed-case_09@[`{");
    EXPECT_EQ(ascii_lowered("\xc3\x80"
                            "B"),
              "\xc3\x80"
              "b");
}

TEST(Ascii, StartsWithIgnoringCase) {
    struct Case {
        std::string_view text;
        std::string_view prefix;
        bool starts;
    };
    const Case cases[] = {
        {"Retry-After: 5\r\n", "retry-after:", true},
        {"RETRY-AFTER:", "retry-after:", true},
        {"Retry-After", "retry-after:", false},
        {"Retry-Afte:", "retry-after:", false},
        {"HTTPS://host", "https://", true},
        {"http://host", "https://", false},
        {"", "", true},
        {"x", "", true},
        {"", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.prefix));
        EXPECT_EQ(istarts_with(c.text, c.prefix), c.starts);
    }
}

TEST(Ascii, TrimsBlanksAtBothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view blanks;
        std::string_view trimmed;
    };
    constexpr std::string_view kDefault = " \t";
    const Case cases[] = {
        {"", kDefault, ""},
        {" ", kDefault, ""},
        {"\t \t", kDefault, ""},
        {"a", kDefault, "a"},
        {" a ", kDefault, "a"},
        {"\ta b\t", kDefault, "a b"},
        {"  gzip, chunked ", kDefault, "gzip, chunked"},
        // Only spaces and tabs: a line end or a no-break space stays.
        {"\r\nv\r\n", kDefault, "\r\nv\r\n"},
        {"\xc2\xa0v\xc2\xa0", kDefault, "\xc2\xa0v\xc2\xa0"},
        // A header line's value, with its line end.
        {" 0.399\r\n", " \t\r\n", "0.399"},
        {"\r\n", " \t\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const std::string_view trimmed = ascii_trim(c.text, c.blanks);
        EXPECT_EQ(trimmed, c.trimmed);
        // A view into the text given, not a copy.
        EXPECT_TRUE(trimmed.empty() ||
                    (trimmed.data() >= c.text.data() &&
                     trimmed.data() + trimmed.size() <= c.text.data() + c.text.size()));
    }
}

}  // namespace
