// shopify-sync: links recipients to Shopify customers and reports where their
// shipments stand, from JSON files, on the command line.

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <unistd.h>

#include "formats.hpp"
#include "input.hpp"
#include "json_records.hpp"
#include "linking.hpp"
#include "live.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "progress.hpp"
#ifdef SHOPIFY_SYNC_SERVE
#include "serve.hpp"
#endif
#include "service/shopify/mapping.hpp"
#include "service/shopify/queries.hpp"

namespace {

using shopify_sync::Column;
using shopify_sync::Format;
using shopify_sync::InputError;

constexpr std::string_view program = "shopify-sync";

// Options that every subcommand takes.
struct CommonOptions {
    std::string format;
    std::optional<std::string> output;
    unsigned jobs = 1;
    // The Discord metafield of bulk exports, NAMESPACE.KEY.
    std::string metafield = "custom.discord_username";

    service::shopify::MappingOptions mapping() const {
        const std::size_t dot = metafield.find('.');
        return {.metafield_namespace = metafield.substr(0, dot),
                .metafield_key = metafield.substr(dot + 1)};
    }
};

// The name ("#1001") of the order a verdict is about, when the store names
// its orders, as bulk exports do.
std::optional<std::string> order_name(const service::ShopifyDataSource& store,
                                      std::string_view customer_id,
                                      const service::ShipmentTruth& truth) {
    if (!truth.order_id) return std::nullopt;
    for (const service::ShopifyOrder& order : store.orders_for_customer(customer_id)) {
        if (order.id == *truth.order_id) return service::shopify::order_name(order);
    }
    return std::nullopt;
}

Format chosen_format(const CommonOptions& options) {
    if (options.format == "table") return Format::table;
    if (options.format == "json") return Format::json;
    if (options.format == "jsonl") return Format::jsonl;
    return !options.output && ::isatty(STDOUT_FILENO) != 0 ? Format::table : Format::json;
}

// What the recipients and customers files hold; read on two threads.
struct LinkInputs {
    std::vector<service::Recipient> recipients;
    std::vector<service::ShopifyCustomer> customers;
};

LinkInputs load_link_inputs(const std::string& recipients_path, const std::string& customers_path,
                            unsigned jobs, const service::shopify::MappingOptions& mapping,
                            shopify_sync::Progress& progress) {
    progress.stage("reading input", 0);
    LinkInputs inputs;
    // The customers are read beside the recipients, with a share of the
    // threads; the recipients' fault is reported first when both fail.
    const unsigned customer_jobs = std::max(1U, jobs / 3);
    std::exception_ptr customers_failure;
    {
        const std::jthread customers_reader([&] {
            try {
                inputs.customers = shopify_sync::customers_from_input(
                    shopify_sync::load_input(customers_path), customer_jobs, mapping);
            } catch (...) {
                customers_failure = std::current_exception();
            }
        });
        inputs.recipients = shopify_sync::recipients_from_input(
            shopify_sync::load_input(recipients_path), std::max(1U, jobs - customer_jobs));
    }
    if (customers_failure) std::rethrow_exception(customers_failure);
    return inputs;
}

std::string linked_count_line(std::span<const service::LinkedRecipient> linked) {
    const auto matched = std::count_if(linked.begin(), linked.end(), [](const auto& entry) {
        return entry.shopify_customer_id.has_value();
    });
    return std::to_string(matched) + " of " + std::to_string(linked.size()) + " recipients linked";
}

int run_link(const CommonOptions& options, const std::string& recipients_path,
             const std::string& customers_path) {
    shopify_sync::Progress progress(::isatty(STDERR_FILENO) != 0);
    const LinkInputs inputs = load_link_inputs(recipients_path, customers_path, options.jobs,
                                               options.mapping(), progress);
    const auto linked =
        shopify_sync::link_in_parallel(inputs.recipients, inputs.customers, options.jobs, progress);
    static constexpr std::array columns{
        Column{"RECIPIENT", "recipient_id"},
        Column{"USER", "user_id"},
        Column{"CUSTOMER", "shopify_customer_id"},
    };
    progress.stage("writing results", 0);
    shopify_sync::Output out(options.output);
    shopify_sync::write_results(
        out, chosen_format(options), columns, linked.size(),
        [&](std::size_t i) { return shopify_sync::link_json(linked[i]); },
        linked_count_line(linked), options.jobs);
    out.commit();
    return 0;
}

// The live store of `--shop`, when given.
std::unique_ptr<shopify_sync::LiveStore> open_live(const std::string& shop,
                                                   const CommonOptions& options) {
    if (shop.empty()) return nullptr;
    return std::make_unique<shopify_sync::LiveStore>(shop, options.mapping());
}

// A progress line that also counts the live store's rate-limit waits; it
// must be destroyed before `live`.
std::unique_ptr<shopify_sync::Progress> progress_for(const shopify_sync::LiveStore* live) {
    auto progress = std::make_unique<shopify_sync::Progress>(::isatty(STDERR_FILENO) != 0);
    if (live != nullptr) {
        progress->note([live] {
            return ", " + std::to_string(live->rate_limit_waits()) + " rate-limit waits";
        });
    }
    return progress;
}

// The recipients from their file and the customers from the live store.
LinkInputs load_live_link_inputs(const std::string& recipients_path,
                                 const shopify_sync::LiveStore& live, unsigned jobs,
                                 shopify_sync::Progress& progress) {
    progress.stage("fetching customers", 0);
    LinkInputs inputs;
    inputs.customers = live.fetch_customers();
    progress.stage("reading input", 0);
    inputs.recipients =
        shopify_sync::recipients_from_input(shopify_sync::load_input(recipients_path), jobs);
    return inputs;
}

int run_report(const CommonOptions& options, const std::string& recipients_path,
               const std::string& customers_path, const std::string& store_path,
               const std::string& shop) {
    const auto live = open_live(shop, options);
    const auto progress_line = progress_for(live.get());
    shopify_sync::Progress& progress = *progress_line;
    const LinkInputs inputs =
        live && customers_path.empty()
            ? load_live_link_inputs(recipients_path, *live, options.jobs, progress)
            : load_link_inputs(recipients_path, customers_path, options.jobs, options.mapping(),
                               progress);
    std::optional<service::InMemoryShopifySource> file_store;
    if (!live) {
        file_store =
            shopify_sync::store_from_input(shopify_sync::load_input(store_path), options.mapping());
    }
    const service::ShopifyDataSource& store = live ? live->source() : *file_store;
    const auto linked =
        shopify_sync::link_in_parallel(inputs.recipients, inputs.customers, options.jobs, progress);
    const auto truths =
        shopify_sync::shipment_truths(linked, store, options.jobs, progress, live ? 1 : 256);
    std::vector<std::optional<std::string>> names(linked.size());
    for (std::size_t i = 0; i < linked.size(); ++i) {
        if (truths[i]) names[i] = order_name(store, *linked[i].shopify_customer_id, *truths[i]);
    }
    static constexpr std::array columns{
        Column{"RECIPIENT", "recipient_id"},
        Column{"USER", "user_id"},
        Column{"CUSTOMER", "shopify_customer_id"},
        Column{"ORDER", "order_id"},
        Column{"NAME", "order_name"},
        Column{"FULFILLMENT", "fulfillment_status"},
        Column{"TRACKING", "tracking_status"},
    };
    progress.stage("writing results", 0);
    shopify_sync::Output out(options.output);
    shopify_sync::write_results(
        out, chosen_format(options), columns, linked.size(),
        [&](std::size_t i) { return shopify_sync::report_json(linked[i], truths[i], names[i]); },
        linked_count_line(linked), options.jobs);
    out.commit();
    return 0;
}

int run_status(const CommonOptions& options, const std::string& store_path, const std::string& shop,
               const std::vector<std::string>& customer_ids) {
    for (std::size_t i = 0; i < customer_ids.size(); ++i) {
        const std::string& id = customer_ids[i];
        if (shopify_sync::first_invalid_utf8(id) != id.size()) {
            throw InputError("customer id " + std::to_string(i + 1) + " is not valid UTF-8");
        }
    }
    const auto live = open_live(shop, options);
    const auto progress_line = progress_for(live.get());
    shopify_sync::Progress& progress = *progress_line;
    std::optional<service::InMemoryShopifySource> file_store;
    if (!live) {
        file_store =
            shopify_sync::store_from_input(shopify_sync::load_input(store_path), options.mapping());
    }
    const service::ShopifyDataSource& store = live ? live->source() : *file_store;
    // A live store answers many customers at once, within its rate limit.
    progress.stage("reading shipments", customer_ids.size());
    std::vector<service::ShipmentTruth> truths(customer_ids.size());
    std::vector<std::optional<std::string>> names(customer_ids.size());
    shopify_sync::for_each_chunk(
        customer_ids.size(), live ? options.jobs : 1, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                truths[i] = service::normalize_shipment_truth(store, customer_ids[i]);
                names[i] = order_name(store, customer_ids[i], truths[i]);
            }
            progress.advance(end - begin);
        });
    progress.stage("writing results", 0);
    const auto with_orders = std::count_if(
        truths.begin(), truths.end(), [](const auto& truth) { return truth.order_id.has_value(); });
    static constexpr std::array columns{
        Column{"CUSTOMER", "customer_id"},     Column{"ORDER", "order_id"},
        Column{"NAME", "order_name"},          Column{"FULFILLMENT", "fulfillment_status"},
        Column{"TRACKING", "tracking_status"},
    };
    shopify_sync::Output out(options.output);
    shopify_sync::write_results(
        out, chosen_format(options), columns, truths.size(),
        [&](std::size_t i) {
            return shopify_sync::status_json(customer_ids[i], truths[i], names[i]);
        },
        std::to_string(with_orders) + " of " + std::to_string(truths.size()) +
            " customers with an order",
        options.jobs);
    out.commit();
    return 0;
}

int run_customers(const CommonOptions& options, const std::string& shop) {
    const auto live = open_live(shop, options);
    const auto progress_line = progress_for(live.get());
    shopify_sync::Progress& progress = *progress_line;
    progress.stage("fetching customers", 0);
    const std::vector<service::ShopifyCustomer> customers = live->fetch_customers();

    static constexpr std::array columns{
        Column{"CUSTOMER", "id"},
        Column{"DISCORD", "discord_username"},
        Column{"DETAIL", "detail"},
    };
    progress.stage("writing results", 0);
    shopify_sync::Output out(options.output);
    shopify_sync::write_results(
        out, chosen_format(options), columns, customers.size(),
        [&](std::size_t i) { return shopify_sync::customer_json(customers[i]); },
        std::to_string(customers.size()) + " customers", options.jobs);
    out.commit();
    return 0;
}

int run_bulk_query(const CommonOptions& options) {
    shopify_sync::Output out(options.output);
    for (const auto& query : service::shopify::bulk_queries(options.mapping())) {
        out.write("# " + query.name + ": run with bulkOperationRunQuery (Admin API " +
                  std::string(service::shopify::default_api_version) + ")\n");
        out.write(query.text);
    }
    out.commit();
    return 0;
}

// The sample data installed beside the executable: <prefix>/bin/shopify-sync
// reads <prefix>/share/shopify-sync/; the build tree has the same layout.
std::filesystem::path sample_data_directory() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw InputError("cannot find the sample data: " + error.message());
    std::filesystem::path directory =
        (executable.parent_path() / SHOPIFY_SYNC_DATA_FROM_BIN).lexically_normal();
    if (!std::filesystem::is_directory(directory, error)) {
        throw InputError("cannot find the sample data: " + directory.string() +
                         " is not a directory");
    }
    return directory;
}

void add_metafield_option(CLI::App& command, CommonOptions& options) {
    command
        .add_option("--metafield", options.metafield,
                    "customer metafield holding the Discord username in bulk exports "
                    "(default: custom.discord_username)")
        ->check(
            [](const std::string& value) {
                const std::size_t dot = value.find('.');
                return dot == std::string::npos || dot == 0 || dot + 1 == value.size()
                           ? std::string("must be NAMESPACE.KEY")
                           : std::string();
            },
            "NAMESPACE.KEY")
        ->option_text("NAMESPACE.KEY");
}

void add_common_options(CLI::App& command, CommonOptions& options, bool with_jobs) {
    command
        .add_option("--format", options.format,
                    "table, json or jsonl (default: table on a terminal, json otherwise)")
        ->check(CLI::IsMember({"table", "json", "jsonl"}))
        ->option_text("FORMAT");
    command
        .add_option("--output", options.output,
                    "write to FILE, replaced only when the run succeeds")
        ->option_text("FILE");
    if (with_jobs) {
        command.add_option("--jobs", options.jobs, "threads to use (default: the number of cores)")
            ->check(CLI::Range(1U, 4096U))
            ->option_text("N");
    }
}

std::string usage_line(const CLI::App& app) {
    const auto selected = app.get_subcommands();
    const std::string name = selected.empty() ? std::string() : selected.front()->get_name();
    const std::string common = " [--format table|json|jsonl] [--output FILE]";
    if (name == "link") {
        return "usage: shopify-sync link --recipients FILE --customers FILE" + common +
               " [--jobs N]";
    }
    if (name == "status") {
        return "usage: shopify-sync status (--store FILE | --shop SHOP)" + common +
               " [--jobs N] CUSTOMER_ID...";
    }
    if (name == "report") {
        return "usage: shopify-sync report --recipients FILE (--customers FILE --store FILE | "
               "--shop SHOP [--customers FILE])" +
               common + " [--jobs N]";
    }
    if (name == "customers") return "usage: shopify-sync customers --shop SHOP" + common;
    if (name == "demo") return "usage: shopify-sync demo" + common + " [--jobs N]";
    if (name == "bulk-query")
        return "usage: shopify-sync bulk-query [--metafield NAMESPACE.KEY] [--output FILE]";
#ifdef SHOPIFY_SYNC_SERVE
    if (name == "serve" || name == "import") return shopify_sync::serve_usage(name == "serve");
    return "usage: shopify-sync [--help] [--version] "
           "{link,status,report,customers,demo,bulk-query,serve,import} ...";
#else
    return "usage: shopify-sync [--help] [--version] "
           "{link,status,report,customers,demo,bulk-query} ...";
#endif
}

int run(int argc, char** argv) {
    CLI::App app(
        "Links recipients to Shopify customers by Discord username and reports where "
        "their shipments stand.",
        std::string(program));
    app.set_version_flag("--version", std::string(program) + " " + SHOPIFY_SYNC_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Files are JSON (see docs/formats.md); --customers and --store also take a Shopify\n"
        "bulk-operation export (see docs/shopify.md and bulk-query); \"-\" reads standard input.\n"
        "Exit status: 0 success, 1 bad input or I/O failure, 2 bad command line.\n");

    CommonOptions options;
    options.jobs = std::max(1U, std::thread::hardware_concurrency());
    std::string recipients_path;
    std::string customers_path;
    std::string store_path;
    std::vector<std::string> customer_ids;
    std::string shop;
    const std::string shop_help =
        "read the store live: NAME.myshopify.com, or http://127.0.0.1:PORT for a local "
        "endpoint; the access token comes from the environment variable " +
        std::string(shopify_sync::kTokenVariable);

    CLI::App* link = app.add_subcommand("link", "Link each recipient to its Shopify customer");
    link->add_option("--recipients", recipients_path, "recipients file")
        ->required()
        ->option_text("FILE");
    link->add_option("--customers", customers_path, "customers file")
        ->required()
        ->option_text("FILE");
    add_common_options(*link, options, true);
    add_metafield_option(*link, options);

    CLI::App* status = app.add_subcommand("status", "Show where each customer's shipment stands");
    auto* status_store =
        status->add_option("--store", store_path, "store file")->option_text("FILE");
    status->add_option("--shop", shop, shop_help)->option_text("SHOP")->excludes(status_store);
    status->add_option("customer_ids", customer_ids, "Shopify customer ids")
        ->required()
        ->option_text("CUSTOMER_ID...");
    add_common_options(*status, options, true);
    add_metafield_option(*status, options);

    CLI::App* report =
        app.add_subcommand("report", "Link recipients and show the shipment of each linked one");
    report->add_option("--recipients", recipients_path, "recipients file")
        ->required()
        ->option_text("FILE");
    report->add_option("--customers", customers_path, "customers file (with --shop: optional)")
        ->option_text("FILE");
    auto* report_store =
        report->add_option("--store", store_path, "store file")->option_text("FILE");
    report->add_option("--shop", shop, shop_help)->option_text("SHOP")->excludes(report_store);
    add_common_options(*report, options, true);
    add_metafield_option(*report, options);

    CLI::App* customers = app.add_subcommand(
        "customers", "Write the customers file of a live store (for --customers)");
    customers->add_option("--shop", shop, shop_help)->required()->option_text("SHOP");
    add_common_options(*customers, options, false);
    add_metafield_option(*customers, options);

    CLI::App* demo =
        app.add_subcommand("demo", "Run report over the sample data shipped with the tool");
    add_common_options(*demo, options, true);

    CLI::App* bulk_query = app.add_subcommand(
        "bulk-query", "Print the bulk-operation query whose result --customers and --store read");
    add_metafield_option(*bulk_query, options);
    bulk_query->add_option("--output", options.output, "write to FILE")->option_text("FILE");

#ifdef SHOPIFY_SYNC_SERVE
    shopify_sync::ServeOptions serve_options;
    CLI::App* serve = shopify_sync::add_serve_command(app, serve_options, true);
    CLI::App* import = shopify_sync::add_serve_command(app, serve_options, false);
    add_metafield_option(*serve, options);
    add_metafield_option(*import, options);
#endif

    try {
        app.parse(argc, argv);
        // Without --shop, the files that stand for the store are required.
        if ((status->parsed() || report->parsed()) && shop.empty() && store_path.empty())
            throw CLI::RequiredError("--store (or --shop)");
        if (report->parsed() && shop.empty() && customers_path.empty())
            throw CLI::RequiredError("--customers (or --shop)");
        const int from_stdin = static_cast<int>(recipients_path == "-") +
                               static_cast<int>(customers_path == "-") +
                               static_cast<int>(store_path == "-");
        if (from_stdin > 1) {
            throw CLI::ValidationError(
                "standard input can be read only once: give \"-\" "
                "for one file at most");
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports an unknown subcommand as a missing one.
        std::string message = e.what();
        if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
            message = "unknown subcommand \"" + std::string(argv[1]) + "\"";
        }
        std::cerr << program << ": error: " << message << "\n"
                  << usage_line(app) << "\nRun with --help for more information.\n";
        return 2;
    }

    if (link->parsed()) return run_link(options, recipients_path, customers_path);
    if (status->parsed()) return run_status(options, store_path, shop, customer_ids);
    if (report->parsed())
        return run_report(options, recipients_path, customers_path, store_path, shop);
    if (customers->parsed()) return run_customers(options, shop);
    if (bulk_query->parsed()) return run_bulk_query(options);
#ifdef SHOPIFY_SYNC_SERVE
    if (serve->parsed() || import->parsed()) {
        serve_options.jobs = options.jobs;
        serve_options.mapping = options.mapping();
        return serve->parsed() ? shopify_sync::run_serve(serve_options)
                               : shopify_sync::run_import(serve_options);
    }
#endif
    const std::filesystem::path data = sample_data_directory();
    return run_report(options, (data / "recipients.json").string(),
                      (data / "customers.json").string(), (data / "store.json").string(), {});
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const InputError& e) {
        std::cerr << program << ": error: " << e.what() << "\n";
    } catch (const service::shopify::ApiError& e) {
        std::cerr << program << ": error: " << shopify_sync::live_error_message(e) << "\n";
    } catch (const std::bad_alloc&) {
        std::cerr << program << ": error: out of memory\n";
    } catch (const std::exception& e) {
        std::cerr << program << ": error: " << e.what() << "\n";
    }
    return 1;
}
