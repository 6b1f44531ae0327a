/*
 * Turns the body of an interaction into an Interaction, checking each required field before it is
 * used. parse_interaction reads the type and ids first, returns early for a PING, and then takes
 * the token, the user and the command's data. The helpers share one pattern: text_at treats a
 * missing or wrongly typed field as absent, and the stricter helpers turn that into a DiscordError
 * that names the field but not its value. options_of calls itself for nested options.
 */
#include "service/discord/interaction.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "service/discord/discord_error.hpp"

namespace service::discord {
namespace {

using json = nlohmann::json;

// Options nest at most two levels (group, subcommand); a deeper tree is not
// Discord's.
constexpr int kDeepestOptions = 4;

std::optional<std::string> text_at(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// `where` is put directly before the key, so it carries its own dot: "member.user." and "id" give
// "member.user.id must be a snowflake string".
std::string snowflake_at(const json& object, const char* key, std::string_view where) {
    std::optional<std::string> text = text_at(object, key);
    if (!text || !is_snowflake(*text)) {
        throw DiscordError(std::string(where) + key + " must be a snowflake string");
    }
    return std::move(*text);
}

User user_of(const json& object, std::string_view where) {
    if (!object.is_object()) throw DiscordError(std::string(where) + " must be an object");
    User user;
    user.id = snowflake_at(object, "id", std::string(where) + ".");
    std::optional<std::string> name = text_at(object, "username");
    if (!name) throw DiscordError(std::string(where) + ".username must be a string");
    user.username = std::move(*name);
    user.global_name = text_at(object, "global_name");
    return user;
}

// `depth` is 0 for data.options and grows by one per level, so depths 0 to 4 are read and an array
// at depth 5 throws. The limit bounds the recursion whatever the body holds. An option without
// nested options ends it by returning an empty list.
std::vector<CommandOption> options_of(const json& data, int depth) {
    std::vector<CommandOption> out;
    const auto found = data.find("options");
    if (found == data.end() || found->is_null()) return out;
    if (!found->is_array() || depth > kDeepestOptions) {
        throw DiscordError("data.options must be an array of options");
    }
    for (const json& item : *found) {
        if (!item.is_object()) throw DiscordError("data.options must hold objects");
        CommandOption option;
        std::optional<std::string> name = text_at(item, "name");
        const auto type = item.find("type");
        if (!name || type == item.end() || !type->is_number_integer()) {
            throw DiscordError("each option needs a name and an integer type");
        }
        option.name = std::move(*name);
        option.type = type->get<int>();
        if (const auto value = item.find("value"); value != item.end() && !value->is_null()) {
            // A string is kept without its JSON quotes; other values become their JSON text, so 5
            // gives "5" and true gives "true".
            option.value = value->is_string() ? value->get<std::string>() : value->dump();
        }
        const auto focused = item.find("focused");
        option.focused = focused != item.end() && focused->is_boolean() && focused->get<bool>();
        option.options = options_of(item, depth + 1);
        out.push_back(std::move(option));
    }
    return out;
}

}  // namespace

std::optional<std::uint64_t> snowflake_value(std::string_view text) {
    // The longest 64-bit value, 18446744073709551615, has 20 digits. Some 20-digit numbers are
    // still too large, and from_chars reports those as out of range.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `end` must be the end of the text, or "12a" would pass as 12. A sign is refused too, as
    // from_chars takes none for an unsigned type.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_snowflake(std::string_view text) { return snowflake_value(text).has_value(); }

Interaction parse_interaction(std::string_view body) {
    // With exceptions off, malformed JSON gives a discarded value. That is not an object either,
    // so the next check covers both cases.
    const json root = json::parse(body, nullptr, false);
    if (!root.is_object()) throw DiscordError("the interaction is not a JSON object");
    const auto type = root.find("type");
    if (type == root.end() || !type->is_number_integer()) {
        throw DiscordError("type must be an integer");
    }
    const auto number = type->get<std::int64_t>();
    // Checked before the cast, so `type` always holds one of the named enumerators.
    if (number < 1 || number > 5) throw DiscordError("type is not an interaction type");
    Interaction interaction;
    interaction.type = static_cast<InteractionType>(number);
    interaction.id = snowflake_at(root, "id", "");
    interaction.application_id = snowflake_at(root, "application_id", "");
    // A PING needs no token or user, so it must return before the checks that require them.
    if (interaction.type == InteractionType::ping) return interaction;

    std::optional<std::string> token = text_at(root, "token");
    if (!token || token->empty()) throw DiscordError("token must be a string");
    interaction.token = std::move(*token);
    // In a server only `member` (with its user) is there; in a DM only `user`.
    if (const auto member = root.find("member"); member != root.end() && !member->is_null()) {
        if (!member->is_object() || !member->contains("user")) {
            throw DiscordError("member.user is required in a server");
        }
        // `member` is tried first, and its presence alone sets in_guild; guild_id is optional and
        // not consulted.
        interaction.user = user_of(member->at("user"), "member.user");
        interaction.in_guild = true;
    } else if (const auto user = root.find("user"); user != root.end()) {
        interaction.user = user_of(*user, "user");
    } else {
        throw DiscordError("an interaction needs member.user or user");
    }
    interaction.guild_id = text_at(root, "guild_id");
    interaction.channel_id = text_at(root, "channel_id");
    interaction.locale = text_at(root, "locale").value_or("");
    // Without a `data` object the command stays empty and there are no options, which is not an
    // error.
    if (const auto data = root.find("data"); data != root.end() && data->is_object()) {
        interaction.command = text_at(*data, "name").value_or("");
        interaction.options = options_of(*data, 0);
    }
    return interaction;
}

// The first match wins. The pointer goes into `options`, so it holds only while that vector lives
// and is not changed.
const CommandOption* find_option(const std::vector<CommandOption>& options, std::string_view name) {
    const auto found =
        std::find_if(options.begin(), options.end(),
                     [&](const CommandOption& option) { return option.name == name; });
    return found == options.end() ? nullptr : &*found;
}

}  // namespace service::discord
