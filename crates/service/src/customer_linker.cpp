#include "service/customer_linker.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ascii.hpp"
#include "linking.hpp"
#include "scan_path.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SERVICE_HAS_X86_PATHS 1
#include <immintrin.h>
#else
#define SERVICE_HAS_X86_PATHS 0
#endif

namespace service {
namespace {

using detail::ascii_lower;
using detail::equals_key;
constexpr char as_stored(char c) { return c; }

// One word standing for a text: its length (capped at 255) and its first four
// and last three bytes, each passed through `fold` (all bytes when the text is
// shorter than eight). Texts that are equal after folding give equal words, so
// the scan compares words and reads the whole text only where they agree.
template <char (*fold)(char)>
std::uint64_t summary(std::string_view text) {
    const std::size_t n = text.size();
    std::uint64_t word = std::min<std::size_t>(n, 0xFF);
    const auto take = [&](std::size_t i) {
        word = word << 8 | static_cast<unsigned char>(fold(text[i]));
    };
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) take(i);
    for (std::size_t i = std::max<std::size_t>(n, 7) - 3; i < n; ++i) take(i);
    return word;
}

std::uint64_t summary_of(const ShopifyCustomer& customer) {
    const std::optional<std::string>& stored = customer.discord_username;
    return stored ? summary<as_stored>(*stored) : 0;
}

// Index of the first of `words[from..]` equal to `wanted`, or `words.size()`.
using FindWord = std::size_t (*)(std::span<const std::uint64_t> words, std::size_t from,
                                 std::uint64_t wanted);

// Tests four words per step with a single branch, which is what makes the scan
// cheap; a step that holds an equal word is then searched word by word.
std::size_t find_word_scalar(std::span<const std::uint64_t> words, std::size_t from,
                             std::uint64_t wanted) {
    std::size_t i = from;
    const auto equal = [&](std::size_t at) { return static_cast<unsigned>(words[at] == wanted); };
    for (; i + 4 <= words.size(); i += 4) {
        if ((equal(i) | equal(i + 1) | equal(i + 2) | equal(i + 3)) != 0) break;
    }
    while (i < words.size() && words[i] != wanted) ++i;
    return i;
}

#if SERVICE_HAS_X86_PATHS
// Sixteen words per step, four AVX2 compares and one branch; the step that
// holds an equal word, and the tail, go to the scalar search. (A lambda would
// not inherit the target, so the four loads are spelled out.)
[[gnu::target("avx2")]] std::size_t find_word_avx2(std::span<const std::uint64_t> words,
                                                   std::size_t from, std::uint64_t wanted) {
    const __m256i key = _mm256_set1_epi64x(static_cast<long long>(wanted));
    std::size_t i = from;
    for (; i + 16 <= words.size(); i += 16) {
        const auto* at = reinterpret_cast<const __m256i*>(words.data() + i);
        const __m256i a = _mm256_cmpeq_epi64(_mm256_loadu_si256(at), key);
        const __m256i b = _mm256_cmpeq_epi64(_mm256_loadu_si256(at + 1), key);
        const __m256i c = _mm256_cmpeq_epi64(_mm256_loadu_si256(at + 2), key);
        const __m256i d = _mm256_cmpeq_epi64(_mm256_loadu_si256(at + 3), key);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (_mm256_testz_si256(any, any) == 0) break;
    }
    return find_word_scalar(words, i, wanted);
}

// Thirty-two words per step, four AVX-512 compares into masks and one branch.
[[gnu::target("avx512f")]] std::size_t find_word_avx512(std::span<const std::uint64_t> words,
                                                        std::size_t from, std::uint64_t wanted) {
    const __m512i key = _mm512_set1_epi64(static_cast<long long>(wanted));
    std::size_t i = from;
    for (; i + 32 <= words.size(); i += 32) {
        const std::uint64_t* at = words.data() + i;
        const __mmask8 a = _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(at), key);
        const __mmask8 b = _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(at + 8), key);
        const __mmask8 c = _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(at + 16), key);
        const __mmask8 d = _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(at + 24), key);
        if ((a | b | c | d) != 0) break;
    }
    return find_word_scalar(words, i, wanted);
}
#endif

FindWord find_word_for(detail::ScanPath path) {
#if SERVICE_HAS_X86_PATHS
    switch (std::min(path, detail::fastest_scan_path())) {
        case detail::ScanPath::kAvx512:
            return find_word_avx512;
        case detail::ScanPath::kAvx2:
            return find_word_avx2;
        case detail::ScanPath::kScalar:
            break;
    }
#else
    static_cast<void>(path);
#endif
    return find_word_scalar;
}

// The path that `find_word` implements.
detail::ScanPath path_of(FindWord find_word) {
#if SERVICE_HAS_X86_PATHS
    if (find_word == find_word_avx512) return detail::ScanPath::kAvx512;
    if (find_word == find_word_avx2) return detail::ScanPath::kAvx2;
#else
    static_cast<void>(find_word);
#endif
    return detail::ScanPath::kScalar;
}

// The first customer whose username equals the key read from
// `trimmed_username`, or null. Scans the customers in order, comparing one
// word per customer; `summaries` holds the words of the customers that earlier
// scans of this call reached and grows as this scan goes further, so no call
// looks at more customer records than a scan of the records would.
const ShopifyCustomer* first_match(std::string_view trimmed_username,
                                   std::span<const ShopifyCustomer> customers,
                                   std::vector<std::uint64_t>& summaries, FindWord find_word) {
    const std::uint64_t wanted = summary<ascii_lower>(trimmed_username);
    // Equal words are not enough: different texts can share a word, and an
    // absent username has a word too.
    const auto matches = [&](std::size_t i) {
        const std::optional<std::string>& stored = customers[i].discord_username;
        return stored && equals_key(*stored, trimmed_username);
    };
    const std::span<const std::uint64_t> known(summaries);
    for (std::size_t i = find_word(known, 0, wanted); i < known.size();
         i = find_word(known, i + 1, wanted)) {
        if (matches(i)) return &customers[i];
    }
    for (std::size_t i = known.size(); i < customers.size(); ++i) {
        summaries.push_back(summary_of(customers[i]));
        if (summaries[i] == wanted && matches(i)) return &customers[i];
    }
    return nullptr;
}

}  // namespace

namespace detail {

ScanPath fastest_scan_path() {
#if SERVICE_HAS_X86_PATHS
    // Reads what the runtime found at start-up; the call is there so that
    // the answer is right even before that, as from a static initializer.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return ScanPath::kAvx512;
    if (__builtin_cpu_supports("avx2")) return ScanPath::kAvx2;
#endif
    return ScanPath::kScalar;
}

std::vector<LinkedRecipient> link_recipients_on(ScanPath path,
                                                std::span<const Recipient> recipients,
                                                std::span<const ShopifyCustomer> customers,
                                                ScanPath* ran) {
    const FindWord find_word = find_word_for(path);
    if (ran != nullptr) *ran = path_of(find_word);
    std::vector<LinkedRecipient> linked;
    if (recipients.empty()) return linked;
    linked.reserve(recipients.size());
    // The call's one scratch buffer: a word per customer, so that the scans
    // read 8 bytes per customer instead of walking the customer records.
    std::vector<std::uint64_t> summaries;
    summaries.reserve(customers.size());

    for (const Recipient& recipient : recipients) {
        const ShopifyCustomer* match = nullptr;
        if (recipient.discord_username) {
            match =
                first_match(trimmed(*recipient.discord_username), customers, summaries, find_word);
        }
        append_linked(linked, recipient,
                      match != nullptr ? std::optional<std::string_view>(match->id) : std::nullopt);
    }
    return linked;
}

}  // namespace detail

std::vector<LinkedRecipient> link_recipients(std::span<const Recipient> recipients,
                                             std::span<const ShopifyCustomer> customers) {
    return detail::link_recipients_on(detail::fastest_scan_path(), recipients, customers);
}

std::string_view trimmed_username(std::string_view discord_username) {
    return detail::trimmed(discord_username);
}

}  // namespace service
