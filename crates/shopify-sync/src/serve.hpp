// `shopify-sync serve` and `shopify-sync import`: load the given sources into
// the database in one transaction, then (serve) answer the HTTP API over it.

#ifndef SHOPIFY_SYNC_SERVE_HPP_
#define SHOPIFY_SYNC_SERVE_HPP_

#include <cstddef>
#include <string>

#include <CLI/CLI.hpp>

#include "serve_discord.hpp"
#include "service/shopify/mapping.hpp"

namespace shopify_sync {

// The environment variable holding the bearer token of the API.
inline constexpr const char* kApiTokenVariable = "SHOPIFY_SYNC_API_TOKEN";
// The shortest API token `serve` accepts.
inline constexpr std::size_t kMinimumTokenLength = 16;
// The app's client secret that Shopify signs webhook deliveries with, and the
// one before it while the secret is rotated.
inline constexpr const char* kApiSecretVariable = "SHOPIFY_API_SECRET";
inline constexpr const char* kPreviousApiSecretVariable = "SHOPIFY_API_SECRET_PREVIOUS";

struct ServeOptions {
    std::string database{};
    std::string listen = "127.0.0.1:8080";
    std::string recipients{};
    std::string customers{};
    std::string store{};
    std::string shop{};
    bool no_auth = false;
    std::size_t max_body = std::size_t{64} << 20;
    // Threads answering requests; 0: one per core.
    unsigned threads = 0;
    // Where notices go (else from the environment, see serve_notify.hpp).
    std::string notify_discord{};
    std::string notify{};
    unsigned jobs = 1;
    // With --shop: what X-Shopify-Shop-Domain must be (default: the shop's
    // host), and how often to reconcile with the store ("0": never).
    std::string shop_domain{};
    std::string reconcile_every = "10m";
    // The longest a request body may take to arrive.
    std::string body_timeout = "60s";
    // The log's form ("text" or "json"), and whether each answer gets a line.
    std::string log_format = "text";
    bool access_log = false;
    // Marks the console's session cookie Secure (serve behind a TLS proxy).
    bool console_secure_cookies = false;
    service::shopify::MappingOptions mapping{};
    // --discord: the interactions endpoint (settings from the environment).
    DiscordServeOptions discord{};

    bool operator==(const ServeOptions&) const = default;
};

// Adds the options of `serve` (or, with `serving` false, of `import`) to
// `command`.
void add_serve_options(CLI::App& command, ServeOptions& options, bool serving);

// Loads the given sources, then serves until SIGTERM or SIGINT; 0 on a clean
// stop. Throws `InputError`, `service::state::StateError`,
// `service::server::ServerError` or `service::shopify::ApiError`.
int run_serve(const ServeOptions& options);
// Loads the given sources and returns.
int run_import(const ServeOptions& options);
// Copies `database` to `file` as of one committed write, also while a serve
// writes to it, checks the copy and prints its size and newest event seq.
int run_backup(const std::string& database, const std::string& file);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_SERVE_HPP_
