// The constant-time comparison of two byte strings: one pass over the
// expected bytes, the differences gathered without a branch on them.

#include "service/base/constant_time.hpp"

#include <cstddef>

namespace service::base {

bool constant_time_equals(std::string_view given, std::string_view expected) noexcept {
    // Volatile, so that the compiler cannot stop the loop once a difference
    // is known.
    volatile unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char g = i < given.size() ? given[i] : '\0';
        difference = static_cast<unsigned char>(difference | (g ^ expected[i]));
    }
    return difference == 0;
}

}  // namespace service::base
