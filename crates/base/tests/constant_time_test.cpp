// The constant-time comparison: equal only for the same bytes and the same
// length, whichever side is longer and whatever bytes pad the shorter one.

#include "service/base/constant_time.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using service::base::constant_time_equals;
using namespace std::string_view_literals;

TEST(ConstantTime, EqualOnlyForTheSameBytesAndLength) {
    struct Case {
        std::string_view given;
        std::string_view expected;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"Secret", "secret", false},
        // Unequal lengths, either way.
        {"secre", "secret", false},
        {"secrets", "secret", false},
        {"", "secret", false},
        {"secret", "", false},
        // A NUL where the other ends: a comparison that padded the shorter
        // side with NULs and forgot the lengths would call these equal.
        {"ab\0"sv, "ab", false},
        {"ab", "ab\0"sv, false},
        {"a\0b"sv, "a\0b"sv, true},
        {"a\0b"sv, "a\0c"sv, false},
        // Bytes above 0x7F, and a difference in the last byte only.
        {"\xff\xfe", "\xff\xfe", true},
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdeF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.given)) + " / " +
                     testing::PrintToString(std::string(c.expected)));
        EXPECT_EQ(constant_time_equals(c.given, c.expected), c.equal);
    }
}

}  // namespace
