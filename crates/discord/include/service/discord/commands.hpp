// The app's slash commands, as one bulk overwrite registers them.

#ifndef SERVICE_DISCORD_COMMANDS_HPP_
#define SERVICE_DISCORD_COMMANDS_HPP_

#include <string>
#include <string_view>

namespace service::discord {

inline constexpr std::string_view kWhereIsMyOrder = "where-is-my-order";
inline constexpr std::string_view kOrderUpdates = "order-updates";

// The JSON array of every command for `PUT .../commands`: /where-is-my-order
// and /order-updates (with its subcommands `on` and `off`). Global commands
// (`guild` false) carry `contexts` [0, 1] (servers and the bot's DMs) and
// `integration_types` [0]; a guild's do not, as Discord reads those for
// global commands only.
std::string commands_body(bool guild);

}  // namespace service::discord

#endif  // SERVICE_DISCORD_COMMANDS_HPP_
