// The tool and its input library against hostile or misleading inputs: files
// and devices without end, exports that do not look like one, names that
// carry terminal controls, shops that are not the store, and the secrets'
// protection (core dumps, --output through links).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <service/records/formats.hpp>
#include <service/records/input.hpp>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_admin_api.hpp"
#include "support/temp_dir.hpp"

namespace {

using service::testing::TempDir;

using namespace std::chrono_literals;
using service::records::InputError;
using service::records::InputForm;
using service::shopify::testing::FakeAdminApi;
using service::shopify::testing::kFakeToken;

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The environment with the token variable set to `token`, or without it.
// This environment without either token, and `token` in `variable`.
std::vector<std::string> environment_with(const std::optional<std::string>& token,
                                          std::string_view variable = "SHOPIFY_ACCESS_TOKEN") {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("SHOPIFY_ACCESS_TOKEN=") &&
            !text.starts_with("SHOPIFY_SYNC_API_TOKEN="))
            environment.emplace_back(text);
    }
    if (token) environment.push_back(std::string(variable) + "=" + *token);
    return environment;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    list.reserve(words.size() + 1);
    for (std::string& word : words) list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

// Starts the tool with `args`; its standard input is `in` (a descriptor) or
// /dev/null, its outputs go to files in `scratch`.
pid_t start_tool(const std::vector<std::string>& args, const std::optional<std::string>& token,
                 const TempDir& scratch, int in = -1,
                 std::string_view variable = "SHOPIFY_ACCESS_TOKEN") {
    std::vector<std::string> words{SHOPIFY_SYNC_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment = environment_with(token, variable);
    std::vector<char*> argv = pointers(words);
    std::vector<char*> envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, (scratch / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (scratch / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, SHOPIFY_SYNC_EXE, &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Outcome finish_tool(pid_t pid, const TempDir& scratch) {
    Outcome run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(scratch / "out");
    run.err = slurp(scratch / "err");
    return run;
}

Outcome run_tool(const std::vector<std::string>& args,
                 const std::optional<std::string>& token = std::nullopt) {
    const TempDir scratch{"shopify-sync"};
    return finish_tool(start_tool(args, token, scratch), scratch);
}

const std::string kFixtures = SHOPIFY_SYNC_FIXTURES;
const std::string kExport = SHOPIFY_FIXTURE_EXPORT;

// Nothing a terminal acts on in `text` but the newlines that end lines.
void expect_printable_lines(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7F))
            << "byte " << int{byte} << " in: " << text;
    }
}

// --- Inputs without end ---------------------------------------------------

TEST(HostileInput, RefusesAFileOverTheLimitByItsSizeAndADeviceOnceItPassesIt) {
    const TempDir scratch{"shopify-sync"};
    constexpr std::size_t limit = std::size_t{1} << 20;
    // A sparse file: no disk, and no byte may be read to refuse it.
    const std::string sparse = scratch / "sparse.json";
    spit(sparse, "");
    std::filesystem::resize_file(sparse, std::uintmax_t{8} << 30);
    const std::string exact = scratch / "exact.json";
    spit(exact, std::string(limit, ' '));
    for (const std::string& path : {sparse, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        try {
            (void)service::records::load_input(path, limit);
            ADD_FAILURE() << "read whole";
        } catch (const InputError& error) {
            EXPECT_EQ(std::string(error.what()),
                      path + ": cannot read: larger than the input limit of 1048576 bytes");
        }
    }
    EXPECT_EQ(service::records::load_input(exact, limit).bytes.size(), limit);
}

TEST(HostileInput, TheToolRefusesAFileBeyondTheParsersLimitWithoutReadingIt) {
    const TempDir scratch{"shopify-sync"};
    const std::string sparse = scratch / "huge.json";
    spit(sparse, "");
    std::filesystem::resize_file(sparse, std::uintmax_t{5} << 30);
    const Outcome run =
        run_tool({"link", "--recipients", sparse, "--customers", kFixtures + "/customers.jsonl"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(sparse + ": cannot read: larger than the input limit of 4294967295 "
                                    "bytes, the JSON parser's largest document"),
              std::string::npos)
        << run.err;
}

// --- Exports told apart from the tool's own files --------------------------

constexpr std::string_view kCustomerLine =
    R"({"id":"gid://shopify/Customer/1","displayName":"Ann","email":null,"phone":null,"createdAt":"2024-01-01T00:00:00Z","metafield":{"namespace":"custom","key":"discord_username","value":"ann"}})";

TEST(HostileInput, TellsExportsFromTheToolsFormsOrSaysItCannot) {
    const std::string long_name(std::size_t{2} << 20, 'n');
    std::string long_line(kCustomerLine);
    long_line.replace(long_line.find("\"Ann\""), 5, "\"" + long_name + "\"");
    struct Case {
        const char* name;
        std::string text;
        bool store;
        InputForm expected;
    };
    const std::vector<Case> cases = {
        {"an export", std::string(kCustomerLine) + "\n", false, InputForm::bulk_export},
        {"an export after a byte order mark", "\xEF\xBB\xBF" + std::string(kCustomerLine) + "\n",
         false, InputForm::bulk_export},
        {"an export whose first line is over 1 MiB", long_line + "\n", false,
         InputForm::bulk_export},
        {"an orders export", R"({"id":"gid://shopify/Order/1","name":"#1","fulfillments":[]})",
         true, InputForm::bulk_export},
        {"a gid-keyed customer of the tool's form",
         R"({"id":"gid://shopify/Customer/1","discord_username":"ann"})", false,
         InputForm::records},
        {"a gid-keyed customer with a detail", R"({"id":"gid://shopify/Customer/1","detail":"x"})",
         false, InputForm::records},
        {"customers as an array", R"([{"id":"gid://shopify/Customer/1"}])", false,
         InputForm::records},
        {"the tool's store", R"({"orders":[],"fulfillments":[]})", true, InputForm::records},
        {"a store line with a gid id alone", R"({"id":"gid://shopify/Customer/1"})", true,
         InputForm::bulk_export},
        {"a gid id alone, as customers", R"({"id":"gid://shopify/Customer/1"})", false,
         InputForm::automatic},
        {"fields of both", R"({"id":"gid://shopify/Customer/1","detail":"x","metafield":null})",
         false, InputForm::automatic},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto file = service::records::input_from_bytes("in.jsonl", test.text);
        EXPECT_EQ(service::records::detect_input_form(file, test.store), test.expected);
    }

    // Read, not misread: the marked export and the long line link Ann.
    for (const std::string& text :
         {"\xEF\xBB\xBF" + std::string(kCustomerLine) + "\n", long_line + "\n"}) {
        const auto customers =
            service::records::customers_from_input(service::records::input_from_bytes("in", text));
        ASSERT_EQ(customers.size(), 1U);
        EXPECT_EQ(customers[0].discord_username, std::optional<std::string>("ann"));
    }
}

TEST(HostileInput, AFileThatDoesNotTellNamesTheOptionThatSettlesIt) {
    const TempDir scratch{"shopify-sync"};
    const std::string customers = scratch / "customers.jsonl";
    spit(customers,
         "{\"id\":\"gid://shopify/Customer/1\"}\n"
         "{\"id\":\"gid://shopify/Customer/2\",\"discord_username\":\"ann\"}\n");
    const std::string recipients = scratch / "recipients.json";
    spit(recipients, R"([{"user_id":"1","recipient_id":"r1","discord_username":"ann"}])");
    const std::vector<std::string> link{"link",    "--recipients", recipients, "--customers",
                                        customers, "--format",     "jsonl"};
    const Outcome refused = run_tool(link);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(customers + ": cannot tell a Shopify bulk export from the tool's "
                                           "own form"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("give --customers-format export or --customers-format records"),
              std::string::npos)
        << refused.err;

    std::vector<std::string> as_records = link;
    as_records.insert(as_records.end(), {"--customers-format", "records"});
    const Outcome read = run_tool(as_records);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("gid://shopify/Customer/2"), std::string::npos) << read.out;

    std::vector<std::string> bad = link;
    bad.insert(bad.end(), {"--customers-format", "csv"});
    EXPECT_EQ(run_tool(bad).status, 2);

    // --store-format export reads a file the content leaves open.
    const Outcome store = run_tool({"status", "--store", kExport, "--store-format", "export",
                                    "--format", "jsonl", "gid://shopify/Customer/1001"});
    EXPECT_EQ(store.status, 0) << store.err;
    EXPECT_NE(store.out.find("\"#2001\""), std::string::npos) << store.out;
}

// --- Terminal controls from outside ----------------------------------------

TEST(HostileInput, EscapesControlCharactersInWhatReachesStandardError) {
    const TempDir scratch{"shopify-sync"};
    // A file name and a file whose content carry an OSC title, a CR that
    // would overwrite the line and a faked verdict.
    const std::string name = scratch / "\x1b]0;owned\x07\rshopify-sync: ok\n";
    const std::string bad_export = scratch / "export.jsonl";
    spit(
        bad_export,
        std::string(kCustomerLine) + "\n" +
            R"({"id":"gid://shopify/Order/1","fulfillments":[],"__parentId":"gid://shopify/Customer/9\u001b[2J\r"})" +
            "\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"link", "--recipients", name, "--customers", bad_export},
          std::vector<std::string>{"status", "--store", bad_export, "x"},
          std::vector<std::string>{"link", "--recipients\x1b[2J", "x"}}) {
        const Outcome run = run_tool(args);
        SCOPED_TRACE(run.err);
        EXPECT_NE(run.status, 0);
        EXPECT_FALSE(run.err.empty());
        expect_printable_lines(run.err);
    }
    const Outcome missing = run_tool({"link", "--recipients", name, "--customers", bad_export});
    EXPECT_NE(missing.err.find("\\x1b]0;owned\\x07\\x0dshopify-sync: ok\\x0a: cannot open"),
              std::string::npos)
        << missing.err;
}

// --- The shop the token goes to --------------------------------------------

struct ShopCase {
    std::string shop;
    std::vector<std::string> extra;
    int status;
    std::string says;
};

// `status --shop` with `test`'s shop and options: its exit status and what
// it says, never the token.
void expect_shop_outcome(const ShopCase& test, const std::string& token) {
    std::vector<std::string> args{"status", "--shop", test.shop, "--format", "jsonl"};
    args.insert(args.end(), test.extra.begin(), test.extra.end());
    args.emplace_back("gid://shopify/Customer/1001");
    const Outcome run = run_tool(args, token);
    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_NE((run.out + run.err).find(test.says), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.err.find(token), std::string::npos);
}

TEST(HostileInput, SendsTheTokenOnlyToTheStoreOrLoopbackUnlessAHostIsAllowed) {
    FakeAdminApi api(service::shopify::testing::store_from_export(slurp(kExport)));
    const std::string port = api.endpoint().substr(api.endpoint().rfind(':') + 1);
    const std::string token(kFakeToken);
    const std::string customer = "gid://shopify/Customer/1001";
    const std::vector<ShopCase> cases = {
        {"https://evil.example", {}, 1, "--allow-shop-host HOST"},
        {"https://evil.example:443/admin", {}, 1, "--allow-shop-host HOST"},
        {"https://user@my-shop.myshopify.com", {}, 1, "--allow-shop-host HOST"},
        {"http://evil.example:8080",
         {"--allow-shop-host", "evil.example"},
         1,
         "--allow-shop-host HOST"},
        {"http://localhost:" + port, {}, 0, "\"#2001\""},
        {api.endpoint(), {}, 0, "\"#2001\""},
        // Allowed, and so tried: https against the plain-http fake fails
        // in TLS, on loopback.
        {"https://127.0.0.1:" + port, {"--allow-shop-host", "127.0.0.1"}, 1, "Shopify"},
    };
    for (const ShopCase& test : cases) {
        SCOPED_TRACE(test.shop);
        expect_shop_outcome(test, token);
    }
    // A token that would add header lines is refused before any request.
    const std::size_t before = api.requests();
    const Outcome injected =
        run_tool({"status", "--shop", api.endpoint(), customer}, token + "\r\nX-Injected: 1");
    EXPECT_EQ(injected.status, 1);
    EXPECT_NE(injected.err.find("the access token holds"), std::string::npos) << injected.err;
    EXPECT_EQ(injected.err.find(token), std::string::npos) << injected.err;
    EXPECT_EQ(api.requests(), before);
}

// --- Secrets at rest: core dumps, the output file ---------------------------

// The soft limit of /proc/PID/limits for core files ("0", "unlimited").
std::string core_soft_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view name = "Max core file size";
        if (!line.starts_with(name)) continue;
        std::istringstream fields(line.substr(name.size()));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return {};
}

// The soft core-size limit of a tool started with a token in `variable`,
// once it has had the time to set it.
std::string core_limit_of_waiting_tool(std::string_view variable) {
    // `link` reading its recipients from a pipe that stays open: the tool
    // waits there, without --shop, while its limits are looked at.
    const TempDir scratch{"shopify-sync"};
    int pipe_ends[2] = {-1, -1};
    // Close-on-exec: a write end left in the tool would keep its input open.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid =
        start_tool({"link", "--recipients", "-", "--customers", kFixtures + "/customers.jsonl"},
                   std::string(kFakeToken), scratch, pipe_ends[0], variable);
    ::close(pipe_ends[0]);
    if (pid <= 0) return "not started";
    // The limit is set first thing; 5 s at most for the tool to get there.
    std::string soft;
    for (int i = 0; i < 100 && soft != "0"; ++i) {
        std::this_thread::sleep_for(50ms);
        soft = core_soft_limit(pid);
    }
    ::close(pipe_ends[1]);
    (void)finish_tool(pid, scratch);
    return soft;
}

TEST(HostileInput, NoCoreDumpWheneverATokenIsInTheEnvironment) {
    // Core dumps allowed as far as this test may allow them, for the tool to
    // inherit.
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    if (core.rlim_max == 0) GTEST_SKIP() << "core dumps are off for this test already";
    core.rlim_cur = core.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
    // The Shopify token, and the service's API token.
    for (const std::string_view variable : {"SHOPIFY_ACCESS_TOKEN", "SHOPIFY_SYNC_API_TOKEN"}) {
        SCOPED_TRACE(variable);
        EXPECT_EQ(core_limit_of_waiting_tool(variable), "0");
    }
}

TEST(HostileInput, OutputThroughADanglingLinkWritesItsTargetAndAnEmptyNameIsAUsageError) {
    const TempDir scratch{"shopify-sync"};
    const std::string link = scratch / "report.json";
    const std::string target = scratch / "target.json";
    std::filesystem::create_symlink("target.json", link);
    const Outcome run = run_tool({"bulk-query", "--output", link});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
    EXPECT_NE(slurp(target).find("bulkOperationRunQuery"), std::string::npos);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"bulk-query", "--output", ""},
          std::vector<std::string>{"demo", "--output", ""}}) {
        const Outcome empty = run_tool(args);
        EXPECT_EQ(empty.status, 2) << empty.err;
        EXPECT_NE(empty.err.find("usage: shopify-sync"), std::string::npos) << empty.err;
    }
}

}  // namespace
