// The Discord app of `shopify-sync`: its settings from the environment
// (never the command line: the bot token is a secret), the interactions
// endpoint of `serve --discord`, and `shopify-sync discord register`.

#ifndef SHOPIFY_SYNC_SERVE_DISCORD_HPP_
#define SHOPIFY_SYNC_SERVE_DISCORD_HPP_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace service::discord {
class RestClient;
}  // namespace service::discord

namespace service::server {
class Catalog;
class Server;
struct OutboxSink;
}  // namespace service::server

namespace shopify_sync {

// The application's public key (64 hex digits), its id, and the bot token.
inline constexpr const char* kDiscordPublicKeyVariable = "DISCORD_PUBLIC_KEY";
inline constexpr const char* kDiscordApplicationVariable = "DISCORD_APPLICATION_ID";
inline constexpr const char* kDiscordTokenVariable = "DISCORD_BOT_TOKEN";

struct DiscordServeOptions {
    bool enabled = false;
    bool recipients_only = false;
    // --notify-discord-dm: notices as DMs through the bot.
    bool dm = false;
    std::string api = "https://discord.com/api/v10";

    bool operator==(const DiscordServeOptions&) const = default;
};

// With --notify-discord-dm: the bot's client for the DMs, and the outbox's
// Discord channel sink turned into the DM sink that falls back to it.
class DirectMessages {
public:
    // Throws `InputError` without a bot token.
    DirectMessages(const DiscordServeOptions& options,
                   std::vector<service::server::OutboxSink>& sinks);
    ~DirectMessages();
    DirectMessages(const DirectMessages&) = delete;
    DirectMessages& operator=(const DirectMessages&) = delete;

private:
    std::unique_ptr<service::discord::RestClient> bot_;
};

// --discord, --discord-recipients-only and --discord-api on `serve`.
void add_discord_serve_options(CLI::App& command, DiscordServeOptions& options);

// What serve runs for Discord: the REST client (edits of deferred answers)
// and the endpoint, served by `server`.
class DiscordApp {
public:
    // Reads the settings from the environment; throws `InputError` with one
    // line naming what is missing or wrong (never a secret's value).
    // `database` keeps the members' choices (/order-updates).
    DiscordApp(const DiscordServeOptions& options, service::server::Catalog& catalog,
               const std::string& database);
    ~DiscordApp();
    DiscordApp(const DiscordApp&) = delete;
    DiscordApp& operator=(const DiscordApp&) = delete;

    void serve_with(service::server::Server& server);
    // After the server has stopped: drops what is deferred, ends the calls.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct DiscordCommandOptions {
    std::string action{};
    std::string guild{};
    std::string api = "https://discord.com/api/v10";
};

// `discord register [--guild ID] [--discord-api URL]`.
void add_discord_command(CLI::App& command, DiscordCommandOptions& options);
int run_discord_command(const DiscordCommandOptions& options);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_SERVE_DISCORD_HPP_
