/*
 * Runs a table of descriptors through GoogleTest and reduces the result to an exit status.
 * `run_tests` vets the command line, then registers one factory per descriptor; the factory makes
 * a `DescriptorTest`, whose body calls the test function through `run_caught`. That function turns
 * a returned text or a thrown exception into an `Outcome`, which the body compares with the
 * descriptor's expectation. The `fail_` functions are the throwing end of this path: they build
 * the report text and raise the `AssertionFailure` that `run_caught` takes apart. Descriptors are
 * held by reference throughout, so the table must outlive the run.
 */
#include "test_runner.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

constexpr int kFailureStatus = 101;

std::string site_text(const Site& site) {
    return std::string(site.file) + ':' + std::to_string(site.line) + ':' +
           std::to_string(site.column);
}

// The suite name: the stem of the source path ("a/b/name.cpp" -> "name").
std::string suite_name(std::string_view source_path) {
    // Without a slash the whole path is used, and without a dot the whole file name. The cut is at
    // the first dot, so `a/b/name.test.cpp` gives `name` as well.
    const std::size_t slash = source_path.find_last_of('/');
    if (slash != std::string_view::npos) source_path.remove_prefix(slash + 1);
    return std::string(source_path.substr(0, source_path.find('.')));
}

// How one run of a test function ended.
struct Outcome {
    bool failed = false;
    std::optional<Site> site;  // of the failed assertion, when there was one
    std::string report;
};

// No C++ exception from the test function gets past this point, so expected failures can be judged
// in one place, however the test failed.
Outcome run_caught(TestResult (*test_function)()) {
    try {
        // A present optional means failure, even when its text is empty. There is no site to go
        // with it.
        if (TestResult failure = test_function()) return {true, std::nullopt, std::move(*failure)};
        return {};
    } catch (const AssertionFailure& failure) {
        // `AssertionFailure` does not derive from `std::exception`, so without this handler it
        // would end in the last one and lose its site and message.
        return {true, failure.site, failure.message};
    } catch (const std::exception& e) {
        return {true, std::nullopt, std::string("test threw an exception: ") + e.what()};
    } catch (...) {
        return {true, std::nullopt, "test threw an exception of unknown type"};
    }
}

class DescriptorTest final : public ::testing::Test {
public:
    explicit DescriptorTest(const TestDescriptor& descriptor) : descriptor_(descriptor) {}

    void TestBody() override {
        const TestDescriptor& d = descriptor_;
        // The skips come before the null check, so an entry that is not to be run may lack a
        // function. `GTEST_SKIP` also returns from the body.
        if (d.compile_fail || d.no_run) GTEST_SKIP() << "compile-fail and no-run tests are not run";
        // GoogleTest's flag for disabled tests doubles as the switch that runs ignored ones.
        if (d.ignored && !GTEST_FLAG_GET(also_run_disabled_tests)) {
            GTEST_SKIP() << "ignored" << (d.ignore_message ? ": " : "")
                         << d.ignore_message.value_or("");
        }
        if (d.test_function == nullptr) GTEST_FAIL() << "descriptor has no test function";

        const Outcome outcome = run_caught(d.test_function);
        // Copied into a `std::string` because the macro below takes a C string and a `string_view`
        // need not end in a null character. An outcome without a site falls back to the
        // descriptor's position.
        const std::string file(outcome.site ? outcome.site->file : d.source_path);
        const int line = static_cast<int>(outcome.site ? outcome.site->line : d.start_line);
        switch (d.expected_failure.kind) {
            case ExpectedFailureKind::none:
                if (outcome.failed) GTEST_FAIL_AT(file.c_str(), line) << outcome.report;
                return;
            case ExpectedFailureKind::any:
                if (!outcome.failed) {
                    GTEST_FAIL_AT(file.c_str(), line) << "test did not fail as expected";
                }
                return;
            case ExpectedFailureKind::with_message:
                if (!outcome.failed) {
                    GTEST_FAIL_AT(file.c_str(), line)
                        << "test did not fail as expected; expected a failure containing \""
                        << d.expected_failure.message << '"';
                } else if (outcome.report.find(d.expected_failure.message) == std::string::npos) {
                    GTEST_FAIL_AT(file.c_str(), line)
                        << "test failed, but its report does not contain the expected text \""
                        << d.expected_failure.message << "\"\n"
                        << outcome.report;
                }
                return;
        }
    }

private:
    // Refers to the caller's table entry; nothing is copied.
    const TestDescriptor& descriptor_;
};

bool is_help_flag(std::string_view arg) {
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

}  // namespace

std::string render(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                // Where `char` is signed, bytes from 0x80 up are negative and would pass as
                // control characters. The cast keeps them above 0x20, so UTF-8 text goes through
                // unchanged.
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7F) {
                    // An escape such as `\x1F` takes four characters and a terminator, which fits.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
                    out += escaped;
                } else {
                    out += c;
                }
            }
        }
    }
    return out + '"';
}

// `bool` is arithmetic too, but a non-template overload wins over the `Number` template, so
// reports say `true` rather than `1`.
std::string render(bool value) { return value ? "true" : "false"; }

void fail_equality(Site site, const std::string& left, const std::string& right) {
    throw AssertionFailure{site, "assertion `left == right` failed at " + site_text(site) +
                                     "\n  left: " + left + "\n right: " + right};
}

// The message comes first and unchanged, so a test that expects a failure can match on its text.
void fail_truth(Site site, std::string_view message) {
    throw AssertionFailure{site, std::string(message) + " (at " + site_text(site) + ')'};
}

void fail_index(Site site, std::size_t length, std::size_t index) {
    throw AssertionFailure{site, "index out of bounds: the len is " + std::to_string(length) +
                                     " but the index is " + std::to_string(index) + " (at " +
                                     site_text(site) + ')'};
}

int run_tests(std::span<const TestDescriptor> tests, int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest keeps what it does not recognise in argv (and answers an
    // unknown --gtest_ flag with its help text alone). Reject those here.
    bool help = false;
    // `InitGoogleTest` has already removed the flags it took and lowered `argc`. A help flag does
    // not end the loop: `--help extra` is still rejected with 101.
    for (int i = 1; i < argc; ++i) {
        if (is_help_flag(argv[i])) {
            help = true;
            continue;
        }
        std::fprintf(stderr, "error: unrecognised command-line argument '%s'; see --help\n",
                     argv[i]);
        return kFailureStatus;
    }
    if (help) return 0;

    // The lambda's reference binds to the element of the span, not to the loop variable, so it
    // stays valid when GoogleTest calls the factory later.
    for (const TestDescriptor& test : tests) {
        const std::string suite = suite_name(test.source_path);
        const std::string name(test.name);
        const std::string file(test.source_path);
        ::testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, nullptr, file.c_str(),
                                static_cast<int>(test.start_line),
                                [&test]() -> ::testing::Test* { return new DescriptorTest(test); });
    }
    return RUN_ALL_TESTS() == 0 ? 0 : kFailureStatus;
}

}  // namespace test_runner
