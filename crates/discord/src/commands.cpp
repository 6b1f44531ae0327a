/*
 * Builds both command objects first and adds the fields of a global registration to them
 * afterwards, so the guild and global forms share one set of names, descriptions and options.
 */
#include "service/discord/commands.hpp"

#include <nlohmann/json.hpp>

namespace service::discord {

std::string commands_body(bool guild) {
    using json = nlohmann::ordered_json;
    json where = {{"name", kWhereIsMyOrder},
                  {"type", 1},
                  {"description", "Where are my orders? Only you see the answer."}};
    json updates = {
        {"name", kOrderUpdates},
        {"type", 1},
        {"description", "Turn the private notices about your orders on or off"},
        {"options",
         json::array(
             {{{"type", 1}, {"name", "on"}, {"description", "Tell me when my parcel moves"}},
              {{"type", 1}, {"name", "off"}, {"description", "Stop telling me"}}})}};
    json commands = json::array({where, updates});
    if (!guild) {
        // By reference, so the fields land in the array's own elements; `where` and `updates` were
        // copied into it.
        for (json& command : commands) {
            command["contexts"] = {0, 1};
            command["integration_types"] = {0};
        }
    }
    return commands.dump();
}

}  // namespace service::discord
