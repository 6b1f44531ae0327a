#include "serve.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "formats.hpp"
#include "input.hpp"
#include "live.hpp"
#include "serve_notify.hpp"
#include "service/server/catalog.hpp"
#include "service/server/intake.hpp"
#include "service/server/log.hpp"
#include "service/server/reconciler.hpp"
#include "service/server/server.hpp"
#include "service/server/signal_processor.hpp"
#include "service/state/database.hpp"
#include "version.hpp"

namespace shopify_sync {
namespace {

bool has_sources(const ServeOptions& options) {
    return !options.recipients.empty() || !options.customers.empty() || !options.store.empty() ||
           !options.shop.empty();
}

// The parts the given sources replace; `live` (the store of --shop) fills
// what no file gives. The files are read at once, each on a thread of its
// own; a fault is reported for the first of recipients, customers, store.
service::state::Replacement load_sources(const ServeOptions& options, const LiveStore* live) {
    service::state::Replacement parts;
    std::array<std::exception_ptr, 3> failures;
    {
        const auto reading = [](std::exception_ptr& failure, auto read) {
            return std::jthread([&failure, read] {
                try {
                    read();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        };
        std::vector<std::jthread> readers;
        if (!options.recipients.empty()) {
            readers.push_back(reading(failures[0], [&] {
                parts.recipients =
                    recipients_from_input(load_input(options.recipients), options.jobs);
            }));
        }
        if (!options.customers.empty()) {
            readers.push_back(reading(failures[1], [&] {
                parts.customers = customers_from_input(load_input(options.customers), options.jobs,
                                                       options.mapping);
            }));
        }
        if (!options.store.empty()) {
            readers.push_back(reading(failures[2], [&] {
                parts.store = store_from_input(load_input(options.store), options.mapping);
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
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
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
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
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

// What serve runs beside the server with --shop: the intake of webhooks, the
// signal processor and the reconciler, all on the one live source.
struct Processors {
    std::optional<service::server::SignalProcessor> signals{};
    std::optional<service::server::Intake> intake{};
    std::optional<service::server::Reconciler> reconciler{};

    Processors(const ServeOptions& options, service::server::Catalog& catalog,
               const service::shopify::AdminApiSource& source,
               service::server::WebhookEndpoint& webhooks, const service::server::Log& log) {
        signals.emplace(service::state::Database(options.database), catalog, source);
        signals->set_log(log);
        // A commit that waits long on another writer fails (503) rather than
        // keep Shopify past its 5 s.
        intake.emplace(
            service::state::Database(options.database, std::chrono::milliseconds(2'000)),
            [this](std::size_t recorded) { signals->wake(recorded); }, &catalog.write_turn());
        webhooks.intake = &*intake;
        webhooks.signals = &*signals;
        webhooks.source = &source;
        const std::chrono::milliseconds every =
            service::server::parse_interval(options.reconcile_every);
        if (every.count() > 0) {
            reconciler.emplace(service::state::Database(options.database), catalog, source,
                               service::server::ReconcileSettings{.every = every});
            reconciler->set_log(log);
        }
    }

    void start() {
        signals->start();
        if (reconciler) reconciler->start();
    }

    // After the server has drained: what the intake holds is committed, and
    // the processors end their passes. False when one still waits on Shopify
    // after `grace` (a held request, an empty cost bucket).
    bool stop(std::chrono::steady_clock::duration grace) {
        intake->stop();
        const auto by = std::chrono::steady_clock::now() + grace;
        bool ended = signals->stop_by(by);
        if (reconciler) ended = reconciler->stop_by(by) && ended;
        return ended;
    }
};

// Loads the given sources into the catalog (or serves what the database
// holds), says what it holds in one "load" line, then starts the processors
// and the notifier.
void load_then_start(const ServeOptions& options, service::server::Catalog& catalog,
                     const LiveStore* live, Processors* processors, Notifier& notifier,
                     const std::vector<service::server::OutboxSink>& sinks,
                     service::server::EventFeed& feed, const service::server::Log& log) {
    const auto began = std::chrono::steady_clock::now();
    std::string_view source = "database";
    if (has_sources(options)) {
        source = live != nullptr ? "shop" : "files";
        const auto started = std::chrono::system_clock::now();
        catalog.load(load_sources(options, live));
        // A full export is as current as its start: reconcile from there.
        if (live != nullptr) service::state::Database(options.database).set_reconciled_at(started);
    } else if (!catalog.load_stored()) {
        log.warning("load",
                    {{"source", source},
                     {"outcome", "empty"},
                     {"detail", "the database holds no data yet; serving 503 until an import"}});
    }
    if (const auto view = catalog.view()) {
        log.info("load", {{"source", source},
                          {"recipients", view->recipients->size()},
                          {"linked", view->recipients->linked},
                          {"customers", view->customers->listed_count()},
                          {"orders", view->customers->orders},
                          {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - began)
                                          .count()}});
    }
    if (processors != nullptr) processors->start();
    notifier.start(options.database, sinks, feed, log);
}

// Writes one line to standard error in one call, whole, whatever the threads.
void write_stderr(std::string_view line) {
    static std::mutex mutex;
    std::string text(line);
    text += '\n';
    const std::scoped_lock lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// With --log-format json, what is written to std::cerr (the errors of the
// parts that have no log of their own, the tool's last word on a failure)
// becomes a JSON line too, one per line written: each thread gathers its own.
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
        std::string_view message(pending);
        if (message.starts_with("shopify-sync: ")) message.remove_prefix(14);
        log_.error("message", {{"message", message}});
        pending.clear();
    }

    service::server::Log log_;
};

// The service's log, as --log-format says, to standard error.
service::server::Log make_log(const ServeOptions& options) {
    service::server::Log log(service::server::parse_log_format(options.log_format), write_stderr);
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
    service::server::ServerOptions server_options;
    service::server::parse_listen(options.listen, server_options);
    server_options.threads = options.threads;
    server_options.max_body = options.max_body;
    server_options.body_timeout = service::server::parse_interval(options.body_timeout);
    server_options.api_token = api_token(options, server_options);
    server_options.console_secure_cookies = options.console_secure_cookies;
    server_options.stop_on_signals = true;
    raise_descriptor_limit();
    auto sinks = notify_sinks(options.notify_discord, options.notify);
    const DirectMessages direct(options.discord, sinks);

    // With --shop: one live source for the load, the signals and the
    // reconciler, so that they share one cost bucket.
    std::optional<LiveStore> live;
    std::optional<service::server::WebhookEndpoint> webhooks;
    if (!options.shop.empty()) {
        webhooks.emplace();
        webhooks->secrets = webhook_secrets();
        webhooks->shop_domain =
            options.shop_domain.empty() ? shop_host(options.shop) : options.shop_domain;
        webhooks->log = [log](std::string_view line) {
            if (line.starts_with("shopify-sync: ")) line.remove_prefix(14);
            log.warning("webhook", {{"message", line}});
        };
        live.emplace(options.shop, options.mapping);
    }

    service::server::EventFeed feed;
    service::server::Catalog catalog(service::state::Database(options.database), options.jobs);
    catalog.set_sinks(sink_names(sinks));
    catalog.set_event_feed(&feed);
    std::optional<Processors> processors;
    if (live) processors.emplace(options, catalog, live->api(), *webhooks, log);
    // Read before the server binds, so that a missing key stops it first.
    std::optional<DiscordApp> discord;
    if (options.discord.enabled) discord.emplace(options.discord, catalog, options.database);
    const bool auth = server_options.api_token.has_value();
    const unsigned threads = server_options.threads != 0
                                 ? server_options.threads
                                 : std::max(1U, std::thread::hardware_concurrency());
    service::server::Server server(catalog, std::move(server_options), std::move(webhooks));
    server.serve_events(options.database, feed);
    if (options.access_log) server.set_access_log(log);
    if (discord) discord->serve_with(server);
    std::cout << "listening " << server.local_address() << std::endl;
    // What runs, and nothing secret: the shop by its host, the sinks by name.
    log.info("start", {{"version", version()},
                       {"commit", commit()},
                       {"database", options.database},
                       {"listen", server.local_address()},
                       {"auth", auth},
                       {"shop", live ? shop_host(options.shop) : std::string("off")},
                       {"webhooks", live.has_value()},
                       {"reconcile_every", live ? options.reconcile_every : std::string("off")},
                       {"notify", joined_sink_names(sinks)},
                       {"threads", threads},
                       {"access_log", options.access_log}});
    // Delivers what the outbox holds (also from before a restart) and what
    // the changes add, once the data is in.
    Notifier notifier;
    server.on_retry([&notifier] { notifier.wake(); });

    // Loaded beside the server, which answers /readyz with 503 until then;
    // the deliveries recorded meanwhile are processed once it is in.
    std::exception_ptr failure;
    std::jthread loader([&] {
        try {
            load_then_start(options, catalog, live ? &*live : nullptr,
                            processors ? &*processors : nullptr, notifier, sinks, feed, log);
        } catch (...) {
            failure = std::current_exception();
            server.stop();
        }
    });
    server.run();
    // Whatever still waits on Shopify (the load, a fetch, a reconciliation)
    // ends at once; what it was for is taken up at the next start.
    if (live) live->api().cancel();
    loader.join();
    if (discord) discord->stop();
    const bool ended = !processors || processors->stop(std::chrono::seconds(2));
    notifier.stop();
    feed.stop();
    const auto uptime_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    if (failure) {
        // The failure itself is the tool's last line.
        log.error("stop", {{"outcome", "failed"}, {"uptime_s", uptime_s}});
        std::rethrow_exception(failure);
    }
    if (!ended) {
        // Nothing of such a pass is written yet: its deliveries stay pending
        // for the next start. Leave without waiting for the call to end.
        log.warning("stop", {{"outcome",
                              "left a call to Shopify waiting; what it was for is "
                              "taken up at the next start"},
                             {"uptime_s", uptime_s}});
        std::cout.flush();
        std::_Exit(0);
    }
    log.info("stop", {{"outcome", "clean"}, {"uptime_s", uptime_s}});
    return 0;
}

int run_import(const ServeOptions& options) {
    return_large_blocks();
    service::state::Database database(options.database);
    std::optional<LiveStore> live;
    if (!options.shop.empty()) live.emplace(options.shop, options.mapping);
    const service::server::ImportSummary summary =
        service::server::import_into(database, load_sources(options, live ? &*live : nullptr));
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
