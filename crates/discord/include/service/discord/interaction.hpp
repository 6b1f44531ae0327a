// An interaction as Discord POSTs it to the Interactions Endpoint URL, read
// from its JSON body (after the signature was checked over the raw bytes).

#ifndef SERVICE_DISCORD_INTERACTION_HPP_
#define SERVICE_DISCORD_INTERACTION_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::discord {

enum class InteractionType : std::uint8_t {
    ping = 1,
    application_command = 2,
    message_component = 3,
    autocomplete = 4,
    modal_submit = 5,
};

// The member who invoked it. `id` is the only permanent key; `username` is
// unique and lower-case for migrated users, but may change.
struct User {
    std::string id{};
    std::string username{};
    // The display name; for showing only.
    std::optional<std::string> global_name{};

    bool operator==(const User&) const = default;
};

// One option of a command as typed: a subcommand (type 1) or group (2) holds
// `options`, any other type a `value` (strings as they are, numbers and
// booleans as their JSON text).
struct CommandOption {
    std::string name{};
    int type = 0;
    std::optional<std::string> value{};
    std::vector<CommandOption> options{};
    bool focused = false;

    bool operator==(const CommandOption&) const = default;
};

struct Interaction {
    InteractionType type = InteractionType::ping;
    // Snowflakes, kept as their text.
    std::string id{};
    std::string application_id{};
    // The continuation token for the answer and follow-ups: a secret, never
    // logged or shown.
    std::string token{};
    // `member.user` in a server, `user` in a DM; absent only for a PING.
    std::optional<User> user{};
    // Whether it came from a server (`member` was there).
    bool in_guild = false;
    std::optional<std::string> guild_id{};
    std::optional<std::string> channel_id{};
    // The member's language ("en-US", "de", "pt-BR"); empty when not sent.
    std::string locale{};
    // For a command or autocomplete: `data.name` and `data.options`.
    std::string command{};
    std::vector<CommandOption> options{};

    bool operator==(const Interaction&) const = default;
};

// Whether `text` is a snowflake: 1 to 20 ASCII digits whose value fits in 64
// bits.
bool is_snowflake(std::string_view text);
// Its value; absent when it is not one.
std::optional<std::uint64_t> snowflake_value(std::string_view text);

// Reads `body`. Throws `DiscordError` (naming the field, never the token) for
// a body that is not a JSON object, an unknown `type`, an `id` or
// `application_id` that is not a snowflake, a missing `token` on a type
// other than PING, or a missing user (neither `member.user` nor `user`, each
// with a snowflake `id` and a `username`) on a type other than PING.
Interaction parse_interaction(std::string_view body);

// The option named `name` among `options` (not nested ones), or null.
const CommandOption* find_option(const std::vector<CommandOption>& options, std::string_view name);

}  // namespace service::discord

#endif  // SERVICE_DISCORD_INTERACTION_HPP_
