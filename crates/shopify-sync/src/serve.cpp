// `serve`, `import` and `backup`: their options, the secrets read from the
// environment, the service's settings and its start and stop lines.

#include "serve.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <service/records/formats.hpp>
#include <service/records/input.hpp>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "live.hpp"
#include "serve_notify.hpp"
#include "service/base/hardening.hpp"
#include "service/server/catalog.hpp"
#include "service/server/log.hpp"
#include "service/server/notifier.hpp"
#include "service/server/reconciler.hpp"
#include "service/server/service.hpp"
#include "service/state/database.hpp"
#include "version.hpp"

namespace shopify_sync {

using service::records::customers_from_input;
using service::records::InputError;
using service::records::load_input;
using service::records::packed_store_from_input;
using service::records::recipients_from_input;

namespace {

bool has_sources(const ServeOptions& options) {
    return !options.recipients.empty() || !options.customers.empty() || !options.store.empty() ||
           !options.shop.empty();
}

// The parts the given sources replace; `live` (the store of --shop) fills
// what no file gives. The store's file is read first, alone: while it is
// read, its parser's index and texts take about as much again as the file,
// so the lists, read side by side after it, do not add to that peak. A fault
// is reported for the first of recipients, customers, store.
service::state::Replacement load_sources(const ServeOptions& options, const LiveStore* live) {
    service::state::Replacement parts;
    std::array<std::exception_ptr, 3> failures;
    const auto capturing = [](std::exception_ptr& failure, auto read) {
        return [&failure, read] {
            try {
                read();
            } catch (...) {
                failure = std::current_exception();
            }
        };
    };
    if (!options.store.empty()) {
        capturing(failures[2], [&] {
            parts.store =
                packed_store_from_input(load_input(options.store), options.jobs, options.mapping);
        })();
    }
    {
        std::vector<std::jthread> readers;
        if (!options.recipients.empty()) {
            readers.emplace_back(capturing(failures[0], [&] {
                parts.recipients =
                    recipients_from_input(load_input(options.recipients), options.jobs);
            }));
        }
        if (!options.customers.empty()) {
            readers.emplace_back(capturing(failures[1], [&] {
                parts.customers = customers_from_input(load_input(options.customers), options.jobs,
                                                       options.mapping);
            }));
        }
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    if (live != nullptr) {
        service::shopify::Store store = live->bulk_export();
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
    // Compared after trimming blanks, as the header's value is: what is left
    // must be long enough not to be guessed.
    const std::string_view text(token);
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    if (first == std::string_view::npos || last - first + 1 < kMinimumTokenLength || first != 0 ||
        last + 1 != text.size()) {
        throw InputError(std::string(kApiTokenVariable) + " must be at least " +
                         std::to_string(kMinimumTokenLength) +
                         " characters, with no blanks around it (e.g. the output of "
                         "`openssl rand -hex 32`)");
    }
    // No core dump of this process may show the token.
    service::base::no_core_dumps();
    return std::string(token);
}

// The shop's host, as Shopify names it in X-Shopify-Shop-Domain:
// "NAME.myshopify.com" of --shop NAME.myshopify.com or https://NAME.myshopify.com/,
// the host of an endpoint URL otherwise.
std::string shop_host(std::string_view shop) {
    if (const std::size_t scheme = shop.find("://"); scheme != std::string_view::npos) {
        shop.remove_prefix(scheme + 3);
    }
    shop = shop.substr(0, shop.find_first_of("/?#"));
    if (shop.starts_with('[')) return std::string(shop.substr(1, shop.find(']') - 1));
    return std::string(shop.substr(0, shop.rfind(':')));
}

// The secrets webhook deliveries may be signed with; --shop needs the first.
std::vector<std::string> webhook_secrets() {
    const char* current = std::getenv(kApiSecretVariable);
    if (current == nullptr || *current == '\0') {
        throw InputError(std::string("serve --shop needs the app's client secret, which signs "
                                     "webhook deliveries, in the environment variable ") +
                         kApiSecretVariable);
    }
    // No core dump of this process may show them.
    service::base::no_core_dumps();
    std::vector<std::string> secrets{current};
    if (const char* previous = std::getenv(kPreviousApiSecretVariable);
        previous != nullptr && *previous != '\0') {
        secrets.emplace_back(previous);
    }
    return secrets;
}

// Blocks of 128 KiB and more (the view's pages and indexes, a load's
// buffers) each get pages of their own, given back to the system when
// freed: otherwise the allocator raises that bound as large blocks are
// freed, keeps later ones in its heaps, and a reload or an import leaves the
// process holding what its transients took.
void return_large_blocks() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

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
            .add_option("--shop-domain", options.shop_domain,
                        "with --shop: the X-Shopify-Shop-Domain webhook deliveries must carry "
                        "(default: the shop's host)")
            ->option_text("NAME.myshopify.com");
        command
            .add_option("--body-timeout", options.body_timeout,
                        "the longest a request body may take to arrive, else 408 (default 60s)")
            ->check([](const std::string& text) {
                try {
                    if (service::server::parse_interval(text).count() > 0) return std::string();
                    return std::string("--body-timeout must be more than 0");
                } catch (const std::invalid_argument& e) {
                    return std::string(e.what());
                }
            })
            ->option_text("DURATION");
        command
            .add_option("--reconcile-every", options.reconcile_every,
                        "with --shop: how often to ask the store for what changed (default 10m; "
                        "30s, 1h; 0: never)")
            ->check([](const std::string& text) {
                try {
                    service::server::parse_interval(text);
                    return std::string();
                } catch (const std::invalid_argument& e) {
                    return std::string(e.what());
                }
            })
            ->option_text("DURATION");
        command
            .add_option("--log-format", options.log_format,
                        "text (the default) or json: one JSON object a line, for journald or Loki")
            ->check(CLI::IsMember({"text", "json"}))
            ->option_text("text|json");
        command.add_flag(
            "--console-secure-cookies", options.console_secure_cookies,
            "mark the console's session cookie Secure (when a TLS proxy fronts serve)");
        command.add_flag("--access-log", options.access_log,
                         "a line per request answered: method, path (never its query), status, "
                         "size and time");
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
        add_discord_serve_options(command, options.discord);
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

namespace {

// The service's sink: each line to standard error in one call, whole,
// whatever the threads.
service::server::Log::Sink stderr_sink() {
    return [mutex = std::make_shared<std::mutex>()](std::string_view line) {
        std::string text(line);
        text += '\n';
        const std::scoped_lock lock(*mutex);
        std::fwrite(text.data(), 1, text.size(), stderr);
    };
}

// With --log-format json, what is written to std::cerr (the tool's last word
// on a failure) becomes a JSON line too, one per line written: each thread
// gathers its own.
class LinesToLog : public std::streambuf {
public:
    explicit LinesToLog(service::server::Log log) : log_(std::move(log)) {}

protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        put(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        for (std::streamsize i = 0; i < count; ++i) put(text[i]);
        return count;
    }

private:
    void put(char c) {
        thread_local std::string pending;
        if (c != '\n') {
            pending += c;
            return;
        }
        log_.message(pending);
        pending.clear();
    }

    service::server::Log log_;
};

// The service's log, as --log-format says, to standard error.
service::server::Log make_log(const ServeOptions& options) {
    service::server::Log log(service::server::parse_log_format(options.log_format), stderr_sink());
    if (log.format() == service::server::LogFormat::json) {
        // For the rest of the process: std::cerr may be written up to its end.
        std::cerr.flush();
        std::cerr.rdbuf(new LinesToLog(log));  // NOLINT(cppcoreguidelines-owning-memory)
    }
    return log;
}

std::string joined_sink_names(const std::vector<service::server::OutboxSink>& sinks) {
    std::string names;
    for (const auto& name : sink_names(sinks)) names += (names.empty() ? "" : ",") + name;
    return names.empty() ? "off" : names;
}

}  // namespace

int run_serve(const ServeOptions& options) {
    return_large_blocks();
    const auto began = std::chrono::steady_clock::now();
    const service::server::Log log = make_log(options);
    service::server::ServiceSettings settings;
    settings.database = options.database;
    settings.jobs = options.jobs;
    settings.log = log;
    settings.access_log = options.access_log;
    service::server::ServerOptions& server = settings.server;
    service::server::parse_listen(options.listen, server);
    server.threads = options.threads;
    server.body_timeout = service::server::parse_interval(options.body_timeout);
    settings.routes.max_body = options.max_body;
    settings.routes.api_token = api_token(options, server);
    settings.routes.console_secure_cookies = options.console_secure_cookies;
    server.loopback_only = !settings.routes.api_token;
    server.stop_on_signals = true;
    raise_descriptor_limit();
    settings.sinks = notify_sinks(options.notify_discord, options.notify);
    settings.direct_messages = direct_message_bot(options.discord);

    // With --shop: one live source for the load, the signals and the
    // reconciler, so that they share one cost bucket.
    std::optional<LiveStore> live;
    if (!options.shop.empty()) {
        service::server::WebhookSettings webhooks;
        webhooks.secrets = webhook_secrets();
        webhooks.shop_domain =
            options.shop_domain.empty() ? shop_host(options.shop) : options.shop_domain;
        live.emplace(options.shop, options.mapping);
        settings.shop = service::server::ServiceShop{
            .source = &live->api(),
            .webhooks = std::move(webhooks),
            .reconcile_every = service::server::parse_interval(options.reconcile_every)};
    }
    if (has_sources(options)) {
        settings.load = service::server::ServiceLoad{
            .source = live ? "shop" : "files",
            .read = [&options, &live] { return load_sources(options, live ? &*live : nullptr); }};
    }
    // Read before the server binds, so that a missing key stops it first.
    if (options.discord.enabled) settings.discord = discord_settings(options.discord);
    const bool auth = settings.routes.api_token.has_value();
    const unsigned threads =
        server.threads != 0 ? server.threads : std::max(1U, std::thread::hardware_concurrency());
    const std::string sinks = joined_sink_names(settings.sinks);

    service::server::Service service(std::move(settings));
    std::cout << "listening " << service.local_address() << std::endl;
    // What runs, and nothing secret: the shop by its host, the sinks by name.
    log.info("start", {{"version", version()},
                       {"commit", commit()},
                       {"database", options.database},
                       {"listen", service.local_address()},
                       {"auth", auth},
                       {"shop", live ? shop_host(options.shop) : std::string("off")},
                       {"webhooks", live.has_value()},
                       {"reconcile_every", live ? options.reconcile_every : std::string("off")},
                       {"notify", sinks},
                       {"threads", threads},
                       {"access_log", options.access_log}});
    const auto uptime_s = [&began] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                began)
            .count();
    };
    service::server::ServiceStop stopped = service::server::ServiceStop::clean;
    try {
        stopped = service.run();
    } catch (...) {
        // The failure itself is the tool's last line.
        log.error("stop", {{"outcome", "failed"}, {"uptime_s", uptime_s()}});
        throw;
    }
    if (stopped == service::server::ServiceStop::left_waiting) {
        // Nothing of such a pass is written yet: its deliveries stay pending
        // for the next start.
        log.warning("stop", {{"outcome",
                              "left a call to Shopify waiting; what it was for is "
                              "taken up at the next start"},
                             {"uptime_s", uptime_s()}});
        return 0;
    }
    log.info("stop", {{"outcome", "clean"}, {"uptime_s", uptime_s()}});
    return 0;
}

int run_import(const ServeOptions& options) {
    return_large_blocks();
    // A first import builds the file whole and puts it in place at the end.
    std::optional<service::state::NewFile> built;
    std::optional<service::state::Connection> shared;
    if (service::state::NewFile::possible(options.database))
        built.emplace(options.database);
    else
        shared.emplace(options.database);
    service::server::ImportSummary summary;
    {
        service::state::Connection& connection = built ? built->connection() : *shared;
        service::state::Outbox outbox(connection);
        service::state::RecordStore records(connection, outbox);
        std::optional<LiveStore> live;
        if (!options.shop.empty()) live.emplace(options.shop, options.mapping);
        summary = service::server::import_into(
            records, load_sources(options, live ? &*live : nullptr), options.jobs);
    }
    if (built) built->publish();
    std::cout << "imported " << summary.recipients << " recipients (" << summary.linked
              << " linked), " << summary.customers << " customers, " << summary.orders
              << " orders\n";
    return 0;
}

int run_backup(const std::string& database, const std::string& file) {
    const service::state::BackupSummary summary = service::state::backup(database, file);
    std::cout << "backed up " << database << " to " << file << ": " << summary.bytes
              << " bytes, integrity ok, newest event seq " << summary.newest_seq << "\n";
    return 0;
}

}  // namespace shopify_sync
