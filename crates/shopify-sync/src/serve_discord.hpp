// The Discord app of `shopify-sync`: its settings from the environment
// (never the command line: the bot token is a secret) for `serve --discord`
// and `--notify-discord-dm`, and `shopify-sync discord register`.

#ifndef SHOPIFY_SYNC_SERVE_DISCORD_HPP_
#define SHOPIFY_SYNC_SERVE_DISCORD_HPP_

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

// Declared only: the tool is also built without the service and the Discord
// layer, and only serve_discord.cpp, built with them, needs them whole.
namespace service::discord {
struct RestSettings;
}  // namespace service::discord
namespace service::server {
struct ServiceDiscord;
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

// With --notify-discord-dm: the settings of the bot's client for the DMs
// (the token from the environment); absent without it. Throws `InputError`
// without a bot token or for a refused --discord-api.
std::optional<service::discord::RestSettings> direct_message_bot(
    const DiscordServeOptions& options);

// --discord, --discord-recipients-only and --discord-api on `serve`.
void add_discord_serve_options(CLI::App& command, DiscordServeOptions& options);

// What serve --discord answers interactions with: the application's public
// key and id and the bot token, from the environment. Throws `InputError`
// with one line naming what is missing or wrong (never a secret's value).
service::server::ServiceDiscord discord_settings(const DiscordServeOptions& options);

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
