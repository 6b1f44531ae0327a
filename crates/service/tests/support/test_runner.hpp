// A thin bridge from a constant table of test descriptors to GoogleTest.
//
// A test executable declares its tests as a `constexpr` array of
// `TestDescriptor` and hands it, with the command line, to `run_tests`, which
// registers each descriptor with GoogleTest under its name, runs the selected
// ones and maps the outcome to an exit status: 0 when no selected test failed,
// 101 when one failed or the command line was rejected.
//
// Test bodies check their results with three assertions, each recording the
// file, line and column where it stands:
//
//   REQUIRE_EQ(actual, expected);   // report shows "left" and "right"
//   REQUIRE(condition, "message");  // report shows the message as written
//   CHECKED_AT(list, index)         // element access; report shows len/index
//
// A failed assertion ends its test at once (by unwinding, so whatever the test
// built is released) and the runner goes on with the other tests.

#ifndef SERVICE_TESTS_SUPPORT_TEST_RUNNER_HPP_
#define SERVICE_TESTS_SUPPORT_TEST_RUNNER_HPP_

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace test_runner {

// Where an assertion stands in a test source. Paths are as the compiler saw
// them; the build maps the source root away so that they read relative to it.
struct Site {
    std::string_view file;
    unsigned line = 0;
    unsigned column = 0;

    // The site of the caller. Used from the assertion macros, whose expansion
    // point is the first character of the assertion, with GCC and Clang alike.
#if defined(__cpp_lib_source_location)
    static constexpr Site current(std::source_location at = std::source_location::current()) {
        return {at.file_name(), at.line(), at.column()};
    }
#else
    static constexpr Site current(const char* file = __builtin_FILE(),
                                  unsigned line = __builtin_LINE(),
                                  unsigned column = __builtin_COLUMN()) {
        return {file, line, column};
    }
#endif
};

// Whether a failure is what a test expects.
enum class ExpectedFailureKind { none, any, with_message };

struct ExpectedFailure {
    ExpectedFailureKind kind = ExpectedFailureKind::none;
    // For `with_message`: a text that the failure report must contain.
    std::string_view message;

    // A test passes only when its body runs to its end.
    static constexpr ExpectedFailure none() { return {}; }
    // A test passes only when it fails.
    static constexpr ExpectedFailure any() { return {ExpectedFailureKind::any, {}}; }
    // A test passes only when it fails with a report that contains `text`.
    static constexpr ExpectedFailure with_message(std::string_view text) {
        return {ExpectedFailureKind::with_message, text};
    }
};

// Where a test source lies: `integration` for one in the `tests` directory
// beside the library's sources, `unit` for one inside them.
enum class TestKind { unit, integration };

// What a test function returns: absent on success, or the failure text.
using TestResult = std::optional<std::string>;

// One test, as constant data.
struct TestDescriptor {
    std::string_view name;
    bool ignored = false;
    std::optional<std::string_view> ignore_message;
    std::string_view source_path;
    unsigned start_line = 0;
    unsigned start_column = 0;
    unsigned end_line = 0;
    unsigned end_column = 0;
    ExpectedFailure expected_failure;
    bool compile_fail = false;
    bool no_run = false;
    TestKind kind = TestKind::integration;
    TestResult (*test_function)() = nullptr;
};

// The test function for a body that fails only through a failed assertion:
// it runs `Body` and returns success when `Body` returns.
template <void (*Body)()>
TestResult run_body() {
    Body();
    return std::nullopt;
}

// Compile-time checks of a table, for `static_assert`.

// True when the names are in strictly ascending byte order.
constexpr bool names_ascending(std::span<const TestDescriptor> tests) {
    for (std::size_t i = 1; i < tests.size(); ++i) {
        if (!(tests[i - 1].name < tests[i].name)) return false;
    }
    return true;
}

// True when every name stands on one line and ends at start column + length.
constexpr bool name_spans_match(std::span<const TestDescriptor> tests) {
    return std::ranges::all_of(tests, [](const TestDescriptor& test) {
        return test.end_line == test.start_line &&
               test.end_column == test.start_column + test.name.size();
    });
}

// True when no test is marked compile-fail or no-run and each has a function.
constexpr bool all_runnable(std::span<const TestDescriptor> tests) {
    return std::ranges::all_of(tests, [](const TestDescriptor& test) {
        return !test.compile_fail && !test.no_run && test.test_function != nullptr;
    });
}

// Registers `tests` with GoogleTest, in table order, under the suite named
// after the stem of their source path, and runs those that the command line
// selects. Returns 0 when no selected test failed, 101 when one failed or when
// the command line holds an argument that GoogleTest did not take.
int run_tests(std::span<const TestDescriptor> tests, int argc, char** argv);

// Thrown by a failed assertion and caught by the runner; never by anything else.
struct AssertionFailure {
    Site site;
    std::string message;
};

// How a value is shown in a failure report: texts quoted and escaped,
// optionals as `absent` or their value, lists in brackets, numbers as numbers.
std::string render(std::string_view text);
std::string render(bool value);

template <class T>
concept Number = std::is_arithmetic_v<T>;

template <Number T>
std::string render(T value) {
    return std::to_string(value);
}

template <class T>
std::string render(const std::optional<T>& value) {
    return value ? render(*value) : std::string("absent");
}

template <class T>
std::string render(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ", ";
        out += render(list[i]);
    }
    return out + "]";
}

[[noreturn]] void fail_equality(Site site, const std::string& left, const std::string& right);
[[noreturn]] void fail_truth(Site site, std::string_view message);
[[noreturn]] void fail_index(Site site, std::size_t length, std::size_t index);

// The callables behind the macros; they carry the site of their expansion.
struct AssertEqual {
    Site site;
    template <class L, class R>
    void operator()(const L& left, const R& right) const {
        if (!(left == right)) fail_equality(site, render(left), render(right));
    }
};

struct AssertTrue {
    Site site;
    void operator()(bool condition, std::string_view message) const {
        if (!condition) fail_truth(site, message);
    }
};

struct CheckedAt {
    Site site;
    // Takes the list by reference, so the element returned cannot outlive it.
    template <class List>
    auto& operator()(List& list, std::size_t index) const {
        if (index >= std::size(list)) fail_index(site, std::size(list), index);
        return list[index];
    }
};

}  // namespace test_runner

// Object-like on purpose: `REQUIRE_EQ(a, b)` expands to a callable built at
// the first character of the assertion, so the recorded column is that of the
// assertion itself, also when assertions nest.
// (clang-format would split these lines and space the braces.)
// clang-format off
#define REQUIRE_EQ ::test_runner::AssertEqual{::test_runner::Site::current()}
#define REQUIRE ::test_runner::AssertTrue{::test_runner::Site::current()}
#define CHECKED_AT ::test_runner::CheckedAt{::test_runner::Site::current()}
// clang-format on

#endif  // SERVICE_TESTS_SUPPORT_TEST_RUNNER_HPP_
