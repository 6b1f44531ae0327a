// What the fuzz targets share: the check that ends a run on an oracle
// mismatch, and pieces of text that make interesting inputs likely.

#ifndef SERVICE_FUZZ_FUZZ_CHECK_HPP_
#define SERVICE_FUZZ_FUZZ_CHECK_HPP_

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

namespace fuzz {

// Reports the failed check and aborts, which libFuzzer records as a crash
// (and saves the input that caused it).
[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

// One text: raw bytes, or a run of pieces picked from `pieces` (texts that
// random bytes would seldom spell).
template <std::size_t N>
std::string text(FuzzedDataProvider& in, const std::string_view (&pieces)[N],
                 std::size_t max_bytes) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(max_bytes);
    std::string out;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < count && out.size() < max_bytes; ++i) {
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
            out += in.ConsumeRandomLengthString(8);
        } else {
            out += pieces[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
        }
    }
    return out;
}

}  // namespace fuzz

// Checks `condition`; on failure ends the run as a crash naming the condition.
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz::fail(#condition, __FILE__, __LINE__))

#endif  // SERVICE_FUZZ_FUZZ_CHECK_HPP_
