// shopify-sync --shop end to end: the built tool against a fake Admin API on
// 127.0.0.1 that answers from the fixture export, beside the same commands
// on the export file itself.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_admin_api.hpp"
#include "support/temp_dir.hpp"
#ifdef SHOPIFY_SYNC_SERVE
#include "service/state/database.hpp"
#endif

namespace {

using service::testing::TempDir;

using service::shopify::testing::FakeAdminApi;
using service::shopify::testing::kFakeToken;

// Each test runs the built tool as a child process and judges it by exit status, stdout and
// stderr, or by the files and databases it leaves. The parity tests issue a command twice, with a
// token against the fake server and without one against the export file, and demand the same
// result from both. The server lives in the test process, so what one child changes there is seen
// by the next child and by the test itself. The remaining tests cover webhook subscriptions, which
// have no file counterpart, and runs that must be refused without touching existing output.
struct Outcome {
    // Stays -1 when the child could not be started or did not exit normally, a value that none of
    // the expected statuses equals.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, not an error, so callers that compare two outputs also look for a known text in
// one of them.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the tool with `args`; the token variable is set to `token` when given
// and removed otherwise.
Outcome run_tool(const std::vector<std::string>& args, const std::optional<std::string>& token) {
    const TempDir scratch{"shopify-sync"};
    // Output goes to files and not pipes, so the child cannot block on a full pipe while the
    // parent is waiting for it to end.
    const std::string out_path = (scratch / "out").string();
    const std::string err_path = (scratch / "err").string();
    std::vector<std::string> words{SHOPIFY_SYNC_EXE};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers refer to the buffers inside `words`, which must not be changed from here until
    // the spawn. Two arguments make four entries: the program path, both arguments and the closing
    // null that posix_spawn needs.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // Copies the parent's environment without the token variable, so a token set in the
    // developer's shell cannot reach a run that is meant to have none. The "=" in the prefix keeps
    // variables whose names are merely longer.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("SHOPIFY_ACCESS_TOKEN="))
            environment.emplace_back(*entry);
    }
    // An empty string here would still set the variable, to nothing; only nullopt leaves it out.
    if (token) environment.push_back("SHOPIFY_ACCESS_TOKEN=" + *token);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Applied in the child, so the test's own stdout and stderr are untouched.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    Outcome run;
    // posix_spawn returns an error number, with 0 for success, and takes the path as it is without
    // searching PATH. There is no child to wait for if it fails.
    if (posix_spawn(&pid, SHOPIFY_SYNC_EXE, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // WEXITSTATUS has a meaning only after a normal exit; a child killed by a signal is
        // reported as -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Must follow the wait, since the files are complete only once the child has ended.
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

const std::string kExport = SHOPIFY_FIXTURE_EXPORT;
const std::string kRecipients = SHOPIFY_SYNC_FIXTURES "/export-recipients.json";

// GoogleTest builds a new fixture object for each test, so every test starts with its own server
// filled from the export, and subscriptions or request counts do not carry over.
class LiveTool : public ::testing::Test {
protected:
    LiveTool() : api_(service::shopify::testing::store_from_export(slurp(kExport))) {}
    FakeAdminApi api_;
    const std::string token_{kFakeToken};
};

TEST_F(LiveTool, StatusAndReportMatchTheExport) {
    const std::vector<std::string> ids{"gid://shopify/Customer/1001", "gid://shopify/Customer/1002",
                                       "gid://shopify/Customer/1004",
                                       "gid://shopify/Customer/424242"};
    std::vector<std::string> live_status{"status", "--shop", api_.endpoint(), "--format", "jsonl",
                                         "--jobs", "4"};
    std::vector<std::string> file_status{"status", "--store", kExport, "--format", "jsonl"};
    // The ids are appended in the same order to both commands because the outputs are compared as
    // whole texts, line order included.
    live_status.insert(live_status.end(), ids.begin(), ids.end());
    file_status.insert(file_status.end(), ids.begin(), ids.end());
    const Outcome live = run_tool(live_status, token_);
    const Outcome file = run_tool(file_status, std::nullopt);
    EXPECT_EQ(live.status, 0) << live.err;
    EXPECT_EQ(live.out, file.out);
    // Guards against two outputs that are equal only because both are empty.
    EXPECT_NE(live.out.find("\"#2001\""), std::string::npos) << live.out;

    // The report has to be the same whatever --jobs is, so both values are held against the file's
    // result.
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(jobs);
        const Outcome live_report = run_tool({"report", "--shop", api_.endpoint(), "--recipients",
                                              kRecipients, "--format", "json", "--jobs", jobs},
                                             token_);
        const Outcome file_report = run_tool({"report", "--recipients", kRecipients, "--customers",
                                              kExport, "--store", kExport, "--format", "json"},
                                             std::nullopt);
        EXPECT_EQ(live_report.status, 0) << live_report.err;
        EXPECT_EQ(live_report.out, file_report.out);
    }
}

TEST_F(LiveTool, LookupMatchesTheExport) {
    // Usernames as a recipient would carry them, one that no customer has.
    const std::vector<std::string> names{" Alice\t", "dan_ng", "carol", "nobody"};
    std::vector<std::string> live_lookup{"lookup", "--shop", api_.endpoint(), "--format", "jsonl",
                                         "--jobs", "4"};
    std::vector<std::string> file_lookup{"lookup", "--customers", kExport, "--store",
                                         kExport,  "--format",    "jsonl"};
    live_lookup.insert(live_lookup.end(), names.begin(), names.end());
    file_lookup.insert(file_lookup.end(), names.begin(), names.end());
    const Outcome live = run_tool(live_lookup, token_);
    const Outcome file = run_tool(file_lookup, std::nullopt);
    EXPECT_EQ(live.status, 0) << live.err;
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(live.out, file.out);
    // In a raw string \t is a backslash and a t, which is how JSON escapes the real tab in "
    // Alice\t". The name is therefore echoed just as given, space and tab included, although it
    // was matched to customer 1001. The order id is text, so its leading zeros count. The expected
    // text stops before the closing brace, leaving room for further fields.
    EXPECT_NE(
        live.out.find(
            R"({"discord_username":" Alice\t","customer_id":"gid://shopify/Customer/1001","order_id":"00000005123456789012","order_name":"#2001")"),
        std::string::npos)
        << live.out;
    // A name without a customer still gets its own line, with nulls, and does not make the command
    // fail.
    EXPECT_NE(live.out.find(R"({"discord_username":"nobody","customer_id":null,"order_id":null)"),
              std::string::npos)
        << live.out;
}

TEST_F(LiveTool, WritesTheCustomersFileOfTheStore) {
    const TempDir scratch{"shopify-sync"};
    const std::string customers = (scratch / "customers.json").string();
    const Outcome written = run_tool(
        {"customers", "--shop", api_.endpoint(), "--format", "json", "--output", customers},
        token_);
    EXPECT_EQ(written.status, 0) << written.err;
    // The file links as the export does.
    const Outcome from_file = run_tool(
        {"link", "--recipients", kRecipients, "--customers", customers, "--format", "jsonl"},
        std::nullopt);
    // The two link runs differ only in the customers file, so any difference in output comes from
    // what the live command wrote.
    const Outcome from_export =
        run_tool({"link", "--recipients", kRecipients, "--customers", kExport, "--format", "jsonl"},
                 std::nullopt);
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, from_export.out);
    EXPECT_NE(from_file.out.find("gid://shopify/Customer/1001"), std::string::npos);
}

#ifdef SHOPIFY_SYNC_SERVE
// import --shop stores what importing the export's files stores.
TEST_F(LiveTool, ImportsTheStoreByBulkOperations) {
    const TempDir scratch{"shopify-sync"};
    const std::string live_db = (scratch / "live.db").string();
    const std::string file_db = (scratch / "file.db").string();
    const Outcome live = run_tool(
        {"import", "--database", live_db, "--shop", api_.endpoint(), "--recipients", kRecipients},
        token_);
    const Outcome file = run_tool({"import", "--database", file_db, "--recipients", kRecipients,
                                   "--customers", kExport, "--store", kExport},
                                  std::nullopt);
    // Stops the test before the databases are opened, as the comparison says nothing if either
    // import failed.
    ASSERT_EQ(live.status, 0) << live.err;
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(live.out, file.out);
    const service::state::Database live_state(live_db);
    const service::state::Database file_state(file_db);
    const service::state::Snapshot from_live = live_state.records.snapshot();
    const service::state::Snapshot from_file = file_state.records.snapshot();
    EXPECT_EQ(from_live.contents.recipients, from_file.contents.recipients);
    EXPECT_EQ(from_live.contents.customers, from_file.contents.customers);
    EXPECT_EQ(from_live.contents.store.orders_by_customer,
              from_file.contents.store.orders_by_customer);
    EXPECT_EQ(from_live.contents.store.fulfillments_by_order,
              from_file.contents.store.fulfillments_by_order);
    EXPECT_EQ(from_live.contents.store.tracking_by_order,
              from_file.contents.store.tracking_by_order);
    // The derived part of the snapshot is compared as well as the imported contents.
    EXPECT_EQ(from_live.derived, from_file.derived);
    // Without this, two imports that stored nothing would pass as equal.
    EXPECT_FALSE(from_live.contents.customers.empty());
}
#endif

constexpr std::string_view kWrongToken = "shpat_wrong_0123456789abcdef0123456789";

// `message` is a fragment that stderr must contain, not the whole text; a `token` of nullopt runs
// the tool with the variable removed.
struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> token;
    const char* message;
};

// Exit status 1, the message, neither token, and `output` as it was.
void expect_failure(const FailureCase& test, const std::string& output) {
    const Outcome run = run_tool(test.args, test.token);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(test.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kWrongToken), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kFakeToken), std::string::npos) << run.err;
    // The caller must have written this text to `output` beforehand; a missing file reads as empty
    // and fails here too.
    EXPECT_EQ(slurp(output), "previous\n");
}

TEST_F(LiveTool, SubscribesTheWebhooksOnceAndListsThem) {
    const std::string address = "https://sync.example.com/webhooks/shopify";
    const std::vector<std::string> subscribe{"webhooks",      "subscribe", "--shop",
                                             api_.endpoint(), "--address", address};
    const Outcome first = run_tool(subscribe, token_);
    ASSERT_EQ(first.status, 0) << first.err;
    // `auto` makes a copy, so these ids stay as they were after the first run while later runs
    // talk to the server.
    const auto created = api_.store().subscriptions;
    ASSERT_EQ(created.size(), 10U);
    for (const auto& subscription : created) EXPECT_EQ(subscription.callback_url, address);
    EXPECT_NE(first.out.find("orders/create: created gid://shopify/WebhookSubscription/"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("compliance webhooks"), std::string::npos) << first.out;

    // Again: nothing new, each said to exist.
    const Outcome second = run_tool(subscribe, token_);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(api_.store().subscriptions.size(), 10U);
    EXPECT_NE(second.out.find("fulfillment_events/create: exists already"), std::string::npos)
        << second.out;
    // The topic "fulfillment_events/create:" does not contain "created", so a match could only
    // come from a subscription reported as new.
    EXPECT_EQ(second.out.find("created"), std::string::npos) << second.out;

    const Outcome listed =
        run_tool({"webhooks", "list", "--shop", api_.endpoint(), "--format", "json"}, token_);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto rows = nlohmann::json::parse(listed.out);
    // Has to hold before rows[0] is read below.
    ASSERT_EQ(rows.size(), 10U);
    EXPECT_EQ(rows[0]["topic"], "orders/create");
    EXPECT_EQ(rows[0]["address"], address);
    EXPECT_EQ(rows[0]["id"], created[0].id);

    const Outcome plain = run_tool({"webhooks", "subscribe", "--shop", api_.endpoint(), "--address",
                                    "http://sync.example.com/webhooks/shopify"},
                                   token_);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("https"), std::string::npos) << plain.err;
    // The refused address left the server's ten subscriptions as they were.
    EXPECT_EQ(api_.store().subscriptions.size(), 10U);
}

TEST_F(LiveTool, FailsWithAClearMessageAndWritesNothing) {
    const TempDir scratch{"shopify-sync"};
    const std::string output = (scratch / "report.json").string();
    {
        // The inner scope closes the stream, which puts the text on disk before the first child
        // runs.
        std::ofstream previous(output);
        previous << "previous\n";
    }
    const std::string wrong(kWrongToken);
    // All cases name the same output file, so it must survive each of them in turn.
    const std::vector<FailureCase> cases{
        {"a wrong token",
         {"report", "--shop", api_.endpoint(), "--recipients", kRecipients, "--output", output},
         wrong,
         "HTTP 401"},
        {"no token",
         {"status", "--shop", api_.endpoint(), "--output", output, "gid://shopify/Customer/1001"},
         std::nullopt,
         "SHOPIFY_ACCESS_TOKEN"},
        {"plain http to another host",
         {"customers", "--shop", "http://10.0.0.7:8080", "--output", output},
         token_,
         "http://127.0.0.1:PORT"},
        {"not a shop domain",
         {"customers", "--shop", "evil.example.com", "--output", output},
         token_,
         "NAME.myshopify.com"},
    };
    for (const FailureCase& test : cases) {
        SCOPED_TRACE(test.name);
        expect_failure(test, output);
    }
    // The wrong token was sent once and refused; nothing else reached the server.
    EXPECT_EQ(api_.requests(), 1U);
}

TEST_F(LiveTool, RefusesAShopBesideTheStoreFile) {
    const Outcome run =
        run_tool({"status", "--shop", api_.endpoint(), "--store", kExport, "gid://x"}, token_);
    // Wrong usage exits with 2, while the failures in the test above exit with 1.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: shopify-sync status"), std::string::npos) << run.err;
    // A token in the environment does not select a shop by itself; one of the two sources must be
    // named.
    const Outcome neither = run_tool({"report", "--recipients", kRecipients}, token_);
    EXPECT_EQ(neither.status, 2);
    EXPECT_NE(neither.err.find("--store (or --shop) is required"), std::string::npos)
        << neither.err;
}

}  // namespace
