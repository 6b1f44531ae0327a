// The Discord app's settings and endpoint, and `discord register`
// (serve_discord.hpp).

#include "serve_discord.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <service/discord/commands.hpp>
#include <service/discord/discord_error.hpp>
#include <service/discord/interaction.hpp>
#include <service/discord/rest.hpp>
#include <service/discord/signature.hpp>
#include <service/records/input.hpp>
#include <service/state/connection.hpp>
#include <service/state/error.hpp>
#include <service/state/meta.hpp>

#include "service/server/catalog.hpp"
#include "service/server/discord_endpoint.hpp"
#include "service/server/outbox_worker.hpp"
#include "service/server/server.hpp"
#include "version.hpp"

namespace shopify_sync {

using service::records::InputError;

namespace {

namespace discord = service::discord;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string checked_api(const std::string& url) {
    try {
        return discord::checked_api_base(url);
    } catch (const discord::DiscordError& e) {
        throw InputError(std::string("--discord-api: ") + e.what());
    }
}

std::string application_id(bool required) {
    std::string id = environment(kDiscordApplicationVariable);
    if (id.empty() && !required) return id;
    if (!discord::is_snowflake(id)) {
        throw InputError(std::string(kDiscordApplicationVariable) +
                         " must be the application's id (its digits, from the Developer Portal)");
    }
    return id;
}

discord::RestSettings rest_settings(const std::string& api, std::string token) {
    discord::RestSettings settings;
    settings.api_base = checked_api(api);
    settings.bot_token = std::move(token);
    settings.agent_version = version();
    return settings;
}

}  // namespace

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

DirectMessages::DirectMessages(const DiscordServeOptions& options,
                               std::vector<service::server::OutboxSink>& sinks) {
    if (!options.dm) return;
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
    bot_ = std::make_unique<discord::RestClient>(std::move(settings));
    using service::server::SinkKind;
    const auto channel = std::find_if(sinks.begin(), sinks.end(), [](const auto& sink) {
        return sink.kind == SinkKind::discord;
    });
    if (channel != sinks.end()) {
        channel->kind = SinkKind::discord_dm;
        channel->bot = bot_.get();
        channel->fallback = true;
    } else {
        sinks.push_back({.kind = SinkKind::discord_dm,
                         .url = service::notify::WebhookUrl(checked_api(options.api)),
                         .secret = {},
                         .bot = bot_.get(),
                         .fallback = false});
    }
}

DirectMessages::~DirectMessages() = default;

struct DiscordApp::Impl {
    // The members' choices, on a connection of their own; the catalog's
    // write turn keeps it from waiting in SQLite's busy handler.
    std::optional<service::state::Connection> connection;
    std::optional<service::state::Meta> members;
    std::mutex members_mutex;
    std::optional<discord::RestClient> rest;
    std::optional<service::server::DiscordEndpoint> endpoint;
};

DiscordApp::DiscordApp(const DiscordServeOptions& options, service::server::Catalog& catalog,
                       const std::string& database)
    : impl_(std::make_unique<Impl>()) {
    const std::string key_text = environment(kDiscordPublicKeyVariable);
    std::optional<discord::PublicKey> key = discord::PublicKey::from_hex(key_text);
    if (!key) {
        throw InputError(std::string("serve --discord needs the application's public key, 64 hex "
                                     "digits, in the environment variable ") +
                         kDiscordPublicKeyVariable);
    }
    const std::string id = application_id(false);
    impl_->rest.emplace(rest_settings(options.api, environment(kDiscordTokenVariable)));
    service::server::DiscordOptions settings{.key = *key};
    if (!id.empty()) settings.application_id = id;
    settings.recipients_only = options.recipients_only;
    settings.rest = &*impl_->rest;
    impl_->endpoint.emplace(catalog, std::move(settings));
    impl_->connection.emplace(database);
    impl_->members.emplace(*impl_->connection);
    Impl& impl = *impl_;
    impl_->endpoint->set_notice_choice(
        [&impl, &catalog](const discord::User& user, bool on) {
            try {
                const std::scoped_lock lock(impl.members_mutex, catalog.write_turn());
                impl.members->set_notices(user.id, on);
                return true;
            } catch (const service::state::StateError& e) {
                std::cerr << "shopify-sync: discord: a member's choice was not kept: " << e.what()
                          << "\n";
                return false;
            }
        },
        impl_->members->members_without_notices());
}

DiscordApp::~DiscordApp() { stop(); }

void DiscordApp::serve_with(service::server::Server& server) {
    server.serve_discord(*impl_->endpoint);
}

void DiscordApp::stop() {
    if (impl_->rest) impl_->rest->cancel();
    if (impl_->endpoint) impl_->endpoint->stop();
}

void add_discord_command(CLI::App& command, DiscordCommandOptions& options) {
    command.require_subcommand(1);
    auto* registering = command.add_subcommand(
        "register",
        std::string("Register the app's commands in one bulk overwrite (bot token in ") +
            kDiscordTokenVariable + ", id in " + kDiscordApplicationVariable + ")");
    registering
        ->add_option("--guild", options.guild,
                     "register in this server only (shown at once; for testing)")
        ->check([](const std::string& text) {
            return discord::is_snowflake(text) ? std::string() : std::string("must be a server id");
        })
        ->option_text("ID");
    registering
        ->add_option("--discord-api", options.api,
                     "Discord's REST API (default https://discord.com/api/v10; plain http only to "
                     "a loopback address)")
        ->option_text("URL");
    registering->callback([&options] { options.action = "register"; });
}

int run_discord_command(const DiscordCommandOptions& options) {
    const std::string id = application_id(true);
    const std::string token = environment(kDiscordTokenVariable);
    if (token.empty()) {
        throw InputError(std::string("discord register needs the bot token in the environment "
                                     "variable ") +
                         kDiscordTokenVariable);
    }
    discord::RestClient client(rest_settings(options.api, token));
    const bool guild = !options.guild.empty();
    const discord::RestResponse response = client.put_commands(
        id, guild ? std::optional<std::string_view>(options.guild) : std::nullopt,
        discord::commands_body(guild));
    if (!response.ok()) {
        throw InputError("Discord refused the commands: " + response.detail);
    }
    const nlohmann::json registered = nlohmann::json::parse(response.body, nullptr, false);
    const std::string where = guild ? "in server " + options.guild : std::string("globally");
    std::cout << "registered " << (registered.is_array() ? registered.size() : 0) << " commands "
              << where << ":\n";
    if (registered.is_array()) {
        for (const nlohmann::json& command : registered) {
            const auto name = command.value("name", std::string("?"));
            const auto command_id = command.value("id", std::string("?"));
            std::cout << "  /" << name << " (id " << command_id << ")\n";
        }
    }
    return 0;
}

}  // namespace shopify_sync
