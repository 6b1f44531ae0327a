#include "serve.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include <sys/prctl.h>
#include <sys/resource.h>

#include "formats.hpp"
#include "input.hpp"
#include "live.hpp"
#include "serve_notify.hpp"
#include "service/server/catalog.hpp"
#include "service/server/server.hpp"
#include "service/state/database.hpp"

namespace shopify_sync {
namespace {

bool has_sources(const ServeOptions& options) {
    return !options.recipients.empty() || !options.customers.empty() || !options.store.empty() ||
           !options.shop.empty();
}

// The parts the given sources replace; the live store fills what no file
// gives.
service::state::Replacement load_sources(const ServeOptions& options) {
    service::state::Replacement parts;
    if (!options.recipients.empty()) {
        parts.recipients = recipients_from_input(load_input(options.recipients), options.jobs);
    }
    if (!options.customers.empty()) {
        parts.customers =
            customers_from_input(load_input(options.customers), options.jobs, options.mapping);
    }
    if (!options.store.empty()) {
        parts.store = store_from_input(load_input(options.store), options.mapping);
    }
    if (!options.shop.empty()) {
        const LiveStore live(options.shop, options.mapping);
        service::shopify::Store store = live.bulk_export();
        if (!parts.customers) parts.customers = std::move(store.customers);
        if (!parts.store) parts.store = std::move(store.source);
    }
    return parts;
}

// The API token, or absent with --no-auth; refuses a setup that would serve
// other hosts without one.
std::optional<std::string> api_token(const ServeOptions& options,
                                     const service::server::ServerOptions& server) {
    if (options.no_auth) return std::nullopt;
    const char* token = std::getenv(kApiTokenVariable);
    if (token == nullptr || *token == '\0') {
        throw InputError(std::string("serve needs the API's bearer token in the environment "
                                     "variable ") +
                         kApiTokenVariable + " (or --no-auth, on a loopback address only; listen " +
                         server.host + ")");
    }
    // No core dump of this process may show the token.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    return std::string(token);
}

// Many keep-alive clients need many descriptors: take all that are allowed.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

void add_serve_options(CLI::App& command, ServeOptions& options, bool serving) {
    command.add_option("--database", options.database, "SQLite database file (created if missing)")
        ->required()
        ->option_text("PATH");
    command.add_option("--recipients", options.recipients, "recipients file")->option_text("FILE");
    command.add_option("--customers", options.customers, "customers file or bulk export")
        ->option_text("FILE");
    auto* store = command.add_option("--store", options.store, "store file or bulk export")
                      ->option_text("FILE");
    command
        .add_option("--shop", options.shop,
                    "load customers and store from the live store by bulk operations: "
                    "NAME.myshopify.com (token in " +
                        std::string(kTokenVariable) + ")")
        ->option_text("SHOP")
        ->excludes(store);
    if (serving) {
        command
            .add_option("--listen", options.listen,
                        "HOST:PORT (default 127.0.0.1:8080; port 0: any free one)")
            ->option_text("HOST:PORT");
        command.add_flag("--no-auth", options.no_auth,
                         std::string("serve without a bearer token (loopback addresses only; "
                                     "otherwise the token comes from ") +
                             kApiTokenVariable + ")");
        command
            .add_option("--max-body", options.max_body,
                        "largest request body in bytes (default 64 MiB)")
            ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 40))
            ->option_text("BYTES");
        command
            .add_option("--threads", options.threads,
                        "threads answering requests (default: one per core)")
            ->check(CLI::Range(1U, 1024U))
            ->option_text("N");
        command
            .add_option("--notify-discord", options.notify_discord,
                        std::string("post a notice of each changed report row to this Discord "
                                    "webhook, https://discord.com/api/webhooks/ID/TOKEN (a "
                                    "secret: better in ") +
                            kDiscordWebhookVariable + ")")
            ->option_text("URL");
        command
            .add_option("--notify", options.notify,
                        std::string("post each event as JSON signed with ") +
                            kNotifySecretVariable + " to this URL (or from " + kNotifyUrlVariable +
                            ")")
            ->option_text("URL");
    }
    command.callback([&options, serving] {
        if (!serving && !has_sources(options)) {
            throw CLI::RequiredError("--recipients, --customers, --store or --shop");
        }
        const int from_stdin = static_cast<int>(options.recipients == "-") +
                               static_cast<int>(options.customers == "-") +
                               static_cast<int>(options.store == "-");
        if (from_stdin > 1) {
            throw CLI::ValidationError(
                "standard input can be read only once: give \"-\" for one file at most");
        }
    });
}

int run_serve(const ServeOptions& options) {
    service::server::ServerOptions server_options;
    service::server::parse_listen(options.listen, server_options);
    server_options.threads = options.threads;
    server_options.max_body = options.max_body;
    server_options.api_token = api_token(options, server_options);
    server_options.stop_on_signals = true;
    raise_descriptor_limit();
    const auto sinks = notify_sinks(options.notify_discord, options.notify);

    service::server::EventFeed feed;
    service::server::Catalog catalog(service::state::Database(options.database), options.jobs);
    catalog.set_sinks(sink_names(sinks));
    catalog.set_event_feed(&feed);
    service::server::Server server(catalog, std::move(server_options));
    server.serve_events(options.database, feed);
    std::cout << "listening " << server.local_address() << std::endl;
    // Deliver what the outbox holds (also from before a restart) and what
    // the changes add, once the data is in.
    Notifier notifier;

    // Loaded beside the server, which answers /readyz with 503 until then.
    std::exception_ptr failure;
    std::jthread loader([&] {
        try {
            if (has_sources(options)) {
                catalog.load(load_sources(options));
            } else if (!catalog.load_stored()) {
                std::cerr << "shopify-sync: the database holds no data yet; serving 503 until "
                             "an import\n";
            }
            notifier.start(options.database, sinks, feed);
        } catch (...) {
            failure = std::current_exception();
            server.stop();
        }
    });
    server.run();
    loader.join();
    notifier.stop();
    feed.stop();
    if (failure) std::rethrow_exception(failure);
    return 0;
}

int run_import(const ServeOptions& options) {
    service::state::Database database(options.database);
    const service::server::ImportSummary summary =
        service::server::import_into(database, load_sources(options));
    std::cout << "imported " << summary.recipients << " recipients (" << summary.linked
              << " linked), " << summary.customers << " customers, " << summary.orders
              << " orders\n";
    return 0;
}

}  // namespace shopify_sync
