// The Discord app's settings from the environment for serve, and `discord
// register`, which puts the app's commands to Discord in one overwrite.

#include "serve_discord.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <service/discord/commands.hpp>
#include <service/discord/discord_error.hpp>
#include <service/discord/interaction.hpp>
#include <service/discord/rest.hpp>
#include <service/discord/signature.hpp>
#include <service/records/input.hpp>

#include "service/server/service.hpp"
#include "version.hpp"

namespace shopify_sync {

using service::records::InputError;

namespace {

namespace discord = service::discord;

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// test `empty()`. The null check has to come first: building a `std::string` from a null pointer
// is undefined.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Rethrows the refusal as `InputError` with the option's name in front. Serving, direct messages
// and registering all get their settings through `rest_settings`, so a bad URL reads the same in
// each of them.
std::string checked_api(const std::string& url) {
    try {
        return discord::checked_api_base(url);
    } catch (const discord::DiscordError& e) {
        throw InputError(std::string("--discord-api: ") + e.what());
    }
}

// `required` decides only what an empty id means: `discord_settings` passes false and goes on
// without one, `run_discord_command` passes true because the id is part of its request. An id that
// is set must pass `is_snowflake` in both cases, so a mistyped one is an error even where none is
// needed.
std::string application_id(bool required) {
    std::string id = environment(kDiscordApplicationVariable);
    if (id.empty() && !required) return id;
    if (!discord::is_snowflake(id)) {
        throw InputError(std::string(kDiscordApplicationVariable) +
                         " must be the application's id (its digits, from the Developer Portal)");
    }
    return id;
}

// Does not look at whether `token` is empty: `direct_message_bot` and `run_discord_command` refuse
// an empty one before they call this, while `discord_settings` passes on whatever the environment
// holds.
discord::RestSettings rest_settings(const std::string& api, std::string token) {
    discord::RestSettings settings;
    settings.api_base = checked_api(api);
    settings.bot_token = std::move(token);
    settings.agent_version = version();
    return settings;
}

}  // namespace

// CLI11 keeps references to the fields of `options` and writes them while parsing, so the object
// must outlive the parse. A field whose option is not given keeps its default, as `api` does.
void add_discord_serve_options(CLI::App& command, DiscordServeOptions& options) {
    command.add_flag("--discord", options.enabled,
                     std::string("answer Discord's interactions at POST /discord/interactions "
                                 "(public key in ") +
                         kDiscordPublicKeyVariable + ", id in " + kDiscordApplicationVariable +
                         ")");
    command.add_flag("--discord-recipients-only", options.recipients_only,
                     "with --discord: find members by their recipient rows only, never by the "
                     "Discord username");
    command.add_flag("--notify-discord-dm", options.dm,
                     std::string("send each member's notices as DMs through the bot (token in ") +
                         kDiscordTokenVariable +
                         "); with --notify-discord, the channel takes those whose DMs are closed");
    command
        .add_option("--discord-api", options.api,
                    "Discord's REST API (default https://discord.com/api/v10; plain http only to "
                    "a loopback address)")
        ->option_text("URL");
}

std::optional<discord::RestSettings> direct_message_bot(const DiscordServeOptions& options) {
    // Comes before the environment is read, so that serving without direct messages never fails
    // for want of a token.
    if (!options.dm) return std::nullopt;
    std::string token = environment(kDiscordTokenVariable);
    if (token.empty()) {
        throw InputError(std::string("--notify-discord-dm needs the bot token in the environment "
                                     "variable ") +
                         kDiscordTokenVariable);
    }
    discord::RestSettings settings = rest_settings(options.api, std::move(token));
    // A longer wait is left to the outbox, so that one member's route does
    // not hold up the others.
    settings.longest_wait = std::chrono::seconds(2);
    return settings;
}

service::server::ServiceDiscord discord_settings(const DiscordServeOptions& options) {
    const std::string key_text = environment(kDiscordPublicKeyVariable);
    std::optional<discord::PublicKey> key = discord::PublicKey::from_hex(key_text);
    if (!key) {
        throw InputError(std::string("serve --discord needs the application's public key, 64 hex "
                                     "digits, in the environment variable ") +
                         kDiscordPublicKeyVariable);
    }
    // With false, a missing id gives an empty string here, but a malformed one still throws.
    const std::string id = application_id(false);
    service::server::ServiceDiscord settings{
        .endpoint = service::server::DiscordOptions{.key = *key},
        .rest = rest_settings(options.api, environment(kDiscordTokenVariable))};
    // Without an id the field keeps the default of its type instead of being overwritten with an
    // empty string.
    if (!id.empty()) settings.endpoint.application_id = id;
    settings.endpoint.recipients_only = options.recipients_only;
    return settings;
}

void add_discord_command(CLI::App& command, DiscordCommandOptions& options) {
    // `discord` alone is a parse error, so after a successful parse a subcommand has been named.
    command.require_subcommand(1);
    auto* registering = command.add_subcommand(
        "register",
        std::string("Register the app's commands in one bulk overwrite (bot token in ") +
            kDiscordTokenVariable + ", id in " + kDiscordApplicationVariable + ")");
    registering
        ->add_option("--guild", options.guild,
                     "register in this server only (shown at once; for testing)")
        ->check([](const std::string& text) {
            // CLI11 takes an empty string from a check as acceptance and any other text as the
            // error message, which is why the good case returns nothing. A bad id thus fails while
            // parsing, before any request.
            return discord::is_snowflake(text) ? std::string() : std::string("must be a server id");
        })
        ->option_text("ID");
    registering
        ->add_option("--discord-api", options.api,
                     "Discord's REST API (default https://discord.com/api/v10; plain http only to "
                     "a loopback address)")
        ->option_text("URL");
    // Only records the choice during the parse; the request is made later by
    // `run_discord_command`. The capture refers to the caller's object, which must still exist
    // when the callback runs.
    registering->callback([&options] { options.action = "register"; });
}

// Checks the id, then the token, then the API's URL, and each throws before the client sends
// anything, so a wrong setting leaves the registered commands as they were.
int run_discord_command(const DiscordCommandOptions& options) {
    const std::string id = application_id(true);
    const std::string token = environment(kDiscordTokenVariable);
    if (token.empty()) {
        throw InputError(std::string("discord register needs the bot token in the environment "
                                     "variable ") +
                         kDiscordTokenVariable);
    }
    discord::RestClient client(rest_settings(options.api, token));
    // An empty `guild` means a global registration. This one flag picks the target, the body and
    // the wording of the report, which keeps the three in agreement.
    const bool guild = !options.guild.empty();
    const discord::RestResponse response = client.put_commands(
        id, guild ? std::optional<std::string_view>(options.guild) : std::nullopt,
        discord::commands_body(guild));
    if (!response.ok()) {
        throw InputError("Discord refused the commands: " + response.detail);
    }
    // The false turns off exceptions: a body that is not JSON gives a discarded value, for which
    // `is_array()` is false. The report then says 0 commands and the status is still 0, as the
    // response itself was a success.
    const nlohmann::json registered = nlohmann::json::parse(response.body, nullptr, false);
    const std::string where = guild ? "in server " + options.guild : std::string("globally");
    std::cout << "registered " << (registered.is_array() ? registered.size() : 0) << " commands "
              << where << ":\n";
    if (registered.is_array()) {
        for (const nlohmann::json& command : registered) {
            // A missing field prints as "?" instead of throwing, since the commands are already
            // registered by now.
            const auto name = command.value("name", std::string("?"));
            const auto command_id = command.value("id", std::string("?"));
            std::cout << "  /" << name << " (id " << command_id << ")\n";
        }
    }
    return 0;
}

}  // namespace shopify_sync
