// shopify-sync: links recipients to Shopify customers and reports where their
// shipments stand, from JSON files, on the command line.
//
// The subcommands are the rows of one table: each gives its name, help and
// usage line, adds its options and names the function that runs it. The
// command line is built from the table, the usage text comes from it and a
// parsed subcommand runs through its own row only.

#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include <CLI/CLI.hpp>
#include <service/records/input.hpp>

#include "commands.hpp"
#include "live.hpp"
#ifdef SHOPIFY_SYNC_SERVE
#include "serve.hpp"
#endif
#include "service/shopify/printable.hpp"
#include "version.hpp"

namespace {

using service::records::InputError;
using shopify_sync::Arguments;
using shopify_sync::CommonOptions;

// Names the program to CLI11 and opens every error line written below; the usage texts spell the
// name out themselves, so a new name must be changed there too.
constexpr std::string_view program = "shopify-sync";

// The usage line's options that `add_common_options` adds.
#define SHOPIFY_SYNC_COMMON " [--format table|json|jsonl] [--output FILE]"

// One subcommand of the tool.
struct Subcommand {
    // The word typed on the command line, and the key by which `selected` finds this row again
    // after parsing, so two rows must not share one.
    std::string_view name;
    // One line for the tool's --help.
    std::string_view description;
    // What follows "usage: shopify-sync " on a bad command line.
    std::string_view usage;
    // Adds the subcommand's options, which store their values in `arguments`.
    // A reference, as `run` is, so that a row without one does not build.
    void (&setup)(CLI::App& command, Arguments& arguments);
    // Refuses a combination of options that CLI11 cannot express, by
    // throwing a `CLI::ParseError`; null when there is none.
    void (*check)(const Arguments& arguments);
    // Runs the parsed subcommand and returns the exit status.
    int (&run)(const Arguments& arguments);
};

// CLI11 takes a validator's empty string as acceptance and any other text as the error to report,
// which is why the lambda returns the message instead of throwing.
void add_metafield_option(CLI::App& command, CommonOptions& options) {
    command
        .add_option("--metafield", options.metafield,
                    "customer metafield holding the Discord username in bulk exports "
                    "(default: custom.discord_username)")
        ->check(
            [](const std::string& value) {
                // Only the first dot counts, and both sides of it need text:
                // "custom.discord_username" has its dot at 6 and passes, ".key" has it at 0 and
                // fails, and "custom." (7 characters, dot at 6) fails because 6 + 1 equals the
                // size. A second dot is left in the part after the first.
                const std::size_t dot = value.find('.');
                return dot == std::string::npos || dot == 0 || dot + 1 == value.size()
                           ? std::string("must be NAMESPACE.KEY")
                           : std::string();
            },
            "NAMESPACE.KEY")
        ->option_text("NAMESPACE.KEY");
}

// A file name must not be empty.
std::string non_empty(const std::string& value) {
    // Follows CLI11's validator convention: the empty result accepts the value, the text refuses
    // it.
    return value.empty() ? std::string("must not be empty") : std::string();
}

// --customers-format or --store-format: what that file holds.
void add_form_option(CLI::App& command, const std::string& name,
                     service::records::InputForm& form) {
    // The words a user may type, each with its enumerator. The map can be local because the
    // transformer made from it keeps its own copy for the later parse.
    const std::map<std::string, service::records::InputForm> forms{
        {"auto", service::records::InputForm::automatic},
        {"records", service::records::InputForm::records},
        {"export", service::records::InputForm::bulk_export}};
    // A transform rather than a check: the word is replaced by its enumerator before CLI11
    // converts the value into `form`, and a word missing from the map is a parse error. Without
    // the option, `form` keeps the value it had.
    command
        .add_option(name, form,
                    "auto (told by content, the default), records (the tool's own form) or "
                    "export (a Shopify bulk export)")
        ->transform(CLI::CheckedTransformer(forms))
        ->option_text("auto|records|export");
}

// Builds the text from `kTokenVariable`, the same constant the live store reads the token through,
// so the help cannot name another variable.
std::string shop_help() {
    return "read the store live: NAME.myshopify.com, or http://127.0.0.1:PORT (or [::1], "
           "localhost) for a local endpoint; the access token comes from the environment "
           "variable " +
           std::string(shopify_sync::kTokenVariable);
}

// --shop and --allow-shop-host; returns --shop's option.
CLI::Option* add_shop_options(CLI::App& command, Arguments& arguments) {
    command
        .add_option("--allow-shop-host", arguments.options.allowed_shop_hosts,
                    "let an https --shop URL name HOST (repeatable); the token is sent there")
        ->expected(1)
        ->take_all()
        ->option_text("HOST");
    // The option is returned so that the caller can set its relation to the others: `status`,
    // `report` and `lookup` make it exclude --store, while `customers` and both `webhooks` actions
    // make it required.
    return command.add_option("--shop", arguments.shop, shop_help())->option_text("SHOP");
}

// `with_jobs` is false for the subcommands that offer no --jobs; for them `options.jobs` keeps the
// default that `run` put there before parsing.
void add_common_options(CLI::App& command, CommonOptions& options, bool with_jobs) {
    command
        .add_option("--format", options.format,
                    "table, json or jsonl (default: table on a terminal, json otherwise)")
        ->check(CLI::IsMember({"table", "json", "jsonl"}))
        ->option_text("FORMAT");
    // An empty FILE, as an unset shell variable in quotes would give, is refused here as a bad
    // command line instead of failing later as an I/O error.
    command
        .add_option("--output", options.output,
                    "write to FILE, replaced only when the run succeeds")
        ->check(non_empty)
        ->option_text("FILE");
    if (with_jobs) {
        // The lower bound keeps a user from asking for zero threads; the default for an absent
        // option is set in `run`, not here.
        command.add_option("--jobs", options.jobs, "threads to use (default: the number of cores)")
            ->check(CLI::Range(1U, 4096U))
            ->option_text("N");
    }
}

void add_recipients_option(CLI::App& command, Arguments& arguments) {
    command.add_option("--recipients", arguments.recipients_path, "recipients file")
        ->required()
        ->option_text("FILE");
}

// Both files are marked as required to CLI11 itself, so the `link` row needs no `check` function.
void setup_link(CLI::App& command, Arguments& arguments) {
    add_recipients_option(command, arguments);
    command.add_option("--customers", arguments.customers_path, "customers file")
        ->required()
        ->option_text("FILE");
    add_form_option(command, "--customers-format", arguments.options.customers_form);
    add_common_options(command, arguments.options, true);
    add_metafield_option(command, arguments.options);
}

void setup_status(CLI::App& command, Arguments& arguments) {
    // The --store option is kept in a variable because --shop has to name it below: giving both is
    // then a parse error. That neither was given is something only `check_store` finds, after
    // parsing.
    auto* store =
        command.add_option("--store", arguments.store_path, "store file")->option_text("FILE");
    add_form_option(command, "--store-format", arguments.options.store_form);
    add_shop_options(command, arguments)->excludes(store);
    // A positional argument that takes one or more ids; being required, it makes an empty list a
    // bad command line.
    command.add_option("customer_ids", arguments.customer_ids, "Shopify customer ids")
        ->required()
        ->option_text("CUSTOMER_ID...");
    add_common_options(command, arguments.options, true);
    add_metafield_option(command, arguments.options);
}

// Without --shop, the files that stand for the store are required.
void check_store(const Arguments& arguments) {
    // `CLI::RequiredError` is a `CLI::ParseError`, so `run` reports it with the usage line and
    // status 2. The test is on the text, not on whether the option was seen, so --shop "" counts
    // as no shop.
    if (arguments.shop.empty() && arguments.store_path.empty())
        throw CLI::RequiredError("--store (or --shop)");
}

// The customers and the store: from files, or from a live shop with the
// customers optionally from a file.
void add_customer_and_store_options(CLI::App& command, Arguments& arguments) {
    // Unlike --store, this option may stand beside --shop. It is not marked as required, since it
    // is needed only without a shop, a condition `check_report` tests after parsing.
    command
        .add_option("--customers", arguments.customers_path,
                    "customers file (with --shop: optional)")
        ->option_text("FILE");
    add_form_option(command, "--customers-format", arguments.options.customers_form);
    auto* store =
        command.add_option("--store", arguments.store_path, "store file")->option_text("FILE");
    add_form_option(command, "--store-format", arguments.options.store_form);
    add_shop_options(command, arguments)->excludes(store);
}

void setup_report(CLI::App& command, Arguments& arguments) {
    add_recipients_option(command, arguments);
    add_customer_and_store_options(command, arguments);
    add_common_options(command, arguments.options, true);
    add_metafield_option(command, arguments.options);
}

// Without --shop, both the customers and the store come from files.
void check_report(const Arguments& arguments) {
    // The store is tested first, so a command line with neither file nor a shop is told about
    // --store, and about --customers only once a store is given.
    check_store(arguments);
    if (arguments.shop.empty() && arguments.customers_path.empty())
        throw CLI::RequiredError("--customers (or --shop)");
}

// Takes its customers and store just as `report` does, which is why its row shares `check_report`;
// only the names come from the command line instead of a recipients file.
void setup_lookup(CLI::App& command, Arguments& arguments) {
    add_customer_and_store_options(command, arguments);
    command
        .add_option("discord_usernames", arguments.discord_usernames,
                    "Discord usernames, matched as the linker matches a recipient's")
        ->required()
        ->option_text("NAME...");
    add_common_options(command, arguments.options, true);
    add_metafield_option(command, arguments.options);
}

void setup_customers(CLI::App& command, Arguments& arguments) {
    add_shop_options(command, arguments)->required();
    add_common_options(command, arguments.options, false);
    add_metafield_option(command, arguments.options);
}

void setup_demo(CLI::App& command, Arguments& arguments) {
    add_common_options(command, arguments.options, true);
}

// Adds --output by itself instead of calling `add_common_options`, because this subcommand offers
// neither --format nor --jobs.
void setup_bulk_query(CLI::App& command, Arguments& arguments) {
    add_metafield_option(command, arguments.options);
    command.add_option("--output", arguments.options.output, "write to FILE")
        ->check(non_empty)
        ->option_text("FILE");
}

// webhooks subscribe --shop SHOP --address URL; webhooks list --shop SHOP.
void setup_webhooks(CLI::App& command, Arguments& arguments) {
    // One of the two nested subcommands must be given. The table and `selected` see only the outer
    // `webhooks`; which action was chosen travels in `webhooks_action`.
    command.require_subcommand(1);
    auto* subscribe = command.add_subcommand(
        "subscribe", "Subscribe the store's record topics to ADDRESS (saying which exist already)");
    add_shop_options(*subscribe, arguments)->required();
    subscribe
        ->add_option("--address", arguments.webhook_address,
                     "where Shopify delivers: serve's https URL of POST /webhooks/shopify")
        ->required()
        ->option_text("URL");
    // CLI11 runs the callback during parsing, when this nested subcommand was given, so the action
    // is set before `run` starts the command. It writes through a reference, so `arguments` must
    // outlive the parse.
    subscribe->callback([&arguments] { arguments.webhooks_action = "subscribe"; });
    auto* list = command.add_subcommand("list", "List the app's webhook subscriptions");
    add_shop_options(*list, arguments)->required();
    add_common_options(*list, arguments.options, false);
    list->callback([&arguments] { arguments.webhooks_action = "list"; });
}

#ifdef SHOPIFY_SYNC_SERVE
void setup_serve(CLI::App& command, Arguments& arguments) {
    // What an operator asks of the binary a unit runs.
    command.set_version_flag("--version", shopify_sync::version_line());
    // The last argument is what tells `serve` from `import`, which passes false; both store into
    // the same `arguments.serve`.
    shopify_sync::add_serve_options(command, arguments.serve, true);
    add_metafield_option(command, arguments.options);
}

void setup_import(CLI::App& command, Arguments& arguments) {
    shopify_sync::add_serve_options(command, arguments.serve, false);
    add_metafield_option(command, arguments.options);
}

// Stores the path in the same `arguments.serve.database` field that `run_backup` below reads; no
// other service option is offered.
void setup_backup(CLI::App& command, Arguments& arguments) {
    command.add_option("--database", arguments.serve.database, "the SQLite file serve uses")
        ->required()
        ->check(non_empty)
        ->option_text("PATH");
    command
        .add_option("file", arguments.backup_file,
                    "where the copy goes (replaced only by a checked copy)")
        ->required()
        ->check(non_empty)
        ->option_text("FILE");
}

int run_backup(const Arguments& arguments) {
    return shopify_sync::run_backup(arguments.serve.database, arguments.backup_file);
}

// The service's options with the metafield and the reading threads that the
// tool's own options name.
shopify_sync::ServeOptions serve_options(const Arguments& arguments) {
    // Works on a copy, since a subcommand gets its arguments as const. `serve` and `import` offer
    // no --jobs, so the thread count copied here is the default from `run`, and the mapping
    // carries the --metafield value.
    shopify_sync::ServeOptions options = arguments.serve;
    options.jobs = arguments.options.jobs;
    options.mapping = arguments.options.mapping();
    return options;
}

int run_serve(const Arguments& arguments) {
    return shopify_sync::run_serve(serve_options(arguments));
}

int run_import(const Arguments& arguments) {
    return shopify_sync::run_import(serve_options(arguments));
}

void setup_discord(CLI::App& command, Arguments& arguments) {
    shopify_sync::add_discord_command(command, arguments.discord);
}

int run_discord(const Arguments& arguments) {
    return shopify_sync::run_discord_command(arguments.discord);
}
#endif

// The rows' order is the order of the names in the general usage line. Each row lists name,
// description, usage, setup, check and run, with nullptr where there is nothing to check. A new
// subcommand needs only its row here and the functions it names.
constexpr auto subcommands = std::to_array<Subcommand>({
    {"link", "Link each recipient to its Shopify customer",
     "link --recipients FILE --customers FILE" SHOPIFY_SYNC_COMMON " [--jobs N]", setup_link,
     nullptr, shopify_sync::run_link},
    {"status", "Show where each customer's shipment stands",
     "status (--store FILE | --shop SHOP)" SHOPIFY_SYNC_COMMON " [--jobs N] CUSTOMER_ID...",
     setup_status, check_store, shopify_sync::run_status},
    {"report", "Link recipients and show the shipment of each linked one",
     "report --recipients FILE (--customers FILE --store FILE | --shop SHOP [--customers "
     "FILE])" SHOPIFY_SYNC_COMMON " [--jobs N]",
     setup_report, check_report, shopify_sync::run_report},
    {"lookup", "Show the customer and shipment of each Discord username",
     "lookup (--customers FILE --store FILE | --shop SHOP [--customers FILE])" SHOPIFY_SYNC_COMMON
     " [--jobs N] NAME...",
     setup_lookup, check_report, shopify_sync::run_lookup},
    {"customers", "Write the customers file of a live store (for --customers)",
     "customers --shop SHOP" SHOPIFY_SYNC_COMMON, setup_customers, nullptr,
     shopify_sync::run_customers},
    {"demo", "Run report over the sample data shipped with the tool",
     "demo" SHOPIFY_SYNC_COMMON " [--jobs N]", setup_demo, nullptr, shopify_sync::run_demo},
    {"bulk-query", "Print the bulk-operation query whose result --customers and --store read",
     "bulk-query [--metafield NAMESPACE.KEY] [--output FILE]", setup_bulk_query, nullptr,
     shopify_sync::run_bulk_query},
    {"webhooks", "Subscribe the live store's webhooks to serve, or list the subscriptions",
     "webhooks (subscribe --shop SHOP --address URL | list --shop SHOP [--format FORMAT])",
     setup_webhooks, nullptr, shopify_sync::run_webhooks},
#ifdef SHOPIFY_SYNC_SERVE
    {"serve", "Load the given sources into the database, then answer the HTTP API over it",
     "serve --database PATH [--listen HOST:PORT] [--recipients FILE] [--customers FILE] "
     "[--store FILE | --shop SHOP] [--no-auth] [--max-body BYTES] [--threads N] "
     "[--notify-discord URL] [--notify URL] [--log-format text|json] [--access-log] "
     "[--discord [--discord-recipients-only] [--discord-api URL]]",
     setup_serve, nullptr, run_serve},
    {"import", "Load the given sources into the database in one transaction, without serving",
     "import --database PATH [--recipients FILE] [--customers FILE] [--store FILE | --shop SHOP]",
     setup_import, nullptr, run_import},
    {"backup", "Copy the database consistently while serve writes to it, and check the copy",
     "backup --database PATH FILE", setup_backup, nullptr, run_backup},
    {"discord", "Register the Discord app's commands",
     "discord register [--guild ID] [--discord-api URL]", setup_discord, nullptr, run_discord},
#endif
});

#undef SHOPIFY_SYNC_COMMON

// CLI11 treats a subcommand with an empty name as nameless and merges its options into the parent
// command, so an empty name is stopped at compile time.
static_assert(std::ranges::none_of(subcommands,
                                   [](const Subcommand& row) { return row.name.empty(); }));

// The row of the subcommand the command line selected, or null.
const Subcommand* selected(const CLI::App& app) {
    // Called without a filter, this gives the subcommands that were parsed, not all those defined,
    // and only direct children: for "webhooks list" it holds `webhooks` alone.
    const auto parsed = app.get_subcommands();
    if (parsed.empty()) return nullptr;
    const auto* const row =
        std::ranges::find(subcommands, parsed.front()->get_name(), &Subcommand::name);
    // The pointer is into the constant table, so it stays valid however long the caller keeps it.
    return row == subcommands.end() ? nullptr : &*row;
}

// Once a subcommand was recognised, a mistake in its options gets that row's own usage; otherwise
// the names are joined from the table, as in "{link,status,report,...}".
std::string usage_line(const CLI::App& app) {
    if (const Subcommand* row = selected(app))
        return "usage: shopify-sync " + std::string(row->usage);
    std::string names;
    for (const Subcommand& row : subcommands) {
        if (!names.empty()) names += ',';
        names += row.name;
    }
    return "usage: shopify-sync [--help] [--version] {" + names + "} ...";
}

// Parses the command line into one `Arguments`, checks it and runs the chosen row. Bad command
// lines are answered here with status 2; what the command itself throws passes through to `main`,
// which returns 1.
int run(int argc, char** argv) {
    CLI::App app(
        "Links recipients to Shopify customers by Discord username and reports where "
        "their shipments stand.",
        std::string(program));
    app.set_version_flag("--version", shopify_sync::version_line());
    app.require_subcommand(1);
    app.footer(
        "Files are JSON (see docs/formats.md); --customers and --store also take a Shopify\n"
        "bulk-operation export (see docs/shopify.md and bulk-query); \"-\" reads standard input.\n"
        "Exit status: 0 success, 1 bad input or I/O failure, 2 bad command line.\n");

    Arguments arguments;
    // `hardware_concurrency` may return 0 when the number is unknown; the maximum keeps the
    // default within what --jobs accepts. It must be set before parsing, or it would overwrite the
    // user's value.
    arguments.options.jobs = std::max(1U, std::thread::hardware_concurrency());
    // Every row binds its options to the same `arguments`, so equal options of different
    // subcommands share a field. The options hold references to it, which is why it is one object
    // living through the parse.
    for (const Subcommand& row : subcommands) {
        row.setup(*app.add_subcommand(std::string(row.name), std::string(row.description)),
                  arguments);
    }

    const Subcommand* command = nullptr;
    try {
        app.parse(argc, argv);
        // The row's `check` can run only after the whole line is parsed, since it compares several
        // options. The test for null also covers a parsed name that has no row in the table.
        command = selected(app);
        if (command == nullptr) throw CLI::RequiredError("a subcommand");
        if (command->check != nullptr) command->check(arguments);
        // Counts the inputs given as "-": "--customers - --store -" makes 2 and is refused,
        // because the first reader would leave nothing for the second. A path not given is not "-"
        // and adds 0.
        const int from_stdin = static_cast<int>(arguments.recipients_path == "-") +
                               static_cast<int>(arguments.customers_path == "-") +
                               static_cast<int>(arguments.store_path == "-");
        if (from_stdin > 1) {
            throw CLI::ValidationError(
                "standard input can be read only once: give \"-\" "
                "for one file at most");
        }
    } catch (const CLI::CallForHelp& e) {
        // The help and version requests are themselves kinds of `CLI::ParseError`, so their
        // handlers must come first; otherwise --help would be reported as an error with status 2.
        // `app.exit` prints the text and returns the status for success.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports an unknown subcommand as a missing one.
        std::string message = e.what();
        // The rewording applies only when no subcommand was recognised and the first argument is
        // not an option: "shopify-sync lnk" is told of the unknown subcommand "lnk", while a wrong
        // leading option keeps CLI11's own message.
        if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
            message = "unknown subcommand \"" + std::string(argv[1]) + "\"";
        }
        // The message may repeat what the user typed, so its control characters are escaped before
        // it reaches the terminal.
        std::cerr << program << ": error: " << service::shopify::printable(message) << "\n"
                  << usage_line(app) << "\nRun with --help for more information.\n";
        // A fixed 2, as the footer promises, rather than `app.exit`, which would return CLI11's
        // own code for each kind of error.
        return 2;
    }
    // Each path that leaves `command` null has returned by now. The call stands outside the try
    // block, so an error of the command is not taken for a bad command line.
    return command->run(arguments);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before parsing and before a command can start a thread or read input, so a token in
    // the environment is covered whichever subcommand runs.
    shopify_sync::keep_token_out_of_dumps();
    // File names, file contents and servers' texts reach the terminal only
    // with their control characters escaped.
    const auto fail = [](std::string_view message) {
        std::cerr << program << ": error: " << service::shopify::printable(message) << "\n";
    };
    try {
        return run(argc, argv);
    } catch (const InputError& e) {
        fail(e.what());
    } catch (const service::shopify::ApiError& e) {
        // Takes the longer message, which adds a hint for some failures: status 401 points to the
        // token variable, 403 to a missing read scope.
        fail(shopify_sync::live_error_message(e));
    } catch (const std::bad_alloc&) {
        // `std::bad_alloc` derives from `std::exception`, so this handler must stand before the
        // general one to give the plain wording instead of the library's text.
        fail("out of memory");
    } catch (const std::exception& e) {
        fail(e.what());
    }
    // Reached only after one of the handlers has printed its message; 1 is the footer's status for
    // bad input or I/O failure, kept apart from the 2 of a bad command line.
    return 1;
}
