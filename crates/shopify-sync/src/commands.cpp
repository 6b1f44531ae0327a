// The subcommands' work: reading the inputs, linking, normalising and writing
// the results.

#include "commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <service/records/formats.hpp>
#include <service/records/input.hpp>
#include <service/records/json_records.hpp>
#include <service/records/json_writer.hpp>
#include <service/records/lookup.hpp>
#include <service/records/parallel.hpp>
#include <unistd.h>

#include "linking.hpp"
#include "live.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "service/customer_index.hpp"
#include "service/shopify/mapping.hpp"
#include "service/shopify/queries.hpp"

namespace shopify_sync {

using service::records::append_json;
using service::records::customers_and_store_from_path;
using service::records::customers_from_path;
using service::records::CustomersAndStore;
using service::records::first_invalid_utf8;
using service::records::for_each_chunk;
using service::records::InputError;
using service::records::load_input;
using service::records::look_up;
using service::records::LookupRow;
using service::records::order_facts_of;
using service::records::recipients_from_input;
using service::records::report_row;
using service::records::ReportRow;
using service::records::status_row;
using service::records::StatusRow;
using service::records::store_from_path;

// Splits at the first dot: "custom.discord_username" gives the namespace "custom" and the key
// "discord_username", and later dots stay in the key. The text must contain a dot, because without
// one both parts would be the whole text.
service::shopify::MappingOptions CommonOptions::mapping() const {
    const std::size_t dot = metafield.find('.');
    return {.metafield_namespace = metafield.substr(0, dot),
            .metafield_key = metafield.substr(dot + 1)};
}

namespace {

// A table row's cells, one per column.
using Cells = std::vector<std::optional<std::string>>;

// The cells of the shipment columns every row's table has: the order, its
// name and both labels.
void add_shipment_cells(Cells& cells, const service::records::Shipment& shipment) {
    // The order of these four must match the ORDER, NAME, FULFILLMENT and TRACKING columns that
    // end the report, status and lookup tables.
    cells.insert(cells.end(), {shipment.order_id, shipment.order_name, shipment.fulfillment_status,
                               shipment.tracking_status});
}

// A format other than the three names, such as an empty one, selects by destination: a table when
// results go to a terminal, JSON when they go to a file or a pipe.
Format chosen_format(const CommonOptions& options) {
    if (options.format == "table") return Format::table;
    if (options.format == "json") return Format::json;
    if (options.format == "jsonl") return Format::jsonl;
    return !options.output && ::isatty(STDOUT_FILENO) != 0 ? Format::table : Format::json;
}

// What the recipients, customers and store files hold.
struct LinkInputs {
    std::vector<service::Recipient> recipients;
    std::vector<service::ShopifyCustomer> customers;
    // Stays empty when no store file is read, as for linking alone or with a live store. Code that
    // dereferences it must first know that a store path was given.
    std::optional<service::InMemoryShopifySource> store;
};

// Reads the customers, and the store when `store_path` is not empty: a path
// given for both is read once.
void load_customers_and_store(LinkInputs& inputs, const std::string& customers_path,
                              const std::string& store_path, unsigned jobs,
                              const CommonOptions& options) {
    const service::shopify::MappingOptions mapping = options.mapping();
    // The paths are compared as text, so two spellings of one file are read twice. For "-" the
    // single read is essential, as standard input can be consumed only once.
    if (!store_path.empty() && store_path == customers_path) {
        CustomersAndStore both = customers_and_store_from_path(
            customers_path, jobs, mapping, options.customers_form, options.store_form);
        inputs.customers = std::move(both.customers);
        inputs.store = std::move(both.store);
        return;
    }
    inputs.customers = customers_from_path(customers_path, jobs, mapping, options.customers_form);
    if (!store_path.empty())
        inputs.store = store_from_path(store_path, jobs, mapping, options.store_form);
}

// The recipients, the customers and (unless `store_path` is empty) the
// store. The customers and the store are read beside the recipients, with a
// share of the threads; the recipients' fault is reported first when both
// fail.
LinkInputs load_link_inputs(const std::string& recipients_path, const std::string& customers_path,
                            const std::string& store_path, const CommonOptions& options,
                            Progress& progress) {
    const unsigned jobs = options.jobs;
    progress.stage("reading input", 0);
    LinkInputs inputs;
    // One export that holds both is most of the reading.
    const bool one_export = !store_path.empty() && store_path == customers_path;
    // With 8 jobs and separate files, customers and store get 2 threads and the recipients 6. With
    // one shared export it is the reverse, 6 and 2. With 1 job each side still gets one thread, so
    // two run at once.
    const unsigned customer_jobs = std::max(1U, one_export ? jobs - jobs / 3 : jobs / 3);
    // Written by the reader thread and looked at only after the join, so it needs no lock.
    std::exception_ptr customers_failure;
    {
        // The inner block exists for this thread: its destructor joins at the closing brace,
        // before `inputs` is used or returned. The thread fills only `customers` and `store` while
        // the calling thread fills only `recipients`, so the two never touch the same member.
        const std::jthread customers_reader([&] {
            try {
                load_customers_and_store(inputs, customers_path, store_path, customer_jobs,
                                         options);
            } catch (...) {
                // An exception that left the thread's function would end the process, so it is
                // kept and rethrown on the calling thread.
                customers_failure = std::current_exception();
            }
        });
        // If this throws, the reader is still joined while the stack unwinds, and a failure it
        // stored is dropped in favour of this one.
        inputs.recipients =
            recipients_from_input(load_input(recipients_path), std::max(1U, jobs - customer_jobs));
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

// Links recipients to customers from files alone. The empty store path passed below means that no
// store is read.
int link_files(const CommonOptions& options, const std::string& recipients_path,
               const std::string& customers_path) {
    Progress progress(::isatty(STDERR_FILENO) != 0);
    const LinkInputs inputs =
        load_link_inputs(recipients_path, customers_path, {}, options, progress);
    const auto linked =
        link_in_parallel(inputs.recipients, inputs.customers, options.jobs, progress);
    static constexpr std::array columns{
        Column{"RECIPIENT"},
        Column{"USER"},
        Column{"CUSTOMER"},
    };
    progress.stage("writing results", 0);
    Output out(options.output);
    // Each row can be produced in two ways, as JSON text or as table cells, and both callbacks
    // find it by index in the finished results. The cells must follow the order of `columns`.
    write_results(
        out, chosen_format(options), columns, linked.size(),
        [&](std::string& text, std::size_t i) { append_json(text, linked[i]); },
        [&](std::size_t i) -> Cells {
            return {linked[i].recipient_id, linked[i].user_id, linked[i].shopify_customer_id};
        },
        linked_count_line(linked), options.jobs, table_width(options.output));
    // Reached only once all rows and the summary are written, since an exception on the way skips
    // it.
    out.commit();
    return 0;
}

// The live store of `--shop`, when given.
std::unique_ptr<LiveStore> open_live(const std::string& shop, const CommonOptions& options) {
    if (shop.empty()) return nullptr;
    return std::make_unique<LiveStore>(shop, options.mapping(), options.allowed_shop_hosts);
}

// A progress line that also counts the live store's rate-limit waits; it
// must be destroyed before `live`.
std::unique_ptr<Progress> progress_for(const LiveStore* live) {
    auto progress = std::make_unique<Progress>(::isatty(STDERR_FILENO) != 0);
    if (live != nullptr) {
        // The callback keeps the raw pointer and reads the counter each time it is called, so the
        // text follows the current number of waits.
        progress->note([live] {
            return ", " + std::to_string(live->rate_limit_waits()) + " rate-limit waits";
        });
    }
    return progress;
}

// The recipients from their file and the customers from the live store.
LinkInputs load_live_link_inputs(const std::string& recipients_path, const LiveStore& live,
                                 unsigned jobs, Progress& progress) {
    progress.stage("fetching customers", 0);
    LinkInputs inputs;
    inputs.customers = live.fetch_customers();
    progress.stage("reading input", 0);
    inputs.recipients = recipients_from_input(load_input(recipients_path), jobs);
    return inputs;
}

// Links the recipients, finds each linked customer's shipment and writes one row per recipient,
// linked or not. `run_demo` uses it as well, with the sample files and no shop.
int report(const CommonOptions& options, const std::string& recipients_path,
           const std::string& customers_path, const std::string& store_path,
           const std::string& shop) {
    // Must be declared before the progress line: locals are destroyed in reverse order, and the
    // progress callback points into this object.
    const auto live = open_live(shop, options);
    const auto progress_line = progress_for(live.get());
    Progress& progress = *progress_line;
    LinkInputs inputs;
    // A customers file takes precedence over fetching. With a shop and a customers file, customers
    // come from the file and shipments from the live store, so the store file is left unread.
    if (live && customers_path.empty()) {
        inputs = load_live_link_inputs(recipients_path, *live, options.jobs, progress);
    } else {
        inputs = load_link_inputs(recipients_path, customers_path,
                                  live ? std::string() : store_path, options, progress);
    }
    // Refers into `live` or `inputs`, which must both stay in place until the rows are written.
    // Without a shop, a store path is required, or `inputs.store` is empty here.
    const service::ShopifyDataSource& store = live ? live->source() : *inputs.store;
    const auto linked =
        link_in_parallel(inputs.recipients, inputs.customers, options.jobs, progress);
    // With a live store a thread takes one recipient at a time, so slow requests do not hold up a
    // long chunk. Reading from memory is cheap enough to hand out 256 at once.
    const auto truths = shipment_truths(linked, store, options.jobs, progress, live ? 1 : 256);
    std::vector<service::shopify::OrderFacts> orders(linked.size());
    // A truth is present only for a recipient with a customer id, so testing `truths[i]` also
    // makes it valid to dereference the id. Other recipients keep default order facts, which keeps
    // the three vectors aligned by index.
    for (std::size_t i = 0; i < linked.size(); ++i) {
        if (truths[i])
            orders[i] = order_facts_of(store, *linked[i].shopify_customer_id, *truths[i]);
    }
    // The table also shows each recipient's Discord username, as given.
    static constexpr std::array columns{
        Column{"RECIPIENT"},         Column{"USER"},           Column{"DISCORD", true},
        Column{"CUSTOMER"},          Column{"ORDER"},          Column{"NAME", true},
        Column{"FULFILLMENT", true}, Column{"TRACKING", true},
    };
    progress.stage("writing results", 0);
    Output out(options.output);
    // JSON and table output both build their rows here, so their shared fields cannot drift apart.
    const auto row = [&](std::size_t i) { return report_row(linked[i], truths[i], orders[i]); };
    write_results(
        out, chosen_format(options), columns, linked.size(),
        [&](std::string& text, std::size_t i) { append_json(text, row(i)); },
        [&](std::size_t i) {
            // The table also shows each recipient's Discord username, as given.
            const ReportRow shown = row(i);
            // The username comes from the input, not from the linked result. This works because
            // `linked[i]` belongs to `inputs.recipients[i]`, an order that linking must preserve.
            Cells cells{shown.recipient_id, shown.user_id, inputs.recipients[i].discord_username,
                        shown.shopify_customer_id};
            add_shipment_cells(cells, shown.shipment);
            return cells;
        },
        linked_count_line(linked), options.jobs, table_width(options.output));
    out.commit();
    return 0;
}

// Refuses a command-line argument of `words` that is not valid UTF-8, naming
// it "<what> N".
void check_utf8(const std::vector<std::string>& words, std::string_view what) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The scan returns the word's size when it finds nothing invalid, so any other value is a
        // bad byte. An empty word passes.
        if (first_invalid_utf8(words[i]) != words[i].size()) {
            // Numbered from 1, as a user counts arguments: the first word is "customer id 1".
            throw InputError(std::string(what) + " " + std::to_string(i + 1) +
                             " is not valid UTF-8");
        }
    }
}

// The sample data installed beside the executable: <prefix>/bin/shopify-sync
// reads <prefix>/share/shopify-sync/; the build tree has the same layout.
std::filesystem::path sample_data_directory() {
    std::error_code error;
    // This Linux link names the running executable, so the data is found whatever the working
    // directory is. Passing `error` stops the call from throwing a filesystem exception, and the
    // failure becomes an `InputError`.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw InputError("cannot find the sample data: " + error.message());
    // Normalising folds ".." in the text without touching the disk: /usr/bin joined with
    // ../share/shopify-sync becomes /usr/share/shopify-sync.
    std::filesystem::path directory =
        (executable.parent_path() / SHOPIFY_SYNC_DATA_FROM_BIN).lexically_normal();
    // With `error` passed, a missing or unreadable path also gives false, so these cases share the
    // message below.
    if (!std::filesystem::is_directory(directory, error)) {
        throw InputError("cannot find the sample data: " + directory.string() +
                         " is not a directory");
    }
    return directory;
}

}  // namespace

int run_link(const Arguments& arguments) {
    return link_files(arguments.options, arguments.recipients_path, arguments.customers_path);
}

int run_report(const Arguments& arguments) {
    return report(arguments.options, arguments.recipients_path, arguments.customers_path,
                  arguments.store_path, arguments.shop);
}

// The empty shop passed last makes `report` read the three sample files, so the demo goes through
// the same steps as a real report.
int run_demo(const Arguments& arguments) {
    const std::filesystem::path data = sample_data_directory();
    return report(arguments.options, (data / "recipients.json").string(),
                  (data / "customers.json").string(), (data / "store.json").string(), {});
}

// Looks up shipments directly by customer id, with no recipients or linking. Rows keep the order
// of the arguments, and a repeated id gets a row each time.
int run_status(const Arguments& arguments) {
    const CommonOptions& options = arguments.options;
    const std::vector<std::string>& customer_ids = arguments.customer_ids;
    const std::string& shop = arguments.shop;
    const std::string& store_path = arguments.store_path;
    // Done before the store is opened or read, so a bad argument fails without that work.
    check_utf8(customer_ids, "customer id");
    const auto live = open_live(shop, options);
    const auto progress_line = progress_for(live.get());
    Progress& progress = *progress_line;
    // Declared outside the block below because `store` refers to it until the function ends.
    std::optional<service::InMemoryShopifySource> file_store;
    if (!live) {
        file_store =
            store_from_path(store_path, options.jobs, options.mapping(), options.store_form);
    }
    const service::ShopifyDataSource& store = live ? live->source() : *file_store;
    // A live store answers many customers at once, within its rate limit.
    progress.stage("reading shipments", customer_ids.size());
    // Sized before the threads start, so each writes only its own slots and needs no lock.
    std::vector<service::ShipmentTruth> truths(customer_ids.size());
    std::vector<service::shopify::OrderFacts> orders(customer_ids.size());
    // Lookups in a file's store stay on one thread, while a live store gets up to `jobs` of them,
    // each taking one customer at a time.
    for_each_chunk(customer_ids.size(), live ? options.jobs : 1, 1,
                   [&](std::size_t begin, std::size_t end) {
                       for (std::size_t i = begin; i < end; ++i) {
                           truths[i] = service::normalize_shipment_truth(store, customer_ids[i]);
                           // Needs the truth from the line above, so the two calls for a customer
                           // stay together in one thread.
                           orders[i] = order_facts_of(store, customer_ids[i], truths[i]);
                       }
                       // Counted once per chunk, after its work, so the chunks add up to the total
                       // given to the stage.
                       progress.advance(end - begin);
                   });
    progress.stage("writing results", 0);
    const auto with_orders = std::count_if(
        truths.begin(), truths.end(), [](const auto& truth) { return truth.order_id.has_value(); });
    static constexpr std::array columns{
        Column{"CUSTOMER"},          Column{"ORDER"},          Column{"NAME", true},
        Column{"FULFILLMENT", true}, Column{"TRACKING", true},
    };
    Output out(options.output);
    // Rows are built on demand from the three vectors, which share one index and no longer change.
    const auto row = [&](std::size_t i) {
        return status_row(customer_ids[i], truths[i], orders[i]);
    };
    write_results(
        out, chosen_format(options), columns, truths.size(),
        [&](std::string& text, std::size_t i) { append_json(text, row(i)); },
        [&](std::size_t i) {
            const StatusRow shown = row(i);
            Cells cells{shown.customer_id};
            add_shipment_cells(cells, shown.shipment);
            return cells;
        },
        std::to_string(with_orders) + " of " + std::to_string(truths.size()) +
            " customers with an order",
        options.jobs, table_width(options.output));
    out.commit();
    return 0;
}

// Finds customers by Discord username and shows their shipments. The username takes the place of a
// recipient, so no recipients file is read and the linking step is skipped.
int run_lookup(const Arguments& arguments) {
    const CommonOptions& options = arguments.options;
    const std::vector<std::string>& usernames = arguments.discord_usernames;
    check_utf8(usernames, "Discord username");
    const auto live = open_live(arguments.shop, options);
    const auto progress_line = progress_for(live.get());
    Progress& progress = *progress_line;
    LinkInputs inputs;
    // The same choice as in `report`: customers are fetched only when a shop is given without a
    // customers file.
    if (live && arguments.customers_path.empty()) {
        progress.stage("fetching customers", 0);
        inputs.customers = live->fetch_customers();
    } else {
        progress.stage("reading input", 0);
        // Nothing else is read at the same time, so this gets all the threads. With a shop, the
        // empty store path leaves shipments to the live store.
        load_customers_and_store(inputs, arguments.customers_path,
                                 live ? std::string() : arguments.store_path, options.jobs,
                                 options);
    }
    const std::vector<service::ShopifyCustomer>& customers = inputs.customers;
    const service::ShopifyDataSource& store = live ? live->source() : *inputs.store;
    // Built once, before the threads start, and then shared by them as a constant. `look_up` takes
    // it together with the vector it was built from, so the two must stay in step.
    const service::CustomerIndex index(customers);
    progress.stage("reading shipments", usernames.size());
    std::vector<LookupRow> lookups(usernames.size());
    for_each_chunk(usernames.size(), live ? options.jobs : 1, 1,
                   [&](std::size_t begin, std::size_t end) {
                       for (std::size_t i = begin; i < end; ++i) {
                           lookups[i] = look_up(usernames[i], index, customers, store);
                       }
                       progress.advance(end - begin);
                   });
    progress.stage("writing results", 0);
    // Counts only usernames with a customer, though the others keep their rows: with 3 names and 2
    // matches the summary reads "2 of 3 usernames with a customer".
    const auto found = std::count_if(lookups.begin(), lookups.end(), [](const LookupRow& lookup) {
        return lookup.customer_id.has_value();
    });
    static constexpr std::array columns{
        Column{"DISCORD"},    Column{"CUSTOMER"},          Column{"ORDER"},
        Column{"NAME", true}, Column{"FULFILLMENT", true}, Column{"TRACKING", true},
    };
    Output out(options.output);
    write_results(
        out, chosen_format(options), columns, lookups.size(),
        [&](std::string& text, std::size_t i) { append_json(text, lookups[i]); },
        [&](std::size_t i) {
            // An unknown username still has its first cell, and the customer cell stays empty.
            Cells cells{lookups[i].discord_username, lookups[i].customer_id};
            add_shipment_cells(cells, lookups[i].shipment);
            return cells;
        },
        std::to_string(found) + " of " + std::to_string(lookups.size()) +
            " usernames with a customer",
        options.jobs, table_width(options.output));
    out.commit();
    return 0;
}

// Lists the customers of a live store. There is no file to fall back on, so the shop must be set:
// `open_live` returns null for an empty one, and the pointer is dereferenced without a test.
int run_customers(const Arguments& arguments) {
    const CommonOptions& options = arguments.options;
    const auto live = open_live(arguments.shop, options);
    const auto progress_line = progress_for(live.get());
    Progress& progress = *progress_line;
    progress.stage("fetching customers", 0);
    const std::vector<service::ShopifyCustomer> customers = live->fetch_customers();

    static constexpr std::array columns{
        Column{"CUSTOMER"},
        Column{"DISCORD", true},
        Column{"DETAIL", true},
    };
    progress.stage("writing results", 0);
    Output out(options.output);
    write_results(
        out, chosen_format(options), columns, customers.size(),
        [&](std::string& text, std::size_t i) { text += dump_json(customer_json(customers[i])); },
        [&](std::size_t i) -> Cells {
            return {customers[i].id, customers[i].discord_username, customers[i].detail};
        },
        std::to_string(customers.size()) + " customers", options.jobs, table_width(options.output));
    out.commit();
    return 0;
}

// Prints the query texts without contacting a store. The metafield option shapes them through
// `mapping`, while the format option has no effect here.
int run_bulk_query(const Arguments& arguments) {
    const CommonOptions& options = arguments.options;
    Output out(options.output);
    for (const auto& query : service::shopify::bulk_queries(options.mapping())) {
        // A line starting with "#" is a comment in GraphQL, so the heading can stay in place when
        // the query is copied.
        out.write("# " + query.name + ": run with bulkOperationRunQuery (Admin API " +
                  std::string(service::shopify::default_api_version) + ")\n");
        out.write(query.text);
    }
    out.commit();
    return 0;
}

}  // namespace shopify_sync
