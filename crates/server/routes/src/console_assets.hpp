// The console's files, embedded in the binary at build time from
// crates/server/console/ (cmake/embed_console.cmake writes their bytes).

#ifndef SERVICE_SERVER_CONSOLE_ASSETS_HPP_
#define SERVICE_SERVER_CONSOLE_ASSETS_HPP_

#include <string_view>

namespace service::server {

struct ConsoleAsset {
    // The file's name under console/, e.g. "app.js".
    std::string_view name;
    std::string_view bytes;
};

// The file named `name`, or null.
const ConsoleAsset* find_console_asset(std::string_view name);

}  // namespace service::server

#endif  // SERVICE_SERVER_CONSOLE_ASSETS_HPP_
