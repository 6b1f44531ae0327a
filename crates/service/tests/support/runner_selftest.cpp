// Tests of the runner bridge itself, driven by check_run.cmake: the failing
// bodies below fail on purpose, and the CMake checks expect their sites.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "test_runner.hpp"

namespace {

// The right side holds a real newline, which `render` escapes, so the report reads `left: "a"` and
// `right: "b\n"` with the break spelled out on one line.
void fails_on_equality() {
    const std::vector<std::string> list{"a"};
    REQUIRE_EQ(CHECKED_AT(list, 0), std::string("b\n"));
}

void fails_on_truth() { REQUIRE(1 + 1 == 3, "assertion failed: arithmetic"); }

// Index 2 equals the list's length and so is the first one out of range. `CHECKED_AT` throws
// before any comparison takes place, so the report gives len 2 and index 2, at the site of the
// inner assertion.
void fails_on_index() {
    const std::vector<int> list{1, 2};
    REQUIRE_EQ(CHECKED_AT(list, 2), 3);
}

// Prints when released, so a check can see that a failure unwinds the test.
struct Guard {
    Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { std::puts("guard released"); }
};

// The lists render as `[]` and `["x"]`. The thrown failure skips the last `puts` but still runs
// the destructor of `guard`, so the output has the guard's line alone.
void fails_and_releases() {
    const Guard guard;
    REQUIRE_EQ(std::vector<std::string>{}, std::vector<std::string>{"x"});
    std::puts("not reached");
}

void passes() {
    const std::vector<int> list{1, 2, 3};
    REQUIRE_EQ(CHECKED_AT(list, 2), 3);
    REQUIRE(list.size() == 3, "assertion failed: size");
}

// Fails without throwing, so no assertion site exists and the runner reports the descriptor's path
// and start line instead.
std::optional<std::string> returns_failure_text() { return "failure text of the test function"; }

}  // namespace

constexpr std::string_view kPath = "crates/service/tests/support/runner_selftest.cpp";

// The default column 6 is where a name begins after `void `; a name after
// `std::optional<std::string> ` begins at 28. The end column lies one past the name: `a_passes`
// spans 6 to 6 + 8 = 14. The length is that of the test's name, not of the function's.
constexpr test_runner::TestDescriptor test(std::string_view name, unsigned line,
                                           test_runner::TestResult (*function)(),
                                           unsigned column = 6) {
    return {
        .name = name,
        .ignored = false,
        .ignore_message = std::nullopt,
        .source_path = kPath,
        .start_line = line,
        .start_column = column,
        .end_line = line,
        .end_column = static_cast<unsigned>(column + name.size()),
        .expected_failure = test_runner::ExpectedFailure::none(),
        .compile_fail = false,
        .no_run = false,
        .kind = test_runner::TestKind::unit,
        .test_function = function,
    };
}

constexpr test_runner::TestDescriptor ignored(test_runner::TestDescriptor d) {
    d.ignored = true;
    d.ignore_message = "kept for later";
    return d;
}

constexpr test_runner::TestDescriptor expecting(test_runner::TestDescriptor d,
                                                test_runner::ExpectedFailure expected) {
    d.expected_failure = expected;
    return d;
}

using test_runner::run_body;

// The runner's factories keep references to these entries, so the table has to live as long as the
// test run; at namespace scope it does. The last entry passes after several failing ones, which
// shows that the run goes on.
constexpr test_runner::TestDescriptor kTests[] = {
    test("a_passes", 39, run_body<passes>),
    expecting(test("expects_any_failure", 18, run_body<fails_on_truth>),
              test_runner::ExpectedFailure::any()),
    expecting(test("expects_failure_with_message", 18, run_body<fails_on_truth>),
              test_runner::ExpectedFailure::with_message("arithmetic")),
    expecting(test("expects_failure_wrongly", 39, run_body<passes>),
              test_runner::ExpectedFailure::any()),
    test("fails_and_releases", 33, run_body<fails_and_releases>),
    test("fails_on_equality", 13, run_body<fails_on_equality>),
    test("fails_on_index", 20, run_body<fails_on_index>),
    test("fails_on_truth", 18, run_body<fails_on_truth>),
    ignored(test("ignored_failure", 18, run_body<fails_on_truth>)),
    test("returns_failure_text", 45, returns_failure_text, 28),
    test("z_passes_after_failures", 39, run_body<passes>),
};
// Strict order also rules out duplicate names. `expects_failure_with_message` comes before
// `expects_failure_wrongly` because `i` sorts before `r`.
static_assert(test_runner::names_ascending(kTests));
static_assert(test_runner::name_spans_match(kTests));
static_assert(test_runner::all_runnable(kTests));

int main(int argc, char** argv) { return test_runner::run_tests(kTests, argc, argv); }
