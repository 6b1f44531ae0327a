// The one exception type of the Discord layer.

#ifndef SERVICE_DISCORD_DISCORD_ERROR_HPP_
#define SERVICE_DISCORD_DISCORD_ERROR_HPP_

#include <stdexcept>
#include <string>

namespace service::discord {

// A value the layer refuses: a public key or API URL that is not allowed, an
// interaction body that is not one, a word table that does not read. Its
// text never holds a token (the bot's or an interaction's).
class DiscordError : public std::runtime_error {
public:
    explicit DiscordError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace service::discord

#endif  // SERVICE_DISCORD_DISCORD_ERROR_HPP_
